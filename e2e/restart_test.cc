// Peers of the trace transport that die and come back, against the real
// daemon: the TSI UDP service (killed with one session set up and one half
// set up, then started again; a second instance published while the first
// lives) and a Trace Controller published again under its name, on the
// daemon's own unit and on a remote one.  The operator's view, bbts tsi
// status through zun-cmd, shows where the daemon stands.
#include <gtest/gtest.h>
#include <signal.h>

#include <memory>
#include <string>
#include <vector>

#include "controller_fixture.h"
#include "e2e_support.h"
#include "zun/peers/peers.h"

namespace zun {
namespace e2e {
namespace {

using namespace zun::peers;

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

class RestartTest : public ControllerFixture {
 protected:
  TcResponse setup(TraceControllerHandle& tc, uint32_t sessionRef) {
    TsiSetupRequest request;
    request.sessionRef = sessionRef;
    return ControllerFixture::setup(tc, request);
  }

  // Kills a peer and waits until the name server no longer lists a
  // mailbox of that name, so that a new instance may take it.
  void killAndWaitGone(PeerHandle& peer, const std::string& service) {
    const std::string name = peer.name();
    peer.kill(SIGKILL);
    ASSERT_TRUE(waitUntil(
        [&] {
          for (const std::string& h : nsLookup(service))
            if (h == name) return false;
          return itc_locate(name.c_str()) == ITC_NO_MBOX;
        },
        kAnswerBound));
  }
};

TEST_F(RestartTest, LostTsiServiceRejectsTheHalfSetUpSessionAndANewInstanceServesTheNext) {
  ASSERT_TRUE(setup(tc_, 1).isConfirm());
  // The second one gets as far as its registration, which is never answered.
  tsi_.setSilentFrom(TsiStage::Register);
  TsiSetupRequest request;
  request.sessionRef = 2;
  tc_.sendSetup(request);
  ASSERT_TRUE(waitUntil([&] { return tsi_.status().unanswered == 1; }, kAnswerBound));
  EXPECT_TRUE(contains(tsiStatus(), "  procRef 1: zun-tracecontroller sessionRef 2, registering\n"));

  killAndWaitGone(tsi_, "TSI_UDP_SERVICE_NAME");
  std::vector<TcResponse> answers;
  ASSERT_TRUE(waitUntil([&] { return (answers = tc_.responses()).size() == 2; }, kAnswerBound));
  ASSERT_FALSE(answers[1].isConfirm());
  EXPECT_EQ(answers[1].rejectText(), "TSI UDP service lost");
  std::string status = tsiStatus();
  EXPECT_TRUE(contains(status, "TSI UDP service: not located\n")) << status;
  EXPECT_TRUE(contains(status, "Sessions: 0\n")) << status;
  // Both sessions forgotten with the instance, the half one rejected.
  EXPECT_EQ(statusCounter(status, "TSI UDP service lost"), 1) << status;
  EXPECT_EQ(statusCounter(status, "Sessions forgotten, service lost"), 2) << status;
  EXPECT_EQ(statusCounter(status, "  service lost"), 1) << status;

  // A setup while there is no service waits for the next instance.
  request.sessionRef = 3;
  tc_.sendSetup(request);
  TsiServiceHandle next = peers_.startTsiService();
  ASSERT_TRUE(waitUntil([&] { return (answers = tc_.responses()).size() == 3; }, kAnswerBound));
  ASSERT_TRUE(answers[2].isConfirm()) << answers[2].rejectText();
  EXPECT_EQ(next.heldStages(), 4u);

  // The forgotten session's release goes nowhere; the new one's reaches
  // the new instance.
  tc_.sendRelease(1);
  tc_.sendRelease(3);
  ASSERT_TRUE(waitUntil([&] { return requestsFromDaemon(next).size() == 5; }, kAnswerBound));
  EXPECT_EQ(requestsFromDaemon(next), (std::vector<uint32_t>{kConnEstReq, kAssocReq, kRegReq, kSetupReq, kReleaseReq}));
  EXPECT_EQ(next.status().unknownRefs, 0u);
  status = tsiStatus();
  EXPECT_TRUE(contains(status, "TSI UDP service: tsi-udp-service, mailbox " + std::to_string(next.mailbox()) + "\n"))
      << status;
  EXPECT_EQ(statusCounter(status, "TSI UDP service found"), 2) << status;
  EXPECT_EQ(statusCounter(status, "Releases requested"), 2) << status;
  EXPECT_TRUE(waitUntil([&] { return next.heldStages() == 0; }, kAnswerBound, 100ms)) << "walked back";
}

TEST_F(RestartTest, SecondTsiInstanceIsUsedOnlyOnceTheFirstIsGone) {
  TsiServiceConfig config;
  config.mailboxName = "tsi-udp-service-b";
  TsiServiceHandle second = peers_.startTsiService(config);
  ASSERT_TRUE(setup(tc_, 1).isConfirm());
  EXPECT_EQ(tsi_.heldStages(), 4u);
  EXPECT_TRUE(requestsFromDaemon(second).empty());
  EXPECT_TRUE(contains(tsiStatus(), "TSI UDP service: tsi-udp-service, mailbox "));

  tsi_.kill(SIGKILL);
  const std::string found = "TSI UDP service: tsi-udp-service-b, mailbox " + std::to_string(second.mailbox()) + "\n";
  ASSERT_TRUE(statusShows(found)) << status_;
  EXPECT_TRUE(contains(status_, "Sessions: 0\n")) << "the set-up session went with its service";
  ASSERT_TRUE(setup(tc_, 2).isConfirm());
  EXPECT_EQ(second.heldStages(), 4u);
}

TEST_F(RestartTest, LocalControllerPublishedAgainIsConnectedAndServed) {
  ASSERT_TRUE(setup(tc_, 1).isConfirm());
  const itc_mbox_id_t first = tc_.mailbox();
  killAndWaitGone(tc_, "zun-tracecontroller");
  // Its session is walked back.
  EXPECT_TRUE(waitUntil([&] { return tsi_.heldStages() == 0; }, kAnswerBound, 100ms));

  TraceControllerHandle again = peers_.startTraceController();
  ASSERT_NE(again.mailbox(), first);
  ASSERT_TRUE(waitUntil([&] { return !again.connections().empty(); }, kAnswerBound)) << "no connect request";
  ASSERT_TRUE(statusShows("Trace Controllers: 1\n")) << status_;
  EXPECT_TRUE(contains(status_, "  zun-tracecontroller, mailbox " + std::to_string(again.mailbox()) + ", local"))
      << status_;
  const TcResponse cfm = setup(again, 1);
  ASSERT_TRUE(cfm.isConfirm());
  EXPECT_EQ(cfm.confirm().word28, 0u) << "a local controller";
  EXPECT_EQ(tsi_.heldStages(), 4u);
}

TEST_F(RestartTest, RemoteControllerReportedAgainIsConnectedAndServed) {
  const DiagNsConfig nsConfig = diagNsWithController("unitA");
  DiagNsHandle diagNs = peers_.startDiagNs(nsConfig);
  TraceControllerHandle remote = peers_.startRemoteTraceController("unitA");
  ASSERT_EQ(runCmd({"bbts", "fru", "add", "unitA"}).exitCode, 0);
  ASSERT_TRUE(waitUntil([&] { return !remote.connections().empty(); }, kAnswerBound)) << "no connect request";
  ASSERT_TRUE(setup(remote, 1).isConfirm());

  const std::string name = remote.name();
  remote.kill(SIGKILL);
  ASSERT_TRUE(waitUntil([&] { return itc_locate(name.c_str()) == ITC_NO_MBOX; }, kAnswerBound));
  EXPECT_TRUE(waitUntil([&] { return tsi_.heldStages() == 0; }, kAnswerBound, 100ms));

  // The unit's name service reports the new instance.
  TraceControllerHandle again = peers_.startRemoteTraceController("unitA");
  diagNs.addService(nsConfig.services[0]);
  ASSERT_TRUE(waitUntil([&] { return !again.connections().empty(); }, kAnswerBound)) << "no connect request";
  ASSERT_TRUE(statusShows("Trace Controllers: 2\n")) << status_;
  EXPECT_TRUE(contains(status_, "  unitA/zun-tracecontroller, mailbox " + std::to_string(again.mailbox()) + ", remote"))
      << status_;
  const TcResponse cfm = setup(again, 1);
  ASSERT_TRUE(cfm.isConfirm());
  EXPECT_EQ(cfm.confirm().word28, 770u) << "a remote controller";
}

}  // namespace
}  // namespace e2e
}  // namespace zun
