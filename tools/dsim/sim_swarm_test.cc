// The unit a seed draws: the same for the same seed, within its ranges, and
// over many seeds reaching every count and the counters' wraps.
#include "sim_swarm.h"

#include <gtest/gtest.h>

#include <set>

namespace zun {
namespace dsim {
namespace {

constexpr int kKinds = 20;
constexpr uint64_t kAllKinds = (uint64_t{1} << kKinds) - 1;

TEST(SimSwarm, ASeedAlwaysDrawsTheSameUnit) {
  for (uint64_t seed : {uint64_t{1}, uint64_t{2}, ~uint64_t{0}})
    EXPECT_EQ(drawShape(seed, kKinds).describe(), drawShape(seed, kKinds).describe());
  EXPECT_NE(drawShape(1, kKinds).describe(), drawShape(2, kKinds).describe());
}

TEST(SimSwarm, SeedsSpanTheRangesAndReachTheWraps) {
  std::set<int> locals, remotes, shells;
  bool near16 = false, near32 = false, near64 = false, someKindOff = false;
  for (uint64_t seed = 1; seed <= 400; ++seed) {
    const UnitShape s = drawShape(seed, kKinds);
    locals.insert(s.localControllers);
    remotes.insert(s.remoteUnits);
    shells.insert(s.shells);
    EXPECT_GE(s.faultGapPercent, 50);
    EXPECT_LE(s.faultGapPercent, 200);
    EXPECT_NE(s.faultKinds & kAllKinds, 0u) << "a unit with no fault at all";
    someKindOff = someKindOff || (s.faultKinds & kAllKinds) != kAllKinds;
    for (uint32_t first : {s.tsiFirstRef, s.fruFirstRef, s.usiFirstRef}) {
      EXPECT_NE(first, 0xFFFFFFFFu) << "none is no reference";
      near16 = near16 || (first < 0x10000 && first > 0xFF00);
      near32 = near32 || first > 0xFFFFFF00u;
    }
    near64 = near64 || s.diagNsFirstId > 0xFFFFFFFFFFFFFF00ull;
    for (SimTime d : {s.tsiDelay, s.fruDelay, s.usiDelay, s.diagNsDelay}) EXPECT_LE(d, 3 * kSecond);
  }
  EXPECT_EQ(locals, (std::set<int>{1, 2, 3, 4}));
  EXPECT_EQ(remotes, (std::set<int>{1, 2, 3}));
  EXPECT_EQ(shells, (std::set<int>{2, 3, 4}));
  EXPECT_TRUE(near16);
  EXPECT_TRUE(near32);
  EXPECT_TRUE(near64);
  EXPECT_TRUE(someKindOff);
}

TEST(SimSwarm, AKindOffIsOffForAStretchOfEachDayOnly) {
  UnitShape s;
  s.faultKinds = ~uint64_t{1};  // kind 0 off
  s.kindsOffFrom = 20 * kHour;
  s.kindsOffFor = 8 * kHour;  // 20:00 to 04:00
  struct Case {
    SimTime t;
    bool on;
  };
  for (const Case& c : {Case{0, false}, Case{4 * kHour - 1, false}, Case{4 * kHour, true}, Case{20 * kHour - 1, true},
                        Case{20 * kHour, false}, Case{kDay + 3 * kHour, false}, Case{6 * kDay + 12 * kHour, true}}) {
    EXPECT_EQ(s.kindOn(0, c.t), c.on) << c.t;
    EXPECT_TRUE(s.kindOn(1, c.t)) << "a kind that is on is on all day";
  }
}

TEST(SimSwarm, EveryDayOfADrawnUnitHasEveryKind) {
  for (uint64_t seed = 1; seed <= 100; ++seed) {
    const UnitShape s = drawShape(seed, kKinds);
    for (uint64_t kind = 0; kind < kKinds; ++kind) {
      bool on = false;
      for (SimTime t = 0; t < kDay && !on; t += kHour) on = s.kindOn(kind, t);
      EXPECT_TRUE(on) << "seed " << seed << " kind " << kind;
    }
  }
}

// A connected controller holds one session at a time: a bound below two
// would reject a controller that behaves.  Some seeds keep the defaults,
// some draw a bound on sessions held that a burst of setups in flight
// reaches before the bound on setups in flight.
TEST(SimSwarm, DrawnControllerLimitsLetABurstReachEachBound) {
  int lowHeld = 0, defaults = 0;
  for (uint64_t seed = 1; seed <= 100; ++seed) {
    const ControllerLimits l = drawShape(seed, kKinds).limits;
    EXPECT_GE(l.setupsInFlight, 8u) << seed;
    EXPECT_LE(l.setupsInFlight, ControllerLimits::kDefaultSetupsInFlight) << seed;
    EXPECT_GE(l.sessionsHeld, 2u) << seed;
    if (l.sessionsHeld < l.setupsInFlight) ++lowHeld;
    if (l.sessionsHeld == ControllerLimits::kDefaultSessionsHeld &&
        l.setupsInFlight == ControllerLimits::kDefaultSetupsInFlight)
      ++defaults;
  }
  EXPECT_GT(lowHeld, 20);
  EXPECT_GT(defaults, 10);
}

TEST(SimSwarm, TheFixedUnitIsTheOneOfOld) {
  const UnitShape s = fixedShape();
  EXPECT_EQ(s.localControllers, 3);
  EXPECT_EQ(s.remoteUnits, 2);
  EXPECT_EQ(s.shells, 2);
  EXPECT_EQ(s.faultGapPercent, 100);
  EXPECT_EQ(s.tsiDelay + s.fruDelay + s.usiDelay + s.diagNsDelay, 0);
  EXPECT_EQ(s.diagNsFirstId, 1u);
  EXPECT_EQ(s.limits.sessionsHeld, ControllerLimits::kDefaultSessionsHeld);
  EXPECT_EQ(s.limits.setupsInFlight, ControllerLimits::kDefaultSetupsInFlight);
}

}  // namespace
}  // namespace dsim
}  // namespace zun
