// Shrinking a failed run: the same seed again with fewer of its faults,
// until no fault can be left out and the same invariant still fails.
#ifndef ZUN_DSIM_SIM_SHRINK_H
#define ZUN_DSIM_SIM_SHRINK_H

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "sim_unit.h"

namespace zun {
namespace dsim {

struct ShrinkBudget {
  int runs = 60;
  double wallSeconds = 120;
};

struct ShrinkResult {
  std::vector<uint64_t> faults;  // the fault slots of the smallest failing run found
  UnitConfig config;             // replays that run
  RunReport report;              // that run's
  int runs = 0;
  bool minimal = false;  // no single fault can be left out; false when the budget ran out first
};

// Whether a run with only these fault slots fails the same invariant.
using FailsWith = std::function<bool(const std::vector<uint64_t>& faults)>;

// Delta debugging over fault slots: none at all first, then ever smaller
// bunches and their complements down to one by one, keeping each subset
// that still fails.  canTry is asked before every run and ends the search
// when it says no.  Returns the smallest failing subset found; *minimal
// tells whether leaving out any one of its faults was tried and passed.
std::vector<uint64_t> minimiseFaults(std::vector<uint64_t> faults, const FailsWith& fails,
                                     const std::function<bool()>& canTry, bool* minimal);

// Re-runs config's seed with fewer of failed's faults, each run no longer
// than the failure's time and one more quiet period.
ShrinkResult shrinkFailure(const UnitConfig& config, const RunReport& failed, const ShrinkBudget& budget);

// The options of zun-dsim that replay the run of config.
std::string replayOptions(const UnitConfig& config);

}  // namespace dsim
}  // namespace zun

#endif  // ZUN_DSIM_SIM_SHRINK_H
