// Start and stop of the real daemon: what it publishes, that both fixed
// routines answer, how the stop signals end it, and why a daemon that cannot
// start gives up (on standard error, and read back from a real LTTng
// session).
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
#include "zun/testing/daemon_command.h"
#include "zun/testing/run_program.h"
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
  Daemon daemon({}, true);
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
  EXPECT_EQ(daemon.errorOutput(), "") << "nothing on standard error in normal operation";
}

// Started where no broker serves its world, or with a world's name that is
// none: one line says what is wrong, nothing else.
TEST(StartupErrorTest, NoWorldToJoinExitsOneAndSaysWhyOnStandardError) {
  const std::string world = "zun-e2e-no-world-" + std::to_string(getpid());
  struct Case {
    const char* what;
    std::string world;
    std::string tail;
  } const cases[] = {
      {"no broker", world, "; check that the ITC platform is running for the world \"" + world + "\" (ZUN_ITC_WORLD)\n"},
      {"no world name", "no/world",
       "; check ZUN_ITC_WORLD: \"no/world\" is no world name (1 to 64 letters, digits, '.', '_' or '-')\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const zun::testing::ProgramRun run =
        zun::testing::runToEnd(zun::testing::daemonCommand(), {"ZUN_ITC_WORLD=" + c.world}, kReadyBound);
    ASSERT_TRUE(run.ended);
    EXPECT_TRUE(run.exited);
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.out, "");
    const std::string head = "zun-diaghandler: cannot join the ITC world: error when calling itc_init. ret code = ";
    EXPECT_EQ(run.err.substr(0, head.size()), head) << run.err;
    ASSERT_GE(run.err.size(), c.tail.size()) << run.err;
    EXPECT_EQ(run.err.substr(run.err.size() - c.tail.size()), c.tail) << run.err;
    EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << "one line: " << run.err;
  }
}

TEST_F(StartupTest, SecondSigintInQuickSuccessionKillsIt) {
  Daemon daemon;
  ASSERT_TRUE(daemon.waitReady());
  // With the broker held, the tear-down waits in its unpublish: a window for
  // the second SIGINT that does not depend on the machine's speed.
  const pid_t broker = world_.broker().pid();
  ASSERT_EQ(kill(broker, SIGSTOP), 0);
  struct Resume {
    pid_t pid;
    ~Resume() { kill(pid, SIGCONT); }
  } resume{broker};

  ASSERT_EQ(kill(daemon.pid(), SIGINT), 0);
  ASSERT_TRUE(waitUntil([&] { return !signalPending(daemon.pid(), SIGINT) || !daemon.process().running(); }, 5s,
                        0ms));
  ASSERT_TRUE(daemon.process().running()) << "the first SIGINT ended it at once: exit code "
                                          << daemon.process().exit_code() << ", signal "
                                          << daemon.process().term_signal();
  ASSERT_EQ(kill(daemon.pid(), SIGINT), 0);
  ASSERT_TRUE(daemon.process().wait_for(kStopBound));
  ASSERT_TRUE(daemon.process().signaled()) << "the second SIGINT did not get the default action";
  EXPECT_EQ(daemon.process().term_signal(), SIGINT);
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

TEST_F(StartupTest, SecondDaemonInTheWorldExitsOneAndSaysAndTracesWhy) {
  const bool traced = daemonTraces();
  if (traced) {
    const CmdOutcome list = runProgram("lttng", {"list"});
    ASSERT_EQ(list.exitCode, 0) << "this test records a real LTTng session and needs a running session daemon "
                                   "(scripts/lttng-sessiond.sh start): "
                                << list.err;
  }
  Daemon first;
  ASSERT_TRUE(first.waitReady());

  LttngSession session;
  if (traced) {
    const std::string problem = session.start();
    ASSERT_EQ(problem, "");
  }
  Daemon second({}, true);
  ASSERT_TRUE(second.process().wait_for(kReadyBound));
  EXPECT_TRUE(second.process().exited());
  EXPECT_EQ(second.process().exit_code(), 1);
  // Said once, where a service manager's journal finds it.
  EXPECT_EQ(second.errorOutput(),
            "zun-diaghandler: cannot create its mailbox \"zun-diaghandler\": itc_create_mailbox(zun-diaghandler) "
            "failed; check that no other zun-diaghandler runs in this ITC world\n");

  // The first daemon is not disturbed by it.
  EXPECT_EQ(itc_locate(kDaemonName), first.mailbox());
  EXPECT_TRUE(first.stopCleanly());
  if (!traced) return;  // a daemon without LTTng-UST: the exit status is all there is to see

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
}

}  // namespace
}  // namespace e2e
}  // namespace zun
