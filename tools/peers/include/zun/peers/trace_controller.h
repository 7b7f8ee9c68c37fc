// A Trace Controller peer.  It publishes "zun-tracecontroller" (or, playing a
// controller of a remote unit, owns a mailbox such as
// "unitA/zun-tracecontroller" and publishes nothing), answers the daemon's
// connect request and, on command, sends TSI setup and release requests and
// a disconnect.  Everything travels as sub-messages (12-byte header, fields
// big-endian):
//
//   connect request  daemon -> routine 8, no 0: 12 u32 2 (16 bytes)
//   connect confirm  -> the requester's routine, no 1, from routine 8:
//                    12 u32 controller reference, 16 u16 name length N, 18 name (18 + N bytes)
//   disconnect       -> the requester's routine, no 2 (12 bytes)
//   setup request    -> routine 0 of the daemon, no 0 (562 bytes, see TsiSetupRequest)
//   setup confirm    <- no 1 (36 bytes); setup reject <- no 2 (N + 16 bytes)
//   release request  -> routine 0, no 3: 12 u32 sessionRef (16 bytes)
// Confirms and rejects are kept byte for byte for the test to read back.
#ifndef ZUN_PEERS_TRACE_CONTROLLER_H
#define ZUN_PEERS_TRACE_CONTROLLER_H

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "zun/peers/peer.h"
#include "zun/peers/peer_handle.h"

namespace zun {
namespace peers {

namespace tc {
constexpr uint16_t kConnectRoutine = 8;
constexpr uint16_t kTsiProxyRoutine = 0;
// Sub-message numbers at the controller's connect routine and the daemon's connection routine.
constexpr uint16_t kConnectReq = 0;
constexpr uint16_t kConnectCfm = 1;
constexpr uint16_t kDisconnect = 2;
// Sub-message numbers between the controller and the daemon's TSI proxy.
constexpr uint16_t kSetupReq = 0;
constexpr uint16_t kSetupCfm = 1;
constexpr uint16_t kSetupRej = 2;
constexpr uint16_t kReleaseReq = 3;

constexpr size_t kConnectReqSize = 16;
constexpr size_t kSetupReqSize = 562;
constexpr size_t kSetupCfmSize = 36;
constexpr size_t kReleaseReqSize = 16;
constexpr size_t kRejTextOffset = 14;
constexpr size_t kLdnSize = 512;

// Routine of a request's sender: the controller's configured TSI routine.
constexpr uint16_t kOwnRoutine = 0xFFFF;
}  // namespace tc

struct TraceControllerConfig {
  std::string mailboxName = "zun-tracecontroller";
  std::string serviceName = "zun-tracecontroller";  // empty: nothing published
  std::string controllerName = "zun-tracecontroller";
  uint32_t reference = 0x7C000001;
  uint16_t tsiRoutine = 9;  // source routine of setup and release requests

  // A controller of the unit reached as address: its mailbox is
  // address + "/zun-tracecontroller", nothing is published.
  static TraceControllerConfig remote(const std::string& address);
};

// A TSI setup request; every field may be set, the defaults make a valid one.
struct TsiSetupRequest {
  uint32_t sessionRef = 1;
  std::string ldn = "ManagedElement=1,Equipment=1,FieldReplaceableUnit=1";  // NUL-padded to 512 bytes
  uint16_t ipVersion = 4;
  std::array<uint8_t, 16> ipAddress{{192, 0, 2, 100}};
  // Passed through by the daemon; distinct bytes so that a swapped or cut field shows.
  uint16_t param16 = 0x1234;
  uint16_t param8 = 0x0056;
  uint32_t pcepNumber = 5;
  uint16_t pcepSubNumber = 3;
  std::array<uint8_t, 6> mac{{0x02, 0x00, 0x5E, 0x10, 0x20, 0x30}};

  uint16_t srcRoutine = tc::kOwnRoutine;
  uint16_t destRoutine = tc::kTsiProxyRoutine;
  size_t size = tc::kSetupReqSize;  // a smaller size cuts the message short

