// The operator's bbts fru command through zun-cmd against the running
// daemon; an added link really reaches the unit's diagnostics name service.
// (zun_cmd_test covers the command's texts in depth.)
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2e_support.h"
#include "zun/peers/peers.h"
#include "zun/testing/scoped_world.h"

namespace zun {
namespace e2e {
namespace {

using namespace zun::peers;

TEST(OperatorTest, AddsListsAndDeletesALinkAndRejectsBareBbts) {
  zun::testing::ScopedWorld world;
  PeerControl peers;
  DiagNsConfig nsConfig;
  nsConfig.address = "unitB";
  DiagNsHandle diagNs = peers.startDiagNs(nsConfig);
  Daemon daemon;
  ASSERT_TRUE(daemon.waitReady());

  struct Step {
    std::vector<std::string> args;
    int exitCode;
    std::string out;
    std::string err;
  };
  // In order: each step sees what the steps before it left.
  const Step steps[] = {
      {{"bbts", "fru", "add", "unitB"}, 0, "", ""},
      {{"bbts", "fru", "status"}, 0, "Active links:\nunitB\n\nInactive links:\n", ""},
      {{"bbts", "fru", "del", "unitB"}, 0, "", ""},
      {{"bbts", "fru", "status"}, 0, "No known links\n", ""},
      {{"bbts"}, 66, "", "zun-cmd: rejected: no such command (cause 2)\n"},
  };
  for (const Step& s : steps) {
    std::string line = "zun-cmd";
    for (const std::string& a : s.args) line += " " + a;
    SCOPED_TRACE(line);
    const CmdOutcome o = runCmd(s.args);
    EXPECT_EQ(o.exitCode, s.exitCode);
    EXPECT_EQ(o.out, s.out);
    EXPECT_EQ(o.err, s.err);
    if (s.args.size() == 4 && s.args[2] == "add") {
      // The link connected to unitB/zun-diagns and asked for the controller.
      DiagNsState state;
      EXPECT_TRUE(waitUntil(
          [&] {
            state = diagNs.state();
            for (const SdiSubscription& sub : state.subscriptions)
              if (sub.service == "zun-tracecontroller") return true;
            return false;
          },
          kAnswerBound));
      ASSERT_FALSE(state.connects.empty());
      EXPECT_EQ(state.connects[0].mailbox, daemon.mailbox());
    }
  }
  EXPECT_TRUE(daemon.stopCleanly());
}

}  // namespace
}  // namespace e2e
}  // namespace zun
