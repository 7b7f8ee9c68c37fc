// What every part of a simulated unit shares: its configuration, the world,
// the run's report, the last events and log lines kept for a failure, and
// the switches the parts read (faults on, a quiet point draining).
#ifndef ZUN_DSIM_SIM_CONTEXT_H
#define ZUN_DSIM_SIM_CONTEXT_H

#include <cstdint>
#include <deque>
#include <string>

#include "sim_unit.h"
#include "sim_world.h"

namespace zun {
namespace dsim {

// "0d01:02:03.000004", and "1.500 s".
std::string timeText(SimTime t);
std::string spanText(SimTime t);
// A raw draw mapped into [lo, hi].
SimTime within(uint64_t raw, SimTime lo, SimTime hi);
// The seed of one of a run's streams of draws: splitmix64 of the seed and
// the stream's number.
uint64_t streamSeed(uint64_t seed, uint64_t stream);

class SimContext {
 public:
  explicit SimContext(const UnitConfig& config) : config(config), world(config.seed) {}
  SimContext(const SimContext&) = delete;
  SimContext& operator=(const SimContext&) = delete;

  // One line of the run's trace, kept for a failure's report.
  void note(const std::string& line);
  // The run fails: the first invariant broken is the one reported.
  void fail(const std::string& invariant);
  bool failed() const { return failed_; }
  // The daemon's log lines captured so far move to the kept lines.
  void drainLog();

  const UnitConfig config;
  SimWorld world;
  RunReport report;
  itc_mbox_id_t daemon = ITC_NO_MBOX;
  bool faultsOn = false;
  bool draining = false;  // a quiet point: controllers release and set nothing up
  SimTime nextQuiet = 0;

 private:
  bool failed_ = false;
  std::deque<std::string> trace_;
  std::deque<std::string> log_;
};

}  // namespace dsim
}  // namespace zun

#endif  // ZUN_DSIM_SIM_CONTEXT_H
