// A unit status (USI) server peer for one FRU: publishes "ORN_IW_USI:" + ldn,
// accepts connections and close requests, and on command (or at once on
// every connection) tells the client that connected last whether the unit is
// operational and under which address prefix it is reached.
//
// Every signal: 0 u32 number, 4 u32 procedureRef, 8 u32 connectionRef, all
// in host order, payload too:
//   CONN_ESTABLISH_REQ  12 u32 n, 16 n x u32 versions, then u32 L, L name characters
//     -> CFM (12): the request's procedureRef, a fresh connectionRef
//     -> REJ (16): 12 cause (when switched on)
//   CONN_CLOSE_REQ (12) -> CONN_CLOSE_CFM (12), both references echoed
//   UNIT_INFO_UPDATE_IND / IND2 -> client (84 + prefix + 1): procedureRef of the
//     connect request, 12 availabilityStatus, 16 operationalState, 84 addressPrefix, NUL
#ifndef ZUN_PEERS_USI_SERVER_H
#define ZUN_PEERS_USI_SERVER_H

#include <cstdint>
#include <string>
#include <vector>

#include "zun/peers/peer.h"
#include "zun/peers/peer_handle.h"

namespace zun {
namespace peers {

namespace usi {
constexpr uint32_t kConnEstablishReq = 0x01742B00;
constexpr uint32_t kConnEstablishCfm = 0x01742B01;
constexpr uint32_t kConnEstablishRej = 0x01742B02;
constexpr uint32_t kUnitInfoUpdateInd = 0x01742B03;
constexpr uint32_t kConnCloseReq = 0x01742B04;
constexpr uint32_t kConnCloseCfm = 0x01742B05;
constexpr uint32_t kUnitInfoUpdateInd2 = 0x01742B06;

constexpr size_t kHeadSize = 12;
constexpr size_t kRejSize = 16;
constexpr size_t kAvailabilityOffset = 12;
constexpr size_t kOperationalStateOffset = 16;
constexpr size_t kAddressPrefixOffset = 84;
// Delivered to the server itself while it follows a mailbox.
constexpr uint32_t kFollowedFound = 0x5A550001;
constexpr uint32_t kFollowedGone = 0x5A550002;
}  // namespace usi

struct UnitInfo {
  uint32_t operationalState = 1;  // non-zero: operational
  uint32_t availabilityStatus = 0;
  std::string addressPrefix;
  bool ind2 = false;  // UNIT_INFO_UPDATE_IND2 instead of UNIT_INFO_UPDATE_IND
};

struct UsiServerConfig {
  std::string ldn;
  std::string mailboxName;  // empty: "usi-server:" + ldn
  std::string serviceName;  // empty: "ORN_IW_USI:" + ldn
  bool reportOnConnect = false;
  UnitInfo report;  // sent after every confirm when reportOnConnect
  // When set, the unit is operational while a mailbox of this name exists
  // (a link end's "zun-itc-link:" + unit, present while the link is up):
  // the server reports each change, and reportOnConnect reports the state
  // of the moment, with report's address prefix.
  std::string followMailbox;
  // Where its connection references start (see refs.h).
  uint32_t firstConnectionRef = 0x00D00001;
};

struct UsiConnection {
  itc_mbox_id_t mailbox = ITC_NO_MBOX;
  uint32_t procedureRef = 0;
  // Handed out in the confirm; any value the counter reaches, 0 among
  // them, so whether the connection was made is a flag of its own.
  uint32_t connectionRef = 0;
  bool accepted = false;
  std::vector<uint32_t> versions;
  std::string serverInstanceName;
  uint32_t size = 0;
  bool closed = false;
};

struct UsiState {
  std::vector<UsiConnection> connections;
  uint32_t closeRequests = 0;
};

namespace cmd {
constexpr uint32_t kUsiSetConnectReject = 0x400;  // u32 on, u32 cause
constexpr uint32_t kUsiSendUnitInfo = 0x401;      // u32 state, u32 availability, text prefix, u32 ind2
constexpr uint32_t kUsiState = 0x402;             // -> UsiState (see usi_server.cc)
}  // namespace cmd

class UsiServer : public Peer {
 public:
  explicit UsiServer(const UsiServerConfig& config);

  std::string mailboxName() const override { return config_.mailboxName; }
  std::string serviceName() const override { return config_.serviceName; }
  void onSignal(itc_mbox_id_t from, const uint8_t* msg, size_t size) override;
  ControlStatus onCommand(uint32_t command, Unpacker& args, Packer& results) override;

 private:
  void onReady() override;
  void connect(itc_mbox_id_t from, const uint8_t* msg, size_t size);
  void close(itc_mbox_id_t from, const uint8_t* msg, size_t size);
  bool report(const UnitInfo& info);
  // The followed mailbox appeared (located) or went (its monitor fired).
  void followed(itc_mbox_id_t mbox, bool exists);
  UnitInfo current() const;

  UsiServerConfig config_;
  bool reject_ = false;
  uint32_t rejectCause_ = 0;
  uint32_t nextConnectionRef_;
  bool followedExists_ = false;
  UsiState state_;
};

class UsiServerHandle : public PeerHandle {
 public:
  UsiServerHandle() = default;
  explicit UsiServerHandle(PeerHandle&& h) : PeerHandle(std::move(h)) {}

  void setConnectReject(bool on, uint32_t cause = 0);
  void sendUnitInfo(const UnitInfo& info);
  UsiState state();
};

}  // namespace peers
}  // namespace zun

#endif  // ZUN_PEERS_USI_SERVER_H
