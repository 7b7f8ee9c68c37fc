#include "sim_swarm.h"

#include <cstdio>

namespace zun {
namespace dsim {

namespace {

// The swarm's own stream: the unit's draws move no other stream of the seed.
constexpr uint64_t kShapeStream = 0x5357524D;  // "SWRM"

uint64_t mix(uint64_t seed) {
  uint64_t z = seed + 0x9E3779B97F4A7C15ull * (kShapeStream + 1);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// Half the time the usual start; otherwise a few ids below a wrap, so that
// a day's run crosses it.
uint32_t counterStart32(Random& r, uint32_t usual) {
  const uint64_t pick = r.below(4);
  const auto below = static_cast<uint32_t>(r.between(1, 40));
  if (pick == 0) return static_cast<uint32_t>(0x10000u - below);
  // 0xFFFFFFFF is "none", never a reference.
  if (pick == 1) return static_cast<uint32_t>(0u - below) == 0xFFFFFFFFu ? 0xFFFFFFFEu : 0u - below;
  return usual;
}

uint64_t counterStart64(Random& r) {
  const uint64_t pick = r.below(4);
  const auto below = static_cast<uint64_t>(r.between(1, 40));
  if (pick == 0) return 0x10000u - below;
  if (pick == 1) return 0x100000000ull - below;
  if (pick == 2) return 0ull - below;
  return 1;
}

// A controller that behaves holds one session at a time, so only the
// controller never connected comes near a bound: mostly the daemon's
// defaults, now and then bounds its bursts reach.  Sessions held are bounded
// below setups in flight, or the in-flight bound would always answer first.
ControllerLimits controllerLimits(Random& r) {
  ControllerLimits l;
  if (r.below(2) == 0) l.setupsInFlight = static_cast<uint32_t>(r.between(8, 64));
  if (r.below(2) == 0) l.sessionsHeld = static_cast<uint32_t>(r.between(2, 6));
  return l;
}

// Mostly at once; sometimes a little slow, now and then slow enough to
// matter to the daemon's guards of a few seconds.
SimTime answerDelay(Random& r) {
  const uint64_t pick = r.below(8);
  if (pick < 5) return 0;
  if (pick < 7) return r.between(1 * kMs, 200 * kMs);
  return r.between(200 * kMs, 3 * kSecond);
}

std::string hex(uint64_t v) {
  char b[24];
  std::snprintf(b, sizeof b, "%llx", static_cast<unsigned long long>(v));
  return b;
}

std::string ms(SimTime t) { return std::to_string(t / kMs) + " ms"; }

}  // namespace

UnitShape fixedShape() { return UnitShape(); }

UnitShape drawShape(uint64_t seed, int kinds) {
  Random r(mix(seed));
  UnitShape s;
  s.localControllers = static_cast<int>(r.between(1, 4));
  // At least one remote unit: a remote controller, its name service and its
  // FRU are what half the daemon's paths need, and a unit without one is
  // reached anyway while its links are down.
  s.remoteUnits = static_cast<int>(r.between(1, 3));
  s.shells = static_cast<int>(r.between(2, 4));
  // Each kind on all day with odds of 3 in 4, else off for most of each
  // day: the hours without some kinds reach what they would have cut short,
  // and every day still has every kind.
  s.faultKindCount = kinds;
  s.faultKinds = 0;
  for (int k = 0; k < 64; ++k)
    if (r.below(4) != 0) s.faultKinds |= uint64_t{1} << k;
  const uint64_t all = kinds >= 64 ? ~uint64_t{0} : (uint64_t{1} << kinds) - 1;
  if ((s.faultKinds & all) == 0) s.faultKinds = ~uint64_t{0};
  s.faultGapPercent = static_cast<int>(r.between(50, 200));
  s.tsiDelay = answerDelay(r);
  s.fruDelay = answerDelay(r);
  s.usiDelay = answerDelay(r);
  s.diagNsDelay = answerDelay(r);
  s.tsiFirstRef = counterStart32(r, s.tsiFirstRef);
  s.fruFirstRef = counterStart32(r, s.fruFirstRef);
  s.usiFirstRef = counterStart32(r, s.usiFirstRef);
  s.diagNsFirstId = counterStart64(r);
  s.kindsOffFrom = r.between(0, 23) * kHour;
  s.kindsOffFor = r.between(8, 18) * kHour;
  s.limits = controllerLimits(r);
  return s;
}

bool UnitShape::kindOn(uint64_t kind, SimTime t) const {
  if (kind >= 64 || (faultKinds >> kind & 1) != 0) return true;
  const SimTime sinceOff = ((t - kindsOffFrom) % kDay + kDay) % kDay;
  return sinceOff >= kindsOffFor;
}

std::string UnitShape::describe() const {
  std::string kinds;
  for (int k = 0; k < faultKindCount && k < 64; ++k)
    if ((faultKinds >> k & 1) == 0) kinds += (kinds.empty() ? "" : ",") + std::to_string(k);
  return std::to_string(localControllers) + " local controllers, " + std::to_string(remoteUnits) +
         " remote units, " + std::to_string(shells) + " shells; faults at " + std::to_string(faultGapPercent) +
         " % gaps" + (kinds.empty() ? "" : ", kinds " + kinds + " off from " + std::to_string(kindsOffFrom / kHour) + " h for " +
                                 std::to_string(kindsOffFor / kHour) + " h a day") + "; answers held up to tsi " +
         ms(tsiDelay) + ", frurii " + ms(fruDelay) + ", usi " + ms(usiDelay) + ", zun-diagns " + ms(diagNsDelay) +
         "; first ids tsi " + hex(tsiFirstRef) + ", frurii " + hex(fruFirstRef) + ", usi " + hex(usiFirstRef) +
         ", zun-diagns " + hex(diagNsFirstId) + "; per controller " + std::to_string(limits.setupsInFlight) +
         " setups in flight, " + std::to_string(limits.sessionsHeld) + " sessions held";
}

}  // namespace dsim
}  // namespace zun
