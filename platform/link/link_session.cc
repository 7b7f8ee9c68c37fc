#include "link_session.h"

#include <unordered_set>

#include "itc_wire.h"

namespace zun::itc::link {

// ---------------------------------------------------------------------------
// The peer's mailboxes here

void LinkSession::on_export(uint32_t remote, std::string_view name) {
  if (imports_.count(remote) != 0) return;
  if (auto old = import_names_.find(std::string(name)); old != import_names_.end()) retire(old->second);
  if (imports_.size() >= max_mailboxes_) {
    port_->log("proxy for \"" + std::string(name) + "\" refused: " + std::to_string(imports_.size()) +
               " proxies already");
    return;
  }
  const uint32_t proxy = port_->create_proxy(name);
  if (proxy == kNoMbox) return;
  imports_[remote] = Import{proxy, std::string(name)};
  proxies_[proxy] = Proxy{remote};
  import_names_[std::string(name)] = remote;
}

void LinkSession::on_gone(uint32_t remote) { retire(remote); }

void LinkSession::retire(uint32_t remote) {
  auto it = imports_.find(remote);
  if (it == imports_.end()) return;
  const uint32_t proxy = it->second.proxy;
  import_names_.erase(it->second.name);
  imports_.erase(it);
  proxies_.erase(proxy);
  port_->retire_proxy(proxy);
}

void LinkSession::on_message(uint32_t to, uint32_t from, const uint8_t *msg, std::size_t len) {
  auto sender = imports_.find(from);
  if (exports_.count(to) == 0 || sender == imports_.end()) {
    port_->dropped_stale();
    return;
  }
  port_->deliver(to, sender->second.proxy, msg, len);
}

std::vector<uint32_t> LinkSession::proxy_ids() const {
  std::vector<uint32_t> ids;
  ids.reserve(proxies_.size());
  for (const auto &kv : proxies_) ids.push_back(kv.first);
  return ids;
}

// ---------------------------------------------------------------------------
// This unit's mailboxes at the peer

bool LinkSession::read_proxy(uint32_t proxy, int budget) {
  for (int i = 0; i < budget; ++i) {
    switch (take_one(proxy)) {
      case Step::kEmpty:
        return true;
      case Step::kLinkDown:
        return false;
      case Step::kMore:
        break;
    }
  }
  return true;
}

LinkSession::Step LinkSession::take_one(uint32_t proxy) {
  auto p = proxies_.find(proxy);
  if (p == proxies_.end()) return Step::kEmpty;
  Datagram d{};
  const Take t = port_->take(proxy, &d);
  if (t == Take::kEmpty) return Step::kEmpty;
  ++p->second.taken;
  if (t == Take::kSkipped) return Step::kMore;
  return forward(p->second.remote, d) ? Step::kMore : Step::kLinkDown;
}

bool LinkSession::forward(uint32_t remote, const Datagram &d) {
  // A proxy of this link as sender would loop back to the peer.
  if (is_designator(d.sender) || proxies_.count(d.sender) != 0) {
    port_->dropped_stale();
    return true;
  }
  if (exports_.count(d.sender) != 0) return port_->send_message(remote, d.sender, d.msg, d.len);
  std::string name;
  if (!port_->name_of(d.sender, &name)) {
    port_->dropped_stale();  // never exported, and gone already
    return true;
  }
  // Exporting may pass a death on first, which reads the ports' buffers
  // again: the message waits in a copy of its own.
  const std::vector<uint8_t> msg(d.msg, d.msg + d.len);
  switch (export_new(d.sender, name)) {
    case Export::kLinkDown:
      return false;
    case Export::kRefused:
      port_->dropped_stale();
      return true;
    case Export::kDone:
      break;
  }
  return port_->send_message(remote, d.sender, msg.data(), msg.size());
}

LinkSession::Export LinkSession::export_mailbox(uint32_t id, const std::string &name) {
  if (exports_.count(id) == 0) return export_new(id, name);
  return port_->send_export(id, name) ? Export::kDone : Export::kLinkDown;
}

LinkSession::Export LinkSession::export_new(uint32_t id, const std::string &name) {
  if (auto old = export_names_.find(name); old != export_names_.end() && old->second != id) {
    // Names are unique here: while this mailbox has the name, the one that
    // had it before is dead, whether its death was reported yet or not.
    std::string now;
    if (port_->name_of(id, &now) && now == name && !died({old->second})) return Export::kLinkDown;
  }
  if (exports_.size() >= max_mailboxes_) {
    port_->log("export of \"" + name + "\" refused: " + std::to_string(exports_.size()) +
               " mailboxes exported already");
    return Export::kRefused;
  }
  port_->monitor(id);
  exports_[id] = name;
  export_names_.emplace(name, id);  // one that is gone already leaves the name to the one alive
  return port_->send_export(id, name) ? Export::kDone : Export::kLinkDown;
}

bool LinkSession::died(const std::vector<uint32_t> &ids) {
  std::unordered_set<uint32_t> dead;
  for (uint32_t id : ids)
    if (exports_.count(id) != 0) dead.insert(id);
  if (dead.empty()) return true;
  // What the dead left in a proxy, and what waits before it there, crosses
  // first.  Everything in a proxy's socket now was sent before the death,
  // and the socket holds at most peek_depth: a look that deep finds it all.
  // Taking it may pass other deaths on first (an export under a dead
  // mailbox's name), which take from the same sockets: each proxy counts
  // what was taken from it.
  std::vector<uint32_t> senders;
  for (uint32_t proxy : proxy_ids()) {
    auto p = proxies_.find(proxy);
    if (p == proxies_.end()) continue;
    senders.clear();
    port_->peek(proxy, peek_depth_, &senders);
    std::size_t through = 0;
    for (std::size_t i = 0; i < senders.size(); ++i)
      if (dead.count(senders[i]) != 0) through = i + 1;
    const uint64_t until = p->second.taken + through;
    for (;;) {
      p = proxies_.find(proxy);
      if (p == proxies_.end() || p->second.taken >= until) break;
      const Step s = take_one(proxy);
      if (s == Step::kLinkDown) return false;
      if (s == Step::kEmpty) break;
    }
  }
  for (uint32_t id : ids) {
    auto e = exports_.find(id);
    if (e == exports_.end()) continue;  // passed on meanwhile
    if (auto n = export_names_.find(e->second); n != export_names_.end() && n->second == id) export_names_.erase(n);
    exports_.erase(e);
    if (!port_->send_gone(id)) return false;
  }
  return true;
}

}  // namespace zun::itc::link
