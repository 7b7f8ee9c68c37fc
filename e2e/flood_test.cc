// A flood from one Trace Controller costs that controller: while it sends
// setup and release requests without pause, reading its answers as they
// come, another controller that sets up one session at a time gets every
// setup confirmed; the daemon's resident memory stays bounded; afterwards
// every session is walked back at the TSI UDP service and the daemon's
// counters account for every setup requested.  No timing is judged here
// (bench/flood_bench measures the other controller's confirm time).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "e2e_support.h"
#include "load_controller.h"
#include "zun/peers/peers.h"
#include "zun/testing/daemon_command.h"
#include "zun/testing/scoped_world.h"

namespace zun {
namespace e2e {
namespace {

using zun::testing::ChildProcess;

constexpr uint32_t kSteadySetups = 100;
constexpr const char* kInFlightReject = "Too many setups in flight";
// What a flood may cost the daemon on top of its idle memory: its bounds
// keep it to 64 setups in flight and 1,024 sessions held per controller;
// what the flood has released is walked back within seconds; and the
// platform holds at most 16 MiB of messages per destination.  Loose, for a
// loaded machine and the sanitizers.
constexpr long kFloodMemoryKb = 96 * 1024;

uint32_t tallied(const LoadCounters& c, const std::string& text) {
  for (const RejectTally& t : c.rejects) {
    if (t.count.load() != 0 && text == t.text) return t.count.load();
  }
  return 0;
}

std::string tallies(const LoadCounters& c) {
  std::string out;
  for (const RejectTally& t : c.rejects) {
    if (t.count.load() != 0) out += std::string(t.text) + ": " + std::to_string(t.count.load()) + "\n";
  }
  return out;
}

TEST(FloodTest, AFloodingControllerLeavesTheOthersTheirSetups) {
  zun::testing::ScopedWorld world;
  zun::peers::PeerControl peers;
  zun::peers::TsiServiceHandle tsi = peers.startTsiService();
  Daemon daemon(daemonEnvForReadings());
  ASSERT_TRUE(daemon.waitReady());
  const ProcReading idle = readProc(daemon.pid());

  SharedCounters counters(2);
  LoadCounters& flood = counters[0];
  LoadCounters& steady = counters[1];
  LoadConfig floodConfig;
  floodConfig.mailboxName = "flood-tc";
  floodConfig.quota = 0;
  floodConfig.flood = true;
  ChildProcess flooder =
      ChildProcess::fork_run([floodConfig, &flood] { return runLoadController(floodConfig, flood); });
  // In full swing: the daemon turns setups away.
  ASSERT_TRUE(waitUntil([&] { return tallied(flood, kInFlightReject) > 0; }, kAnswerBound))
      << "sent " << flood.sent << ", confirmed " << flood.confirmed << "\n" << tallies(flood);

  LoadConfig steadyConfig;
  steadyConfig.mailboxName = "steady-tc";
  steadyConfig.quota = kSteadySetups;
  steadyConfig.window = 1;
  ChildProcess other =
      ChildProcess::fork_run([steadyConfig, &steady] { return runLoadController(steadyConfig, steady); });
  long peakKb = idle.ownKb();
  const bool done = waitUntil(
      [&] {
        peakKb = std::max(peakKb, readProc(daemon.pid()).ownKb());
        return !other.running();
      },
      120s, 50ms);
  const uint32_t floodSent = flood.sent;
  flood.order = kLoadEnd;
  ASSERT_TRUE(done) << "the other controller got " << steady.confirmed << " of " << kSteadySetups << " confirmed";
  ASSERT_TRUE(flooder.wait_for(kAnswerBound));
  EXPECT_EQ(flooder.exit_code(), 0);

  std::printf("flood: %u setups with their releases, %u confirmed, %u rejected; the other controller's slowest "
              "answer %u ms; daemon memory %ld kB idle, %ld kB at most\n",
              floodSent, flood.confirmed.load(), flood.rejected.load(), steady.slowestAnswerMs.load(), idle.ownKb(),
              peakKb);

  // The other controller: every setup confirmed, nothing else.
  EXPECT_EQ(other.exit_code(), 0);
  EXPECT_EQ(steady.finished, 1u);
  EXPECT_EQ(steady.confirmed, kSteadySetups);
  EXPECT_EQ(steady.rejected, 0u) << tallies(steady);
  EXPECT_EQ(steady.unexpected, 0u);
  // The flooder: turned away at its bound, answered nothing else.
  EXPECT_GT(floodSent, 10u * kSteadySetups);
  EXPECT_GT(tallied(flood, kInFlightReject), 0u);
  EXPECT_EQ(flood.unexpected, 0u);
  EXPECT_TRUE(daemon.running());
  // Under an emulator the readings are the emulator's.
  if (!runsUnderEmulator(daemon.pid())) {
    EXPECT_LT(peakKb - idle.ownKb(), kFloodMemoryKb) << "idle " << describe(idle);
  }

  // Everything walked back at the service.
  ASSERT_TRUE(waitUntil(
      [&] {
        const zun::peers::TsiServiceStatus s = tsi.status();
        return s.connections == 0 && s.associations == 0 && s.registrations == 0 && s.sessions == 0;
      },
      60s, 100ms));

  // Every setup the daemon took is accounted for: confirmed, rejected or
  // withdrawn (released while under way), none left in flight.
  const CmdOutcome o = runCmd({"bbts", "tsi", "status"});
  ASSERT_EQ(o.exitCode, 0) << o.err;
  const long long requested = statusCounter(o.out, "Setups requested");
  const long long confirmed = statusCounter(o.out, "Setups confirmed");
  const long long rejected = statusCounter(o.out, "Setups rejected");
  const long long withdrawn = statusCounter(o.out, "Setups withdrawn");
  EXPECT_EQ(statusCounter(o.out, "Setups in flight"), 0) << o.out;
  EXPECT_EQ(requested, confirmed + rejected + withdrawn) << o.out;
  EXPECT_GE(confirmed, static_cast<long long>(kSteadySetups + flood.confirmed)) << o.out;
  EXPECT_GE(rejected, static_cast<long long>(flood.rejected)) << o.out;
  EXPECT_GT(withdrawn, 0) << o.out;
  EXPECT_EQ(statusCounter(o.out, "  too many setups in flight") + statusCounter(o.out, "  too many sessions held"),
            rejected)
      << "no setup rejected for any other reason:\n"
      << o.out;
  EXPECT_TRUE(daemon.stopCleanly());
}

// The bounds are the daemon's options; a setup beyond one is rejected at once.
TEST(FloodTest, TheBoundsComeFromTheCommandLine) {
  zun::testing::ScopedWorld world;
  zun::peers::PeerControl peers;
  zun::peers::TsiServiceHandle tsi = peers.startTsiService();
  tsi.setSilentFrom(zun::peers::TsiStage::Connect);  // every setup stays in flight
  Daemon daemon({}, false, {"--max-setups-per-controller", "2"});
  ASSERT_TRUE(daemon.waitReady());
  zun::peers::TraceControllerHandle tc = peers.startTraceController();
  ASSERT_TRUE(waitUntil([&] { return !tc.connections().empty(); }, kAnswerBound));
  zun::peers::TsiSetupRequest request;
  for (uint32_t ref = 1; ref <= 3; ++ref) {
    request.sessionRef = ref;
    tc.sendSetup(request);
  }
  ASSERT_TRUE(waitUntil([&] { return tc.responses().size() == 1; }, kAnswerBound));
  EXPECT_FALSE(tc.responses()[0].isConfirm());
  EXPECT_EQ(tc.responses()[0].rejectText(), kInFlightReject);
  EXPECT_TRUE(daemon.stopCleanly());
}

TEST(FloodTest, ABoundOfZeroOrJunkIsAUsageError) {
  const std::vector<std::string> command = zun::testing::daemonCommand();
  for (const char* value : {"0", "junk", "-3"}) {
    SCOPED_TRACE(value);
    std::vector<std::string> args(command.begin() + 1, command.end());
    args.insert(args.end(), {"--max-setups-per-controller", value});
    const CmdOutcome o = runProgram(command.front(), args);
    EXPECT_EQ(o.exitCode, 2);
    EXPECT_NE(o.err.find("zun-diaghandler: --max-setups-per-controller needs a whole number"), std::string::npos)
        << o.err;
    EXPECT_NE(o.err.find("[--max-setups-per-controller N]"), std::string::npos) << o.err;
  }
}

}  // namespace
}  // namespace e2e
}  // namespace zun
