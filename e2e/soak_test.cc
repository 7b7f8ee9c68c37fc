// Soak: several Trace Controllers set up and release sessions in a loop,
// 10,000 in all, while controllers come and go (some end with a disconnect,
// some just go, some are killed midway).  Afterwards the daemon's resident
// memory and open descriptors are where they were after a warm-up, its
// memory comes back to near what it was before any load, the TSI UDP
// service holds nothing, and the daemon's counters since start agree with
// the controllers' own.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "e2e_support.h"
#include "load_controller.h"
#include "zun/peers/peers.h"
#include "zun/testing/scoped_world.h"

namespace zun {
namespace e2e {
namespace {

using Clock = std::chrono::steady_clock;
using zun::testing::ChildProcess;

constexpr uint32_t kControllers = 4;  // at a time
constexpr uint32_t kWindow = 8;       // setups outstanding per controller
constexpr uint32_t kQuota = 500;      // sessions per controller before it goes
constexpr uint32_t kRounds = 5;
constexpr uint32_t kRoundSize = 2000;
constexpr uint32_t kTotal = kRounds * kRoundSize;
constexpr size_t kMaxGenerations = 128;
// Only a hang gets there.
constexpr std::chrono::seconds kPhaseBound{150};

#ifndef ZUN_E2E_ASAN
// Once the load is over and every session walked back, the daemon gives its
// grown heap back: resident memory within this of where it started.  (Under
// AddressSanitizer the heap is the sanitizer's, which keeps what it had.)
constexpr long kIdleToleranceKb = 1536;
#endif

// The controllers of the soak, one generation after another.
class Controllers {
 public:
  // Runs controllers until target sessions are confirmed in all; false when
  // that did not happen within kPhaseBound.
  bool runUntil(uint32_t target) {
    const auto deadline = Clock::now() + kPhaseBound;
    while (Clock::now() < deadline) {
      uint32_t running = 0;
      for (Generation& g : gens_) {
        if (g.ended) continue;
        LoadCounters& c = counters_[g.index];
        if (g.doomed && c.confirmed >= g.quota / 2 && g.process.kill(SIGKILL)) {
          g.process.wait_for(10s);
          ++killed_;
          end(g);
        } else if (!g.process.running()) {
          EXPECT_TRUE(g.process.exited() && g.process.exit_code() == 0)
              << "controller " << g.index << ": exit code " << g.process.exit_code() << ", signal "
              << g.process.term_signal();
          EXPECT_EQ(c.finished, 1u) << "controller " << g.index;
          end(g);
        } else {
          ++running;
        }
      }
      while (running < kControllers && assigned_ < target) {
        if (gens_.size() == counters_.size()) {
          ADD_FAILURE() << "more controller generations than planned";
          return false;
        }
        start(std::min(kQuota, target - assigned_));
        ++running;
      }
      if (running == 0) return confirmed() >= target;
      std::this_thread::sleep_for(2ms);
    }
    return false;
  }

  uint32_t confirmed() {
    uint32_t n = 0;
    for (const Generation& g : gens_) n += counters_[g.index].confirmed;
    return n;
  }
  uint32_t sent() {
    uint32_t n = 0;
    for (const Generation& g : gens_) n += counters_[g.index].sent;
    return n;
  }
  // Answers that are not a matching confirm: none is expected.
  uint32_t wrongAnswers() {
    uint32_t n = 0;
    for (const Generation& g : gens_) n += counters_[g.index].rejected + counters_[g.index].unexpected;
    return n;
  }
  size_t generations() const { return gens_.size(); }
  uint32_t killed() const { return killed_; }

 private:
  struct Generation {
    uint32_t index = 0;
    uint32_t quota = 0;
    bool doomed = false;  // killed once it is halfway
    bool ended = false;
    ChildProcess process;
  };

