// A simulated unit: the daemon's real application object on the simulated
// world, its counterparts, operator shells, faults drawn from the seed and
// the invariants that must hold whatever happens.
#ifndef ZUN_DSIM_SIM_UNIT_H
#define ZUN_DSIM_SIM_UNIT_H

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "sim_swarm.h"
#include "sim_world.h"

namespace zun {
namespace dsim {

struct UnitConfig {
  uint64_t seed = 1;
  SimTime duration = 6 * kHour;
  bool faults = true;
  // The unit: its peers, fault kinds and rates, answer delays, first ids.
  UnitShape shape;
  // The shape is the fixed one, not the seed's (for the replay line).
  bool fixedUnit = false;
  SimTime quietEvery = 30 * kMinute;
  bool verbose = false;  // a line per quiet point
  bool trace = false;    // every event of the trace as it happens
  // Every log line of the daemon from logFrom up to logTo is printed as it
  // is captured (a failure keeps only the last ones).  Negative: none.
  SimTime logFrom = -1;
  SimTime logTo = -1;
  // The fault slots of the schedule that may happen (by index); every one
  // when unset.  A slot left out is still drawn, so no other moves.
  std::optional<std::set<uint64_t>> onlyFaults;
  // For testing the simulator: a bug of its own on purpose.  The first
  // controller kill that happens from fault slot N on comes back without its
  // connect count forgotten, so its next connect request breaks "at most
  // one connection per controller instance".  Negative: none.
  int64_t injectFault = -1;
};

// One fault that happened: its slot in the schedule, when, and what it did.
struct FaultEvent {
  uint64_t index = 0;
  SimTime at = 0;
  std::string what;
};

struct RunReport {
  bool ok = true;
  std::string failure;  // seed, time, invariant, trace and log lines
  std::string invariant;  // the invariant that failed, without the details
  SimTime failedAt = 0;
  SimTime simulated = 0;
  uint64_t digest = 0;
  uint64_t events = 0;
  uint64_t delivered = 0;
  uint64_t setups = 0;
  uint64_t commands = 0;
  uint64_t faults = 0;
  uint64_t quietPoints = 0;
  std::vector<FaultEvent> faultEvents;  // in the order they happened
  std::vector<uint64_t> quietDigests;   // the digest as each quiet point begins
};

RunReport runUnit(const UnitConfig& config);

}  // namespace dsim
}  // namespace zun

#endif  // ZUN_DSIM_SIM_UNIT_H
