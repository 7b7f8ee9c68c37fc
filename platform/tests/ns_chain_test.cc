// The lookup chain from a broker answer, without a broker: what an answer
// may hold, and the layout of the chain on this target (32- or 64-bit).
#include "ns_chain.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ns_test_util.h"

namespace zun::itc_test {
namespace {

using zun::itc::build_ns_chain;
using zun::itc::NsFound;
using zun::itc::parse_ns_lookup;

// As a maximum, this puts no limit on the number of entries.
constexpr uint32_t kAll = 0xFFFFFFFFu;

// The body of a lookup answer: flags, count, then the entries.
Packet body(uint32_t count) { return Packet().u32(0).u32(count); }

// Each entry is written as its huntpath followed by its extra, in the form Packet::str gives them.
Packet body_of(const std::vector<Entry> &entries) {
  Packet p = body(static_cast<uint32_t>(entries.size()));
  for (const Entry &e : entries) p.str(e.huntpath).str(e.extra);
  return p;
}

// Parses and builds as ns_lookup does; the chain is read back and freed.
::testing::AssertionResult chain_of(const Packet &p, uint32_t max, std::vector<Entry> *out,
                                    std::size_t *size = nullptr) {
  std::vector<NsFound> found;
  std::size_t chain_size = 0;
  if (!parse_ns_lookup(p.b.data(), p.b.size(), max, &found, &chain_size))
    return ::testing::AssertionFailure() << "answer refused";
  ns_lookup_entry *first = build_ns_chain(found, chain_size);
  // The size is taken from the block itself, so the test sees what itc_size reports for the chain.
  if (size != nullptr) *size = itc_size(reinterpret_cast<itc_msg *>(first));
  // An allocated chain must report exactly the size parse_ns_lookup computed; read_chain then
  // reads and frees it.
  if (first != nullptr && itc_size(reinterpret_cast<itc_msg *>(first)) != chain_size)
    return ::testing::AssertionFailure() << "itc_size is not the chain size";
  return read_chain(first, out);
}

TEST(NsChain, AnswersOutsideTheLimitsAreRefused) {
  const std::string longest(255, 'h'), longest_extra(1024, 'e');
  // 100 entries of 24 + 256 + 1025 bytes, each padded to 1312, need 131200 bytes, more than the
  // 131072 of 128 KiB.
  Packet too_big = body(100);
  for (int i = 0; i < 100; ++i) too_big.str(longest).str(longest_extra);
  struct Case {
    const char *what;
    Packet answer;
    uint32_t max;
  } cases[] = {
      {"empty", Packet(), kAll},
      {"no count", Packet().u32(0), kAll},
      {"count beyond the entries", body(3).str("a").str("").str("b").str(""), kAll},
      {"huge count, nothing else", body(0xFFFFFFFFu), kAll},
      {"more entries than asked for", body(2).str("a").str("").str("b").str(""), 1},
      {"length past the end", body(1).u32(1000).raw("abc"), kAll},
      {"extra missing", body(1).str("a"), kAll},
      {"NUL in a huntpath", body(1).str(std::string("a\0b", 3)).str(""), kAll},
      {"NUL in an extra", body(1).str("a").str(std::string("x\0", 2)), kAll},
      {"empty huntpath", body(1).str("").str(""), kAll},
      {"huntpath too long", body(1).str(longest + "h").str(""), kAll},
      {"extra too long", body(1).str("a").str(longest_extra + "e"), kAll},
      {"more than one allocation holds", too_big, kAll},
      {"trailing bytes", body(1).str("a").str("").raw("z"), kAll},
  };
  // Each case starts from an empty result, so one case cannot affect the next.
  for (const Case &c : cases) {
    std::vector<NsFound> found;
    std::size_t size = 0;
    EXPECT_FALSE(parse_ns_lookup(c.answer.b.data(), c.answer.b.size(), c.max, &found, &size))
        << c.what;
  }
}

TEST(NsChain, EntriesAndTheirSizes) {
  const std::string longest(255, 'h'), longest_extra(1024, 'e');
  // Each such entry is 24 + 255 + 1 + 1024 + 1 = 1305 bytes, padded to 1312; 99 of them make
  // 129888 bytes and still fit.
  std::vector<Entry> at_limit(99, Entry{longest, longest_extra});
  struct Case {
    const char *what;
    std::vector<Entry> entries;
    std::size_t size;  // 24 + huntpath + 1 + extra + 1 per entry, each rounded up to 8
  } cases[] = {
      {"none", {}, 0},
      {"one", {{"a", ""}}, 32},
      {"one filling its 8 bytes", {{"abcd", "ef"}}, 32},
      {"padding differs per entry",
       {{"test", "ex"}, {"m1", ""}, {"mailbox-seven", "e"}, {"m12345", "extra-extra"}},
       32 + 32 + 40 + 48},
      {"as many of the longest as fit", at_limit, 99 * 1312},
  };
  // For "padding differs", "mailbox-seven"/"e" needs 24 + 14 + 2 = 40 and "m12345"/"extra-extra"
  // needs 24 + 7 + 12 = 43, padded to 48.
  for (const Case &c : cases) {
    std::vector<Entry> got;
    std::size_t size = 0;
    EXPECT_TRUE(chain_of(body_of(c.entries), kAll, &got, &size)) << c.what;
    EXPECT_EQ(c.entries, got) << c.what;
    EXPECT_EQ(c.size, size) << c.what;
  }
}

TEST(NsChain, FixedOffsetsOnThisTarget) {
  std::vector<NsFound> found;
  std::size_t size = 0;
  const Packet p = body_of({{"first", "x=1"}, {"second-one", ""}});
  ASSERT_TRUE(parse_ns_lookup(p.b.data(), p.b.size(), kAll, &found, &size));
  ns_lookup_entry *first = build_ns_chain(found, size);
  ASSERT_NE(nullptr, first);
  const auto *base = reinterpret_cast<const uint8_t *>(first);
  // The chain must start 8-aligned for the pointer and word reads below.
  EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(base) % 8);

