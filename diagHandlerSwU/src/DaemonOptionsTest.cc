// The daemon's command line: what runs and with which bounds, what prints and
// exits, and what is refused with exit 2, before anything joins the ITC world.
#include "DaemonOptions.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "zun/build_info.h"

namespace zun {
namespace {

using Action = DaemonOptions::Action;

// Taken by value, so prepending argv[0] leaves the caller's vector alone; the parser skips index 0
// as it would under main().
DaemonOptions parse(std::vector<const char*> args) {
  args.insert(args.begin(), "/usr/sbin/zun-diaghandler");
  return parseDaemonOptions(static_cast<int>(args.size()), args.data());
}

// Error texts are compared whole, so these lines must match kUsage in DaemonOptions.cc character
// for character.
const std::string kUsageLines =
    "Usage: zun-diaghandler [-h | --help | --version]\n"
    "                       [--max-setups-per-controller N] [--max-sessions-per-controller N]\n";
const std::string kTryHelp = "Try 'zun-diaghandler --help' for more information.\n";

TEST(DaemonOptionsTest, NoArgumentsRunWithTheDefaults) {
  const DaemonOptions o = parse({});
  EXPECT_EQ(o.action, Action::kRun);
  EXPECT_EQ(o.text, "");
  EXPECT_EQ(o.settings.controllerLimits.setupsInFlight, 64u);
  // 64 and 1024 are ControllerLimits' defaults.
  EXPECT_EQ(o.settings.controllerLimits.sessionsHeld, 1024u);
}

TEST(DaemonOptionsTest, BoundsAreTaken) {
  struct Case {
    std::vector<const char*> args;
    uint32_t inFlight;
    uint32_t held;
  };
  // Covers both value forms, a bound left at its default, the last of two repeats winning (2 then
  // 5 gives 5) and the upper limit 4294967295.
  const Case cases[] = {
      {{"--max-setups-per-controller", "8"}, 8, 1024},
      {{"--max-setups-per-controller=1"}, 1, 1024},
      {{"--max-sessions-per-controller", "50000"}, 64, 50000},
      {{"--max-setups-per-controller", "2", "--max-sessions-per-controller=3"}, 2, 3},
      {{"--max-setups-per-controller", "2", "--max-setups-per-controller", "5"}, 5, 1024},
      {{"--max-setups-per-controller", "4294967295"}, 4294967295u, 1024},
  };
  for (const Case& c : cases) {
    // Labels a failure with the first one or two arguments of its case.
    SCOPED_TRACE(std::string(c.args.front()) + (c.args.size() > 1 ? std::string(" ") + c.args[1] : ""));
    const DaemonOptions o = parse(c.args);
    // A usage error stops the case here and shows its message rather than comparing bounds of a
    // failed parse.
    ASSERT_EQ(o.action, Action::kRun) << o.text;
    EXPECT_EQ(o.settings.controllerLimits.setupsInFlight, c.inFlight);
    EXPECT_EQ(o.settings.controllerLimits.sessionsHeld, c.held);
  }
}

TEST(DaemonOptionsTest, HelpAndVersionPrintAndExitZero) {
  // Built the same way the parser builds it, so only the choice of text is tested, not the build
  // info.
  const std::string version = build::versionText("zun-diaghandler");
  struct Case {
    std::vector<const char*> args;
    std::string text;
  };
  // The last case shows a valid bound before --version does not stop the print.
  const Case cases[] = {
      {{"--help"}, daemonHelp()},
      {{"-h"}, daemonHelp()},
      {{"--version"}, version},
      // The first one given wins; nothing after it is looked at.
      {{"--version", "--help"}, version},
      {{"--help", "--no-such-option"}, daemonHelp()},
      {{"--max-setups-per-controller", "8", "--version"}, version},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.front());
    const DaemonOptions o = parse(c.args);
    EXPECT_EQ(o.action, Action::kPrintAndExit);
    EXPECT_EQ(o.exitCode(), 0);
    EXPECT_EQ(o.text, c.text);
  }
}

TEST(DaemonOptionsTest, AnythingElseIsAUsageErrorWithExitTwo) {
  struct Case {
    std::vector<const char*> args;
    std::string problem;
  };
  // "--" is over one character and starts with '-', so it is an unknown option, while "-" and ""
  // are unexpected arguments. Option names match only whole, so prefixes fail. "99999999999" has
  // eleven characters and is refused on length before its value is computed. A bound option that
  // ends the list has no value to take.
  const Case cases[] = {
      {{"--verbose"}, "unknown option '--verbose'"},
      {{"-v"}, "unknown option '-v'"},
      {{"--"}, "unknown option '--'"},
      // Prefixes and other spellings are not the option.
      {{"--vers"}, "unknown option '--vers'"},
      {{"--version=1"}, "unknown option '--version=1'"},
      {{"-help"}, "unknown option '-help'"},
      {{"--max-setups"}, "unknown option '--max-setups'"},
      {{"help"}, "unexpected argument 'help'"},
      {{"-"}, "unexpected argument '-'"},
      {{""}, "unexpected argument ''"},
      {{"--max-setups-per-controller", "8", "extra"}, "unexpected argument 'extra'"},
      // A mistake before --help is still a mistake.
      {{"--foreground", "--help"}, "unknown option '--foreground'"},
      // Bounds: whole numbers from 1 to 2^32 - 1, decimal digits only.
      {{"--max-setups-per-controller"}, "--max-setups-per-controller needs a number"},
      {{"--max-setups-per-controller", "0"}, "--max-setups-per-controller needs a whole number from 1 to 4294967295, not '0'"},
      {{"--max-setups-per-controller", "4294967296"},
       "--max-setups-per-controller needs a whole number from 1 to 4294967295, not '4294967296'"},
      {{"--max-setups-per-controller", "99999999999"},
       "--max-setups-per-controller needs a whole number from 1 to 4294967295, not '99999999999'"},
      {{"--max-setups-per-controller", "-1"}, "--max-setups-per-controller needs a whole number from 1 to 4294967295, not '-1'"},
      {{"--max-setups-per-controller", "+5"}, "--max-setups-per-controller needs a whole number from 1 to 4294967295, not '+5'"},
      {{"--max-setups-per-controller", "0x10"}, "--max-setups-per-controller needs a whole number from 1 to 4294967295, not '0x10'"},
      {{"--max-setups-per-controller", " 5"}, "--max-setups-per-controller needs a whole number from 1 to 4294967295, not ' 5'"},
      {{"--max-setups-per-controller="}, "--max-setups-per-controller needs a whole number from 1 to 4294967295, not ''"},
      {{"--max-sessions-per-controller", "junk"},
       "--max-sessions-per-controller needs a whole number from 1 to 4294967295, not 'junk'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.problem);
    const DaemonOptions o = parse(c.args);
    EXPECT_EQ(o.action, Action::kUsageError);
    EXPECT_EQ(o.exitCode(), 2);
    // The whole stderr text is compared: prefix, problem, usage lines and the pointer to --help.
    EXPECT_EQ(o.text, "zun-diaghandler: " + c.problem + "\n" + kUsageLines + kTryHelp);
  }
}

}  // namespace
}  // namespace zun
