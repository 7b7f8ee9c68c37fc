/*
 * Checks TimerService against a fake clock that each test moves by hand. Timers added with a delay
 * fire from runExpired in deadline order, and ties fire in the order they were added. Dropping or
 * resetting a TimerHandle takes its timer out of the queue at once, even from inside a running
 * callback or after the service is gone. inOrder and queued let the tests inspect the queue after
 * removals from any position. timeUntilNext reports the wait to the earliest deadline plus the
 * given extra, 0 once a timer is due, and 1000 s when the queue is empty.
 */
#include "zun/timer_service.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "zun/log_capture.h"

namespace zun {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::seconds;

class TimerServiceTest : public ::testing::Test {
 protected:
  // Starts at 100 s rather than 0, so every deadline is an offset from a nonzero clock. It is
  // declared before timers so it is initialised before the clock lambda can read it.
  TimerService::Clock::time_point now{seconds(100)};
  // The service reads time only through this lambda, so a test moves time by assigning to now;
  // nothing sleeps.
  TimerService timers{[this] { return now; }};
  std::vector<std::string> fired;

  std::function<void()> record(const std::string& name) {
    // Captures name by value, so a temporary string passed to record stays valid until the
    // callback runs.
    return [this, name] { fired.push_back(name); };
  }
};

TEST_F(TimerServiceTest, RunsDueTimersInDeadlineOrderOnly) {
  // The deadlines are 100.030, 100.010 and 100.050 s. After now moves 30 ms, the first two are due
  // and notYet has 50 - 30 = 20 ms left.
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
  // The returned handle is a temporary destroyed at the end of this statement, so the timer is
  // cancelled before it can fire.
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
    // A zero delay puts the deadline at the current now, so this timer is already due while the
    // run that started it is still going.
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
  // The extra is added to the remaining wait: 2500 + 7 = 2507 µs.
  EXPECT_EQ(timers.timeUntilNext(microseconds(7)), microseconds(2507));
  now += microseconds(2500);
  // Once the deadline is reached the result is 0 and the extra is not added.
  EXPECT_EQ(timers.timeUntilNext(microseconds(7)), microseconds(0));
  now += seconds(1);
  EXPECT_EQ(timers.timeUntilNext(microseconds(0)), microseconds(0));
}

TEST_F(TimerServiceTest, CallbackMayDropItsOwnHandle) {
  TimerHandle self;
  self = timers.addTimer(milliseconds(1), [&] {
    // The callback keeps running after its own handle is dropped, and "ran" is still recorded.
    self.reset();
    fired.push_back("ran");
  });
  now += milliseconds(1);
  timers.runExpired();
  EXPECT_EQ(fired, (std::vector<std::string>{"ran"}));
}

TEST_F(TimerServiceTest, CancellingAnyPositionTakesOnlyThatTimerOutAtOnce) {
  // Deadlines in ms, added out of order; two share a deadline and run in
  // the order they were added.
  const std::vector<int> deadlines = {40, 10, 70, 30, 10, 90, 20, 60, 50};
  // Uses a fresh service for each position cancelled, so every one of the 9 positions is tried
  // once against the same list.
  for (size_t cancel = 0; cancel < deadlines.size(); ++cancel) {
    TimerService service{[this] { return now; }};
    std::vector<TimerHandle> handles;
    std::vector<std::string> ran;
    for (size_t i = 0; i < deadlines.size(); ++i) {
      // The index suffix tells apart the two 10 ms timers ("10/1" and "10/4"), which checks the
      // tie order.
      const std::string name = std::to_string(deadlines[i]) + "/" + std::to_string(i);
      handles.push_back(service.addTimer(milliseconds(deadlines[i]), [&ran, name] { ran.push_back(name); }));
    }
    handles[cancel].reset();
    // The count drops by one at reset, before any run, so cancellation does not wait for the
    // deadline.
    EXPECT_EQ(service.queued(), deadlines.size() - 1) << "cancelled " << cancel;

    std::vector<std::string> want;
    // Builds the expected order: ascending deadline, then index within a deadline, skipping the
    // cancelled one.
    for (int ms : {10, 20, 30, 40, 50, 60, 70, 90})
      for (size_t i = 0; i < deadlines.size(); ++i)
        if (deadlines[i] == ms && i != cancel) want.push_back(std::to_string(ms) + "/" + std::to_string(i));
    // now is shared by the whole fixture, so it is restored so that the next service adds its
    // timers from the same start.
    const auto saved = now;
    now += milliseconds(100);
    service.runExpired();
    now = saved;
    EXPECT_EQ(ran, want) << "cancelled " << cancel;
    EXPECT_EQ(service.queued(), 0u);
  }
}

// Every removal from the middle leaves the queue in order, whichever way
// the timer moved into the hole has to go: up (it is earlier than the
// hole's parent, which sits in another branch) or down.
TEST_F(TimerServiceTest, CancellingFromTheMiddleKeepsTheQueueInOrder) {
  struct Case {
    const char* what;
    std::vector<int> deadlines;  // ms, in the order added
    size_t cancel;
  };
  const Case cases[] = {
      // Queue 10 | 50 20 | 60 70 30 (the last); cancelling 60 moves 30 under 50.
      {"the last moves up", {10, 50, 20, 60, 70, 30}, 3},
      // Queue 10 | 20 30 | 40 50 90; cancelling 20 moves 90 under 10, then down.
      {"the last moves down", {10, 20, 30, 40, 50, 90}, 1},
      {"the last itself", {10, 20, 30}, 2},
      {"the first", {10, 20, 30, 40}, 0},
  };
  for (const Case& c : cases) {
    TimerService service{[this] { return now; }};
    std::vector<TimerHandle> handles;
    std::vector<int> ran;
    for (int ms : c.deadlines) handles.push_back(service.addTimer(milliseconds(ms), [&ran, ms] { ran.push_back(ms); }));
    // ASSERT rather than EXPECT, because a queue already out of order would make the cancel result
    // meaningless.
    ASSERT_TRUE(service.inOrder()) << c.what;
    handles[c.cancel].reset();
    EXPECT_TRUE(service.inOrder()) << c.what;
    std::vector<int> want = c.deadlines;
    // Example: {10,50,20,60,70,30} without index 3 sorts to 10,20,30,50,70, and timeUntilNext must
    // then give 10 ms.
    want.erase(want.begin() + static_cast<std::ptrdiff_t>(c.cancel));
    std::sort(want.begin(), want.end());
    EXPECT_EQ(service.timeUntilNext(microseconds(0)), milliseconds(want.front())) << c.what;
    now += milliseconds(100);
    service.runExpired();
    now -= milliseconds(100);
    EXPECT_EQ(ran, want) << c.what;
  }
}

TEST_F(TimerServiceTest, ATimerCancelsOthersWhileItRuns) {
  TimerHandle sameRound = timers.addTimer(milliseconds(2), record("sameRound"));
  TimerHandle later = timers.addTimer(milliseconds(50), record("later"));
  TimerHandle first = timers.addTimer(milliseconds(1), [&] {
    fired.push_back("first");
    // sameRound is already due at now+60 ms, yet it does not run after this reset; the queue is
    // empty before the callback returns.
    sameRound.reset();
    later.reset();
    EXPECT_EQ(timers.queued(), 0u);
  });
  now += milliseconds(60);
  timers.runExpired();
  EXPECT_EQ(fired, (std::vector<std::string>{"first"}));
  EXPECT_EQ(timers.timeUntilNext(microseconds(0)), seconds(1000));
}

TEST_F(TimerServiceTest, ManyCancelledAndAddedAgainRunInDeadlineOrder) {
  // A fixed seed keeps the 20000 random deadlines the same on every run.
  std::mt19937 rng(11);
  std::uniform_int_distribution<int> deadline(1, 5000);
  std::vector<TimerHandle> handles(20000);
  std::vector<int> deadlines(handles.size());
  std::vector<int> ran;
  auto arm = [&](size_t i) {
    const int ms = deadlines[i] = deadline(rng);
    handles[i] = timers.addTimer(milliseconds(ms), [&ran, ms] { ran.push_back(ms); });
  };
  for (size_t i = 0; i < handles.size(); ++i) arm(i);
  // Cancel every other one, then arm half of those again.
  for (size_t i = 0; i < handles.size(); i += 2) handles[i].reset();
  // Resetting every even index leaves 10000 of 20000 timers.
  EXPECT_EQ(timers.queued(), 10000u);
  // Re-arms indices divisible by 4 (5000 timers) with new deadlines, so 15000 are queued.
  for (size_t i = 0; i < handles.size(); i += 4) arm(i);
  EXPECT_EQ(timers.queued(), 15000u);
  EXPECT_TRUE(timers.inOrder());

  // Half the time passes; then every third timer still waiting is cancelled.
  std::vector<int> want;
  for (size_t i = 0; i < handles.size(); ++i)
    if (handles[i] && deadlines[i] <= 2500) want.push_back(deadlines[i]);
  now += milliseconds(2500);
  timers.runExpired();
  EXPECT_EQ(ran.size(), want.size());
  for (size_t i = 0; i < handles.size(); ++i) {
    // Skips timers that were cancelled or that already fired in the first run.
    if (!handles[i] || deadlines[i] <= 2500) continue;
    if (i % 3 == 0) {
      handles[i].reset();
    } else {
      want.push_back(deadlines[i]);
    }
  }
  // The queue holds the expected timers that have not fired yet.
  EXPECT_EQ(timers.queued(), want.size() - ran.size());
  now += milliseconds(2500);
  timers.runExpired();
  // ran is already in deadline order across both runs, because every first-run deadline is at most
  // 2500 ms and every later one is above it; sorting want makes the two comparable.
  std::sort(want.begin(), want.end());
  EXPECT_EQ(ran, want);
  EXPECT_EQ(timers.queued(), 0u);
}

TEST_F(TimerServiceTest, ACancelledTimerFreesItsCallbackAtOnce) {
  auto captured = std::make_shared<int>(0);
  TimerHandle h = timers.addTimer(seconds(10), [captured] {});
  // The two owners are this test and the copy inside the queued callback.
  EXPECT_EQ(captured.use_count(), 2);
  h.reset();
  // Back to 1 right after reset, so the callback is destroyed at cancellation, not at its
  // deadline.
  EXPECT_EQ(captured.use_count(), 1);
  EXPECT_EQ(timers.queued(), 0u);
}

TEST_F(TimerServiceTest, HandlesMayOutliveTheService) {
  TimerHandle h;
  {
    TimerService service{[this] { return now; }};
    h = service.addTimer(milliseconds(1), [] {});
  }
  h.reset();  // must not reach into the destroyed service
}

TEST_F(TimerServiceTest, AThrowingCallbackIsLoggedAndTheOthersStillRun) {
  // Clears earlier log lines so that the check below sees only this run.
  log::capture::clear();
  TimerHandle bad = timers.addTimer(milliseconds(1), [] { throw std::runtime_error("late"); });
  TimerHandle good = timers.addTimer(milliseconds(2), record("good"));
  now += milliseconds(2);
  timers.runExpired();
  EXPECT_EQ(fired, (std::vector<std::string>{"good"}));
  // The exception text "late" appears in an INFO line, and "good" still ran after the throw.
  EXPECT_TRUE(log::capture::contains(log::Level::INFO, "Caught exception late"));
}

}  // namespace
}  // namespace zun
