// The application's timers held to their deadlines and the queue to its
// order: what must pass and what must fail.
#include "sim_punctual_timers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zun {
namespace dsim {
namespace {

using std::chrono::microseconds;

// A service that tells its front timer later than it is, as a queue out of
// order does.
class LateFront : public TimerServiceInterface {
 public:
  LateFront(TimerService& real, microseconds late) : real_(real), late_(late) {}
  TimerHandle addTimer(microseconds delay, std::function<void()> callback) override {
    return real_.addTimer(delay, std::move(callback));
  }
  void runExpired() override { real_.runExpired(); }
  microseconds timeUntilNext(microseconds extra) override { return real_.timeUntilNext(extra) + late_; }

 private:
  TimerService& real_;
  microseconds late_;
};

class PunctualTimersTest : public ::testing::Test {
 protected:
  PunctualTimersTest()
      : ctx(config()),
        timers([this] { return TimerService::Clock::time_point(microseconds(ctx.world.now() + kHour)); }) {}

  static UnitConfig config() {
    UnitConfig c;
    c.seed = 7;
    return c;
  }
  void advance(SimTime t) {
    ctx.world.at(ctx.world.now() + t, [] {});
    ctx.world.step(INT64_MAX);
  }

  SimContext ctx;
  TimerService timers;
};

TEST_F(PunctualTimersTest, TimersCancelledFromTheMiddleAndRunOnTimePass) {
  PunctualTimers app(ctx, timers);
  app.watchQueue([this] { return timers.inOrder(); });
  std::vector<TimerHandle> handles;
  for (SimTime ms : {40, 10, 70, 30, 10, 90, 20, 60, 50}) handles.push_back(app.addTimer(microseconds(ms * kMs), [] {}));
  app.beforeWait();
  handles[1].reset();  // one of the earliest: the other 10 ms one is first now
  handles[3].reset();
  app.beforeWait();
  handles[4].reset();  // both 10 ms ones gone: 20 ms first
  app.beforeWait();
  for (int i = 0; i < 100; ++i) {
    advance(kMs);
    timers.runExpired();
    app.beforeWait();
  }
  EXPECT_FALSE(ctx.failed()) << ctx.report.invariant;
  EXPECT_EQ(app.fired(), 6u);
}

TEST_F(PunctualTimersTest, AFrontLaterThanTheEarliestArmedFails) {
  LateFront late(timers, microseconds(kMs));
  PunctualTimers app(ctx, late);
  TimerHandle a = app.addTimer(microseconds(5 * kMs), [] {});
  TimerHandle b = app.addTimer(microseconds(9 * kMs), [] {});
  app.beforeWait();
  ASSERT_TRUE(ctx.failed());
  EXPECT_NE(ctx.report.invariant.find("keeps the earliest timer first"), std::string::npos) << ctx.report.invariant;
}

TEST_F(PunctualTimersTest, AQueueOutOfOrderFailsAtOnce) {
  PunctualTimers app(ctx, timers);
  bool ordered = true;
  app.watchQueue([&ordered] { return ordered; });
  TimerHandle a = app.addTimer(microseconds(5 * kMs), [] {});
  app.beforeWait();
  EXPECT_FALSE(ctx.failed());
  ordered = false;
  app.beforeWait();
  ASSERT_TRUE(ctx.failed());
  EXPECT_NE(ctx.report.invariant.find("stays in order"), std::string::npos) << ctx.report.invariant;
}

}  // namespace
}  // namespace dsim
}  // namespace zun
