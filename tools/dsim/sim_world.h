// One simulated ITC world with its name server and monotonic clock, in one
// process and one thread.  Everything that happens is an event in one queue
// ordered by (time, sequence), so a run depends on nothing but its seed.
//
// The ITC semantics follow the host stand-in: mailbox ids count up and are
// never reused; a message reaches its receiver after a latency, in order per
// (sender, receiver) pair; a message to a mailbox that is gone is dropped; a
// monitor of a mailbox that is gone (or never was) fires at once, otherwise
// when it goes, behind the messages it sent before; an asynchronous locate is
// answered when the name appears.  The name server sends NGNS signals from
// ITC_NO_MBOX: SUBSCRIBE_RSP first, then ADDED for every instance in
// publishing order, then ADDED and REMOVED as instances come and go.
#ifndef ZUN_DSIM_SIM_WORLD_H
#define ZUN_DSIM_SIM_WORLD_H

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <queue>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "itc.h"
#include "ns_registry.h"

namespace zun {
namespace dsim {

using SimTime = int64_t;  // microseconds since the start of the run
constexpr SimTime kMs = 1000;
constexpr SimTime kSecond = 1000 * kMs;
constexpr SimTime kMinute = 60 * kSecond;
constexpr SimTime kHour = 60 * kMinute;
constexpr SimTime kDay = 24 * kHour;

using Bytes = std::vector<uint8_t>;

// The seed's one source of randomness, with distributions of our own: the
// standard library's differ between implementations.
class Random {
 public:
  explicit Random(uint64_t seed) : engine_(seed) {}
  uint64_t next() { return engine_(); }
  // Uniform in [0, n); 0 when n is 0.
  uint64_t below(uint64_t n) { return n == 0 ? 0 : next() % n; }
  // Uniform in [lo, hi].
  int64_t between(int64_t lo, int64_t hi) { return lo + static_cast<int64_t>(below(static_cast<uint64_t>(hi - lo + 1))); }
  // True with probability p.
  bool chance(double p) { return static_cast<double>(next() >> 11) * 0x1.0p-53 < p; }

 private:
  std::mt19937_64 engine_;
};

// Whoever owns a mailbox and takes its messages.
class Endpoint {
 public:
  virtual ~Endpoint() = default;
  virtual void deliver(itc_mbox_id_t from, itc_mbox_id_t to, const Bytes& bytes) = 0;
};

// What the world does with one message on its way (the fault hook decides).
struct Fate {
  bool drop = false;
  int copies = 1;        // more than 1: duplicated
  SimTime extraDelay = 0;
  // Set: these bytes travel instead (a message garbled on its way).
  std::optional<Bytes> replaced;
};

class SimWorld {
 public:
  using FaultHook = std::function<Fate(itc_mbox_id_t from, itc_mbox_id_t to, const Bytes& bytes)>;

  explicit SimWorld(uint64_t seed);

  SimTime now() const { return now_; }
  Random& random() { return random_; }

  // --- events ---
  void at(SimTime when, std::function<void()> action);
  void after(SimTime delay, std::function<void()> action) { at(now_ + delay, std::move(action)); }
  // Runs the next event due at or before deadline; false when there is none.
  bool step(SimTime deadline);
  // Time passes to t with nothing happening (a receive that timed out).
  void advanceTo(SimTime t) {
    if (t > now_) now_ = t;
  }
  uint64_t eventsRun() const { return eventsRun_; }

  // --- mailboxes ---
  // ITC_NO_MBOX when the name is taken.  An empty name makes an unnamed one.
  itc_mbox_id_t create(const std::string& name, Endpoint* owner);
  // Gone at once: its name is free, monitors of it fire behind what it sent,
  // its own monitors, locates and subscriptions end, its instances go.
  void remove(itc_mbox_id_t mbox);
  bool alive(itc_mbox_id_t mbox) const;
  itc_mbox_id_t locate(const std::string& name) const;
  bool nameOf(itc_mbox_id_t mbox, std::string* name) const;
  // The name a mailbox was created with, alive or gone ("" when unnamed or
  // never created).
  std::string nameEver(itc_mbox_id_t mbox) const;

