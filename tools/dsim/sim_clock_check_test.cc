// The main loop's clock check: what it must catch, and what it must let
// through, with a timer service on the world's clock.
#include "sim_clock_check.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace zun {
namespace dsim {
namespace {

class ClockCheckTest : public ::testing::Test {
 protected:
  ClockCheckTest()
      : ctx(config()),
        timers([this] { return TimerService::Clock::time_point(std::chrono::microseconds(ctx.world.now() + kHour)); }),
        check(ctx, timers) {}

  static UnitConfig config() {
    UnitConfig c;
    c.seed = 7;
    return c;
  }
  void advance(SimTime t) {
    ctx.world.at(ctx.world.now() + t, [] {});
    ctx.world.step(INT64_MAX);
  }
  std::string invariant() const { return ctx.report.invariant; }

  SimContext ctx;
  TimerService timers;
  ClockCheck check;
};

TEST_F(ClockCheckTest, WaitsThatMatchTheNextTimerPass) {
  check.beforeReceive(1000);  // no timer: the longest wait
  TimerHandle t = timers.addTimer(std::chrono::microseconds(2500), [] {});
  advance(1);
  check.beforeReceive(3);  // 2.499 ms, rounded up
  EXPECT_FALSE(ctx.failed()) << ctx.report.failure;
}

TEST_F(ClockCheckTest, WaitsLongerOrShorterThanATickOffFail) {
  struct Case {
    SimTime timer;  // 0: none armed
    int32_t waitMs;
  };
  for (const Case& c : {Case{0, 1001}, Case{0, 500}, Case{0, -1}, Case{10 * kSecond, 1002}, Case{2500, 5},
                        Case{2500, 1}}) {
    SimContext own(config());
    TimerService ts([&own] { return TimerService::Clock::time_point(std::chrono::microseconds(own.world.now())); });
    ClockCheck cc(own, ts);
    TimerHandle t;
    if (c.timer > 0) t = ts.addTimer(std::chrono::microseconds(c.timer), [] {});
    cc.beforeReceive(c.waitMs);
    EXPECT_TRUE(own.failed()) << "timer " << c.timer << " us, wait " << c.waitMs << " ms";
  }
}

TEST_F(ClockCheckTest, ADueTimerStillQueuedFails) {
  TimerHandle t = timers.addTimer(std::chrono::seconds(2), [] {});
  advance(2 * kSecond);  // due now; the loop did not run it
  check.beforeReceive(0);
  EXPECT_TRUE(ctx.failed());
  EXPECT_EQ(invariant(), "a timer that is due fires before the main loop waits again");
}

TEST_F(ClockCheckTest, WaitsWithNothingHappeningFailAtTheirBound) {
  TimerHandle t = timers.addTimer(std::chrono::microseconds(400), [] {});
  // A loop that rounds 0.4 ms down waits 0 ms and spins: the clock stands.
  for (int i = 0; i < 999 && !ctx.failed(); ++i) check.beforeReceive(0);
  EXPECT_FALSE(ctx.failed());
  check.beforeReceive(0);
  EXPECT_TRUE(ctx.failed());
  EXPECT_EQ(invariant(), "the daemon's waits let simulated time pass");
}

TEST_F(ClockCheckTest, WaitsWithAMessageBetweenThemPass) {
  // Many messages at one simulated time: each wait ends at once with one.
  for (int i = 0; i < 3000 && !ctx.failed(); ++i) {
    check.beforeReceive(1000);
    check.taken();
  }
  EXPECT_FALSE(ctx.failed()) << ctx.report.failure;
}

TEST_F(ClockCheckTest, EventsAtOneTimeFailAtTheirBound) {
  ClockBounds bounds;
  bounds.eventsAtOneTime = 100;
  ClockCheck cc(ctx, timers, bounds);
  cc.beforeStep();
  for (int i = 0; i < 101; ++i) {
    ctx.world.at(ctx.world.now(), [] {});
    ctx.world.step(ctx.world.now());
    cc.beforeStep();
  }
  EXPECT_TRUE(ctx.failed());
  EXPECT_EQ(invariant(), "simulated time moves on");
}

}  // namespace
}  // namespace dsim
}  // namespace zun
