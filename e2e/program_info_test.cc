// --help and --version of every program, run as a user runs them: where no
// broker serves the world, they answer on standard output and exit 0
// without joining it; the daemon refuses anything else with exit 2.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "e2e_support.h"
#include "zun/build_info.h"
#include "zun/testing/daemon_command.h"
#include "zun/testing/run_program.h"

namespace zun {
namespace e2e {
namespace {

using zun::testing::ProgramRun;

// A world nobody serves: a program that tried to join it would fail.
std::vector<std::string> noWorld() { return {"ZUN_ITC_WORLD=zun-e2e-info-" + std::to_string(getpid())}; }

ProgramRun run(std::vector<std::string> argv, const std::string& arg) {
  argv.push_back(arg);
  return zun::testing::runToEnd(argv, noWorld(), kReadyBound);
}

std::string firstLine(const std::string& text) { return text.substr(0, text.find('\n') + 1); }

TEST(ProgramInfoTest, EveryProgramAnswersHelpAndVersionWithoutAWorld) {
  struct Program {
    const char* name;
    std::vector<std::string> command;
    bool builtHere;  // else ZUN_DAEMON_COMMAND's daemon, of a build we do not know
  };
  const Program programs[] = {
      {"zun-diaghandler", zun::testing::daemonCommand(), !zun::testing::daemonFromEnvironment()},
      {"zun-cmd", {ZUN_CMD_PATH}, true},
      {"zun-itc-broker", {ZUN_BROKER_PATH}, true},
      {"zun-itc-link", {ZUN_LINK_PATH}, true},
      {"zun-diagns", {ZUN_DIAGNS_PATH}, true},
      {"zun-sim", {ZUN_SIM_PATH}, true},
  };
  for (const Program& p : programs) {
    SCOPED_TRACE(p.name);
    const ProgramRun version = run(p.command, "--version");
    ASSERT_TRUE(version.ended);
    EXPECT_EQ(version.exitCode, 0) << version.err;
    EXPECT_EQ(version.err, "");
    if (p.builtHere) {
      EXPECT_EQ(version.out, build::versionText(p.name));
    } else {
      EXPECT_EQ(firstLine(version.out).rfind(std::string(p.name) + " ", 0), 0u) << version.out;
      EXPECT_NE(version.out.find("\nbuild "), std::string::npos) << version.out;
    }

    for (const char* help : {"--help", "-h"}) {
      SCOPED_TRACE(help);
      const ProgramRun h = run(p.command, help);
      ASSERT_TRUE(h.ended);
      EXPECT_EQ(h.exitCode, 0) << h.err;
      EXPECT_EQ(h.err, "");
      EXPECT_EQ(h.out.rfind("Usage: " + std::string(p.name), 0) == 0 ||
                    h.out.rfind("usage: " + std::string(p.name), 0) == 0,
                true)
          << h.out;
      EXPECT_NE(h.out.find("See " + std::string(p.name) + "("), std::string::npos) << "names its manual page";
    }
  }
}

TEST(ProgramInfoTest, TheDaemonRefusesAnyOtherArgumentWithTwoBeforeItJoinsAWorld) {
  for (const char* arg : {"--max", "-v", "run"}) {
    SCOPED_TRACE(arg);
    const ProgramRun r = run(zun::testing::daemonCommand(), arg);
    ASSERT_TRUE(r.ended);
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(firstLine(r.err).rfind("zun-diaghandler: ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find("\nUsage: zun-diaghandler "), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("ITC world"), std::string::npos) << "it tried to join: " << r.err;
  }
}

}  // namespace
}  // namespace e2e
}  // namespace zun
