#include "zun/timer_service.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zun {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::seconds;

class TimerServiceTest : public ::testing::Test {
 protected:
  TimerService::Clock::time_point now{seconds(100)};
  TimerService timers{[this] { return now; }};
  std::vector<std::string> fired;

  std::function<void()> record(const std::string& name) {
    return [this, name] { fired.push_back(name); };
  }
};

TEST_F(TimerServiceTest, RunsDueTimersInDeadlineOrderOnly) {
  TimerHandle late = timers.addTimer(milliseconds(30), record("late"));
  TimerHandle early = timers.addTimer(milliseconds(10), record("early"));
  TimerHandle notYet = timers.addTimer(milliseconds(50), record("notYet"));
  now += milliseconds(30);
  timers.runExpired();
  EXPECT_EQ(fired, (std::vector<std::string>{"early", "late"}));
  EXPECT_EQ(timers.timeUntilNext(microseconds(0)), milliseconds(20));
}

TEST_F(TimerServiceTest, DroppingTheHandleCancels) {
  TimerHandle kept = timers.addTimer(milliseconds(1), record("kept"));
  timers.addTimer(milliseconds(1), record("dropped"));  // handle dropped at once
  now += milliseconds(1);
  timers.runExpired();
  EXPECT_EQ(fired, (std::vector<std::string>{"kept"}));
  EXPECT_EQ(timers.queued(), 0u);
}

TEST_F(TimerServiceTest, TimerAddedByACallbackAndAlreadyDueRunsInTheSameCall) {
  TimerHandle inner;
  TimerHandle outer = timers.addTimer(milliseconds(5), [&] {
    fired.push_back("outer");
    inner = timers.addTimer(microseconds(0), record("inner"));
  });
  now += milliseconds(5);
  timers.runExpired();
  EXPECT_EQ(fired, (std::vector<std::string>{"outer", "inner"}));
}

TEST_F(TimerServiceTest, TimeUntilNext) {
  EXPECT_EQ(timers.timeUntilNext(microseconds(0)), seconds(1000));
  TimerHandle t = timers.addTimer(microseconds(2500), record("t"));
  EXPECT_EQ(timers.timeUntilNext(microseconds(0)), microseconds(2500));
  EXPECT_EQ(timers.timeUntilNext(microseconds(7)), microseconds(2507));
  now += microseconds(2500);
  EXPECT_EQ(timers.timeUntilNext(microseconds(7)), microseconds(0));
  now += seconds(1);
  EXPECT_EQ(timers.timeUntilNext(microseconds(0)), microseconds(0));
}

TEST_F(TimerServiceTest, CallbackMayDropItsOwnHandle) {
  TimerHandle self;
  self = timers.addTimer(milliseconds(1), [&] {
    self.reset();
    fired.push_back("ran");
  });
  now += milliseconds(1);
  timers.runExpired();
  EXPECT_EQ(fired, (std::vector<std::string>{"ran"}));
}

}  // namespace
}  // namespace zun
