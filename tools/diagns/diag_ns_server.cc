/*
 * Runs the service-discovery protocol of sdi.h for remote clients on top of the unit's name
 * server. handle() sorts each received message by signal: client sub-messages (connect, subscribe,
 * unsubscribe), the name server's answer and instance indications, and the notice that a monitored
 * client is gone. clients_ holds connected mailboxes, subscriptions_ holds subscriptions keyed by
 * their own routine, and byId_ and byNsId_ map the server's id and the name server's id back to
 * that routine. A subscription is confirmed first, then requested at the name server; its answer
 * links the name server's id, after which each instance becomes an indication to the client. end()
 * clears every index and, once the name server has answered, ends the subscription there too.
 */
#include "diag_ns_server.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "ns.h"
#include "zun/diagns/sdi.h"
#include "zun/wire.h"

namespace zun {
namespace diagns {

namespace {

// Delivered by ITC when a client's mailbox goes (the sender is the client).
constexpr uint32_t kClientGone = 0x5A440001u;
// Routine 0 is the server's own, so subscription routines start at 100.
constexpr uint16_t kFirstSubscriptionRoutine = 100;

// Returns a zeroed message of size bytes with the signal in host order and the header words
// big-endian; payload fields left unset stay 0.
std::vector<uint8_t> image(uint16_t dest, uint16_t src, uint16_t no, size_t size) {
  std::vector<uint8_t> b(size, 0);
  wire::storeHost32(b.data(), sdi::kSubMessageSignal);
  wire::storeBe16(&b[4], dest);
  wire::storeBe16(&b[6], src);
  wire::storeBe16(&b[8], no);
  return b;
}

// The name is later passed to the name server as a C string, so an embedded NUL would cut it
// short.
bool validService(const std::string& s) {
  return !s.empty() && s.size() <= 255 && s.find('\0') == std::string::npos;
}

// "0x" plus eight hex digits plus NUL is 11 bytes, which fits in 16.
std::string hexWord(uint32_t v) {
  char b[16];
  std::snprintf(b, sizeof b, "0x%08x", static_cast<unsigned>(v));
  return b;
}

}  // namespace

DiagNsServer::DiagNsServer(Log log, Limits limits, DiagNsTransport& transport)
    : log_(std::move(log)), limits_(limits), transport_(&transport) {
  // Caps the count so every routine fits in 16 bits: 0xFFFF - 100 = 65435 subscriptions, the
  // highest routine being 100 + 65435 - 1 = 65534.
  if (limits_.subscriptions > 0xFFFFu - kFirstSubscriptionRoutine)
    limits_.subscriptions = 0xFFFFu - kFirstSubscriptionRoutine;
}

DiagNsServer::~DiagNsServer() = default;

// Uses the name from getName when it is non-empty, otherwise the mailbox id in hex, as for senders
// that never connected.
std::string DiagNsServer::who(itc_mbox_id_t mbox) const {
  auto it = clients_.find(mbox);
  if (it != clients_.end() && !it->second.name.empty()) return it->second.name;
  return hexWord(mbox);
}

void DiagNsServer::dropped(itc_mbox_id_t from, size_t size, const std::string& why) {
  log_("dropped " + std::to_string(size) + " bytes from " + who(from) + ": " + why);
}

void DiagNsServer::handle(itc_mbox_id_t from, const uint8_t* msg, size_t size) {
  // A message too short to hold a signal number is ignored without a log line.
  if (size < 4) return;
  switch (wire::loadHost32(msg)) {
    case sdi::kSubMessageSignal:
      subMessage(from, msg, size);
      return;
    case NGNS_SUBSCRIBE_RSP:
    case NGNS_SERVICE_ADDED_IND:
    case NGNS_SERVICE_REMOVED_IND:
      // Name-server signals are only accepted from NS_SIGNAL_SENDER, so a client cannot fake
      // answers or indications.
      if (from != NS_SIGNAL_SENDER) {
        dropped(from, size, "a name-server signal not from the name server");
        return;
      }
      if (wire::loadHost32(msg) == NGNS_SUBSCRIBE_RSP)
        nsAnswer(msg, size);
      else
        nsInstance(msg, size);
      return;
    case kClientGone:
      // The gone notice counts only when it is exactly the 4-byte signal; other sizes are ignored
      // silently.
      if (size == 4) clientGone(from);
      return;
    default:
      dropped(from, size, "signal " + hexWord(wire::loadHost32(msg)));
  }
}

void DiagNsServer::subMessage(itc_mbox_id_t from, const uint8_t* msg, size_t size) {
  if (size < sdi::kSubHeaderSize) {
    dropped(from, size, "a sub-message without its header");
    return;
  }
  const uint16_t dest = wire::loadBe16(msg + 4);
  const uint16_t no = wire::loadBe16(msg + 8);
  // Connect and subscribe must go to routine 0, while an unsubscribe must go to some other routine
  // (the subscription's); every other pairing is dropped.
  if (dest == sdi::kServerRoutine && no == sdi::kConnectReq) {
    connect(from, msg, size);
  } else if (dest == sdi::kServerRoutine && no == sdi::kSubscribeReq) {
    subscribe(from, msg, size);
  } else if (dest != sdi::kServerRoutine && no == sdi::kUnsubscribeReq) {
    unsubscribe(from, msg, size);
  } else {
    dropped(from, size, "sub-message " + std::to_string(no) + " to routine " + std::to_string(dest));
  }
}

void DiagNsServer::connect(itc_mbox_id_t from, const uint8_t* msg, size_t size) {
  // The Reader reads version and length from 12; ok() turns false if the address runs past size.
  wire::Reader r(msg, size);
  r.seek(12);
  const uint16_t version = r.be16();
  const std::string address = r.text(r.be16());
  if (!r.ok()) {
    dropped(from, size, "a short connect request");
    return;
  }
  const uint16_t src = wire::loadBe16(msg + 6);
  std::vector<uint8_t> answer = image(src, sdi::kServerRoutine,
                                           version == sdi::kVersion ? sdi::kConnectCfm : sdi::kConnectRej,
                                           sdi::kConnectAnswerSize);
  // A wrong version is refused with the cause at 14 and the client is not recorded, so its later
  // subscribes are refused as not connected.
  if (version != sdi::kVersion) {
    wire::storeBe16(&answer[14], static_cast<uint16_t>(sdi::kRejectVersion));
    transport_->send(answer, from);
    log_("refused a connection of version " + std::to_string(version) + " from " + hexWord(from));
    return;
  }
  wire::storeBe16(&answer[12], 1);
  // A client is watched from its first connect on, once.
  const auto [c, fresh] = clients_.try_emplace(from);
  if (fresh) {
    transport_->getName(from, &c->second.name);
    transport_->monitor(from, kClientGone);
  }
  transport_->send(answer, from);
  log_("client " + who(from) + " connected for \"" + address + "\"");
}

void DiagNsServer::reject(itc_mbox_id_t to, uint16_t routine, int16_t cause) {
  std::vector<uint8_t> rej = image(routine, sdi::kServerRoutine, sdi::kSubscribeRej, sdi::kSubscribeRejSize);
  // A negative cause goes out as its 16-bit two's complement, e.g. -3 as 0xFFFD.
  wire::storeBe16(&rej[12], static_cast<uint16_t>(cause));
  transport_->send(rej, to);
}

bool DiagNsServer::freeRoutine(uint16_t* routine) const {
  uint32_t candidate = kFirstSubscriptionRoutine;
  // subscriptions_ is ordered and its keys are all at least 100, so the walk stops at the first
  // gap: with 100, 101 and 103 held it picks 102.
  for (const auto& kv : subscriptions_) {  // in routine order: the first gap
    if (kv.first != candidate) break;
    ++candidate;
  }
  if (candidate >= kFirstSubscriptionRoutine + limits_.subscriptions) return false;
  *routine = static_cast<uint16_t>(candidate);
  return true;
}

void DiagNsServer::subscribe(itc_mbox_id_t from, const uint8_t* msg, size_t size) {
  wire::Reader r(msg, size);
  // The u64 at 12 is skipped; only the name's length at 20 and the name are read.
  r.seek(20);
  const std::string service = r.text(r.be16());
  if (!r.ok()) {
    dropped(from, size, "a short subscribe request");
    return;
  }
  const uint16_t src = wire::loadBe16(msg + 6);
  auto c = clients_.find(from);
  uint16_t routine = 0;
  if (c == clients_.end()) {
    reject(from, src, sdi::kRejectNotConnected);
    log_("refused a subscription to \"" + service + "\" from " + hexWord(from) + ": not connected");
    return;
  }
  if (!validService(service)) {
    reject(from, src, sdi::kRejectBadName);
    log_("refused a subscription from " + who(from) + ": no valid service name");
    return;
  }
  // The per-client bound is checked before the search, and a full routine range also counts as too
  // many.
  if (c->second.subscriptions >= limits_.subscriptionsPerClient || !freeRoutine(&routine)) {
    reject(from, src, sdi::kRejectTooMany);
    log_("refused a subscription to \"" + service + "\" from " + who(from) + ": too many subscriptions");
    return;
  }
  Subscription s;
  s.id = nextId_++;
  s.service = service;
  s.client = from;
  s.clientRoutine = src;
  s.routine = routine;
  subscriptions_[routine] = s;
  byId_[s.id] = routine;
  ++c->second.subscriptions;
  std::vector<uint8_t> cfm = image(src, routine, sdi::kSubscribeCfm, sdi::kSubscribeCfmSize);
  wire::storeBe64(&cfm[12], s.id);
  // The confirm goes before nsSubscribe, and nsId stays 0 until the name server's answer arrives
  // through handle().
  transport_->send(cfm, from);
  // The name server tells of every instance, now and later.
  transport_->nsSubscribe(service, s.id);
  log_("subscription " + std::to_string(s.id) + " to \"" + service + "\" for " + who(from));
}

void DiagNsServer::unsubscribe(itc_mbox_id_t from, const uint8_t* msg, size_t size) {
  if (size < sdi::kUnsubscribeReqSize) {
    dropped(from, size, "a short unsubscribe request");
    return;
  }
  // The subscription is looked up by the header's destination routine, then must belong to the
  // sender and carry the same id.
  auto it = subscriptions_.find(wire::loadBe16(msg + 4));
  if (it == subscriptions_.end() || it->second.client != from || it->second.id != wire::loadBe64(msg + 12)) {
    dropped(from, size, "an unsubscribe request for a subscription it does not hold");
    return;
  }
  log_(who(from) + " unsubscribed from \"" + it->second.service + "\"");
  end(it->first);
}

void DiagNsServer::end(uint16_t routine) {
  auto it = subscriptions_.find(routine);
  if (it == subscriptions_.end()) return;
  Subscription& s = it->second;
  auto c = clients_.find(s.client);
  // Returns the client's slot for the per-client bound.
  if (c != clients_.end()) --c->second.subscriptions;
  // Not waited for: the name server's answer may never come (it refused the
  // subscription).  One that comes later names a reference no longer held.
  if (s.nsId != 0) {
    transport_->nsUnsubscribe(s.nsId);
    byNsId_.erase(s.nsId);
  }
  byId_.erase(s.id);
  subscriptions_.erase(it);
}

void DiagNsServer::nsAnswer(const uint8_t* msg, size_t size) {
  if (size < NGNS_RSP_SIZE) {
    dropped(NS_SIGNAL_SENDER, size, "a short name-server answer");
    return;
  }
  // Both fields are in host order, unlike the big-endian client sub-messages.
  const uint32_t nsId = wire::loadHost32(msg + NGNS_RSP_SUBSCRIPTION_ID_OFFSET);
  const uint64_t id = wire::loadHost64(msg + NGNS_RSP_CLIENT_REF_OFFSET);
  // An answer with id 0 leaves the subscription without a name-server id.
  if (nsId == 0) return;
  auto it = byId_.find(id);
  if (it == byId_.end()) {
    // References are never reused: this one's subscription ended before
    // its answer came.
    transport_->nsUnsubscribe(nsId);
    log_("subscription " + std::to_string(id) + " was answered after it ended: ended with the name server");
    return;
  }
  Subscription& s = subscriptions_.at(it->second);
  s.nsId = nsId;
  byNsId_[nsId] = s.routine;
}

void DiagNsServer::nsInstance(const uint8_t* msg, size_t size) {
  if (size <= NGNS_IND_STRINGS_OFFSET) {
    dropped(NS_SIGNAL_SENDER, size, "a short name-server indication");
    return;
  }
  const size_t strings = size - NGNS_IND_STRINGS_OFFSET;
  const uint8_t* text = msg + NGNS_IND_STRINGS_OFFSET;
  const size_t huntpathLen = wire::boundedStrlen(text, strings);
  const uint32_t extraPos = wire::loadHost32(msg + NGNS_IND_EXTRA_POS_OFFSET);
  // Accepts only when the hunt path ends with a NUL inside the texts, extraPos lies after it and
  // inside the texts, and the extra also ends with a NUL there. Example: texts "a\0b\0" are 4
  // bytes, hunt path length 1, extraPos 2, and the extra's length 1 is less than 2, so it is
  // accepted.
  if (huntpathLen == strings || extraPos <= huntpathLen || extraPos >= strings ||
      wire::boundedStrlen(text + extraPos, strings - extraPos) == strings - extraPos) {
    dropped(NS_SIGNAL_SENDER, size, "a name-server indication with its texts cut");
    return;
  }
  auto r = byNsId_.find(wire::loadHost32(msg + NGNS_IND_SUBSCRIPTION_ID_OFFSET));
  // An indication for a subscription that has already ended is ignored without a log line.
  if (r == byNsId_.end()) return;  // ended meanwhile
  const Subscription& s = subscriptions_.at(r->second);
  const std::string huntpath(reinterpret_cast<const char*>(text), huntpathLen);
  const std::string extra(reinterpret_cast<const char*>(text + extraPos));
  const bool added = wire::loadHost32(msg) == NGNS_SERVICE_ADDED_IND;
  // The indication goes to the client's source routine from the subscription's routine, sized 32 +
  // hunt path + NUL + extra + NUL.
  std::vector<uint8_t> ind = image(s.clientRoutine, s.routine, sdi::kSubscribeInd,
                                        sdi::kIndTextOffset + huntpath.size() + 1 + extra.size() + 1);
  wire::storeBe64(&ind[12], s.id);
  wire::storeBe32(&ind[sdi::kIndKindOffset], added ? sdi::kIndAdded : sdi::kIndRemoved);
  std::memcpy(&ind[sdi::kIndTextOffset], huntpath.c_str(), huntpath.size() + 1);
  std::memcpy(&ind[sdi::kIndTextOffset + huntpath.size() + 1], extra.c_str(), extra.size() + 1);
  transport_->send(ind, s.client);
  log_("told " + who(s.client) + " of \"" + s.service + "\" at \"" + huntpath + "\" (" +
       (added ? "added" : "removed") + ")");
}

std::vector<std::pair<itc_mbox_id_t, std::string>> DiagNsServer::held() const {
  std::vector<std::pair<itc_mbox_id_t, std::string>> out;
  // Map order makes this routine order.
  for (const auto& kv : subscriptions_) out.emplace_back(kv.second.client, kv.second.service);
  return out;
}

void DiagNsServer::clientGone(itc_mbox_id_t client) {
  auto c = clients_.find(client);
  if (c == clients_.end()) return;
  // Routines are collected first, because end() erases from subscriptions_ and would invalidate
  // the loop's iterator.
  std::vector<uint16_t> routines;
  for (const auto& kv : subscriptions_)
    if (kv.second.client == client) routines.push_back(kv.first);
  // The count is logged before end() decrements it.
  log_("client " + who(client) + " gone; " + std::to_string(c->second.subscriptions) + " subscriptions end");
  for (uint16_t r : routines) end(r);
  clients_.erase(client);
}

}  // namespace diagns
}  // namespace zun
