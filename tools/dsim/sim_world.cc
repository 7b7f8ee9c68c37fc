/*
 * Implements the simulated ITC world as one event queue run in (time, sequence) order. send passes
 * a message through the fault hook, then schedule adds a drawn latency and holds each (sender,
 * receiver) pair's arrivals strictly increasing. arrive drops messages to mailboxes that are gone,
 * folds each delivery into the digest and hands it to the owner. Monitor notices, locate answers
 * and name server signals take sendPlain, so they share that per-pair ordering without passing the
 * hook. Name server registries are made per scope on first use.
 */
#include "sim_world.h"

#include <algorithm>
#include <string_view>

#include "ns.h"

namespace zun {
namespace dsim {

namespace {
// lastArrival_ is pruned only when a new pair is added while it already holds more than this many
// pairs.
constexpr size_t kPruneOrderAbove = 4096;
}

SimWorld::SimWorld(uint64_t seed) : random_(seed) {}

void SimWorld::at(SimTime when, std::function<void()> action) {
  // Clamping to now_ keeps the clock from going back, and seq_ makes events due at the same time
  // run in the order they were added.
  events_.push(Event{std::max(when, now_), seq_++, std::move(action)});
}

bool SimWorld::step(SimTime deadline) {
  if (events_.empty() || events_.top().time > deadline) return false;
  // The action may add events: take it out first.
  Event e = std::move(const_cast<Event&>(events_.top()));
  events_.pop();
  now_ = e.time;
  ++eventsRun_;
  e.action();
  return true;
}

std::string SimWorld::nameEver(itc_mbox_id_t mbox) const {
  auto it = namesEver_.find(mbox);
  return it == namesEver_.end() ? std::string() : it->second;
}

itc_mbox_id_t SimWorld::create(const std::string& name, Endpoint* owner) {
  // A taken name fails without using up an id; unnamed mailboxes never clash.
  if (!name.empty() && names_.count(name) != 0) return ITC_NO_MBOX;
  const itc_mbox_id_t id = nextId_++;
  mailboxes_[id] = Mailbox{name, owner};
  if (name.empty()) return id;
  names_[name] = id;
  namesEver_[id] = name;
  // Waiting locates of the name are answered, in the order they were asked.
  for (auto it = locates_.begin(); it != locates_.end();) {
    if (it->second.name == name) {
      // The answer comes from the new mailbox's id; locates_ is keyed by a rising counter, so map
      // order is the order the locates were asked.
      sendPlain(id, it->second.requester, std::move(it->second.msg));
      it = locates_.erase(it);
    } else {
      ++it;
    }
  }
  return id;
}

void SimWorld::remove(itc_mbox_id_t mbox) {
  auto m = mailboxes_.find(mbox);
  if (m == mailboxes_.end()) return;
  // The name is freed at once, so creating it again gives a new id that nothing of the old mailbox
  // reaches.
  if (!m->second.name.empty()) names_.erase(m->second.name);
  mailboxes_.erase(m);
  // Its subscriptions end; what it published goes, and its subscribers are told.
  for (auto& ns : nameServers_) ns.second.mailbox_gone(mbox);
  for (auto it = locates_.begin(); it != locates_.end();)
    it = it->second.requester == mbox ? locates_.erase(it) : std::next(it);
  // Monitors of it fire behind what it sent (the pair's order); its own end.
  for (auto it = monitors_.begin(); it != monitors_.end();) {
    if (it->second.who == mbox) {
      // The notice is scheduled on the (dead mailbox, watcher) pair, so it lands after whatever
      // that mailbox already sent the watcher: a message due at 500 puts the notice at 501 or
      // later.
      sendPlain(mbox, it->second.watcher, std::move(it->second.msg));
      it = monitors_.erase(it);
    } else if (it->second.watcher == mbox) {
      it = monitors_.erase(it);
    } else {
      ++it;
    }
  }
}

bool SimWorld::alive(itc_mbox_id_t mbox) const { return mailboxes_.count(mbox) != 0; }

itc_mbox_id_t SimWorld::locate(const std::string& name) const {
  auto it = names_.find(name);
  return it == names_.end() ? ITC_NO_MBOX : it->second;
}

bool SimWorld::nameOf(itc_mbox_id_t mbox, std::string* name) const {
  auto it = mailboxes_.find(mbox);
  if (it == mailboxes_.end()) return false;
  *name = it->second.name;
  return true;
}

SimTime SimWorld::latency() {
  // Mostly tens of microseconds, now and then a scheduling hiccup.
  return random_.chance(0.01) ? random_.between(1 * kMs, 20 * kMs) : random_.between(20, 200);
}

void SimWorld::send(itc_mbox_id_t from, itc_mbox_id_t to, Bytes bytes) {
  Fate fate;
  // With no hook the default Fate holds: one copy, no extra delay, no replacement.
  if (faultHook_) fate = faultHook_(from, to, bytes);
  if (fate.drop) return;
  if (fate.replaced) bytes = std::move(*fate.replaced);
  // Copies of 1 or less still send exactly one; copies of 3 schedule two copies here and the moved
  // one below, all with the replaced bytes.
  for (int i = 1; i < fate.copies; ++i) schedule(from, to, bytes, fate.extraDelay);
  schedule(from, to, std::move(bytes), fate.extraDelay);
}

void SimWorld::sendPlain(itc_mbox_id_t from, itc_mbox_id_t to, Bytes bytes, SimTime extraDelay) {
  schedule(from, to, std::move(bytes), extraDelay);
}

void SimWorld::schedule(itc_mbox_id_t from, itc_mbox_id_t to, Bytes bytes, SimTime delay) {
  // If the pair's last arrival is 1000 and this one draws 900, it becomes 1001, so a pair's
  // messages never overtake each other.
  SimTime when = now_ + latency() + delay;
  auto key = std::make_pair(from, to);
  auto it = lastArrival_.find(key);
  if (it != lastArrival_.end()) {
    when = std::max(when, it->second + 1);
    it->second = when;
  } else {
    // Pruning runs only when a pair is new; an entry for a pair already present is updated in
    // place.
    if (lastArrival_.size() > kPruneOrderAbove) {
      // An arrival before now constrains nothing any more.
      for (auto p = lastArrival_.begin(); p != lastArrival_.end();)
        p = p->second < now_ ? lastArrival_.erase(p) : std::next(p);
    }
    lastArrival_.emplace(key, when);
  }
  at(when, [this, from, to, b = std::move(bytes)] { arrive(from, to, b); });
}

void SimWorld::arrive(itc_mbox_id_t from, itc_mbox_id_t to, const Bytes& bytes) {
  auto m = mailboxes_.find(to);
  // Whether the receiver is alive is checked on arrival, so a message in flight when its receiver
  // is removed is dropped too.
  if (m == mailboxes_.end() || m->second.owner == nullptr) return;  // gone: dropped
  ++delivered_;
  // Folds the n low bytes of v, lowest first, with the same FNV-1a step used for the message
  // bytes.
  auto mix = [this](uint64_t v, int n) {
    for (int i = 0; i < n; ++i) {
      digest_ ^= (v >> (8 * i)) & 0xFF;
      digest_ *= 0x100000001b3ull;
    }
  };
  // Arrival time and both ids go into the digest, so a change in timing alone changes it.
  mix(static_cast<uint64_t>(now_), 8);
  mix(from, 4);
  mix(to, 4);
  for (uint8_t b : bytes) {
    digest_ ^= b;
    digest_ *= 0x100000001b3ull;
  }
  m->second.owner->deliver(from, to, bytes);
}

itc_monitor_id_t SimWorld::monitor(itc_mbox_id_t watcher, itc_mbox_id_t who, Bytes msg) {
  // The id is used up even when no entry is kept, so returned ids never repeat.
  const itc_monitor_id_t id = nextMonitor_++;
  // Nobody would take the notice, and nothing would ever remove the entry.
  if (!alive(watcher)) return id;
  if (!alive(who)) {
    // A mailbox that is gone, or never was, gets its notice at once, sent from its own id.
    sendPlain(who, watcher, std::move(msg));
    return id;
  }
  monitors_[id] = Monitor{watcher, who, std::move(msg)};
  return id;
}

void SimWorld::unmonitor(itc_monitor_id_t id) { monitors_.erase(id); }

void SimWorld::locateAsync(itc_mbox_id_t requester, const std::string& name, Bytes msg) {
  if (!alive(requester)) return;
  const itc_mbox_id_t found = locate(name);
  if (found != ITC_NO_MBOX) {
    sendPlain(found, requester, std::move(msg));
    return;
  }
  locates_[nextLocate_++] = Locate{requester, name, std::move(msg)};
}

size_t SimWorld::monitorsOf(itc_mbox_id_t watcher) const {
  return static_cast<size_t>(std::count_if(monitors_.begin(), monitors_.end(),
                                           [watcher](const auto& kv) { return kv.second.watcher == watcher; }));
}

size_t SimWorld::monitorsOn(itc_mbox_id_t watcher, itc_mbox_id_t who) const {
  return static_cast<size_t>(std::count_if(monitors_.begin(), monitors_.end(), [watcher, who](const auto& kv) {
    return kv.second.watcher == watcher && kv.second.who == who;
  }));
}

std::vector<Bytes> SimWorld::noticesOn(itc_mbox_id_t watcher, itc_mbox_id_t who) const {
  std::vector<Bytes> out;
  for (const auto& kv : monitors_)
    if (kv.second.watcher == watcher && kv.second.who == who) out.push_back(kv.second.msg);
  return out;
}

size_t SimWorld::locatesOf(itc_mbox_id_t requester) const {
  return static_cast<size_t>(std::count_if(locates_.begin(), locates_.end(),
                                           [requester](const auto& kv) { return kv.second.requester == requester; }));
}

size_t SimWorld::subscriptionsOf(itc_mbox_id_t mbox) const {
  size_t n = 0;
  // Sums over every scope's registry.
  for (const auto& ns : nameServers_) n += ns.second.subscriptions_of(mbox);
  return n;
}

itc::NsRegistry& SimWorld::nameServer(const std::string& scope) {
  auto it = nameServers_.find(scope);
  if (it != nameServers_.end()) return it->second;
  // Signals come from the name server, which has no mailbox.
  return nameServers_
      .try_emplace(scope, [this](uint32_t to, std::string_view msg) {
        // Every signal comes from ITC_NO_MBOX, so one receiver's signals share one pair's order.
        sendPlain(ITC_NO_MBOX, to, Bytes(msg.begin(), msg.end()));
      })
      .first->second;
}

int SimWorld::publish(const std::string& service, const std::string& extra, itc_mbox_id_t mbox,
                      const std::string& scope) {
  auto m = mailboxes_.find(mbox);
  if (service.empty() || m == mailboxes_.end()) return NS_ERR_INVALID;
  // In a unit's scope the name must start with the scope and "/": scope "2" with name "2/svc"
  // publishes huntpath "svc", while "3/svc" gives NS_ERR_INVALID.
  std::string huntpath = m->second.name;
  if (!scope.empty()) {
    if (huntpath.compare(0, scope.size() + 1, scope + "/") != 0) return NS_ERR_INVALID;  // not of that unit
    huntpath.erase(0, scope.size() + 1);
  }
  return nameServer(scope).publish(service, extra, mbox, huntpath);
}

int SimWorld::unpublish(const std::string& service, itc_mbox_id_t mbox) {
  // A mailbox publishes in its own unit's scope only.
  for (auto& ns : nameServers_)
    if (ns.second.unpublish(service, mbox) == NS_OK) return NS_OK;
  return NS_ERR_NOT_FOUND;
}

void SimWorld::subscribe(const std::string& service, uint64_t clientRef, itc_mbox_id_t mbox,
                         const std::string& scope) {
  // A subscription for a mailbox that is gone is never made.
  if (!alive(mbox)) return;
  nameServer(scope).subscribe(service, clientRef, mbox);
}

void SimWorld::unsubscribe(uint32_t subscriptionId, itc_mbox_id_t mbox) {
  // A mailbox subscribes in its own unit's scope only.
  for (auto& ns : nameServers_)
    if (ns.second.unsubscribe(subscriptionId, mbox)) return;
}

std::vector<SimWorld::Instance> SimWorld::lookup(const std::string& service, const std::string& scope) const {
  std::vector<Instance> out;
  auto ns = nameServers_.find(scope);
  // An unknown scope yields an empty list without making a registry.
  if (ns == nameServers_.end()) return out;
  ns->second.for_each_instance(service, [&out](const itc::NsRegistry::Instance& i) {
    out.push_back(Instance{i.huntpath, i.extra, i.mbox});
    return true;
  });
  return out;
}

}  // namespace dsim
}  // namespace zun
