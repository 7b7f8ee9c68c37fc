// A scripted remote diagnostics name service of another unit, in the
// daemon's own world: a mailbox named address + "/zun-diagns" (a plain ITC
// name, nothing published) that accepts connections and subscriptions and
// tells subscribers of the services it is told exist, with switches for
// rejects.  The interface is zun/diagns/sdi.h; indications carry 0 at 28.
// The real service of a unit, reached through a link, is zun-diagns.
#ifndef ZUN_PEERS_DIAG_NS_H
#define ZUN_PEERS_DIAG_NS_H

#include <cstdint>
#include <string>
#include <vector>

#include "zun/diagns/sdi.h"
#include "zun/peers/peer.h"
#include "zun/peers/peer_handle.h"

namespace zun {
namespace peers {

namespace sdi {
using namespace ::zun::sdi;  // the interface's numbers and sizes

// Subscription n (from 0) is served by routine kFirstSubscriptionRoutine + n.
constexpr uint16_t kFirstSubscriptionRoutine = 100;
// Ids with bits above 32 set, so that a client that keeps them in 32 bits shows.
constexpr uint64_t kFirstSubscriptionId = 0x0000001000000001ull;
}  // namespace sdi

struct ServiceEntry {
  std::string name;
  std::string huntpath;
  std::string extra;
};

struct DiagNsConfig {
  std::string address;  // the mailbox is address + "/zun-diagns"
  std::vector<ServiceEntry> services;
};

struct SdiConnect {
  itc_mbox_id_t mailbox = ITC_NO_MBOX;
  uint16_t srcRoutine = 0;
  uint16_t destRoutine = 0;
  uint16_t version = 0;
  std::string address;
  uint32_t size = 0;
};

struct SdiSubscription {
  uint64_t id = 0;  // 0 when rejected
  std::string service;
  itc_mbox_id_t mailbox = ITC_NO_MBOX;
  uint16_t subscriberRoutine = 0;
  uint16_t ownRoutine = 0;
  uint64_t word12 = 0;  // of the request, 0 in a proper one
  uint32_t size = 0;
  bool unsubscribed = false;
  uint16_t unsubscribedAt = 0;  // routine the unsubscribe was addressed to
};

struct DiagNsState {
  std::vector<SdiConnect> connects;
  std::vector<SdiSubscription> subscriptions;
  uint32_t unknownUnsubscribes = 0;
};

namespace cmd {
constexpr uint32_t kNsSetConnectReject = 0x500;    // u32 on, u32 cause (s16)
constexpr uint32_t kNsSetSubscribeReject = 0x501;  // u32 on, u32 cause (s16)
constexpr uint32_t kNsAddService = 0x502;          // text name, text huntpath, text extra
constexpr uint32_t kNsState = 0x503;               // -> DiagNsState (see diag_ns.cc)
}  // namespace cmd

class DiagNs : public Peer {
 public:
  explicit DiagNs(const DiagNsConfig& config) : config_(config) {}

  std::string mailboxName() const override { return config_.address + "/zun-diagns"; }
  void onSignal(itc_mbox_id_t from, const uint8_t* msg, size_t size) override;
  ControlStatus onCommand(uint32_t command, Unpacker& args, Packer& results) override;

 private:
  void connect(itc_mbox_id_t from, const uint8_t* msg, size_t size);
  void subscribe(itc_mbox_id_t from, const uint8_t* msg, size_t size);
  void unsubscribe(const uint8_t* msg, size_t size);
  void indicate(const SdiSubscription& s, const ServiceEntry& e);
  std::string label() const { return "zun-diagns " + config_.address; }

  DiagNsConfig config_;
  bool rejectConnect_ = false;
  int16_t connectCause_ = 0;
  bool rejectSubscribe_ = false;
  int16_t subscribeCause_ = 0;
  DiagNsState state_;
};

class DiagNsHandle : public PeerHandle {
 public:
  DiagNsHandle() = default;
  explicit DiagNsHandle(PeerHandle&& h) : PeerHandle(std::move(h)) {}

  void setConnectReject(bool on, int16_t cause = 0);
  void setSubscribeReject(bool on, int16_t cause = 0);
  // The service exists from now on (or is back: an entry listed already is
  // not listed twice); current subscribers to its name are told.
  void addService(const ServiceEntry& entry);
  DiagNsState state();
};

}  // namespace peers
}  // namespace zun

#endif  // ZUN_PEERS_DIAG_NS_H
