// Start-up, run and tear-down of the daemon over a fake ITC and a recording
// name-server library.  The stop signals are raised for real; the fixture
// puts the process's own handlers back afterwards.
#include "DiagHandlerStartup.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "FatalError.h"
#include "fake_itc.h"
#include "qel/itc_wrapper.h"
#include "zun/build_info.h"
#include "zun/log_capture.h"

namespace zun {
namespace {

using log::Level;
using testing::FakeItc;
using Events = std::vector<std::string>;

constexpr std::array<int, 5> kStopSignals{SIGABRT, SIGQUIT, SIGINT, SIGTERM, SIGHUP};

// Records publish, unpublish and mailbox deletion in one sequence.
class RecordingItc : public FakeItc {
 public:
  explicit RecordingItc(Events& events) : events_(events) {}
  void delete_mailbox(itc_mbox_id_t mbox) override {
    events_.push_back("delete_mailbox");
    FakeItc::delete_mailbox(mbox);
  }

 private:
  Events& events_;
};

// What the daemon writes where its standard error would be.
class ErrorPipe {
 public:
  ErrorPipe() {
    if (pipe(fds_) != 0 || fcntl(fds_[0], F_SETFL, O_NONBLOCK) != 0) throw std::runtime_error("pipe");
  }
  ~ErrorPipe() {
    close(fds_[0]);
    close(fds_[1]);
  }
  ErrorPipe(const ErrorPipe&) = delete;
  ErrorPipe& operator=(const ErrorPipe&) = delete;