  void start(uint32_t quota) {
    const uint32_t index = static_cast<uint32_t>(gens_.size());
    LoadConfig config;
    config.mailboxName = "soak-tc-" + std::to_string(index);
    config.quota = quota;
    config.window = kWindow;
    config.disconnectAtEnd = index % 2 == 0;
    LoadCounters& counters = counters_[index];
    Generation g;
    g.index = index;
    g.quota = quota;
    g.doomed = index % 3 == 2;
    g.process = ChildProcess::fork_run([config, &counters] { return runLoadController(config, counters); });
    gens_.push_back(std::move(g));
    assigned_ += quota;
  }

  // From now on the generation counts with what it confirmed.
  void end(Generation& g) {
    g.ended = true;
    const uint32_t got = counters_[g.index].confirmed;
    assigned_ -= g.quota - (got < g.quota ? got : g.quota);
  }

  SharedCounters counters_{kMaxGenerations};
  std::vector<Generation> gens_;
  uint32_t assigned_ = 0;  // quotas of running generations, confirms of ended ones
  uint32_t killed_ = 0;
};

TEST(SoakTest, TenThousandSessionsLeaveMemoryDescriptorsAndServiceAsTheyWere) {
  zun::testing::ScopedWorld world;
  zun::peers::PeerControl peers;
  zun::peers::TsiServiceHandle tsi = peers.startTsiService();
  Daemon daemon(daemonEnvForReadings());
  ASSERT_TRUE(daemon.waitReady());
  [[maybe_unused]] const ProcReading idle = readProc(daemon.pid());

  // Stages drain 3 s after the last release; 30 s only catches a hang.
  auto drained = [&] { return waitUntil([&] { return tsi.heldStages() == 0; }, 30s, 100ms); };

  // Rounds, each drained before the next: a round ends before its first
  // sessions are through the 3 s pause, so every round takes the daemon's
  // tables (and its heap) to about the same peak, and the first one, the
  // warm-up, shows where a daemon that keeps nothing stays.
  Controllers controllers;
  std::vector<ProcReading> readings;
  double busy = 0;
  for (uint32_t round = 1; round <= kRounds; ++round) {
    const auto start = Clock::now();
    ASSERT_TRUE(controllers.runUntil(round * kRoundSize)) << controllers.confirmed() << " sessions confirmed";
    busy += std::chrono::duration<double>(Clock::now() - start).count();
    ASSERT_TRUE(drained()) << tsi.heldStages() << " stages held after round " << round;
    readings.push_back(readProc(daemon.pid()));
    std::printf("soak: after %5u sessions: daemon %s\n", round * kRoundSize, describe(readings.back()).c_str());
  }
  const ProcReading& before = readings.front();
  const ProcReading& after = readings.back();
  const double rate = kTotal / busy;
  std::printf("soak: %u sessions by %zu controllers (%u killed midway), %.0f sessions/s while running\n",
              controllers.confirmed(), controllers.generations(), controllers.killed(), rate);
  RecordProperty("sessions_per_second", static_cast<int>(rate));
  RecordProperty("rss_after_warm_up_kb", static_cast<int>(before.vmRssKb));
  RecordProperty("rss_at_end_kb", static_cast<int>(after.vmRssKb));
  RecordProperty("fds_after_warm_up", before.fds);
  RecordProperty("fds_at_end", after.fds);

  EXPECT_EQ(controllers.wrongAnswers(), 0u) << "rejects or answers that did not match their request";
  ASSERT_GT(before.vmRssKb, 0);
  ASSERT_GT(before.fds, 0);
  EXPECT_LE(after.vmRssKb - before.vmRssKb, kRssToleranceKb);
  EXPECT_LE(after.fds - before.fds, kFdTolerance);
#ifndef ZUN_E2E_ASAN
  // The heap goes back once the daemon has been quiet for a moment; 30 s
  // only catches a daemon that never gives it back.  Under an emulator the
  // process also holds the code it translated during the load, which no
  // quiet gives back: only the comparison of the rounds above holds there.
  if (runsUnderEmulator(daemon.pid())) {
    std::printf("soak: the daemon runs under an emulator; its return to idle memory is not checked\n");
  } else {
    ASSERT_GT(idle.vmRssKb, 0);
    long quietKb = after.vmRssKb;
    waitUntil([&] { return (quietKb = readProc(daemon.pid()).vmRssKb) - idle.vmRssKb <= kIdleToleranceKb; }, 30s,
              200ms);
    std::printf("soak: daemon resident %ld kB before any load, %ld kB once quiet again\n", idle.vmRssKb, quietKb);
    RecordProperty("rss_idle_kb", static_cast<int>(idle.vmRssKb));
    RecordProperty("rss_quiet_kb", static_cast<int>(quietKb));
    EXPECT_LE(quietKb - idle.vmRssKb, kIdleToleranceKb);
  }
#endif

  const zun::peers::TsiServiceStatus s = tsi.status();
  EXPECT_EQ(s.heldStages(), 0u);
  EXPECT_EQ(s.droppedByClose, 0u) << "every stage is undone before its connection is closed";
  EXPECT_EQ(s.unknownRefs, 0u);

  // The daemon's counters against the controllers' own, once it holds
  // nothing and has heard of every controller's end.  What a controller
  // killed midway had under way (its window, and the one setup or release
  // it may have counted but not sent) reached the daemon or not.
  const long long gens = static_cast<long long>(controllers.generations());
  std::string status;
  EXPECT_TRUE(waitUntil(
      [&] {
        status = runCmd({"bbts", "tsi", "status"}).out;
        return status.find("\nSessions: 0\n") != std::string::npos &&
               statusCounter(status, "Local Trace Controllers lost") == gens;
      },
      30s, 200ms))
      << status;
  const long long slack = static_cast<long long>(controllers.killed()) * (kWindow + 1);
  const long long sent = controllers.sent();
  const long long confirmed = controllers.confirmed();
  const long long requested = statusCounter(status, "Setups requested");
  std::printf("soak: the daemon counted %lld setups and %lld confirmed; the controllers %lld and %lld\n", requested,
              statusCounter(status, "Setups confirmed"), sent, confirmed);
  EXPECT_GE(requested, sent - slack) << status;
  EXPECT_LE(requested, sent) << status;
  EXPECT_GE(statusCounter(status, "Setups confirmed"), confirmed) << status;
  EXPECT_LE(statusCounter(status, "Setups confirmed"), confirmed + slack) << status;
  // Only a setup that came after its controller's death, which nobody could release.
  EXPECT_EQ(statusCounter(status, "Setups rejected"), statusCounter(status, "  controller not connected")) << status;
  EXPECT_LE(statusCounter(status, "Setups rejected"), slack) << status;
  EXPECT_GE(statusCounter(status, "Releases requested"), confirmed - slack) << status;
  EXPECT_LE(statusCounter(status, "Releases requested"), confirmed) << status;
  // Every session the daemon opened went back the whole way.
  EXPECT_EQ(statusCounter(status, "Sessions walked back"), requested) << status;
  EXPECT_EQ(statusCounter(status, "Sessions forgotten, unanswered"), 0) << status;
  EXPECT_EQ(statusCounter(status, "Sessions forgotten, service lost"), 0) << status;
  EXPECT_EQ(statusCounter(status, "TSI UDP service found"), 1) << status;
  EXPECT_EQ(statusCounter(status, "TSI UDP service lost"), 0) << status;
  EXPECT_EQ(statusCounter(status, "Local Trace Controllers connected"), gens) << status;
  EXPECT_EQ(statusCounter(status, "Remote Trace Controllers connected"), 0) << status;
  EXPECT_EQ(statusCounter(status, "Commands failed"), 0) << status;
  EXPECT_TRUE(daemon.stopCleanly(30s));
}

}  // namespace
}  // namespace e2e
}  // namespace zun
