// The daemon's command line: what runs, what prints and exits, and what is
// refused with exit 2, before anything joins the ITC world.
#include "DaemonOptions.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "zun/build_info.h"

namespace zun {
namespace {

using Action = DaemonOptions::Action;

DaemonOptions parse(std::vector<const char*> args) {
  args.insert(args.begin(), "/usr/sbin/zun-diaghandler");
  return parseDaemonOptions(static_cast<int>(args.size()), args.data());
}

const std::string kUsageLine = "Usage: zun-diaghandler [-h | --help | --version]\n";
const std::string kTryHelp = "Try 'zun-diaghandler --help' for more information.\n";

TEST(DaemonOptionsTest, NoArgumentsRuns) {
  const DaemonOptions o = parse({});
  EXPECT_EQ(o.action, Action::kRun);
  EXPECT_EQ(o.text, "");
}

TEST(DaemonOptionsTest, HelpAndVersionPrintAndExitZero) {
  const std::string version = build::versionText("zun-diaghandler");
  struct Case {
    std::vector<const char*> args;
    std::string text;
  };
  const Case cases[] = {
      {{"--help"}, daemonHelp()},
      {{"-h"}, daemonHelp()},
      {{"--version"}, version},
      // The first one given wins; nothing after it is looked at.
      {{"--version", "--help"}, version},
      {{"--help", "--no-such-option"}, daemonHelp()},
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
  const Case cases[] = {
      {{"--verbose"}, "unknown option '--verbose'"},
      {{"-v"}, "unknown option '-v'"},
      {{"--"}, "unknown option '--'"},
      // Prefixes and other spellings are not the option.
      {{"--vers"}, "unknown option '--vers'"},
      {{"--version=1"}, "unknown option '--version=1'"},
      {{"-help"}, "unknown option '-help'"},
      {{"help"}, "unexpected argument 'help'"},
      {{"-"}, "unexpected argument '-'"},
      {{""}, "unexpected argument ''"},
      // A mistake before --help is still a mistake.
      {{"--foreground", "--help"}, "unknown option '--foreground'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.problem);
    const DaemonOptions o = parse(c.args);
    EXPECT_EQ(o.action, Action::kUsageError);
    EXPECT_EQ(o.exitCode(), 2);
    EXPECT_EQ(o.text, "zun-diaghandler: " + c.problem + "\n" + kUsageLine + kTryHelp);
  }
}

}  // namespace
}  // namespace zun
