// Shared by the ITC integration tests: a fixture with a private world, and
// small helpers around the C API.
#ifndef ZUN_PLATFORM_TESTS_ITC_TEST_UTIL_H
#define ZUN_PLATFORM_TESTS_ITC_TEST_UTIL_H

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "itc.h"
#include "zun/testing/child_process.h"
#include "zun/testing/scoped_world.h"

namespace zun::itc_test {

struct MsgFree {
  void operator()(itc_msg *m) const { itc_free(&m); }
};
using Msg = std::unique_ptr<itc_msg, MsgFree>;

constexpr int32_t kLongWaitMs = 10000;  // only reached when something is broken

inline Msg receive(int32_t tmo_ms = kLongWaitMs, const uint32_t *filter = nullptr,
                   itc_mbox_id_t from = ITC_ANY_SENDER) {
  return Msg(itc_receive(filter, tmo_ms, from));
}

inline uint8_t *bytes(itc_msg *m) { return reinterpret_cast<uint8_t *>(m); }

// A message of size bytes: msgno, then a pattern that depends on seed.
inline itc_msg *patterned(uint32_t msgno, std::size_t size, uint8_t seed) {
  itc_msg *m = itc_alloc(size, msgno);
  for (std::size_t i = 4; i < size; ++i) bytes(m)[i] = static_cast<uint8_t>(i * 31 + seed);
  return m;
}

// Index of the first byte that breaks the pattern, or -1.
inline long pattern_mismatch(itc_msg *m, std::size_t size, uint8_t seed) {
  for (std::size_t i = 4; i < size; ++i)
    if (bytes(m)[i] != static_cast<uint8_t>(i * 31 + seed)) return static_cast<long>(i);
  return -1;
}

inline void send_signal(uint32_t msgno, itc_mbox_id_t to, itc_mbox_id_t from = ITC_OWN_MBOX) {
  itc_msg *m = itc_alloc(4, msgno);
  itc_send(&m, to, from);
}

inline itc_mbox_id_t locate_soon(const char *name) {
  for (int i = 0; i < 2000; ++i) {
    itc_mbox_id_t id = itc_locate(name);
    if (id != ITC_NO_MBOX) return id;
    usleep(5000);
  }
  return ITC_NO_MBOX;
}

// Inside a forked child: report the failed condition and exit with its line.
#define CHILD_CHECK(cond)                                                       \
  do {                                                                          \
    if (!(cond)) {                                                              \
      std::fprintf(stderr, "child check failed at line %d: %s\n", __LINE__, #cond); \
      return 100;                                                               \
    }                                                                           \
  } while (0)

// Every test gets its own world and broker, and this process is attached.
class ItcTest : public ::testing::Test {
 protected:
  void SetUp() override {
    world_ = std::make_unique<zun::testing::ScopedWorld>();
    ASSERT_EQ(0, itc_init(0, 0, nullptr, nullptr, 0));
  }
  void TearDown() override {
    itc_exit();
    world_.reset();
  }

  // Waits for a forked peer and expects it to have succeeded.
  static void expect_success(zun::testing::ChildProcess &child) {
    ASSERT_TRUE(child.wait_for(std::chrono::seconds(20))) << "child still running";
    EXPECT_TRUE(child.exited()) << "child died by signal " << child.term_signal();
    EXPECT_EQ(0, child.exit_code());
  }

  std::unique_ptr<zun::testing::ScopedWorld> world_;
};

}  // namespace zun::itc_test

#endif
