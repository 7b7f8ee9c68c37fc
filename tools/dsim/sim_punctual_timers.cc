#include "sim_punctual_timers.h"

#include <utility>

namespace zun {
namespace dsim {

TimerHandle PunctualTimers::addTimer(std::chrono::microseconds delay, std::function<void()> callback) {
  const SimTime armed = ctx_.world.now();
  const SimTime due = armed + static_cast<SimTime>(delay.count());
  return inner_.addTimer(delay, [this, armed, due, callback = std::move(callback)] {
    ++fired_;
    const SimTime now = ctx_.world.now();
    if (now < due || now - due > tick_)
      ctx_.fail("every timer fires when it is due, within the main loop's tick: a timer of " + spanText(due - armed) +
                " armed at " + timeText(armed) + " was due at " + timeText(due) + " and fired at " + timeText(now));
    callback();
  });
}

}  // namespace dsim
}  // namespace zun
