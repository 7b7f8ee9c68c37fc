// A run stuck inside one event (a handler of the daemon, or the simulator,
// looping for good) never reaches the checks that would fail it.  The
// watchdog, a thread of the zun-dsim process, sees the beats every event
// gives; when none comes for its limit of wall seconds it prints the seed
// and the simulated time of the run and ends the process with status 1.
// It decides nothing within a run, so a run stays the same run.
#ifndef ZUN_DSIM_SIM_WATCHDOG_H
#define ZUN_DSIM_SIM_WATCHDOG_H

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "sim_world.h"

namespace zun {
namespace dsim {

// One beat: the run of this seed is at simulated time now and moving.
void watchdogBeat(uint64_t seed, SimTime now);

class Watchdog {
 public:
  explicit Watchdog(std::chrono::seconds limit);
  ~Watchdog();
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

 private:
  void watch();

  std::chrono::seconds limit_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace dsim
}  // namespace zun

#endif  // ZUN_DSIM_SIM_WATCHDOG_H
