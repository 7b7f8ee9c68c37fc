// Client side of the name-server stand-in: the C API of ns.h, served by the
// broker over the process's ITC connection (itc_client_internal.h).
//
// Mailbox arguments are resolved here (ITC_OWN_MBOX: the calling thread's
// mailbox); the broker refuses mailboxes of other processes.  Everything the
// broker answers is checked before it is used.
#include "ns.h"

#include <cstring>
#include <string_view>
#include <vector>

#include "itc_client_internal.h"
#include "itc_wire.h"
#include "ns_chain.h"

namespace {

using namespace zun::itc;

// publish and unpublish wait this long for the broker; lookup has its own.
constexpr int kNsCallTimeoutMs = 10000;

bool arg_name(const char *name, std::string_view *out) {
  if (name == nullptr) return false;
  const std::size_t n = strnlen(name, kMaxNameLen + 1);
  if (n == 0 || n > kMaxNameLen) return false;
  *out = std::string_view(name, n);
  return true;
}

bool arg_extra(const char *extra, std::string_view *out) {
  if (extra == nullptr) {
    *out = {};
    return true;
  }
  const std::size_t n = strnlen(extra, kMaxNsExtraLen + 1);
  if (n > kMaxNsExtraLen) return false;
  *out = std::string_view(extra, n);
  return true;
}

// The only domain there is: the local one, given as "" (or NULL).
bool local_domain(const char *domain) { return domain == nullptr || domain[0] == '\0'; }

// A mailbox to name in a request: a real id, never a designator.
bool arg_mbox(itc_mbox_id_t mbox, uint32_t *out) {
  *out = client::resolve_mbox(mbox);
  return !is_designator(*out);
}

int status_call(const Writer &w, Req type, uint32_t seq) {
  std::vector<uint8_t> ans;
  if (!client::call_broker(w, type, seq, kNsCallTimeoutMs, &ans)) return NS_ERR_UNREACHABLE;
  Reader r(ans.data(), ans.size());
  uint32_t status;
  if (!r.u32(&status) || !r.done()) return NS_ERR_UNREACHABLE;
  return static_cast<int>(status);
}

}  // namespace

extern "C" {

int ns_publish(const char *name, const char *extra, itc_mbox_id_t mbox, const char *domain) {
  if (!client::connected()) return NS_ERR_UNREACHABLE;
  std::string_view n, x;
  uint32_t id;
  if (!arg_name(name, &n) || !arg_extra(extra, &x) || !local_domain(domain) || !arg_mbox(mbox, &id))
    return NS_ERR_INVALID;
  const uint32_t seq = client::next_request_seq();
  return status_call(Writer(Req::kNsPublish, seq).str(n).str(x).u32(id), Req::kNsPublish, seq);
}

int ns_unpublish(const char *name, const char *, itc_mbox_id_t mbox, const char *domain) {
  if (!client::connected()) return NS_ERR_UNREACHABLE;
  std::string_view n;
  uint32_t id;
  if (!arg_name(name, &n) || !local_domain(domain) || !arg_mbox(mbox, &id)) return NS_ERR_INVALID;
  const uint32_t seq = client::next_request_seq();
  return status_call(Writer(Req::kNsUnpublish, seq).str(n).u32(id), Req::kNsUnpublish, seq);
}

int ns_subscribe(const char *name, const char *mode, uint64_t client_ref, itc_mbox_id_t mbox) {
  if (!client::connected()) return NS_ERR_UNREACHABLE;
  std::string_view n;
  uint32_t id;
  if (!arg_name(name, &n) || mode == nullptr || std::strcmp(mode, "legacy") != 0 ||
      !arg_mbox(mbox, &id))
    return NS_ERR_INVALID;
  return client::post_request(
             Writer(Req::kNsSubscribe, client::next_request_seq()).str(n).u32(id).u64(client_ref))
             ? NS_OK
             : NS_ERR_UNREACHABLE;
}

int ns_unsubscribe(uint32_t subscription_id, itc_mbox_id_t mbox) {
  if (!client::connected()) return NS_ERR_UNREACHABLE;
  uint32_t id;
  if (!arg_mbox(mbox, &id)) return NS_ERR_INVALID;
  return client::post_request(
             Writer(Req::kNsUnsubscribe, client::next_request_seq()).u32(subscription_id).u32(id))
             ? NS_OK
             : NS_ERR_UNREACHABLE;
}

struct ns_lookup_entry *ns_lookup(const char *name, const char *domain, itc_mbox_id_t,
                                  uint32_t max_entries, int32_t tmo_ms) {
  std::string_view n;
  if (!client::connected() || !arg_name(name, &n) || !local_domain(domain) || max_entries == 0)
    return nullptr;
  const uint32_t seq = client::next_request_seq();
  std::vector<uint8_t> ans;
  if (!client::call_broker(Writer(Req::kNsLookup, seq).str(n).u32(max_entries), Req::kNsLookup, seq,
                           tmo_ms, &ans))
    return nullptr;
  std::vector<NsFound> found;
  std::size_t chain_size = 0;
  if (!parse_ns_lookup(ans.data(), ans.size(), max_entries, &found, &chain_size)) return nullptr;
  return build_ns_chain(found, chain_size);
}

}  // extern "C"
