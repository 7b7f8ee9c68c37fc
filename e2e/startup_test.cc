// Start and stop of the real daemon: what it publishes, that both fixed
// routines answer, how the stop signals end it, and why a second daemon in
// the same world gives up (read back from a real LTTng session).
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "e2e_support.h"
#include "zun/peers/peers.h"
#include "zun/testing/scoped_world.h"
#include "zun/wire.h"

namespace zun {
namespace e2e {
namespace {

using zun::peers::Image;
using zun::peers::kSubMessageSignal;

class StartupTest : public ::testing::Test {
 protected:
  zun::testing::ScopedWorld world_;
  zun::peers::PeerControl peers_;
};

TEST_F(StartupTest, PublishesItselfAndAnswersOnBothFixedRoutines) {
  Daemon daemon;
  ASSERT_TRUE(daemon.waitReady());
  EXPECT_EQ(nsLookup(kDaemonName), std::vector<std::string>{kDaemonName});
  EXPECT_EQ(itc_locate(kDaemonName), daemon.mailbox());

  // Routine 0 answers every setup request, even one it cannot read.
  struct Case {
    const char* what;
    Image request;
    std::string text;  // empty: any text
  };
  Image badVersion = zun::peers::subMessage(0, 31, 0, 562);
  badVersion.be32(12, 1).be16(528, 5);
  const Case cases[] = {
      {"cut short", zun::peers::subMessage(0, 30, 0, 100), ""},
      {"IP version 5", badVersion, "Invalid IP version 5, aborting TSI setup"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const uint16_t src = zun::peers::subHeader(c.request.bytes().data()).src;
    sendImage(c.request, daemon.mailbox());
    const std::vector<uint8_t> rej = bytesOf(receiveFrom(daemon.mailbox(), kSubMessageSignal));
    ASSERT_GE(rej.size(), 16u) << "no reject";
    const zun::peers::SubHeader h = zun::peers::subHeader(rej.data());
    EXPECT_EQ(h.dest, src);
    EXPECT_EQ(h.src, 0);
    EXPECT_EQ(h.no, 2) << "a reject";
    const uint16_t n = wire::loadBe16(rej.data() + 12);
    ASSERT_EQ(rej.size(), n + 16u);
    EXPECT_EQ(rej[14 + n], 0) << "the text ends in a NUL";
    const std::string text(reinterpret_cast<const char*>(rej.data() + 14), n);
    if (c.text.empty()) {
      EXPECT_FALSE(text.empty());
    } else {
      EXPECT_EQ(text, c.text);
    }
  }

  // Routine 1 runs a command: start indication, its output, end indication.
  const CmdAnswers cmd = runCommandRaw(daemon.mailbox(), {"bbts", "fru", "status"});
  EXPECT_TRUE(cmd.started);
  EXPECT_EQ(cmd.text, "No known links\n");
  EXPECT_TRUE(cmd.ended);
  EXPECT_EQ(cmd.returnValue, 0);

  // The signal ends the loop's wait, so the stop is seen at once; 10 s only
  // catches a hang.
  EXPECT_TRUE(daemon.stopCleanly(10s)) << "exit code " << daemon.process().exit_code() << ", signal "
                                       << daemon.process().term_signal();
}

TEST_F(StartupTest, SecondSigintInQuickSuccessionKillsIt) {
  // The second SIGINT must come after the first was delivered (two pending
  // ones merge into one) and before the tear-down ends; should the daemon
  // finish its tear-down first, the round is repeated with a new daemon.
  bool killed = false;
  for (int round = 0; round < 3 && !killed; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    Daemon daemon;
    ASSERT_TRUE(daemon.waitReady());
    ASSERT_EQ(kill(daemon.pid(), SIGINT), 0);
    ASSERT_TRUE(waitUntil([&] { return !signalPending(daemon.pid(), SIGINT) || !daemon.process().running(); }, 5s,
                          0ms));
    ASSERT_TRUE(daemon.process().running() || daemon.process().exited())
        << "the first SIGINT killed it: signal " << daemon.process().term_signal();
    kill(daemon.pid(), SIGINT);
    ASSERT_TRUE(daemon.process().wait_for(kStopBound));
    if (daemon.process().signaled()) {
      EXPECT_EQ(daemon.process().term_signal(), SIGINT);
      killed = true;
    } else {
      EXPECT_EQ(daemon.process().exit_code(), 0) << "the first SIGINT alone ends it cleanly";
    }
  }
  EXPECT_TRUE(killed) << "the second SIGINT never got the default action";
}

// A recording session of the daemon's ERROR events, destroyed with the object.
class LttngSession {
 public:
  LttngSession() {
    char dir[] = "/tmp/zun-e2e-lttng-XXXXXX";
    if (mkdtemp(dir) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir_ = dir;
    name_ = "zun-e2e-" + std::to_string(getpid());
  }
  ~LttngSession() {
    if (created_) runProgram("lttng", {"destroy", name_});
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  LttngSession(const LttngSession&) = delete;
  LttngSession& operator=(const LttngSession&) = delete;

  // Empty on success, else what failed.
  std::string start() {
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"create", name_, "--output=" + dir_ + "/trace"},
             // Only what this test looks for: other daemons may log meanwhile.
             {"enable-event", "-u", "-s", name_, "com_talvoren_zun_diaghandler:ERROR", "--filter",
              "msg == \"runtime_error exception: *\""},
             {"start", name_}}) {
      const CmdOutcome o = runProgram("lttng", args);
      if (o.exitCode != 0) return "lttng " + args[0] + " failed: " + o.err + o.out;
      if (args[0] == "create") created_ = true;
    }
    return "";
  }

  // The recorded events as text, one per line.
  std::string stopAndRead() {
    runProgram("lttng", {"stop", name_});
    const CmdOutcome o = runProgram("babeltrace2", {"--fields=loglevel", dir_ + "/trace"});
    return o.exitCode == 0 ? o.out : "babeltrace2 failed: " + o.err;
  }

 private:
  std::string dir_;
  std::string name_;
  bool created_ = false;
};

TEST_F(StartupTest, SecondDaemonInTheWorldExitsOneAndTracesWhy) {
#ifndef ZUN_E2E_LTTNG
  GTEST_SKIP() << "the daemon is built without the LTTng log backend";
#endif
  const CmdOutcome list = runProgram("lttng", {"list"});
  ASSERT_EQ(list.exitCode, 0) << "this test records a real LTTng session and needs a running session daemon "
                                 "(scripts/lttng-sessiond.sh start): "
                              << list.err;
  Daemon first;
  ASSERT_TRUE(first.waitReady());

  LttngSession session;
  const std::string problem = session.start();
  ASSERT_EQ(problem, "");
  Daemon second;
  ASSERT_TRUE(second.process().wait_for(kReadyBound));
  EXPECT_TRUE(second.process().exited());
  EXPECT_EQ(second.process().exit_code(), 1);
  const std::string trace = session.stopAndRead();

  const std::string pid = "pid = " + std::to_string(second.pid()) + ",";
  std::string event;
  size_t at = 0;
  while (at < trace.size()) {
    size_t end = trace.find('\n', at);
    if (end == std::string::npos) end = trace.size();
    const std::string line = trace.substr(at, end - at);
    if (line.find(pid) != std::string::npos) event = line;
    at = end + 1;
  }
  ASSERT_FALSE(event.empty()) << "no event of pid " << second.pid() << " recorded:\n" << trace;
  EXPECT_NE(event.find("com_talvoren_zun_diaghandler:ERROR:"), std::string::npos) << event;
  EXPECT_NE(event.find("TRACE_ERR"), std::string::npos) << event;
  EXPECT_NE(event.find("msg = \"runtime_error exception: itc_create_mailbox(zun-diaghandler) failed.\""),
            std::string::npos)
      << event;

  // The first daemon is not disturbed by it.
  EXPECT_EQ(itc_locate(kDaemonName), first.mailbox());
  EXPECT_TRUE(first.stopCleanly());
}

}  // namespace
}  // namespace e2e
}  // namespace zun
