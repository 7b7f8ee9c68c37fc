// Every timer the daemon arms fires when it is due: never before its
// deadline, and after it by no more than the main loop's tick (its waits
// are whole milliseconds).  The daemon's timer service is handed to the
// application through this decorator, which checks each callback as it
// runs; the main loop drives the service itself.  A timer left behind a
// later one (a queue out of order) fires late and fails the run.
#ifndef ZUN_DSIM_SIM_PUNCTUAL_TIMERS_H
#define ZUN_DSIM_SIM_PUNCTUAL_TIMERS_H

#include <chrono>
#include <functional>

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

  // Timers that fired, for the run's figures.
  uint64_t fired() const { return fired_; }

 private:
  SimContext& ctx_;
  TimerServiceInterface& inner_;
  const SimTime tick_;
  uint64_t fired_ = 0;
};

}  // namespace dsim
}  // namespace zun

#endif  // ZUN_DSIM_SIM_PUNCTUAL_TIMERS_H
