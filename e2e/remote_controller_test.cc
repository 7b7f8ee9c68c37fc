// A Trace Controller on another unit, found the whole way round: the FruRii
// server creates a "ZunDiagnostics" FRU, its unit status server reports the
// unit operational at "unitA", the daemon links to "unitA/zun-diagns", which
// reports the unit's controller, and the daemon connects to it.  Then the
// unit goes down, the FRU goes away and comes back.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "e2e_support.h"
#include "zun/peers/peers.h"
#include "zun/testing/scoped_world.h"
#include "zun/wire.h"

namespace zun {
namespace e2e {
namespace {

using namespace zun::peers;

constexpr const char* kLdn = "ManagedElement=1,Equipment=1,FieldReplaceableUnit=RU-A";

TEST(RemoteControllerTest, FoundThroughItsFruAndLinkFollowsTheUnit) {
  zun::testing::ScopedWorld world;
  PeerControl peers;
  TsiServiceHandle tsi = peers.startTsiService();
  FruRiiServerHandle frurii = peers.startFruRiiServer(fruRiiWith({kLdn}));
  UsiServerHandle usi = peers.startUsiServer(usiReporting(kLdn, "unitA"));
  DiagNsConfig nsConfig = diagNsWithController("unitA");
  DiagNsHandle diagNs = peers.startDiagNs(nsConfig);
  TraceControllerHandle tc = peers.startRemoteTraceController("unitA");

  Daemon daemon;
  ASSERT_TRUE(daemon.waitReady());
  ASSERT_TRUE(waitUntil([&] { return !tc.connections().empty(); }, kAnswerBound))
      << "the remote controller got no connect request";
  const TcConnection c = tc.connections()[0];
  EXPECT_EQ(c.mailbox, daemon.mailbox());
  EXPECT_EQ(c.destRoutine, 8);
  EXPECT_EQ(c.word, 2u);
  EXPECT_EQ(c.size, 16u);

  // The way it was found.
  const FruRiiState fru = frurii.state();
  ASSERT_EQ(fru.announcements.size(), 1u);
  EXPECT_EQ(fru.announcements[0].partType, "ZunDiagnostics");
  ASSERT_EQ(fru.representations.size(), 1u);
  EXPECT_TRUE(fru.representations[0].confirmed);
  bool subscribed = false;
  for (const SdiSubscription& s : diagNs.state().subscriptions) subscribed |= s.service == "zun-tracecontroller";
  EXPECT_TRUE(subscribed);
  CmdOutcome status = runCmd({"bbts", "fru", "status"});
  EXPECT_EQ(status.exitCode, 0);
  EXPECT_EQ(status.out, "Active links:\nunitA\n\nInactive links:\n");

  // A remote controller is told 770, 10 and the fixed MAC address.
  const size_t before = tc.responses().size();
  tc.sendSetup();
  std::vector<TcResponse> answers;
  ASSERT_TRUE(waitUntil([&] { return (answers = tc.responses()).size() > before; }, kAnswerBound));
  const uint8_t fixedMac[6] = {0x02, 0x7A, 0x3C, 0x00, 0x01, 0x04};
  Image expected = subMessage(9, 0, 1, 36);
  expected.be32(12, 0x00E00001).be32(16, 5).be16(20, 3).raw(22, fixedMac, 6).be32(28, 770).be32(32, 10);
  EXPECT_EQ(withoutReserved(answers[before].bytes), expected.bytes()) << "got\n"
                                                     << hex(answers[before].bytes) << "\nexpected\n"
                                                     << hex(expected.bytes());
  tc.sendRelease(1);
  EXPECT_TRUE(waitUntil([&] { return tsi.heldStages() == 0; }, kAnswerBound, 100ms));

  // The unit goes down: the link stays known, inactive.
  UnitInfo down;
  down.operationalState = 0;
  down.addressPrefix = "unitA";
  usi.sendUnitInfo(down);
  EXPECT_TRUE(waitUntil(
      [&] { return (status = runCmd({"bbts", "fru", "status"})).out == "Active links:\n\nInactive links:\nunitA\n"; },
      kAnswerBound, 100ms))
      << status.out;
  EXPECT_EQ(status.exitCode, 0);

  // The FRU goes: no link at all, and the unit status subscription ends.
  frurii.deleteRepresentation(kLdn);
  EXPECT_TRUE(
      waitUntil([&] { return (status = runCmd({"bbts", "fru", "status"})).out == "No known links\n"; }, kAnswerBound,
                100ms))
      << status.out;
  EXPECT_EQ(status.exitCode, 0);
  UsiState usiState;
  EXPECT_TRUE(waitUntil([&] { return (usiState = usi.state()).closeRequests > 0; }, kAnswerBound));
  ASSERT_FALSE(usiState.connections.empty());
  EXPECT_TRUE(usiState.connections.back().closed);

  // The FRU comes back while its unit status server stays: it is followed
  // again, and the unit's report opens the link again.
  frurii.createRepresentation(kLdn);
  EXPECT_TRUE(waitUntil(
      [&] { return (status = runCmd({"bbts", "fru", "status"})).out == "Active links:\nunitA\n\nInactive links:\n"; },
      kAnswerBound, 100ms))
      << status.out;
  EXPECT_EQ(usi.state().connections.size(), usiState.connections.size() + 1);

  EXPECT_TRUE(daemon.stopCleanly());
}

}  // namespace
}  // namespace e2e
}  // namespace zun