  // --- messages ---
  void send(itc_mbox_id_t from, itc_mbox_id_t to, Bytes bytes);
  // Bypasses the fault hook (the platform's own signals, monitors, locates).
  void sendPlain(itc_mbox_id_t from, itc_mbox_id_t to, Bytes bytes, SimTime extraDelay = 0);
  void setFaultHook(FaultHook hook) { faultHook_ = std::move(hook); }
  uint64_t delivered() const { return delivered_; }
  // FNV-1a over every delivery (time, sender, receiver, bytes).
  uint64_t digest() const { return digest_; }

  itc_monitor_id_t monitor(itc_mbox_id_t watcher, itc_mbox_id_t who, Bytes msg);
  void unmonitor(itc_monitor_id_t id);
  void locateAsync(itc_mbox_id_t requester, const std::string& name, Bytes msg);

  // Monitors, waiting locates and subscriptions held by one mailbox.
  size_t monitorsOf(itc_mbox_id_t watcher) const;
  // Monitors one mailbox holds of another.
  size_t monitorsOn(itc_mbox_id_t watcher, itc_mbox_id_t who) const;
  // The notices those monitors would send, in the order they were armed.
  std::vector<Bytes> noticesOn(itc_mbox_id_t watcher, itc_mbox_id_t who) const;
  size_t locatesOf(itc_mbox_id_t requester) const;
  size_t subscriptionsOf(itc_mbox_id_t mbox) const;

  // --- name server ---
  // Every unit has its own, the broker's registry: scope is the unit's
  // address, "" the daemon's unit.  A unit's name server knows only what was
  // published in its scope, by the mailbox's name without the address and
  // its "/" (the daemon's unit reaches that mailbox through the link by its
  // full name).  Subscription ids count per unit, as each unit's broker
  // hands out its own.
  // NS_OK or NS_ERR_EXISTS / NS_ERR_INVALID / NS_ERR_NOT_FOUND.
  int publish(const std::string& service, const std::string& extra, itc_mbox_id_t mbox,
              const std::string& scope = std::string());
  int unpublish(const std::string& service, itc_mbox_id_t mbox);
  void subscribe(const std::string& service, uint64_t clientRef, itc_mbox_id_t mbox,
                 const std::string& scope = std::string());
  void unsubscribe(uint32_t subscriptionId, itc_mbox_id_t mbox);
  struct Instance {
    std::string huntpath;
    std::string extra;
    itc_mbox_id_t mbox;
  };
  std::vector<Instance> lookup(const std::string& service, const std::string& scope = std::string()) const;

 private:
  struct Event {
    SimTime time;
    uint64_t seq;
    std::function<void()> action;
  };
  struct Later {
    bool operator()(const Event& a, const Event& b) const {
      return a.time != b.time ? a.time > b.time : a.seq > b.seq;
    }
  };
  struct Mailbox {
    std::string name;
    Endpoint* owner = nullptr;
  };
  struct Monitor {
    itc_mbox_id_t watcher;
    itc_mbox_id_t who;
    Bytes msg;
  };
  struct Locate {
    itc_mbox_id_t requester;
    std::string name;
    Bytes msg;
  };

  void schedule(itc_mbox_id_t from, itc_mbox_id_t to, Bytes bytes, SimTime delay);
  void arrive(itc_mbox_id_t from, itc_mbox_id_t to, const Bytes& bytes);
  SimTime latency();
  itc::NsRegistry& nameServer(const std::string& scope);

  SimTime now_ = 0;
  uint64_t seq_ = 0;
  uint64_t eventsRun_ = 0;
  std::priority_queue<Event, std::vector<Event>, Later> events_;
  Random random_;
  FaultHook faultHook_;

  itc_mbox_id_t nextId_ = 0x00010001;
  std::map<itc_mbox_id_t, Mailbox> mailboxes_;     // alive ones only
  std::map<std::string, itc_mbox_id_t> names_;
  std::map<itc_mbox_id_t, std::string> namesEver_;  // named ones, alive or gone
  std::map<std::pair<itc_mbox_id_t, itc_mbox_id_t>, SimTime> lastArrival_;  // keeps order per pair
  uint64_t delivered_ = 0;
  uint64_t digest_ = 0xcbf29ce484222325ull;

  itc_monitor_id_t nextMonitor_ = 1;
  std::map<itc_monitor_id_t, Monitor> monitors_;
  uint64_t nextLocate_ = 1;
  std::map<uint64_t, Locate> locates_;  // in the order they were asked

  std::map<std::string, itc::NsRegistry> nameServers_;  // by scope, made when first used
};

}  // namespace dsim
}  // namespace zun

#endif  // ZUN_DSIM_SIM_WORLD_H