  int fd() const { return fds_[1]; }
  // Everything written so far.
  std::string text() {
    std::string out;
    char buf[512];
    ssize_t n;
    while ((n = read(fds_[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    return out;
  }

 private:
  int fds_[2] = {-1, -1};
};

class DiagHandlerStartupTest : public ::testing::Test {
 protected:
  DiagHandlerStartupTest() {
    log::capture::clear();
    for (size_t i = 0; i < kStopSignals.size(); ++i) sigaction(kStopSignals[i], nullptr, &saved_[i]);
    lib.publish = [this](const char* name, const char*, itc_mbox_id_t, const char*) {
      events.push_back(std::string("publish ") + name);
      return 0;
    };
    lib.unpublish = [this](const char* name, const char*, itc_mbox_id_t, const char*) {
      events.push_back(std::string("unpublish ") + name);
      return 0;
    };
    lib.subscribe = [this](const char* name, const char*, uint64_t, itc_mbox_id_t) {
      if (failSubscribeOf == name) throw std::runtime_error(failText);
      return 0;
    };
    lib.unsubscribe = [](uint32_t, itc_mbox_id_t) { return 0; };
    lib.lookup = [](const char*, const char*, itc_mbox_id_t, uint32_t, int32_t) -> ns_lookup_entry* {
      return nullptr;
    };
  }
  ~DiagHandlerStartupTest() override {
    for (size_t i = 0; i < kStopSignals.size(); ++i) sigaction(kStopSignals[i], &saved_[i], nullptr);
  }

  Events events;
  RecordingItc itc{events};
  NsLibrary lib;
  std::string failSubscribeOf;
  std::string failText;
  ErrorPipe stderrPipe;

 private:
  std::array<struct sigaction, kStopSignals.size()> saved_{};
};

TEST_F(DiagHandlerStartupTest, EveryStopSignalEndsTheLoopAndTheDaemonTearsDown) {
  for (int signo : kStopSignals) {
    SCOPED_TRACE(signo);
    events.clear();
    itc.createdMailboxes.clear();
    itc.receiveTimeouts.clear();

    // What the handlers look like while the loop runs.
    std::vector<std::string> problems;
    itc.onReceive = [&] {
      if (stopSignalTarget() == nullptr) problems.push_back("no main loop for the signal handler");
      for (int s : kStopSignals) {
        struct sigaction now;
        sigaction(s, nullptr, &now);
        // The C library may add flags of its own (SA_RESTORER).
        const unsigned flags = static_cast<unsigned>(now.sa_flags);
        const unsigned ours = flags & (SA_SIGINFO | SA_RESETHAND | SA_NODEFER | SA_RESTART | SA_ONSTACK);
        if (ours != (SA_SIGINFO | SA_RESETHAND)) problems.push_back("flags of " + std::to_string(s));
        if ((now.sa_flags & SA_SIGINFO) == 0 || now.sa_sigaction == nullptr) {
          problems.push_back("no handler for " + std::to_string(s));
        }
        for (int m : kStopSignals) {
          if (sigismember(&now.sa_mask, m) != 1) problems.push_back("mask of " + std::to_string(s));
        }
      }
      raise(signo);
    };

    EXPECT_EQ(runDaemon(itc, lib, stderrPipe.fd()), 0);
    EXPECT_EQ(problems, std::vector<std::string>{});
    EXPECT_EQ(itc.createdMailboxes, std::vector<std::string>{"zun-diaghandler"});
    // One receive: the signal stopped the loop.
    ASSERT_EQ(itc.receiveTimeouts.size(), 1u);
    EXPECT_LE(itc.receiveTimeouts[0], 1000);
    // The NsHandler goes before the main loop deletes the mailbox.
    EXPECT_EQ(events, (Events{"publish zun-diaghandler", "unpublish zun-diaghandler", "delete_mailbox"}));
    EXPECT_EQ(stopSignalTarget(), nullptr);
    // The handler was for one delivery only.
    struct sigaction after;
    sigaction(signo, nullptr, &after);
    EXPECT_EQ(after.sa_handler, SIG_DFL);
    EXPECT_TRUE(log::capture::messages(Level::ERROR).empty());
    EXPECT_EQ(stderrPipe.text(), "") << "nothing on standard error in normal operation";
  }
  itc.onReceive = nullptr;
  EXPECT_EQ(itc.liveMessages(), 0u);
}

TEST_F(DiagHandlerStartupTest, FailingMailboxCreationExitsWithOneBeforeTheLoop) {
  itc.failCreate.insert("zun-diaghandler");
  EXPECT_EQ(runDaemon(itc, lib, stderrPipe.fd()), 1);
  EXPECT_EQ(stderrPipe.text(),
            "zun-diaghandler: cannot create its mailbox \"zun-diaghandler\": itc_create_mailbox(zun-diaghandler) "
            "failed; check that no other zun-diaghandler runs in this ITC world\n");

  const std::vector<log::Record>& records = log::capture::records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, Level::ERROR);
  EXPECT_EQ(records[0].provider, log::Provider::DiagHandler);
  EXPECT_EQ(records[0].msg, "runtime_error exception: itc_create_mailbox(zun-diaghandler) failed.");
  EXPECT_TRUE(itc.receiveTimeouts.empty());
  EXPECT_TRUE(events.empty());
  EXPECT_EQ(stopSignalTarget(), nullptr);
}

TEST_F(DiagHandlerStartupTest, FailureAfterTheMailboxTearsDownAndLogsTheWholeText) {
  // The FRU finder's search is the last thing start-up begins.
  failSubscribeOf = "ORN_IW_FRURII";
  failText = std::string(300, 'x') + " end";
  EXPECT_EQ(runDaemon(itc, lib, stderrPipe.fd()), 1);
  EXPECT_EQ(stderrPipe.text(), "zun-diaghandler: fatal error: " + failText + "\n");

  EXPECT_EQ(log::capture::messages(Level::ERROR), std::vector<std::string>{"runtime_error exception: " + failText});
  EXPECT_TRUE(itc.receiveTimeouts.empty());
  EXPECT_EQ(events, (Events{"publish zun-diaghandler", "unpublish zun-diaghandler", "delete_mailbox"}));
  EXPECT_EQ(stopSignalTarget(), nullptr);
  EXPECT_EQ(itc.liveMessages(), 0u);
}

// Whoever reads the trace of a unit learns first which build runs there.
TEST_F(DiagHandlerStartupTest, StartLineNamesTheVersionAndTheBuild) {
  logStart();
  const std::vector<log::Record>& records = log::capture::records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, Level::INFO);
  EXPECT_EQ(records[0].provider, log::Provider::DiagHandler);
  EXPECT_EQ(records[0].msg, std::string("zun-diaghandler ") + build::version() + " starting: build " +
                                build::buildType() + ", platform " + build::platform() + ", log backend " +
                                build::logBackend());
}

// The line names the step and what to check, and stays one line whatever
// the text holds.
TEST(FatalLineTest, NamesTheStepTheTextAndWhatToCheckOnOneLine) {
  struct Case {
    const char* name;
    std::shared_ptr<std::runtime_error> error;
    std::string line;
  } const cases[] = {
      {"a step with a check", std::make_shared<StartupError>("cannot do it", "it failed.", "that it can"),
       "zun-diaghandler: cannot do it: it failed; check that it can\n"},
      {"a full stop and no check", std::make_shared<StartupError>("cannot do it", "it failed."),
       "zun-diaghandler: cannot do it: it failed.\n"},
      {"a step without",
       std::make_shared<StartupError>("cannot catch the stop signals", "sigaction(15) failed: Invalid argument"),
       "zun-diaghandler: cannot catch the stop signals: sigaction(15) failed: Invalid argument\n"},
      {"any other error", std::make_shared<std::runtime_error>("Routine ID is already allocated"),
       "zun-diaghandler: fatal error: Routine ID is already allocated\n"},
      {"control characters", std::make_shared<std::runtime_error>("two\nlines\tand\r"),
       "zun-diaghandler: fatal error: two lines and \n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(fatalLine(*c.error), c.line);
  }
}

TEST(FatalLineTest, StartupStepNamesWhatFailedAndKeepsTheText) {
  try {
    startupStep("cannot build", "that it builds", []() -> int { throw std::runtime_error("no"); });
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "no");
    EXPECT_EQ(fatalLine(e), "zun-diaghandler: cannot build: no; check that it builds\n");
  }
  // A step inside a step keeps the inner one's name.
  try {
    startupStep("outer", "", [] { return startupStep("inner", "", []() -> int { throw std::runtime_error("x"); }); });
    ADD_FAILURE() << "no exception";
  } catch (const StartupError& e) {
    EXPECT_EQ(e.failed(), "inner");
  }
  EXPECT_EQ(startupStep("never", "", [] { return 7; }), 7);
}

// The world's name only where the environment gives it, and shown safely;
// a name the library refuses is told as such, not as a platform that is
// not running.
TEST(FatalLineTest, WorldCheckSaysWhatIsWrongWhereKnown) {
  const char* saved = getenv("ZUN_ITC_WORLD");
  const std::string keep = saved != nullptr ? saved : "";
  const std::string rule = "\" is no world name (1 to 64 letters, digits, '.', '_' or '-')";
  struct Case {
    const char* world;  // null: unset
    int initError;
    std::string check;
  } const cases[] = {
      {nullptr, ECONNREFUSED, "that the ITC platform is running"},
      {"w-1.a_b", ECONNREFUSED, "that the ITC platform is running for the world \"w-1.a_b\" (ZUN_ITC_WORLD)"},
      {"w-1.a_b", ENOENT, "that the ITC platform is running for the world \"w-1.a_b\" (ZUN_ITC_WORLD)"},
      {"a\nb\x7f\xc3", ECONNREFUSED, "that the ITC platform is running for the world \"a?b??\" (ZUN_ITC_WORLD)"},
      {"bad world", EINVAL, "ZUN_ITC_WORLD: \"bad world" + rule},
      {"", EINVAL, "ZUN_ITC_WORLD: \"" + rule},
      {"a\nb\x7f\xc3", EINVAL, "ZUN_ITC_WORLD: \"a?b??" + rule},
      {nullptr, EINVAL, "that the ITC library is the one this daemon was built for: it refused its settings"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.world != nullptr ? c.world : "unset") + ", error " + std::to_string(c.initError));
    if (c.world != nullptr) {
      setenv("ZUN_ITC_WORLD", c.world, 1);
    } else {
      unsetenv("ZUN_ITC_WORLD");
    }
    EXPECT_EQ(itcWorldCheck(c.initError), c.check);
    // As the start-up step sees it: the number comes with the wrapper's error.
    EXPECT_EQ(itcWorldCheck(qel::ITCException("error when calling itc_init", c.initError)), c.check);
  }
  setenv("ZUN_ITC_WORLD", std::string(100, 'w').c_str(), 1);
  EXPECT_EQ(itcWorldCheck(ECONNREFUSED), "that the ITC platform is running for the world \"" +
                                             std::string(64, 'w') + "...\" (ZUN_ITC_WORLD)");
  EXPECT_EQ(itcWorldCheck(EINVAL), "ZUN_ITC_WORLD: \"" + std::string(64, 'w') + "..." + rule);
  // Any other error has no number: the platform may not run.
  EXPECT_EQ(itcWorldCheck(std::runtime_error("x")), itcWorldCheck(ECONNREFUSED));
  if (saved != nullptr) {
    setenv("ZUN_ITC_WORLD", keep.c_str(), 1);
  } else {
    unsetenv("ZUN_ITC_WORLD");
  }
}

// The whole line reaches a reader that takes it a piece at a time, through
// a non-blocking pipe with room for less than the line.
TEST(FatalLineTest, WholeLineIsWrittenWhenTheFdTakesItInPieces) {
#ifdef ZUN_TEST_UNDER_EMULATOR
  GTEST_SKIP() << "qemu-user does not run a pipe filled and drained by two threads faithfully";
#endif
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  ASSERT_EQ(fcntl(fds[1], F_SETFL, O_NONBLOCK), 0);
  ASSERT_GT(fcntl(fds[1], F_SETPIPE_SZ, 4096), 0);
  const std::runtime_error error(std::string(20000, 'x') + " end");
  std::string got;
  std::thread reader([&] {
    char buf[1000];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) {
      got.append(buf, static_cast<size_t>(n));
      usleep(1000);
    }
  });
  writeFatalLine(fds[1], error);
  close(fds[1]);
  reader.join();
  close(fds[0]);
  ASSERT_EQ(got.size(), fatalLine(error).size());
  EXPECT_TRUE(got == fatalLine(error)) << "the pieces were not written in order";
}

}  // namespace
}  // namespace zun
