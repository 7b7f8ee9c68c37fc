// Every timer the daemon arms fires when it is due: never before its
// deadline, and after it by no more than the main loop's tick (its waits
// are whole milliseconds).  The daemon's timer service is handed to the
// application through this decorator, which checks each callback as it
// runs; the main loop drives the service itself.  A timer left behind a
// later one (a queue out of order) fires late and fails the run; and
// before the main loop waits, the service's next timer must be the earliest
// of those armed and neither fired nor cancelled, so a queue out of order
// fails the run as soon as its front is wrong, even when the timer hidden
// behind it is cancelled before it is due; and the queue is held to its
// order whole, so that one left out of order fails the run at once, not
// only on the day a timer it hides happens to be due.
#ifndef ZUN_DSIM_SIM_PUNCTUAL_TIMERS_H
#define ZUN_DSIM_SIM_PUNCTUAL_TIMERS_H

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <utility>

#include "sim_context.h"
#include "zun/timer_service.h"

namespace zun {
namespace dsim {

class PunctualTimers : public TimerServiceInterface {
 public:
  PunctualTimers(SimContext& ctx, TimerServiceInterface& inner, SimTime tick = kMs)
      : ctx_(ctx), inner_(inner), tick_(tick) {}

  TimerHandle addTimer(std::chrono::microseconds delay, std::function<void()> callback) override;
  void runExpired() override { inner_.runExpired(); }
  std::chrono::microseconds timeUntilNext(std::chrono::microseconds extra) override {
    return inner_.timeUntilNext(extra);
  }

  // The main loop is about to wait: the service's next timer is the
  // earliest one armed, and its whole queue is in order (inOrder, when
  // given, tells).
  void beforeWait();
  void watchQueue(std::function<bool()> inOrder) { inOrder_ = std::move(inOrder); }

  // Timers that fired, for the run's figures.
  uint64_t fired() const { return fired_; }

 private:
  SimContext& ctx_;
  TimerServiceInterface& inner_;
  const SimTime tick_;
  uint64_t fired_ = 0;
  // Armed timers by (deadline, order armed); a timer leaves once fired or
  // once its handle is gone (cancelled), found out at the front only.
  std::map<std::pair<SimTime, uint64_t>, std::weak_ptr<std::function<void()>>> armed_;
  uint64_t order_ = 0;
  std::function<bool()> inOrder_;
};

}  // namespace dsim
}  // namespace zun

#endif  // ZUN_DSIM_SIM_PUNCTUAL_TIMERS_H
