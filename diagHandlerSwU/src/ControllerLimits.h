// What one Trace Controller may have of the daemon at once.  A faulty or
// looping controller must cost a bounded, known amount and leave the others
// their share; a well-behaved one never comes near either bound.
#ifndef ZUN_CONTROLLER_LIMITS_H
#define ZUN_CONTROLLER_LIMITS_H

#include <cstdint>

namespace zun {

struct ControllerLimits {
  static constexpr uint32_t kDefaultSetupsInFlight = 64;
  static constexpr uint32_t kDefaultSessionsHeld = 1024;

  // Setups of one controller mailbox waiting for their result.
  uint32_t setupsInFlight = kDefaultSetupsInFlight;
  // Sessions of one controller mailbox that a release could still name:
  // being set up or set up, not yet released.
  uint32_t sessionsHeld = kDefaultSessionsHeld;
};

}  // namespace zun

#endif  // ZUN_CONTROLLER_LIMITS_H
