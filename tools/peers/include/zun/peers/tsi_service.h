// A TSI UDP service peer: publishes "TSI_UDP_SERVICE_NAME" and answers the
// eight requests a client sends, big-endian as the daemon's TsiUdpSignals.h
// lays them out.  It keeps, per connection it handed out, the stages it holds
// (PCEP associations, IP address registrations, set-up sessions), so a test
// can tell whether a client walked everything back.
//
// Answers:
//   CONNECTION_ESTABLISH_REQ  -> CFM (16): 8 fresh connRef, 12 u32 1
//   PCEP_ASSOCIATE_REQ        -> CFM (24): 12 pcepRef = requested PCEP id, 16 MAC = requested MAC
//   IP_ADDRESS_REGISTER_REQ   -> CFM (16): 12 fresh ipAddressRef; then IND (40): 12 ipAddressRef,
//                                16 TsiIpAddress {4, 192.0.2.<n>, family 0}
//   SESSION_SETUP_REQ         -> SESSION_SETUP_CFM (108 + 20 S): every entry whose ipAddressRef and
//                                pcepRefs the connection holds is set up with a fresh tnSessionId and
//                                sessionHandle and state 1; any other entry fails with cause 1
//   SESSION_RELEASE_REQ, IP_ADDRESS_UNREGISTER_REQ, PCEP_DEASSOCIATE_REQ -> their CFMs (12)
//   CONNECTION_CLOSE_FWD      -> nothing; the connection and whatever it still held go
// Connection requests may be held back and answered later, on command, as a
// slow service would (the connection exists only from then on).
// Answers carry the request's procRef and, at 8, the connection's connRef.
// A request for a connection the service never handed out is counted; the
// set-up requests are rejected (cause 1), teardowns confirmed anyway.
// Requests shorter than their layout (or than their count of entries) are
// dropped and counted as malformed.
#ifndef ZUN_PEERS_TSI_SERVICE_H
#define ZUN_PEERS_TSI_SERVICE_H

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "zun/peers/peer.h"
#include "zun/peers/peer_handle.h"

namespace zun {
namespace peers {

// The request kinds in the order of a setup and its walk back.
enum class TsiStage : uint32_t {
  None = 0,
  Connect = 1,
  Associate = 2,
  Register = 3,
  Setup = 4,
  Release = 5,
  Unregister = 6,
  Deassociate = 7,
};

enum class TsiSetupOutcome : uint32_t {
  SetUp = 0,    // the session in the set-up list
  Failed = 1,   // the session in the failed list, with the chosen cause
  Neither = 2,  // only another key in the set-up list
};

struct TsiServiceConfig {
  std::string mailboxName = "tsi-udp-service";
  std::string serviceName = "TSI_UDP_SERVICE_NAME";
  // Where its reference counters start (a service that has run long is
  // near their wrap; see refs.h).
  uint32_t firstConnRef = 0x00C00001;
  uint32_t firstIpAddressRef = 0x00A00001;
  uint32_t firstTnSessionId = 0x00500001;
  uint32_t firstSessionHandle = 0x00E00001;
};

struct TsiServiceStatus {
  uint32_t connections = 0;
  uint32_t associations = 0;
  uint32_t registrations = 0;
  uint32_t sessions = 0;
  uint32_t unknownRefs = 0;     // references the service never handed out (or already took back)
  uint32_t droppedByClose = 0;  // stages still held when their connection was closed
  uint32_t closes = 0;          // CONNECTION_CLOSE_FWD received
  uint32_t unanswered = 0;      // requests left unanswered by the silence switch
  uint32_t heldStages() const { return connections + associations + registrations + sessions; }
};

// Commands of the TSI service (control.h).
namespace cmd {
constexpr uint32_t kTsiSetReject = 0x100;         // u32 stage (Connect..Register), u32 on, u32 cause
constexpr uint32_t kTsiSetRegisterInd = 0x101;    // u32 on
constexpr uint32_t kTsiSetSetupOutcome = 0x102;   // u32 TsiSetupOutcome, u32 cause
constexpr uint32_t kTsiSetSilentFrom = 0x103;     // u32 stage; None answers everything
constexpr uint32_t kTsiSetAssociateAnswer = 0x104;  // u32 on, u32 pcepRef, bytes MAC (6)
constexpr uint32_t kTsiStatus = 0x105;            // -> the eight u32 of TsiServiceStatus, in order
constexpr uint32_t kTsiSetHoldConnects = 0x106;   // u32 on
constexpr uint32_t kTsiAnswerHeld = 0x107;        // -> u32 connection requests answered now
}  // namespace cmd

class TsiService : public Peer {
 public:
  explicit TsiService(const TsiServiceConfig& config)
      : config_(config),
        nextConnRef_(config.firstConnRef),
        nextIpAddressRef_(config.firstIpAddressRef),
        nextTnSessionId_(config.firstTnSessionId),
        nextSessionHandle_(config.firstSessionHandle) {}