  // Entry 0: next at 0 (pointer in the first bytes of an 8-byte slot),
  // extra position at 8, reserved 12..23, strings at 24.  "first" + "x=1"
  // need 24 + 6 + 4 = 34 bytes: entry 1 starts at 40.
  const uint8_t *second = base + 40;
  const ns_lookup_entry *next;
  // Read through memcpy so the raw bytes are checked, not just what the struct says.
  std::memcpy(&next, base, sizeof next);
  EXPECT_EQ(second, reinterpret_cast<const uint8_t *>(next));
  const uint8_t zeros[12] = {};
  // On a 32-bit target this checks that the 4 bytes after the pointer are zero; on 64-bit it
  // compares nothing.
  EXPECT_EQ(0, std::memcmp(base + sizeof next, zeros, 8 - sizeof next)) << "rest of the slot";
  uint32_t pos;
  std::memcpy(&pos, base + 8, 4);
  // The extra begins right after "first" and its NUL: 5 + 1 = 6.
  EXPECT_EQ(6u, pos);
  EXPECT_EQ(0, std::memcmp(base + 12, zeros, 12));
  // Both strings with both NULs: 6 + 4 = 10 bytes.
  EXPECT_EQ(0, std::memcmp(base + 24, "first\0x=1\0", 10));

  std::memcpy(&next, second, sizeof next);
  EXPECT_EQ(nullptr, next);
  std::memcpy(&pos, second + 8, 4);
  // "second-one" is 10 bytes, plus its NUL, gives 11.
  EXPECT_EQ(11u, pos);
  // The huntpath's NUL, then the single NUL of the empty extra.
  EXPECT_EQ(0, std::memcmp(second + 24, "second-one\0\0", 12));
  // 24 + 11 + 1 bytes, rounded up to 8 like every entry.
  EXPECT_EQ(80u, itc_size(reinterpret_cast<itc_msg *>(first)));

  // Through the struct: the same bytes.
  EXPECT_EQ(second, reinterpret_cast<const uint8_t *>(first->link.next));
  // The struct fields must agree with the offsets checked by hand above.
  EXPECT_EQ(6u, first->extra_pos);
  EXPECT_STREQ("first", first->strings);
  EXPECT_STREQ("x=1", first->strings + first->extra_pos);
  itc_msg *block = reinterpret_cast<itc_msg *>(first);
  // One itc_free on the first entry releases the whole chain.
  itc_free(&block);
}

}  // namespace
}  // namespace zun::itc_test
