#include "ns_chain.h"

#include <cstring>

#include "itc_wire.h"

namespace zun::itc {

bool parse_ns_lookup(const uint8_t *body, std::size_t n, uint32_t max_entries,
                     std::vector<NsFound> *out, std::size_t *chain_size) {
  Reader r(body, n);
  uint32_t flags, count;
  if (!r.u32(&flags) || !r.u32(&count)) return false;
  if (count > max_entries) return false;
  // Each entry needs at least its two length words: a count beyond what the
  // answer can hold is refused before anything is reserved for it.
  if (count > n / 8) return false;
  out->clear();
  out->reserve(count);
  std::size_t total = 0;
  for (uint32_t i = 0; i < count; ++i) {
    NsFound f;
    if (!r.str(&f.huntpath, kMaxNameLen) || !r.str(&f.extra, kMaxNsExtraLen)) return false;
    if (!valid_name(f.huntpath) || !valid_ns_extra(f.extra)) return false;
    total += align8(ns_entry_size(f.huntpath.size(), f.extra.size()));
    if (total > kMaxMsgSize) return false;
    out->push_back(f);
  }
  if (!r.done()) return false;
  *chain_size = total;
  return true;
}

ns_lookup_entry *build_ns_chain(const std::vector<NsFound> &found, std::size_t chain_size) {
  if (found.empty()) return nullptr;
  itc_msg *block = itc_alloc(chain_size, 0);
  if (block == nullptr) return nullptr;
  uint8_t *base = reinterpret_cast<uint8_t *>(block);
  std::memset(base, 0, chain_size);  // also every terminator and reserved word
  std::size_t at = 0;
  for (std::size_t i = 0; i < found.size(); ++i) {
    const NsFound &f = found[i];
    uint8_t *e = base + at;
    const std::size_t size = align8(ns_entry_size(f.huntpath.size(), f.extra.size()));
    // The pointer goes to the start of its 8-byte slot (the other half stays
    // 0 on 32-bit builds); the last entry's slot stays NULL.
    if (i + 1 < found.size()) {
      ns_lookup_entry *next = reinterpret_cast<ns_lookup_entry *>(e + size);
      std::memcpy(e + offsetof(ns_lookup_entry, link), &next, sizeof next);
    }
    const uint32_t extra_pos = static_cast<uint32_t>(f.huntpath.size() + 1);
    std::memcpy(e + offsetof(ns_lookup_entry, extra_pos), &extra_pos, sizeof extra_pos);
    uint8_t *str = e + NS_LOOKUP_STRINGS_OFFSET;
    std::memcpy(str, f.huntpath.data(), f.huntpath.size());
    std::memcpy(str + extra_pos, f.extra.data(), f.extra.size());
    at += size;
  }
  return reinterpret_cast<ns_lookup_entry *>(block);
}

}  // namespace zun::itc
