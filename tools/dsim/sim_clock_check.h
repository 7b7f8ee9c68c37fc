// The daemon's main loop against simulated time, where every bound is
// exact: a timer that is due has fired before the loop waits again, the
// wait ends when the next timer is due (whole milliseconds, rounded up: one
// millisecond tick of slack) and never lasts more than 1000 ms, and the run
// makes progress.  A loop that waits 0 ms over and over with nothing
// happening, simulated time that stands still over a bound of events, or no
// simulated time passing over a bound of wall seconds fails the run, with
// its seed and last events, instead of spinning for good.
#ifndef ZUN_DSIM_SIM_CLOCK_CHECK_H
#define ZUN_DSIM_SIM_CLOCK_CHECK_H

#include <chrono>
#include <cstdint>

#include "sim_context.h"
#include "zun/timer_service.h"

namespace zun {
namespace dsim {

struct ClockBounds {
  SimTime tick = kMs;                 // the main loop's wait is in whole milliseconds
  SimTime longestWait = 1000 * kMs;   // with no timer due sooner
  uint64_t emptyWaits = 1000;         // waits in a row with nothing happening at all
  uint64_t eventsAtOneTime = 5000000; // events while simulated time stands still
  std::chrono::seconds wallWithoutTime{20};
};

class ClockCheck {
 public:
  ClockCheck(SimContext& ctx, TimerService& timers, ClockBounds bounds = ClockBounds())
      : ctx_(ctx), timers_(timers), bounds_(bounds) {}

  // The main loop begins a wait of tmoMs.
  void beforeReceive(int32_t tmoMs);
  // The daemon took a message.
  void taken() { ++taken_; }
  // The world is about to run its next event (or end the wait).
  void beforeStep();

 private:
  SimContext& ctx_;
  TimerService& timers_;
  ClockBounds bounds_;
  uint64_t taken_ = 0;
  // The last wait, to see whether anything happened since.
  SimTime lastWaitAt_ = -1;
  uint64_t lastWaitEvents_ = 0;
  uint64_t lastWaitTaken_ = 0;
  uint64_t emptyWaits_ = 0;
  // When simulated time last moved: its value, the events run then, the wall clock.
  SimTime movedTo_ = -1;
  uint64_t movedEvents_ = 0;
  uint64_t steps_ = 0;
  // Read every few thousand steps only, first once time has stood that long.
  bool wallTaken_ = false;
  std::chrono::steady_clock::time_point movedWall_{};
};

}  // namespace dsim
}  // namespace zun

#endif  // ZUN_DSIM_SIM_CLOCK_CHECK_H
