#include "DaemonOptions.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zun {
namespace {

TEST(DaemonOptionsTest, NoArgumentsGiveTheDefaults) {
  const DaemonOptions o = parseDaemonOptions({});
  ASSERT_TRUE(o.ok);
  EXPECT_EQ(o.settings.controllerLimits.setupsInFlight, 64u);
  EXPECT_EQ(o.settings.controllerLimits.sessionsHeld, 1024u);
}

TEST(DaemonOptionsTest, Table) {
  struct Case {
    std::vector<std::string> args;
    bool ok;
    uint32_t inFlight;  // when ok
    uint32_t held;
    const char* error;  // part of it, when not ok
  };
  const Case cases[] = {
      {{"--max-setups-per-controller", "8"}, true, 8, 1024, ""},
      {{"--max-setups-per-controller=1"}, true, 1, 1024, ""},
      {{"--max-sessions-per-controller", "50000"}, true, 64, 50000, ""},
      {{"--max-setups-per-controller", "2", "--max-sessions-per-controller=3"}, true, 2, 3, ""},
      {{"--max-setups-per-controller", "2", "--max-setups-per-controller", "5"}, true, 5, 1024, ""},
      {{"--max-setups-per-controller", "4294967295"}, true, 4294967295u, 1024, ""},
      {{"--max-setups-per-controller", "0"}, false, 0, 0, "not \"0\""},
      {{"--max-setups-per-controller", "4294967296"}, false, 0, 0, "not \"4294967296\""},
      {{"--max-setups-per-controller", "99999999999"}, false, 0, 0, "not \"99999999999\""},
      {{"--max-setups-per-controller", "-1"}, false, 0, 0, "not \"-1\""},
      {{"--max-setups-per-controller", "+5"}, false, 0, 0, "not \"+5\""},
      {{"--max-setups-per-controller", "0x10"}, false, 0, 0, "not \"0x10\""},
      {{"--max-setups-per-controller", "12abc"}, false, 0, 0, "not \"12abc\""},
      {{"--max-setups-per-controller", " 5"}, false, 0, 0, "not \" 5\""},
      {{"--max-setups-per-controller="}, false, 0, 0, "not \"\""},
      {{"--max-setups-per-controller"}, false, 0, 0, "--max-setups-per-controller needs a number"},
      {{"--max-sessions-per-controller", "junk"}, false, 0, 0, "--max-sessions-per-controller needs a whole number"},
      {{"--max-setups"}, false, 0, 0, "unknown argument \"--max-setups\""},
      {{"extra"}, false, 0, 0, "unknown argument \"extra\""},
      {{"--max-setups-per-controller", "8", "extra"}, false, 0, 0, "unknown argument \"extra\""},
  };
  for (const Case& c : cases) {
    std::string line;
    for (const std::string& a : c.args) line += "[" + a + "]";
    SCOPED_TRACE(line);
    const DaemonOptions o = parseDaemonOptions(c.args);
    ASSERT_EQ(o.ok, c.ok) << o.error;
    if (c.ok) {
      EXPECT_EQ(o.settings.controllerLimits.setupsInFlight, c.inFlight);
      EXPECT_EQ(o.settings.controllerLimits.sessionsHeld, c.held);
    } else {
      EXPECT_NE(o.error.find(c.error), std::string::npos) << o.error;
    }
  }
}

}  // namespace
}  // namespace zun
