// A FruRii server peer: publishes "ORN_IW_FRURII", accepts connections,
// records the part types clients announce, and on command asks the client
// that connected last to create or delete FRU part representations.
//
// Every signal: 0 u32 number (host order), 4 u32 procedureRef, 8 u32
// connectionRef, then the payload; all 32-bit fields big-endian.
//   CONN_ESTABLISH_REQ (20)   12 u32 n versions, 16 n x u32
//     -> CFM (16): procedureRef echoed, 8 fresh connectionRef, 12 u32 1
//     -> REJ (16): 12 cause (when switched on)
//   ANNOUNCE_FRU_PART_CAPABILITY_FWD (52)  12 partType char[32], 44 u32 n, 48 n x u32
//   CREATE_FRU_PART_REPRESENTATION_RREQ (180) -> client: 12 partType char[32],
//     44 ldn char[128], 172 u32 1, 176 u32 0
//   CREATE_FRU_PART_REPRESENTATION_RCFM (16) <- client: 12 representationIdentifier
//   DELETE_FRU_PART_REPRESENTATION_RFWD (16) -> client: 12 representationIdentifier
#ifndef ZUN_PEERS_FRURII_SERVER_H
#define ZUN_PEERS_FRURII_SERVER_H

#include <cstdint>
#include <string>
#include <vector>

#include "zun/peers/peer.h"
#include "zun/peers/peer_handle.h"

namespace zun {
namespace peers {

namespace frurii {
constexpr uint32_t kConnEstablishReq = 0x01743100;
constexpr uint32_t kConnEstablishCfm = 0x01743101;
constexpr uint32_t kConnEstablishRej = 0x01743102;
constexpr uint32_t kAnnounceFwd = 0x01743103;
constexpr uint32_t kCreateRreq = 0x01743104;
constexpr uint32_t kCreateRcfm = 0x01743105;
constexpr uint32_t kDeleteRfwd = 0x01743106;

constexpr size_t kPartTypeSize = 32;
constexpr size_t kLdnSize = 128;
constexpr size_t kConnEstablishReqSize = 20;
constexpr size_t kAnswerSize = 16;
constexpr size_t kAnnounceSize = 52;
constexpr size_t kCreateRreqSize = 180;
constexpr size_t kRcfmSize = 16;
constexpr size_t kRfwdSize = 16;
}  // namespace frurii

struct FruPart {
  std::string partType;
  std::string ldn;
};

struct FruRiiServerConfig {
  std::string mailboxName = "frurii-server";
  std::string serviceName = "ORN_IW_FRURII";
  // Created as soon as a client announces their part type.
  std::vector<FruPart> autoCreate;
  // Where its reference counters start (see refs.h).
  uint32_t firstConnectionRef = 0x00F00001;
  uint32_t firstProcedureRef = 0x00B00001;
};

struct FruRiiClientRecord {
  itc_mbox_id_t mailbox = ITC_NO_MBOX;
  uint32_t procedureRef = 0;
  // Handed out in the confirm; any value the counter reaches, 0 among
  // them, so whether the client was accepted is a flag of its own.
  uint32_t connectionRef = 0;
  bool accepted = false;
  std::vector<uint32_t> versions;
};

struct FruRiiAnnouncement {
  itc_mbox_id_t mailbox = ITC_NO_MBOX;
  uint32_t procedureRef = 0;
  uint32_t connectionRef = 0;
  std::string partType;
  std::vector<uint32_t> versions;
};

struct FruRepresentation {
  std::string partType;
  std::string ldn;
  uint32_t procedureRef = 0;  // of the RREQ
  bool confirmed = false;
  uint32_t representationId = 0;  // from the RCFM
  bool deleted = false;
};

struct FruRiiState {
  std::vector<FruRiiClientRecord> clients;
  std::vector<FruRiiAnnouncement> announcements;
  std::vector<FruRepresentation> representations;
};

namespace cmd {
constexpr uint32_t kFruSetConnectReject = 0x300;  // u32 on, u32 cause
constexpr uint32_t kFruCreate = 0x301;            // text partType, text ldn -> u32 procedureRef
constexpr uint32_t kFruDelete = 0x302;            // text ldn; NotPossible unless confirmed and not deleted
constexpr uint32_t kFruState = 0x303;             // -> FruRiiState (see frurii_server.cc)
}  // namespace cmd

class FruRiiServer : public Peer {
 public:
  explicit FruRiiServer(const FruRiiServerConfig& config)
      : config_(config),
        nextConnectionRef_(config.firstConnectionRef),
        nextProcedureRef_(config.firstProcedureRef) {}

  std::string mailboxName() const override { return config_.mailboxName; }
  std::string serviceName() const override { return config_.serviceName; }
  void onSignal(itc_mbox_id_t from, const uint8_t* msg, size_t size) override;
  ControlStatus onCommand(uint32_t command, Unpacker& args, Packer& results) override;

 private:
  void connect(itc_mbox_id_t from, const uint8_t* msg, size_t size);
  void announce(itc_mbox_id_t from, const uint8_t* msg, size_t size);
  void confirm(const uint8_t* msg, size_t size);
  // Sends the RREQ to the client that connected last; false without one.
  bool create(const std::string& partType, const std::string& ldn, uint32_t* procedureRef);
  bool remove(const std::string& ldn);
  const FruRiiClientRecord* client() const;

  FruRiiServerConfig config_;
  bool reject_ = false;
  uint32_t rejectCause_ = 0;
  uint32_t nextConnectionRef_;
  uint32_t nextProcedureRef_;
  FruRiiState state_;
};

class FruRiiServerHandle : public PeerHandle {
 public:
  FruRiiServerHandle() = default;
  explicit FruRiiServerHandle(PeerHandle&& h) : PeerHandle(std::move(h)) {}

  void setConnectReject(bool on, uint32_t cause = 0);
  // Returns the procedureRef of the request.
  uint32_t createRepresentation(const std::string& ldn, const std::string& partType = "ZunDiagnostics");
  void deleteRepresentation(const std::string& ldn);
  FruRiiState state();
};

}  // namespace peers
}  // namespace zun

#endif  // ZUN_PEERS_FRURII_SERVER_H
