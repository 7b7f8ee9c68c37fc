#include "zun/ns_handler.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <set>
#include <utility>

#include "zun/log.h"
#include "zun/wire.h"

namespace zun {

namespace {

constexpr uint32_t kLookupAllEntries = 0xFFFFFFFF;
constexpr int32_t kLookupTimeoutMs = 1000;

constexpr size_t kSigNoSize = 4;
constexpr size_t kSubscriptionIdOffset = 4;
constexpr size_t kClientRefOffset = 8;
constexpr size_t kExtraPosOffset = 12;

// GCOVR_EXCL_START: the daemon finds services by subscription and locate; it never looks one up.
// Reads the lookup chain that starts at first into out.  The chain is built
// by our client library from broker data, so its pointers and string
// positions are not trusted: every entry and every string must lie inside
// the one allocation of total bytes (itc size of the first entry), and no
// entry may come twice.  Fields are copied out bytewise, so a misplaced
// entry cannot fault on alignment.  Returns false at the first entry that
// breaks this; out keeps the entries read before it.
bool readLookupChain(const ns_lookup_entry* first, size_t total, std::vector<Ns::NsEntryS>& out) {
  const uintptr_t base = reinterpret_cast<uintptr_t>(first);
  std::set<uintptr_t> visited;
  const ns_lookup_entry* entry = first;
  while (entry != nullptr) {
    const uintptr_t at = reinterpret_cast<uintptr_t>(entry);
    if (at < base || at - base > total || total - (at - base) < NS_LOOKUP_STRINGS_OFFSET ||
        !visited.insert(at).second) {
      return false;
    }
    const uint8_t* p = reinterpret_cast<const uint8_t*>(entry);
    const uint32_t extraPos = wire::loadHost32(p + offsetof(ns_lookup_entry, extra_pos));
    wire::Reader strings(p + NS_LOOKUP_STRINGS_OFFSET, total - (at - base) - NS_LOOKUP_STRINGS_OFFSET);
    Ns::NsEntryS e;
    e.huntpath = strings.cstring();
    e.extra = strings.seek(extraPos).cstring();
    if (!strings.ok()) return false;
    out.push_back(std::move(e));
    // The pointer sits at the start of its 8-byte slot on 32- and 64-bit builds.
    std::memcpy(&entry, p + offsetof(ns_lookup_entry, link), sizeof entry);
  }
  return true;
}

}  // namespace

std::vector<Ns::NsEntryS> NsLookup::lookupLocal(const std::string& service) {
  std::vector<Ns::NsEntryS> entries = lookup(service);
  // A huntpath with '/' names a mailbox reached over a link.
  entries.erase(
      std::remove_if(entries.begin(), entries.end(),
                     [](const Ns::NsEntryS& e) { return e.huntpath.find('/') != std::string::npos; }),
      entries.end());
  return entries;
}
// GCOVR_EXCL_STOP

NsHandler::NsHandler(uint32_t mailboxDesignator, qel::ITCInterface& itc, const NsLibrary& lib)
    : mailboxDesignator_(mailboxDesignator), itc_(itc), lib_(lib) {}

NsHandler::~NsHandler() {
  // unpublish edits the vector; a copy keeps one call per successful publish.
  const std::vector<std::string> names = published_;
  for (const std::string& name : names) unpublish(name);
}

std::vector<uint32_t> NsHandler::getSignals() const {
  return {kSubscribeRsp, kServiceAddedInd, kServiceRemovedInd};
}

void NsHandler::subscribe(const std::string& service, Callback callback) {
  if (callbacks_.count(service) != 0) return;
  ZUN_DEBUG("Subscribing on service %s in nameserver", service.c_str());
  pending_[nextClientRef_] = service;
  callbacks_[service] = std::move(callback);
  lib_.subscribe(service.c_str(), "legacy", nextClientRef_, mailboxDesignator_);
  ++nextClientRef_;
}

void NsHandler::unsubscribe(const std::string& service) {
  auto active =
      std::find_if(active_.begin(), active_.end(), [&](const auto& e) { return e.second == service; });
  if (active != active_.end()) {
    ZUN_DEBUG("Unsubscribing on service %s in nameserver", service.c_str());
    lib_.unsubscribe(active->first, mailboxDesignator_);
    active_.erase(active);
  }
  // A pending one is ended when its response comes in (handleSubscribeRsp).
  auto pending =
      std::find_if(pending_.begin(), pending_.end(), [&](const auto& e) { return e.second == service; });
  if (pending != pending_.end()) pending_.erase(pending);
  callbacks_.erase(service);
}

void NsHandler::handleSignal(itc_msg*& msg, size_t size) {
  if (msg == nullptr || size < kSigNoSize) {
    // GCOVR_EXCL_START: ITC hands over no message shorter than its number
    ZUN_ERROR("Dropped name-server signal of %zu bytes: no signal number", size);
    return;
    // GCOVR_EXCL_STOP
  }
  switch (wire::loadHost32(wire::bytes(msg))) {
    case kSubscribeRsp:
      ZUN_DEBUG("Received NGNS_SUBSCRIBE_RSP");
      handleSubscribeRsp(msg, size);
      break;
    case kServiceAddedInd:
      ZUN_DEBUG("Received NGNS_SERVICE_ADDED_IND");
      handleServiceAdded(msg, size);
      break;
    case kServiceRemovedInd:
      ZUN_DEBUG("Received NGNS_SERVICE_REMOVED_IND");
      break;
    // GCOVR_EXCL_START: the main loop hands the handler only the numbers it registered
    default:
      ZUN_DEBUG("Received unhandled signal");
      break;
    // GCOVR_EXCL_STOP
  }
}

void NsHandler::handleSubscribeRsp(const itc_msg* msg, size_t size) {
  wire::Reader r(msg, size);
  const uint32_t subscriptionId = r.seek(kSubscriptionIdOffset).host32();
  const uint64_t clientRef = r.seek(kClientRefOffset).host64();
  if (!r.ok()) {
    ZUN_ERROR("Dropped NGNS_SUBSCRIBE_RSP of %zu bytes: shorter than %zu bytes", size, kRspSize);
    return;
  }
  auto it = pending_.find(clientRef);
  if (it == pending_.end()) {
    ZUN_DEBUG("Received subscribe response for unwanted subscription");
    lib_.unsubscribe(subscriptionId, mailboxDesignator_);
    return;
  }
  active_[subscriptionId] = std::move(it->second);
  pending_.erase(it);
}

void NsHandler::handleServiceAdded(const itc_msg* msg, size_t size) {
  wire::Reader r(msg, size);
  const uint32_t subscriptionId = r.seek(kSubscriptionIdOffset).host32();
  const uint32_t extraPos = r.seek(kExtraPosOffset).host32();
  r.seek(kIndStringsOffset);
  if (!r.ok()) {
    ZUN_ERROR("Dropped NGNS_SERVICE_ADDED_IND of %zu bytes: shorter than %zu bytes", size, kIndStringsOffset);
    return;
  }
  Ns::NsEntryS entry;
  entry.huntpath = r.cstring();
  if (!r.ok()) {
    ZUN_ERROR("Dropped NGNS_SERVICE_ADDED_IND of %zu bytes: huntpath not terminated", size);
    return;
  }
  // Compared before adding: 20 + position may wrap a 32-bit size_t.
  if (extraPos >= size - kIndStringsOffset) {
    ZUN_ERROR("Dropped NGNS_SERVICE_ADDED_IND of %zu bytes: extra position %u past the end", size,
              static_cast<unsigned>(extraPos));
    return;
  }
  entry.extra = r.seek(kIndStringsOffset + extraPos).cstring();
  if (!r.ok()) {
    ZUN_ERROR("Dropped NGNS_SERVICE_ADDED_IND of %zu bytes: extra not terminated", size);
    return;
  }

  auto active = active_.find(subscriptionId);
  if (active == active_.end()) {
    ZUN_DEBUG("Received service added for unknown subscription");
    return;
  }
  auto cb = callbacks_.find(active->second);
  if (cb == callbacks_.end() || !cb->second) return;
  // Call a copy and touch nothing afterwards: the callback may subscribe or
  // unsubscribe on this handler.
  Callback callback = cb->second;
  callback(std::move(entry));
}

// GCOVR_EXCL_START: the daemon finds services by subscription and locate; it never looks one up.
std::vector<Ns::NsEntryS> NsHandler::lookup(const std::string& service) {
  std::vector<Ns::NsEntryS> entries;
  ns_lookup_entry* first =
      lib_.lookup(service.c_str(), "", mailboxDesignator_, kLookupAllEntries, kLookupTimeoutMs);
  if (first == nullptr) return entries;
  itc_msg* chain = reinterpret_cast<itc_msg*>(first);
  if (!readLookupChain(first, itc_.size(chain), entries)) {
    ZUN_ERROR("Malformed lookup result for service %s: kept the first %zu entries", service.c_str(),
              entries.size());
  }
  itc_.free(&chain);
  return entries;
}
// GCOVR_EXCL_STOP

void NsHandler::publish(const std::string& service) {
  const int code = lib_.publish(service.c_str(), "", mailboxDesignator_, "");
  if (code == 0) {
    published_.push_back(service);
  } else {
    ZUN_ERROR("Nameserver publish failed with code %d\n", code);
  }
}

void NsHandler::unpublish(const std::string& service) {
  const int code = lib_.unpublish(service.c_str(), "", mailboxDesignator_, "");
  if (code != 0) ZUN_ERROR("Nameserver unpublish failed with code %d\n", code);
  published_.erase(std::remove(published_.begin(), published_.end(), service), published_.end());
}

std::vector<std::string> NsHandler::subscribedServices() const {
  std::vector<std::string> out;
  for (const auto& p : pending_) out.push_back(p.second);
  for (const auto& a : active_) out.push_back(a.second);
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace zun