  std::string mailboxName() const override { return config_.mailboxName; }
  std::string serviceName() const override { return config_.serviceName; }
  void onSignal(itc_mbox_id_t from, const uint8_t* msg, size_t size) override;
  ControlStatus onCommand(uint32_t command, Unpacker& args, Packer& results) override;

 private:
  struct Connection {
    uint32_t clientRef = 0;
    std::multiset<uint32_t> pceps;
    std::set<uint32_t> ipAddressRefs;
    std::set<uint32_t> tnSessionIds;
  };

  void connect(itc_mbox_id_t from, const uint8_t* msg, size_t size);
  void establish(itc_mbox_id_t from, const uint8_t* msg);
  uint32_t answerHeld();
  void associate(itc_mbox_id_t from, const uint8_t* msg, size_t size);
  void registerAddress(itc_mbox_id_t from, const uint8_t* msg, size_t size);
  void setup(itc_mbox_id_t from, const uint8_t* msg, size_t size);
  void release(itc_mbox_id_t from, const uint8_t* msg, size_t size);
  void unregisterAddress(itc_mbox_id_t from, const uint8_t* msg, size_t size);
  void deassociate(itc_mbox_id_t from, const uint8_t* msg, size_t size);
  void close(const uint8_t* msg, size_t size);

  // Is the request of this stage left unanswered?
  bool silent(TsiStage stage);
  Connection* connection(uint32_t connRef);
  void answer(uint32_t signal, const uint8_t* request, uint32_t connRef, itc_mbox_id_t to);
  void reject(uint32_t signal, const uint8_t* request, uint32_t connRef, uint32_t cause, itc_mbox_id_t to);
  TsiServiceStatus status() const;

  TsiServiceConfig config_;
  std::map<uint32_t, Connection> connections_;
  std::map<TsiStage, uint32_t> rejects_;  // stage -> cause
  bool registerInd_ = true;
  bool holdConnects_ = false;
  std::vector<ReceivedMessage> heldConnects_;
  TsiSetupOutcome outcome_ = TsiSetupOutcome::SetUp;
  uint32_t outcomeCause_ = 0;
  TsiStage silentFrom_ = TsiStage::None;
  std::optional<uint32_t> pcepAnswer_;
  std::array<uint8_t, 6> macAnswer_{};
  uint32_t nextConnRef_;
  uint32_t nextIpAddressRef_;
  uint32_t nextTnSessionId_;
  uint32_t nextSessionHandle_;
  TsiServiceStatus counters_;
};

class TsiServiceHandle : public PeerHandle {
 public:
  TsiServiceHandle() = default;
  explicit TsiServiceHandle(PeerHandle&& h) : PeerHandle(std::move(h)) {}

  // Rejects every request of stage (Connect, Associate or Register) with cause.
  void setFailure(TsiStage stage, uint32_t cause);
  void clearFailure(TsiStage stage);
  void setRegisterIndication(bool on);
  void setSetupOutcome(TsiSetupOutcome outcome, uint32_t cause = 0);
  // Leaves every request from this stage on (in TsiStage order) unanswered;
  // Connect: nothing at all; None: everything answered again.
  void setSilentFrom(TsiStage stage);
  // Answers associations with this PCEP identifier and MAC instead of the requested ones.
  void setAssociateAnswer(uint32_t pcepRef, const std::array<uint8_t, 6>& mac);
  // While on, connection requests are kept unanswered (silence comes first);
  // answerHeldConnects answers every one kept so far, as if it came now, and
  // returns how many.
  void setHoldConnects(bool on);
  uint32_t answerHeldConnects();

  TsiServiceStatus status();
  uint32_t heldStages() { return status().heldStages(); }
  uint32_t heldConnections() { return status().connections; }
};

}  // namespace peers
}  // namespace zun

#endif  // ZUN_PEERS_TSI_SERVICE_H
