// Peers of the FRU and link side die and come back while the daemon runs:
// the FruRii server, a unit status server whose unit stays operational, and
// a remote "zun-diagns" whose unit stays operational.  The daemon follows
// each new instance, and a controller that lives on keeps its connection.
// And an operator's shell that dies while its command prints leaves a daemon
// that goes on serving.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <vector>

#include "cmd_protocol.h"
#include "e2e_support.h"
#include "zun/peers/peers.h"
#include "zun/testing/scoped_world.h"

namespace zun {
namespace e2e {
namespace {

using namespace zun::peers;

constexpr const char* kLdnA = "ManagedElement=1,Equipment=1,FieldReplaceableUnit=RU-A";
constexpr const char* kLdnB = "ManagedElement=1,Equipment=1,FieldReplaceableUnit=RU-B";

TEST(FruSideRestartTest, FruRiiServerThatComesBackReportsEveryFruAnew) {
  zun::testing::ScopedWorld world;
  PeerControl peers;
  FruRiiServerHandle frurii = peers.startFruRiiServer(fruRiiWith({kLdnA}));
  UsiServerHandle usiA = peers.startUsiServer(usiReporting(kLdnA, "unitA"));
  UsiServerHandle usiB = peers.startUsiServer(usiReporting(kLdnB, "unitB"));
  Daemon daemon;
  ASSERT_TRUE(daemon.waitReady());
  std::string status;
  ASSERT_TRUE(waitForFruStatus(fruStatusText({"unitA"}), &status)) << status;

  // A new instance knows one FRU more.
  frurii.kill(SIGKILL);
  FruRiiServerHandle again = peers.startFruRiiServer(fruRiiWith({kLdnA, kLdnB}));
  EXPECT_TRUE(waitForFruStatus(fruStatusText({"unitA", "unitB"}), &status)) << status;
  const FruRiiState state = again.state();
  ASSERT_EQ(state.clients.size(), 1u);
  EXPECT_EQ(state.clients[0].mailbox, daemon.mailbox());
  ASSERT_EQ(state.representations.size(), 2u);
  for (const FruRepresentation& r : state.representations) EXPECT_TRUE(r.confirmed) << r.ldn;
  // The unit of the FRU it reported again was followed all along: no second connection.
  EXPECT_EQ(usiA.state().connections.size(), 1u);

  // Its deletions reach the FRU it means.
  again.deleteRepresentation(kLdnA);
  EXPECT_TRUE(waitForFruStatus(fruStatusText({"unitB"}), &status)) << status;
  EXPECT_TRUE(daemon.stopCleanly());
}

TEST(FruSideRestartTest, UnitStatusServerThatComesBackIsFollowed) {
  zun::testing::ScopedWorld world;
  PeerControl peers;
  FruRiiServerHandle frurii = peers.startFruRiiServer(fruRiiWith({kLdnA}));
  UsiServerHandle usi = peers.startUsiServer(usiReporting(kLdnA, "unitA"));
  Daemon daemon;
  ASSERT_TRUE(daemon.waitReady());
  std::string status;
  ASSERT_TRUE(waitForFruStatus(fruStatusText({"unitA"}), &status)) << status;

  // The unit stays operational; its new server says so once more.
  usi.kill(SIGKILL);
  UsiServerHandle again = peers.startUsiServer(usiReporting(kLdnA, "unitA"));
  ASSERT_TRUE(waitUntil([&] { return !again.state().connections.empty(); }, kAnswerBound))
      << "the new unit status server got no connect request";
  EXPECT_EQ(again.state().connections[0].mailbox, daemon.mailbox());
  EXPECT_TRUE(waitForFruStatus(fruStatusText({"unitA"}), &status)) << status;

  // What the new server reports counts.
  UnitInfo down;
  down.operationalState = 0;
  down.addressPrefix = "unitA";
  again.sendUnitInfo(down);
  EXPECT_TRUE(waitForFruStatus(fruStatusText({}, {"unitA"}), &status)) << status;
  EXPECT_TRUE(daemon.stopCleanly());
}

// The unit stays operational, so nothing renews its link but the daemon
// itself: each new instance of its name service is connected to and
// subscribed at, and reports the unit's controllers anew.  The controller
// that lives on through the restarts keeps its one connection.
TEST(FruSideRestartTest, RemoteNameServiceThatComesBackIsConnectedAndSubscribedAgain) {
  zun::testing::ScopedWorld world;
  PeerControl peers;
  TsiServiceHandle tsi = peers.startTsiService();
  DiagNsConfig nsConfig = diagNsWithController("unitB");
  DiagNsHandle diagNs = peers.startDiagNs(nsConfig);
  TraceControllerHandle tc = peers.startRemoteTraceController("unitB");
  Daemon daemon;
  ASSERT_TRUE(daemon.waitReady());
  ASSERT_EQ(runCmd({"bbts", "fru", "add", "unitB"}).exitCode, 0);
  ASSERT_TRUE(waitUntil([&] { return !tc.connections().empty(); }, kAnswerBound));
  const int routines = routinesInUse(daemon.mailbox());
  ASSERT_GT(routines, 0);

  // The last instance reports a second controller as well.
  TraceControllerHandle tc2;
  constexpr int kRestarts = 3;
  for (int restart = 1; restart <= kRestarts; ++restart) {
    SCOPED_TRACE(restart);
    const std::string name = diagNs.name();
    diagNs.kill(SIGKILL);
    ASSERT_TRUE(waitUntil([&] { return itc_locate(name.c_str()) == ITC_NO_MBOX; }, kAnswerBound));
    if (restart == kRestarts) {
      nsConfig.services.push_back(ServiceEntry{"zun-tracecontroller", "tc2", ""});
      TraceControllerConfig tc2Config;
      tc2Config.mailboxName = "unitB/tc2";
      tc2Config.serviceName = "";
      tc2 = peers.startTraceController(tc2Config);
    }
    diagNs = peers.startDiagNs(nsConfig);
    ASSERT_TRUE(waitUntil([&] { return diagNs.state().subscriptions.size() == 1; }, kAnswerBound))
        << "the daemon did not subscribe at the new zun-diagns";
    if (restart < kRestarts) {
      int inUse = -1;
      EXPECT_TRUE(waitUntil([&] { return (inUse = routinesInUse(daemon.mailbox())) == routines; }, kAnswerBound))
          << inUse << " routines in use instead of " << routines;
    }
  }
  EXPECT_TRUE(waitUntil([&] { return !tc2.connections().empty(); }, kAnswerBound))
      << "the controller reported by the new zun-diagns got no connect request";
  const DiagNsState state = diagNs.state();
  ASSERT_EQ(state.connects.size(), 1u);
  EXPECT_EQ(state.connects[0].mailbox, daemon.mailbox());
  ASSERT_EQ(state.subscriptions.size(), 1u);
  EXPECT_EQ(state.subscriptions[0].service, "zun-tracecontroller");
  EXPECT_EQ(runCmd({"bbts", "fru", "status"}).out, fruStatusText({"unitB"}));

  EXPECT_EQ(tc.connections().size(), 1u) << "the controller that lived on was connected to again";
  EXPECT_EQ(routinesInUse(daemon.mailbox()), routines + 1) << "one more: the second controller's connection";
  // It still gets its session.
  tc.sendSetup();
  std::vector<TcResponse> answers;
  ASSERT_TRUE(waitUntil([&] { return !(answers = tc.responses()).empty(); }, kAnswerBound));
  EXPECT_TRUE(answers[0].isConfirm()) << answers[0].rejectText();
  tc.sendRelease(1);
  EXPECT_TRUE(waitUntil([&] { return tsi.heldStages() == 0; }, 30s, 100ms));
  EXPECT_TRUE(daemon.stopCleanly());
}

// Plays the command shell's side until the first print arrives, then ends
// without answering it.  Exit status: 0, or 2 to 4 when it got no print.
int runAndDieAtTheFirstPrint(const std::vector<std::string>& args) {
  if (itc_init(1, 0, nullptr, nullptr, 0) != 0 || itc_create_mailbox("dying-shell", 0) == ITC_NO_MBOX) return 2;
  const itc_mbox_id_t daemon = itc_locate(kDaemonName);
  if (daemon == ITC_NO_MBOX) return 3;
  const cmdclient::Bytes request = cmdclient::encodeRequest(args, 77);
  Image req(wire::loadHost32(request.data()), request.size());
  req.raw(0, request.data(), request.size());
  sendImage(req, daemon);
  for (;;) {
    const Msg m = receiveFrom(daemon, kSubMessageSignal);
    if (!m) return 4;
    const std::vector<uint8_t> b = bytesOf(m);
    if (cmdclient::decodeAnswer(b.data(), b.size()).kind == cmdclient::Answer::Kind::kPrint) return 0;
  }
}

TEST(FruSideRestartTest, ShellThatDiesWhileItsCommandPrintsLeavesTheDaemonServing) {
  zun::testing::ScopedWorld world;
  PeerControl peers;
  Daemon daemon;
  ASSERT_TRUE(daemon.waitReady());
  // The list of links goes out one print request a line: 602 of them, all
  // sent before the shell can answer the first.
  std::vector<std::string> links;
  for (int i = 0; i < 600; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "unit%04d", i);
    links.push_back(name);
    ASSERT_TRUE(runCommandRaw(daemon.mailbox(), {"bbts", "fru", "add", links.back()}).ended);
  }

  const int routines = routinesInUse(daemon.mailbox());
  ASSERT_GT(routines, 0);
  zun::testing::ChildProcess shell =
      zun::testing::ChildProcess::fork_run([] { return runAndDieAtTheFirstPrint({"bbts", "fru", "status"}); });
  ASSERT_TRUE(shell.wait_for(kAnswerBound));
  EXPECT_EQ(shell.exit_code(), 0);

  // What the dead shell left unanswered does not stand in the way of the
  // same listing for the next one.
  const CmdAnswers answers = runCommandRaw(daemon.mailbox(), {"bbts", "fru", "status"});
  EXPECT_TRUE(answers.ended);
  EXPECT_TRUE(answers.text == fruStatusText(links)) << answers.text.size() << " bytes printed";
  // The dead shell's prints wait for their answers in one routine, not one a line.
  EXPECT_LE(routinesInUse(daemon.mailbox()), routines + 1);
  EXPECT_EQ(runCmd({"bbts", "fru", "del", links.front()}).exitCode, 0);
  EXPECT_TRUE(daemon.stopCleanly());
}

}  // namespace
}  // namespace e2e
}  // namespace zun
