/*
 * Holds the name server's state in three ordered maps: services by name, subscriptions by id, and
 * per-mailbox back-references to what each mailbox published and subscribed to. Every public call
 * updates the three together. remove_instance and drop_subscription unlink an entry from each
 * side, and the forget_if_unused overloads erase entries left empty. Each change is turned into
 * NGNS signals handed to send_. An indication is built once into buf_, then re-stamped with each
 * subscriber's id before it is sent.
 */
#include "ns_registry.h"

#include <cstring>
#include <vector>

#include "itc_wire.h"
#include "ns.h"

namespace zun::itc {

namespace {

// Never handed out: once next_sub_ reaches it, subscribe refuses, so ids run from 1 to 0xFFFFFFFE,
// each given once.
constexpr uint32_t kNoSubscription = 0xFFFFFFFFu;

// memcpy keeps host byte order, which is the word order ns.h specifies.
void append_u32(std::string &b, uint32_t v) {
  char w[4];
  std::memcpy(w, &v, 4);
  b.append(w, 4);
}

void append_u64(std::string &b, uint64_t v) {
  char w[8];
  std::memcpy(w, &v, 8);
  b.append(w, 8);
}

}  // namespace

int NsRegistry::publish(std::string_view name, std::string_view extra, uint32_t mbox,
                        std::string_view huntpath) {
  auto svc = services_.try_emplace(std::string(name)).first;
  Service &s = svc->second;
  if (s.by_mbox.count(mbox) != 0) return NS_ERR_EXISTS;
  // Appending keeps publishing order. by_mbox stores the list iterator, which stays valid while
  // other instances are inserted or erased.
  auto inst = s.instances.insert(s.instances.end(),
                                 Instance{mbox, std::string(huntpath), std::string(extra)});
  s.by_mbox.emplace(mbox, inst);
  mboxes_[mbox].published.insert(svc->first);
  ++instances_;
  if (!s.subs.empty()) {
    // Built once, because send_ind overwrites only the subscription id for each subscriber.
    build_ind(NGNS_SERVICE_ADDED_IND, *inst);
    for (uint32_t id : s.subs) send_ind(id, subs_.at(id).mbox);
  }
  return NS_OK;
}

int NsRegistry::unpublish(std::string_view name, uint32_t mbox) {
  auto svc = services_.find(name);
  if (svc == services_.end()) return NS_ERR_NOT_FOUND;
  auto it = svc->second.by_mbox.find(mbox);
  if (it == svc->second.by_mbox.end()) return NS_ERR_NOT_FOUND;
  auto refs = mboxes_.find(mbox);
  if (refs != mboxes_.end()) {
    refs->second.published.erase(svc->first);
    forget_if_unused(refs);
  }
  remove_instance(svc, it->second);
  return NS_OK;
}

bool NsRegistry::subscribe(std::string_view name, uint64_t client_ref, uint32_t mbox) {
  // Checked before anything changes, so a refused subscribe leaves no state and sends nothing.
  if (next_sub_ == kNoSubscription) return false;
  const uint32_t id = next_sub_++;
  auto svc = services_.try_emplace(std::string(name)).first;
  svc->second.subs.insert(id);
  subs_.emplace(id, Subscription{svc->first, mbox});
  mboxes_[mbox].subs.insert(id);

  buf_.clear();
  // RSP is 4 + 4 + 8 = 16 bytes (NGNS_RSP_SIZE). It must be sent before the loop, because
  // build_ind reuses buf_ and the subscriber must receive RSP first.
  append_u32(buf_, NGNS_SUBSCRIBE_RSP);
  append_u32(buf_, id);
  append_u64(buf_, client_ref);
  send_(mbox, buf_);
  for (const Instance &inst : svc->second.instances) {
    build_ind(NGNS_SERVICE_ADDED_IND, inst);
    send_ind(id, mbox);
  }
  return true;
}

bool NsRegistry::unsubscribe(uint32_t id, uint32_t mbox) {
  auto sub = subs_.find(id);
  // An id held by another mailbox is refused and stays untouched.
  if (sub == subs_.end() || sub->second.mbox != mbox) return false;
  drop_subscription(sub);
  return true;
}

void NsRegistry::for_each_instance(std::string_view name,
                                   const std::function<bool(const Instance &)> &fn) const {
  auto svc = services_.find(name);
  if (svc == services_.end()) return;
  for (const Instance &inst : svc->second.instances)
    if (!fn(inst)) return;
}

void NsRegistry::mailbox_gone(uint32_t mbox) {
  auto refs = mboxes_.find(mbox);
  if (refs == mboxes_.end()) return;
  // Its own subscriptions first: it would not receive its own REMOVED.
  std::vector<uint32_t> subs(refs->second.subs.begin(), refs->second.subs.end());
  std::vector<std::string> names(refs->second.published.begin(), refs->second.published.end());
  // The entry is erased before the subscriptions are dropped, so drop_subscription finds no refs
  // to edit; that is why the sets are copied first.
  mboxes_.erase(refs);
  for (uint32_t id : subs) {
    auto sub = subs_.find(id);
    if (sub != subs_.end()) drop_subscription(sub);
  }
  for (const std::string &name : names) {
    auto svc = services_.find(name);
    if (svc == services_.end()) continue;
    auto it = svc->second.by_mbox.find(mbox);
    if (it != svc->second.by_mbox.end()) remove_instance(svc, it->second);
  }
}

std::size_t NsRegistry::subscriptions_of(uint32_t mbox) const {
  auto refs = mboxes_.find(mbox);
  return refs == mboxes_.end() ? 0 : refs->second.subs.size();
}

// ---------------------------------------------------------------------------

void NsRegistry::remove_instance(Services::iterator svc, std::list<Instance>::iterator inst) {
  Service &s = svc->second;
  if (!s.subs.empty()) {
    // REMOVED is built while *inst is still alive, before the instance is erased.
    build_ind(NGNS_SERVICE_REMOVED_IND, *inst);
    for (uint32_t id : s.subs) send_ind(id, subs_.at(id).mbox);
  }
  s.by_mbox.erase(inst->mbox);
  s.instances.erase(inst);
  --instances_;
  // The service itself goes once it has no instances and no subscribers; svc is invalid
  // afterwards.
  forget_if_unused(svc);
}

void NsRegistry::drop_subscription(Subscriptions::iterator sub) {
  const uint32_t id = sub->first;
  auto refs = mboxes_.find(sub->second.mbox);
  if (refs != mboxes_.end()) {
    refs->second.subs.erase(id);
    forget_if_unused(refs);
  }
  // The service is looked up before subs_.erase, because the erase destroys the name string the
  // lookup needs.
  auto svc = services_.find(sub->second.name);
  subs_.erase(sub);
  if (svc != services_.end()) {
    svc->second.subs.erase(id);
    forget_if_unused(svc);
  }
}

void NsRegistry::forget_if_unused(Services::iterator svc) {
  if (svc->second.instances.empty() && svc->second.subs.empty()) services_.erase(svc);
}

void NsRegistry::forget_if_unused(Mailboxes::iterator refs) {
  if (refs->second.published.empty() && refs->second.subs.empty()) mboxes_.erase(refs);
}

// Layout of ns.h: signal number, subscription id (patched per subscriber by
// send_ind), 0, position of extra counted from 20, 0, huntpath, extra.
void NsRegistry::build_ind(uint32_t msgno, const Instance &inst) {
  buf_.clear();
  append_u32(buf_, msgno);
  append_u32(buf_, 0);
  append_u32(buf_, 0);
  // The position of extra is the huntpath length plus its NUL: huntpath "abc" gives 4, so extra
  // starts at offset 24.
  append_u32(buf_, static_cast<uint32_t>(inst.huntpath.size() + 1));
  append_u32(buf_, 0);
  buf_.append(inst.huntpath).push_back('\0');
  buf_.append(inst.extra).push_back('\0');
}

void NsRegistry::send_ind(uint32_t sub_id, uint32_t to) {
  char w[4];
  std::memcpy(w, &sub_id, 4);
  // Overwrites the 4 bytes at offset 4 in place, so buf_ must already hold an indication from
  // build_ind.
  buf_.replace(NGNS_IND_SUBSCRIPTION_ID_OFFSET, 4, w, 4);
  send_(to, buf_);
}

}  // namespace zun::itc
