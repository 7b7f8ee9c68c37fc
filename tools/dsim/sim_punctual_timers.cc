/*
 * Wraps the daemon's timer service to check punctuality. addTimer records each timer under a
 * (deadline, arming order) key and wraps its callback to check, when it fires, that it is neither
 * early nor more than tick_ late. beforeWait prunes cancelled timers from the front of that record
 * and compares the earliest remaining deadline with the time the service reports.
 */
#include "sim_punctual_timers.h"

#include <algorithm>
#include <utility>

namespace zun {
namespace dsim {

TimerHandle PunctualTimers::addTimer(std::chrono::microseconds delay, std::function<void()> callback) {
  const SimTime armed = ctx_.world.now();
  const SimTime due = armed + static_cast<SimTime>(delay.count());
  // The arming order breaks ties, so two timers due at the same time keep separate entries.
  const std::pair<SimTime, uint64_t> key{due, order_++};
  TimerHandle handle = inner_.addTimer(delay, [this, armed, due, key, callback = std::move(callback)] {
    ++fired_;
    armed_.erase(key);
    const SimTime now = ctx_.world.now();
    if (now < due || now - due > tick_)
      ctx_.fail("every timer fires when it is due, within the main loop's tick: a timer of " + spanText(due - armed) +
                " armed at " + timeText(armed) + " was due at " + timeText(due) + " and fired at " + timeText(now));
    callback();
  });
  armed_.emplace(key, handle);
  return handle;
}

void PunctualTimers::beforeWait() {
  if (inOrder_ && !inOrder_()) {
    ctx_.fail("the timer queue stays in order after every add, cancel and run: a timer sits above one due sooner");
    return;
  }
  while (!armed_.empty() && armed_.begin()->second.expired()) armed_.erase(armed_.begin());
  if (armed_.empty()) return;
  // The service tells the time until its front timer (0 once due); the
  // earliest armed one is due at least as soon.
  const SimTime earliest = armed_.begin()->first.first;
  // An overdue timer counts as 0 left: due at 10 ms, now 12 ms gives 0.
  const SimTime left = std::max<SimTime>(0, earliest - ctx_.world.now());
  const auto told = static_cast<SimTime>(inner_.timeUntilNext(std::chrono::microseconds(0)).count());
  if (told != left)
    ctx_.fail("the timer queue keeps the earliest timer first: a timer armed is due at " + timeText(earliest) +
              ", the queue's first in " + spanText(told));
}

}  // namespace dsim
}  // namespace zun
