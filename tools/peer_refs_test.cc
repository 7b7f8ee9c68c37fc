// A peer's reference counter started anywhere: every value but "none".
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "zun/peers/refs.h"

namespace zun {
namespace peers {
namespace {

TEST(PeerRefs, CountOnFromTheStartAndSkipNoneAtTheWrap) {
  struct Case {
    uint32_t first;
    std::vector<uint32_t> refs;
  } cases[] = {
      {1, {1, 2, 3}},
      {0xFFFE, {0xFFFE, 0xFFFF, 0x10000}},
      {0xFFFFFFFD, {0xFFFFFFFD, 0xFFFFFFFE, 0, 1}},
      {kNoRef, {0, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.first);
    uint32_t next = c.first;
    std::vector<uint32_t> got;
    for (size_t i = 0; i < c.refs.size(); ++i) got.push_back(takeRef(next));
    EXPECT_EQ(got, c.refs);
  }
}

}  // namespace
}  // namespace peers
}  // namespace zun
