/*
 * Checks the daemon's main loop against simulated time through two hooks: beforeReceive runs as
 * the loop starts a wait, and beforeStep runs before each world event. taken() counts messages, so
 * a wait can tell whether anything happened since the previous one. Each hook returns at once
 * after the context has failed, so only the first broken bound is reported.
 */
#include "sim_clock_check.h"

#include <algorithm>
#include <string>

namespace zun {
namespace dsim {

void ClockCheck::beforeReceive(int32_t tmoMs) {
  if (ctx_.failed()) return;
  const SimTime now = ctx_.world.now();
  // The loop has just run the timers: none may still be due.
  const SimTime untilNext = timers_.timeUntilNext(std::chrono::microseconds(0)).count();
  if (untilNext <= 0) {
    ctx_.fail("a timer that is due fires before the main loop waits again: one is due and still queued at " +
              timeText(now) + " (" + std::to_string(timers_.queued()) + " queued)");
    return;
  }
  // The expected wait is capped at longestWait. For a timer due in 2499 us and a 1 ms tick, a 3 ms
  // wait (3000 us) falls within 1499 to 3499 and passes, while 5 ms fails.
  const SimTime wanted = std::min(untilNext, bounds_.longestWait);
  const SimTime wait = static_cast<SimTime>(tmoMs) * kMs;
  if (tmoMs < 0 || wait > bounds_.longestWait || wait < wanted - bounds_.tick || wait > wanted + bounds_.tick) {
    ctx_.fail("the main loop waits until its next timer is due, at most 1000 ms: it waits " + std::to_string(tmoMs) +
              " ms, the next timer is due in " + spanText(untilNext));
    return;
  }
  const bool nothingHappened =
      now == lastWaitAt_ && ctx_.world.eventsRun() == lastWaitEvents_ && taken_ == lastWaitTaken_;
  // The count rises only while time, events run and messages taken all stand still; any change
  // restarts it at 1. With the default bound, the 1000th identical wait fails.
  emptyWaits_ = nothingHappened ? emptyWaits_ + 1 : 1;
  lastWaitAt_ = now;
  lastWaitEvents_ = ctx_.world.eventsRun();
  lastWaitTaken_ = taken_;
  if (emptyWaits_ >= bounds_.emptyWaits)
    ctx_.fail("the daemon's waits let simulated time pass: " + std::to_string(emptyWaits_) +
              " waits in a row at " + timeText(now) + " with nothing happening");
}

void ClockCheck::beforeStep() {
  if (ctx_.failed()) return;
  const SimTime now = ctx_.world.now();
  const uint64_t events = ctx_.world.eventsRun();
  // Any move of simulated time resets the event count, the step count and the wall baseline.
  if (now != movedTo_) {
    movedTo_ = now;
    movedEvents_ = events;
    steps_ = 0;
    wallTaken_ = false;
    return;
  }
  if (events - movedEvents_ > bounds_.eventsAtOneTime) {
    ctx_.fail("simulated time moves on: " + std::to_string(events - movedEvents_) + " events at " + timeText(now));
    return;
  }
  // The wall clock only bounds a run that goes nowhere; it decides nothing
  // else, so a run stays the same run.
  if (++steps_ % 4096 != 0) return;
  const auto wall = std::chrono::steady_clock::now();
  // The first sampled read only sets the baseline, so the wall bound counts from that read.
  if (!wallTaken_) {
    wallTaken_ = true;
    movedWall_ = wall;
    return;
  }
  if (wall - movedWall_ > bounds_.wallWithoutTime)
    ctx_.fail("simulated time moves on: it has stood at " + timeText(now) + " for " +
              std::to_string(bounds_.wallWithoutTime.count()) + " wall seconds");
}

}  // namespace dsim
}  // namespace zun