  // Bytes 12 up to size of the message.
  std::vector<uint8_t> payload() const;
};

// A connect request the controller received.
struct TcConnection {
  itc_mbox_id_t mailbox = ITC_NO_MBOX;
  uint16_t srcRoutine = 0;   // the daemon's connection routine
  uint16_t destRoutine = 0;  // 8 when addressed right
  uint32_t word = 0;         // 2 in a proper request
  uint32_t size = 0;
};

// Fields of a setup confirm.
struct TsiSetupConfirm {
  uint32_t sessionHandle = 0;
  uint32_t pcepNumber = 0;
  uint16_t pcepSubNumber = 0;
  std::array<uint8_t, 6> mac{};
  uint32_t word28 = 0;
  uint32_t word32 = 0;
};

// A setup confirm or reject the controller received, as it came.
struct TcResponse {
  itc_mbox_id_t sender = ITC_NO_MBOX;
  std::vector<uint8_t> bytes;

  uint16_t destRoutine() const { return wire::loadBe16(bytes.data() + 4); }
  uint16_t srcRoutine() const { return wire::loadBe16(bytes.data() + 6); }
  uint16_t subMsgNo() const { return wire::loadBe16(bytes.data() + 8); }
  bool isConfirm() const { return subMsgNo() == tc::kSetupCfm; }
  TsiSetupConfirm confirm() const;  // REQUIRES: isConfirm()
  std::string rejectText() const;   // REQUIRES: !isConfirm(); up to the length field
};

namespace cmd {
constexpr uint32_t kTcSetAnswerConnect = 0x200;  // u32 on
constexpr uint32_t kTcSendSetup = 0x201;         // u32 to, u32 src routine, u32 dest routine, bytes payload
constexpr uint32_t kTcSendRelease = 0x202;       // u32 to, u32 src routine, u32 sessionRef
constexpr uint32_t kTcSendDisconnect = 0x203;    // -> nothing; NotPossible before a connect request
constexpr uint32_t kTcConnections = 0x204;       // -> u32 n, n x {u32 mailbox, src, dest, word, size}
constexpr uint32_t kTcResponses = 0x205;         // -> u32 n, n x {u32 sender, bytes}
}  // namespace cmd

class TraceController : public Peer {
 public:
  explicit TraceController(const TraceControllerConfig& config) : config_(config) {}

  std::string mailboxName() const override { return config_.mailboxName; }
  std::string serviceName() const override { return config_.serviceName; }
  void onSignal(itc_mbox_id_t from, const uint8_t* msg, size_t size) override;
  ControlStatus onCommand(uint32_t command, Unpacker& args, Packer& results) override;

 private:
  struct Response {
    itc_mbox_id_t sender;
    std::vector<uint8_t> bytes;
  };
  void connectRequest(itc_mbox_id_t from, const uint8_t* msg, size_t size);
  void response(itc_mbox_id_t from, const uint8_t* msg, size_t size);
  // ITC_NO_MBOX: the mailbox that connected last.
  itc_mbox_id_t target(uint32_t to) const;
  uint16_t routine(uint32_t src) const;
  std::string label() const { return "tc " + config_.controllerName; }

  TraceControllerConfig config_;
  bool answerConnect_ = true;
  std::vector<TcConnection> connections_;
  std::vector<Response> responses_;
};

class TraceControllerHandle : public PeerHandle {
 public:
  TraceControllerHandle() = default;
  explicit TraceControllerHandle(PeerHandle&& h) : PeerHandle(std::move(h)) {}

  void setAnswerConnect(bool on);
  // to: ITC_NO_MBOX sends to the mailbox that connected last.
  void sendSetup(const TsiSetupRequest& request = TsiSetupRequest(), itc_mbox_id_t to = ITC_NO_MBOX);
  void sendRelease(uint32_t sessionRef, itc_mbox_id_t to = ITC_NO_MBOX, uint16_t srcRoutine = tc::kOwnRoutine);
  void sendDisconnect();

  std::vector<TcConnection> connections();
  std::vector<TcResponse> responses();
};

}  // namespace peers
}  // namespace zun

#endif  // ZUN_PEERS_TRACE_CONTROLLER_H
