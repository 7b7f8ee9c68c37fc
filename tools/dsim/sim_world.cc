#include "sim_world.h"

#include <algorithm>

#include "ns.h"
#include "zun/wire.h"

namespace zun {
namespace dsim {

namespace {
constexpr size_t kPruneOrderAbove = 4096;
}

SimWorld::SimWorld(uint64_t seed) : random_(seed) {}

void SimWorld::at(SimTime when, std::function<void()> action) {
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
  if (!name.empty() && names_.count(name) != 0) return ITC_NO_MBOX;
  const itc_mbox_id_t id = nextId_++;
  mailboxes_[id] = Mailbox{name, owner};
  if (name.empty()) return id;
  names_[name] = id;
  namesEver_[id] = name;
  // Waiting locates of the name are answered, in the order they were asked.
  for (auto it = locates_.begin(); it != locates_.end();) {
    if (it->second.name == name) {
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
  if (!m->second.name.empty()) names_.erase(m->second.name);
  mailboxes_.erase(m);
  // What it published goes, and its subscribers are told.
  for (auto it = instances_.begin(); it != instances_.end();) {
    if (it->mbox == mbox) {
      const Instance gone = *it;
      it = instances_.erase(it);
      for (const auto& s : subscriptions_)
        if (s.second.tells(gone)) nsSignal(NGNS_SERVICE_REMOVED_IND, s.first, gone, s.second.mbox);
    } else {
      ++it;
    }
  }
  for (auto it = subscriptions_.begin(); it != subscriptions_.end();)
    it = it->second.mbox == mbox ? subscriptions_.erase(it) : std::next(it);
  for (auto it = locates_.begin(); it != locates_.end();)
    it = it->second.requester == mbox ? locates_.erase(it) : std::next(it);
  // Monitors of it fire behind what it sent (the pair's order); its own end.
  for (auto it = monitors_.begin(); it != monitors_.end();) {
    if (it->second.who == mbox) {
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
  if (faultHook_) fate = faultHook_(from, to, bytes);
  if (fate.drop) return;
  for (int i = 1; i < fate.copies; ++i) schedule(from, to, bytes, fate.extraDelay);
  schedule(from, to, std::move(bytes), fate.extraDelay);
}

void SimWorld::sendPlain(itc_mbox_id_t from, itc_mbox_id_t to, Bytes bytes, SimTime extraDelay) {
  schedule(from, to, std::move(bytes), extraDelay);
}

void SimWorld::schedule(itc_mbox_id_t from, itc_mbox_id_t to, Bytes bytes, SimTime delay) {
  SimTime when = now_ + latency() + delay;
  auto key = std::make_pair(from, to);
  auto it = lastArrival_.find(key);
  if (it != lastArrival_.end()) {
    when = std::max(when, it->second + 1);
    it->second = when;
  } else {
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
  if (m == mailboxes_.end() || m->second.owner == nullptr) return;  // gone: dropped
  ++delivered_;
  auto mix = [this](uint64_t v, int n) {
    for (int i = 0; i < n; ++i) {
      digest_ ^= (v >> (8 * i)) & 0xFF;
      digest_ *= 0x100000001b3ull;
    }
  };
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
  const itc_monitor_id_t id = nextMonitor_++;
  // Nobody would take the notice, and nothing would ever remove the entry.
  if (!alive(watcher)) return id;
  if (!alive(who)) {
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

size_t SimWorld::locatesOf(itc_mbox_id_t requester) const {
  return static_cast<size_t>(std::count_if(locates_.begin(), locates_.end(),
                                           [requester](const auto& kv) { return kv.second.requester == requester; }));
}

size_t SimWorld::subscriptionsOf(itc_mbox_id_t mbox) const {
  return static_cast<size_t>(std::count_if(subscriptions_.begin(), subscriptions_.end(),
                                           [mbox](const auto& kv) { return kv.second.mbox == mbox; }));
}

void SimWorld::nsSignal(uint32_t signal, uint32_t subscriptionId, const Instance& i, itc_mbox_id_t to) {
  Bytes b(NGNS_IND_STRINGS_OFFSET + i.huntpath.size() + 1 + i.extra.size() + 1, 0);
  wire::storeHost32(b.data(), signal);
  wire::storeHost32(b.data() + NGNS_IND_SUBSCRIPTION_ID_OFFSET, subscriptionId);
  wire::storeHost32(b.data() + NGNS_IND_EXTRA_POS_OFFSET, static_cast<uint32_t>(i.huntpath.size() + 1));
  std::copy(i.huntpath.begin(), i.huntpath.end(), b.begin() + NGNS_IND_STRINGS_OFFSET);
  std::copy(i.extra.begin(), i.extra.end(), b.begin() + NGNS_IND_STRINGS_OFFSET + i.huntpath.size() + 1);
  sendPlain(ITC_NO_MBOX, to, std::move(b));
}

int SimWorld::publish(const std::string& service, const std::string& extra, itc_mbox_id_t mbox,
                      const std::string& scope) {
  auto m = mailboxes_.find(mbox);
  if (service.empty() || m == mailboxes_.end()) return NS_ERR_INVALID;
  std::string huntpath = m->second.name;
  if (!scope.empty()) {
    if (huntpath.compare(0, scope.size() + 1, scope + "/") != 0) return NS_ERR_INVALID;  // not of that unit
    huntpath.erase(0, scope.size() + 1);
  }
  for (const Instance& i : instances_)
    if (i.service == service && i.mbox == mbox) return NS_ERR_EXISTS;
  instances_.push_back(Instance{service, huntpath, extra, mbox, scope});
  for (const auto& s : subscriptions_)
    if (s.second.tells(instances_.back())) nsSignal(NGNS_SERVICE_ADDED_IND, s.first, instances_.back(), s.second.mbox);
  return NS_OK;
}

int SimWorld::unpublish(const std::string& service, itc_mbox_id_t mbox) {
  for (auto it = instances_.begin(); it != instances_.end(); ++it) {
    if (it->service != service || it->mbox != mbox) continue;
    const Instance gone = *it;
    instances_.erase(it);
    for (const auto& s : subscriptions_)
      if (s.second.tells(gone)) nsSignal(NGNS_SERVICE_REMOVED_IND, s.first, gone, s.second.mbox);
    return NS_OK;
  }
  return NS_ERR_NOT_FOUND;
}

void SimWorld::subscribe(const std::string& service, uint64_t clientRef, itc_mbox_id_t mbox,
                         const std::string& scope) {
  if (!alive(mbox)) return;
  const uint32_t id = nextSubscription_++;
  const Subscription& sub = subscriptions_[id] = Subscription{service, mbox, scope};
  Bytes rsp(NGNS_RSP_SIZE, 0);
  wire::storeHost32(rsp.data(), NGNS_SUBSCRIBE_RSP);
  wire::storeHost32(rsp.data() + NGNS_RSP_SUBSCRIPTION_ID_OFFSET, id);
  wire::storeHost64(rsp.data() + NGNS_RSP_CLIENT_REF_OFFSET, clientRef);
  sendPlain(ITC_NO_MBOX, mbox, std::move(rsp));
  for (const Instance& i : instances_)
    if (sub.tells(i)) nsSignal(NGNS_SERVICE_ADDED_IND, id, i, mbox);
}

void SimWorld::unsubscribe(uint32_t subscriptionId, itc_mbox_id_t mbox) {
  auto it = subscriptions_.find(subscriptionId);
  if (it != subscriptions_.end() && it->second.mbox == mbox) subscriptions_.erase(it);
}

std::vector<SimWorld::Instance> SimWorld::lookup(const std::string& service, const std::string& scope) const {
  std::vector<Instance> out;
  for (const Instance& i : instances_)
    if (i.service == service && i.scope == scope) out.push_back(i);
  return out;
}

}  // namespace dsim
}  // namespace zun
