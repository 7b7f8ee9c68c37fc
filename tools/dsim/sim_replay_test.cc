// Replay and shrinking of simulated runs: a seed gives one run whatever ran
// before it in the process and however long it is, its faults can be left
// out one at a time without moving the rest, and a failure shrinks to the
// faults that cause it.
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "sim_shrink.h"
#include "sim_unit.h"

namespace zun {
namespace dsim {
namespace {

UnitConfig hoursOf(uint64_t seed, double hours) {
  UnitConfig c;
  c.seed = seed;
  c.duration = static_cast<SimTime>(hours * static_cast<double>(kHour));
  return c;
}

void expectSameFaults(const std::vector<FaultEvent>& a, const std::vector<FaultEvent>& b) {
  ASSERT_EQ(a.size(), b.size());
  for (size_t i = 0; i < a.size(); ++i) {
    EXPECT_EQ(a[i].index, b[i].index);
    EXPECT_EQ(a[i].at, b[i].at);
    EXPECT_EQ(a[i].what, b[i].what);
  }
}

TEST(SimReplayTest, TheSameSeedGivesTheSameRunWhateverRanBefore) {
  const RunReport first = runUnit(hoursOf(11, 2));
  runUnit(hoursOf(12, 1));  // leaves another heap, other mailbox ids behind
  const RunReport again = runUnit(hoursOf(11, 2));
  ASSERT_TRUE(first.ok) << first.failure;
  EXPECT_GT(first.faults, 10u);
  EXPECT_EQ(first.digest, again.digest);
  EXPECT_EQ(first.events, again.events);
  EXPECT_EQ(first.quietDigests, again.quietDigests);
  expectSameFaults(first.faultEvents, again.faultEvents);
}

TEST(SimReplayTest, AShorterRunIsTheBeginningOfALongerOne) {
  const RunReport shorter = runUnit(hoursOf(13, 2));
  const RunReport longer = runUnit(hoursOf(13, 4));
  ASSERT_TRUE(shorter.ok && longer.ok) << shorter.failure << longer.failure;
  ASSERT_GE(shorter.quietDigests.size(), 3u);
  ASSERT_GT(longer.quietDigests.size(), shorter.quietDigests.size());
  EXPECT_TRUE(std::equal(shorter.quietDigests.begin(), shorter.quietDigests.end(), longer.quietDigests.begin()));
  std::vector<FaultEvent> early;
  for (const FaultEvent& f : longer.faultEvents)
    if (f.at <= shorter.simulated) early.push_back(f);
  expectSameFaults(shorter.faultEvents, early);
}

TEST(SimReplayTest, FaultsLeftOutMoveNoOtherFault) {
  const UnitConfig all = hoursOf(14, 2);
  const RunReport full = runUnit(all);
  ASSERT_TRUE(full.ok) << full.failure;
  ASSERT_GT(full.faultEvents.size(), 10u);

  // Allowing exactly the faults that happened is the same run.
  UnitConfig same = all;
  same.onlyFaults.emplace();
  for (const FaultEvent& f : full.faultEvents) same.onlyFaults->insert(f.index);
  EXPECT_EQ(runUnit(same).digest, full.digest);

  // Every other one: the rest keep their slots and times.
  UnitConfig half = all;
  half.onlyFaults.emplace();
  for (size_t i = 0; i < full.faultEvents.size(); i += 2) half.onlyFaults->insert(full.faultEvents[i].index);
  const RunReport fewer = runUnit(half);
  EXPECT_NE(fewer.digest, full.digest);
  // So do their parameters, where what they did does not depend on the
  // state they met.
  auto stateFree = [](const std::string& what) {
    for (const char* kind : {"message faults", "garbage", "tsi silent", "cut the link", "unit of", "kill tc"})
      if (what.rfind(kind, 0) == 0) return true;
    return false;
  };
  std::map<uint64_t, FaultEvent> byIndex;
  for (const FaultEvent& f : full.faultEvents) byIndex[f.index] = f;
  size_t both = 0;
  for (const FaultEvent& f : fewer.faultEvents) {
    EXPECT_EQ(half.onlyFaults->count(f.index), 1u) << "fault " << f.index << " was left out";
    auto was = byIndex.find(f.index);
    if (was == byIndex.end()) continue;
    ++both;
    EXPECT_EQ(f.at, was->second.at) << "fault " << f.index;
    if (stateFree(f.what)) {
      EXPECT_EQ(f.what, was->second.what);
    }
  }
  EXPECT_GT(both, full.faultEvents.size() / 4);
}

TEST(SimShrinkTest, AFailureShrinksToTheOneFaultThatCausesIt) {
  // The simulator's own bug on purpose: the first controller kill from slot
  // 5 on brings the controller back still counting its old connection.
  UnitConfig c = hoursOf(1, 3);
  c.injectFault = 5;
  const RunReport failed = runUnit(c);
  ASSERT_FALSE(failed.ok);
  ASSERT_EQ(failed.invariant, "at most one connection per controller instance");
  ASSERT_GT(failed.faultEvents.size(), 2u);

  // Runs only: a loaded machine must not cut the search short.
  ShrinkBudget runsOnly;
  runsOnly.wallSeconds = 1e9;
  const ShrinkResult s = shrinkFailure(c, failed, runsOnly);
  EXPECT_TRUE(s.minimal);
  ASSERT_EQ(s.faults.size(), 1u);
  EXPECT_GE(s.faults[0], 5u);
  ASSERT_EQ(s.report.faultEvents.size(), 1u);
  EXPECT_EQ(s.report.faultEvents[0].what.rfind("kill ", 0), 0u) << s.report.faultEvents[0].what;
  EXPECT_EQ(s.report.invariant, failed.invariant);

  // Its options replay it exactly.
  EXPECT_NE(replayOptions(s.config).find("--only-faults " + std::to_string(s.faults[0])), std::string::npos)
      << replayOptions(s.config);
  const RunReport replayed = runUnit(s.config);
  EXPECT_EQ(replayed.digest, s.report.digest);
  EXPECT_EQ(replayed.failedAt, s.report.failedAt);
}

TEST(SimShrinkTest, MinimisingFindsTheFaultsAFailureNeeds) {
  const std::vector<uint64_t> all{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13};
  auto has = [](const std::vector<uint64_t>& s, uint64_t v) { return std::count(s.begin(), s.end(), v) != 0; };
  // What is found fails, and fails no more without any one of its faults;
  // where that set is unique, it is the one.
  struct Case {
    const char* what;
    FailsWith fails;
    size_t size;
  };
  const Case cases[] = {
      {"one fault", [&](const std::vector<uint64_t>& s) { return has(s, 4); }, 1},
      {"two far apart", [&](const std::vector<uint64_t>& s) { return has(s, 2) && has(s, 12); }, 2},
      {"three together", [&](const std::vector<uint64_t>& s) { return has(s, 6) && has(s, 7) && has(s, 8); }, 3},
      {"any two of the first four",
       [&](const std::vector<uint64_t>& s) { return has(s, 1) + has(s, 2) + has(s, 3) + has(s, 4) >= 2; }, 2},
      {"none needed", [](const std::vector<uint64_t>&) { return true; }, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    bool minimal = false;
    const std::vector<uint64_t> found = minimiseFaults(all, k.fails, [] { return true; }, &minimal);
    EXPECT_TRUE(minimal);
    EXPECT_EQ(found.size(), k.size);
    EXPECT_TRUE(k.fails(found));
    for (uint64_t f : found) {
      std::vector<uint64_t> less;
      std::copy_if(found.begin(), found.end(), std::back_inserter(less), [f](uint64_t g) { return g != f; });
      EXPECT_FALSE(k.fails(less)) << "fault " << f << " is not needed";
    }
  }
  // Out of budget: the smallest failing set so far, not called minimal.
  int tries = 0;
  bool minimal = true;
  const auto found = minimiseFaults(
      all, [&](const std::vector<uint64_t>& s) { return has(s, 4); }, [&] { return ++tries <= 3; }, &minimal);
  EXPECT_FALSE(minimal);
  EXPECT_TRUE(has(found, 4));
  EXPECT_LT(found.size(), all.size());
}

}  // namespace
}  // namespace dsim
}  // namespace zun
