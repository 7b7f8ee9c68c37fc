// The unit a seed simulates: how many controllers, remote units and shells
// it has, which kinds of fault happen and how often, how slowly its peers
// answer, and where their identifier counters start.  Drawn from a stream of
// the seed's own, so a seed always gives the same unit, and drawn whole, so
// that adding a draw at the end moves none before it.  Varying the unit
// reaches what one fixed unit never does: ids that a long-lived unit
// reaches (just below their 16-bit, 32-bit and 64-bit wraps), a unit with
// no remote unit or a single controller, a fault that hides another.
#ifndef ZUN_DSIM_SIM_SWARM_H
#define ZUN_DSIM_SIM_SWARM_H

#include <cstdint>
#include <string>

#include "ControllerLimits.h"
#include "sim_world.h"

namespace zun {
namespace dsim {

struct UnitShape {
  int localControllers = 3;
  int remoteUnits = 2;
  int shells = 2;  // shell 0 runs the checks and is never killed
  // Fault kinds that happen all day (bit k: kind k); the rest are left out
  // for a stretch of each day (kindsOffFor from kindsOffFrom, times of
  // day), so that every day still reaches every kind.
  uint64_t faultKinds = ~uint64_t{0};
  SimTime kindsOffFrom = 0;
  SimTime kindsOffFor = 0;
  int faultKindCount = 0;  // of the schedule (at most 64), for describe()
  // Gaps between faults are scaled by this (per cent of the usual ones).
  int faultGapPercent = 100;
  // The most a service's answers are held back, beyond the world's latency:
  // the TSI service, FruRii and unit status servers, remote name services.
  SimTime tsiDelay = 0;
  SimTime fruDelay = 0;
  SimTime usiDelay = 0;
  SimTime diagNsDelay = 0;
  // Where the peers' identifier counters start (each new instance too).
  uint32_t tsiFirstRef = 0x00C00001;    // connections; other references follow it
  uint32_t fruFirstRef = 0x00F00001;    // connections and procedures
  uint32_t usiFirstRef = 0x00D00001;    // connections
  uint64_t diagNsFirstId = 1;           // remote subscriptions
  // The daemon's bounds per controller: now and then low enough that the
  // controller never connected reaches them with a burst of a few setups.
  ControllerLimits limits;

  // Whether a fault of this kind happens at simulated time t.
  bool kindOn(uint64_t kind, SimTime t) const;

  // One line: what differs from nothing, for the seed's report.
  std::string describe() const;
};

// The fixed unit: three local controllers, two remote units, two shells,
// every fault kind, answers at once, counters from their usual starts.
UnitShape fixedShape();

// The unit of a seed; kinds is the number of fault kinds there are.
UnitShape drawShape(uint64_t seed, int kinds);

}  // namespace dsim
}  // namespace zun

#endif  // ZUN_DSIM_SIM_SWARM_H
