// A simulated unit: the daemon's real application object on the simulated
// world, its counterparts, operator shells, faults drawn from the seed and
// the invariants that must hold whatever happens.
#ifndef ZUN_DSIM_SIM_UNIT_H
#define ZUN_DSIM_SIM_UNIT_H

#include <cstdint>
#include <string>

#include "sim_world.h"

namespace zun {
namespace dsim {

struct UnitConfig {
  uint64_t seed = 1;
  SimTime duration = 6 * kHour;
  bool faults = true;
  int localControllers = 3;
  int remoteUnits = 2;
  SimTime quietEvery = 30 * kMinute;
  bool verbose = false;  // a line per quiet point
  bool trace = false;    // every event of the trace as it happens
};

struct RunReport {
  bool ok = true;
  std::string failure;  // seed, time, invariant, trace and log lines
  SimTime failedAt = 0;
  SimTime simulated = 0;
  uint64_t digest = 0;
  uint64_t events = 0;
  uint64_t delivered = 0;
  uint64_t setups = 0;
  uint64_t commands = 0;
  uint64_t faults = 0;
  uint64_t quietPoints = 0;
};

RunReport runUnit(const UnitConfig& config);

}  // namespace dsim
}  // namespace zun

#endif  // ZUN_DSIM_SIM_UNIT_H
