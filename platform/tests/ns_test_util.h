// Shared by the name-server tests: lookup chains read back with every check
// of their layout, and request or answer packets built byte by byte.
#ifndef ZUN_PLATFORM_TESTS_NS_TEST_UTIL_H
#define ZUN_PLATFORM_TESTS_NS_TEST_UTIL_H

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "itc.h"
#include "ns.h"

namespace zun::itc_test {

struct Entry {
  std::string huntpath;
  std::string extra;
  bool operator==(const Entry &o) const { return huntpath == o.huntpath && extra == o.extra; }
};
inline std::ostream &operator<<(std::ostream &os, const Entry &e) {
  return os << "{" << e.huntpath << ", " << e.extra << "}";
}

// Walks the chain with every check of the layout: entries inside the one
// allocation (itc_size of the first), 8-byte aligned, in address order,
// reserved words 0, strings where extra_pos says.  Frees it once.
inline ::testing::AssertionResult read_chain(ns_lookup_entry *first, std::vector<Entry> *out) {
  out->clear();
  if (first == nullptr) return ::testing::AssertionSuccess();
  itc_msg *block = reinterpret_cast<itc_msg *>(first);
  const std::size_t total = itc_size(block);
  const auto base = reinterpret_cast<const uint8_t *>(first);
  std::size_t at = 0;
  auto fail = [&](const char *why) {
    itc_free(&block);
    return ::testing::AssertionFailure() << why << " at offset " << at;
  };
  for (;;) {
    if (at % 8 != 0) return fail("entry not 8-byte aligned");
    if (total - at < NS_LOOKUP_STRINGS_OFFSET + 2) return fail("entry past the allocation");
    const uint8_t *e = base + at;
    uint32_t extra_pos, reserved[3];
    std::memcpy(&extra_pos, e + 8, 4);
    std::memcpy(reserved, e + 12, 12);
    if (reserved[0] != 0 || reserved[1] != 0 || reserved[2] != 0) return fail("reserved words");
    const char *s = reinterpret_cast<const char *>(e + 24);
    const std::size_t room = total - at - 24;
    const std::size_t hp = strnlen(s, room);
    if (hp == room || extra_pos != hp + 1) return fail("extra position");
    const std::size_t ex = strnlen(s + extra_pos, room - extra_pos);
    if (ex == room - extra_pos) return fail("extra not terminated");
    out->push_back({std::string(s, hp), std::string(s + extra_pos, ex)});
    // The pointer at the start of its 8-byte slot; on 32-bit builds the
    // other half is 0.
    const ns_lookup_entry *next;
    std::memcpy(&next, e, sizeof next);
    if (sizeof next < 8) {
      uint32_t high;
      std::memcpy(&high, e + 4, 4);
      if (high != 0) return fail("upper half of the pointer slot");
    }
    if (next == nullptr) break;
    const auto n = reinterpret_cast<const uint8_t *>(next);
    if (n <= e || n >= base + total) return fail("next outside the allocation or backwards");
    at = static_cast<std::size_t>(n - base);
  }
  itc_free(&block);
  return ::testing::AssertionSuccess();
}

// A request or answer packet: words and length-prefixed strings in host
// order, as on the broker connection.
struct Packet {
  std::vector<uint8_t> b;
  Packet &u32(uint32_t w) {
    const auto *p = reinterpret_cast<const uint8_t *>(&w);
    b.insert(b.end(), p, p + 4);
    return *this;
  }
  Packet &raw(const std::string &s) {
    b.insert(b.end(), s.begin(), s.end());
    return *this;
  }
  Packet &str(const std::string &s) { return u32(static_cast<uint32_t>(s.size())).raw(s); }
};

}  // namespace zun::itc_test

#endif
