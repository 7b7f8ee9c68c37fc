// The operator's view of the trace transport, bbts tsi status, through
// zun-cmd against the real daemon: no sessions, sessions in several stages,
// more sessions than one print holds, wrong arguments, and the counters
// since start against what the test itself did.
#include <gtest/gtest.h>

#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include "e2e_support.h"
#include "zun/build_info.h"
#include "zun/peers/peers.h"
#include "zun/testing/daemon_command.h"
#include "zun/testing/scoped_world.h"

namespace zun {
namespace e2e {
namespace {

using namespace zun::peers;

constexpr uint32_t kMany = 800;  // about 75 bytes a line: more than 50,000 bytes in all

// The status after its first line and up to the line that counts routines.
// The first line names the daemon's version (exactly, for the daemon built
// here); the routines line is checked for its form, and the counters since
// start follow it.
std::string withoutRoutines(const std::string& status) {
  const std::string first = status.substr(0, status.find('\n') + 1);
  if (zun::testing::daemonFromEnvironment()) {
    EXPECT_TRUE(std::regex_match(first, std::regex("zun-diaghandler [0-9][^\n]*\n"))) << status;
  } else {
    EXPECT_EQ(first, std::string("zun-diaghandler ") + build::version() + "\n") << status;
  }
  const size_t at = status.rfind("Routines in use: ");
  EXPECT_NE(at, std::string::npos) << status;
  if (at == std::string::npos) return status;
  const size_t end = status.find('\n', at);
  EXPECT_TRUE(std::regex_match(status.substr(at, end + 1 - at), std::regex("Routines in use: [0-9]+ of 1200\n")))
      << status;
  EXPECT_EQ(status.compare(end + 1, 18, "Setups requested: "), 0) << status;
  return status.substr(first.size(), at - first.size());
}

TEST(TsiStatusTest, ShowsServiceControllersAndSessionsThroughZunCmd) {
  zun::testing::ScopedWorld world;
  PeerControl peers;
  TsiServiceHandle tsi = peers.startTsiService();
  Daemon daemon;
  ASSERT_TRUE(daemon.waitReady());
  TraceControllerHandle tc = peers.startTraceController();
  const std::string service = "TSI UDP service: tsi-udp-service, mailbox " + std::to_string(tsi.mailbox()) + "\n";
  const std::string controller = "Trace Controllers: 1\n  zun-tracecontroller, mailbox " +
                                 std::to_string(tc.mailbox()) + ", local, reference 2080374785\n";
  CmdOutcome o;
  long long commands = 0;  // run by this test, each counted once it has ended
  auto status = [&] {
    o = runCmd({"bbts", "tsi", "status"});
    ++commands;
    return o;
  };
  ASSERT_TRUE(waitUntil([&] { return status().out.find(controller) != std::string::npos; }, kAnswerBound, 50ms))
      << o.out << o.err;
  EXPECT_EQ(o.exitCode, 0);
  EXPECT_EQ(withoutRoutines(o.out), service + controller + "Sessions: 0\nCounters: procRef 0, sessionSerial 0, sessionKey 0\n");

  // One set up, one waiting for its registration.
  TsiSetupRequest request;
  request.sessionRef = 1;
  tc.sendSetup(request);
  ASSERT_TRUE(waitUntil([&] { return tc.responses().size() == 1; }, kAnswerBound));
  tsi.setSilentFrom(TsiStage::Register);
  request.sessionRef = 2;
  tc.sendSetup(request);
  ASSERT_TRUE(waitUntil([&] { return tsi.status().unanswered == 1; }, kAnswerBound));
  status();
  EXPECT_EQ(o.exitCode, 0);
  EXPECT_EQ(withoutRoutines(o.out), service + controller +
                                        "Sessions: 2\n"
                                        "  procRef 0: zun-tracecontroller sessionRef 1, set up, handle 14680065\n"
                                        "  procRef 1: zun-tracecontroller sessionRef 2, registering\n"
                                        "Counters: procRef 2, sessionSerial 2, sessionKey 2\n");

  // Many set up: the output comes whole, in several prints.
  tsi.setSilentFrom(TsiStage::None);
  // (The half one may meanwhile be rejected by its setup guard.)
  auto confirmed = [&] {
    size_t n = 0;
    for (const TcResponse& r : tc.responses()) n += r.isConfirm();
    return n;
  };
  // As a well-behaved controller does: a batch at a time, well within the
  // daemon's bound on setups in flight.
  constexpr uint32_t kBatch = 50;
  for (uint32_t ref = 100; ref < 100 + kMany; ++ref) {
    if ((ref - 100) % kBatch == 0) {
      ASSERT_TRUE(waitUntil([&] { return confirmed() == 1 + (ref - 100); }, kAnswerBound, 5ms));
    }
    request.sessionRef = ref;
    tc.sendSetup(request);
  }
  ASSERT_TRUE(waitUntil([&] { return confirmed() == 1 + kMany; }, kAnswerBound, 100ms));
  status();
  EXPECT_EQ(o.exitCode, 0);
  EXPECT_GT(o.out.size(), 50000u);
  size_t setUp = 0;
  for (size_t at = 0; (at = o.out.find(", set up, handle ", at)) != std::string::npos; ++at) ++setUp;
  EXPECT_EQ(setUp, 1 + kMany);
  EXPECT_NE(o.out.find("  procRef 801: zun-tracecontroller sessionRef 899, set up, handle "), std::string::npos);
  EXPECT_NE(withoutRoutines(o.out).find("Counters: procRef 802, sessionSerial 802, sessionKey 802\n"),
            std::string::npos);
  // What the daemon counted is what the test did.
  EXPECT_EQ(statusCounter(o.out, "Setups requested"), 2 + kMany) << o.out;
  EXPECT_EQ(statusCounter(o.out, "Setups confirmed"), 1 + kMany) << o.out;
  EXPECT_EQ(statusCounter(o.out, "Local Trace Controllers connected"), 1) << o.out;
  EXPECT_EQ(statusCounter(o.out, "TSI UDP service found"), 1) << o.out;
  EXPECT_EQ(statusCounter(o.out, "Releases requested"), 0) << o.out;

  // Wrong arguments: the message and the usage text, return value 1.
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } const cases[] = {
      {{"bbts", "tsi"}, "Wrong number of arguments\n"},
      {{"bbts", "tsi", "status", "all"}, "Wrong number of arguments\n"},
      {{"bbts", "tsi", "sessions"}, "Invalid argument\n"},
      {{"bbts", "tsi", "--help"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    o = runCmd(c.args);
    EXPECT_EQ(o.exitCode, 1);
    EXPECT_EQ(o.out.substr(0, c.message.size() + 8), c.message + "\nInfo:\n ");
    EXPECT_NE(o.out.find("\n  tsi [--help] [@<TPZ Name>] <subcmd>\n   status "), std::string::npos) << o.out;
    EXPECT_EQ(o.err, "");
  }
  status();
  EXPECT_EQ(statusCounter(o.out, "Commands run"), commands - 1 + static_cast<long long>(std::size(cases))) << o.out;
  EXPECT_EQ(statusCounter(o.out, "Commands failed"), static_cast<long long>(std::size(cases))) << o.out;
  EXPECT_TRUE(daemon.stopCleanly());
}

}  // namespace
}  // namespace e2e
}  // namespace zun
