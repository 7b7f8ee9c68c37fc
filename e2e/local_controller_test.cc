// A Trace Controller on the daemon's own unit, against the real daemon and
// the TSI UDP service peer: the connection, a setup confirmed byte for byte
// and walked back after its release, every failure the service can produce,
// sessions given up on a slow service, and a controller that dies while its
// setups are under way.
#include <gtest/gtest.h>
#include <signal.h>

#include <array>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "controller_fixture.h"
#include "e2e_support.h"
#include "zun/peers/peers.h"
#include "zun/wire.h"

namespace zun {
namespace e2e {
namespace {

using namespace zun::peers;

class LocalControllerTest : public ControllerFixture {
 protected:
  TcResponse setup(const TsiSetupRequest& request, std::chrono::milliseconds bound = kAnswerBound) {
    return ControllerFixture::setup(tc_, request, bound);
  }

  bool drained() {
    return waitUntil([&] { return tsi_.heldStages() == 0; }, kAnswerBound, 100ms);
  }

  std::vector<uint8_t> firstRequest(uint32_t signal) {
    for (const ReceivedMessage& m : tsi_.received())
      if (m.sender == daemon_->mailbox() && m.signal() == signal) return m.bytes;
    return {};
  }
};

TEST_F(LocalControllerTest, SetupConfirmedByteExactAndReleaseWalkedBack) {
  // The connect request: 16 bytes to routine 8, sub-message 0, word 2.
  const std::vector<TcConnection> connections = tc_.connections();
  ASSERT_EQ(connections.size(), 1u);
  EXPECT_EQ(connections[0].mailbox, daemon_->mailbox());
  const std::vector<ReceivedMessage> got = tc_.received();
  ASSERT_FALSE(got.empty());
  const std::vector<uint8_t>& connect = got[0].bytes;
  ASSERT_EQ(connect.size(), 16u) << hex(connect);
  EXPECT_EQ(wire::loadHost32(connect.data()), kSubMessageSignal);
  EXPECT_EQ(wire::loadBe16(connect.data() + 4), 8) << "to the controller's routine 8";
  EXPECT_EQ(wire::loadBe16(connect.data() + 8), 0) << "sub-message 0";
  EXPECT_EQ(std::vector<uint8_t>(connect.begin() + 12, connect.end()), (std::vector<uint8_t>{0, 0, 0, 2}));

  // The service confirms another PCEP and MAC than asked for: the confirm
  // must carry the confirmed ones.
  const std::array<uint8_t, 6> confirmedMac{{0x02, 0x11, 0x22, 0x33, 0x44, 0x55}};
  tsi_.setAssociateAnswer((77u << 4) | 9u, confirmedMac);
  TsiSetupRequest request;
  request.sessionRef = 7;
  const TcResponse cfm = setup(request);
  ASSERT_FALSE(cfm.bytes.empty()) << "no answer to the setup";
  Image expected = subMessage(9, 0, 1, 36);
  expected.be32(12, 0x00E00001)  // the service's first session handle
      .be32(16, 77)
      .be16(20, 9)
      .raw(22, confirmedMac.data(), confirmedMac.size())
      .be32(28, 0)
      .be32(32, 0);
  EXPECT_EQ(withoutReserved(cfm.bytes), expected.bytes()) << "got\n" << hex(cfm.bytes) << "\nexpected\n" << hex(expected.bytes());
  EXPECT_EQ(cfm.sender, daemon_->mailbox());
  EXPECT_EQ(tsi_.heldStages(), 4u) << "connection, association, registration, session";

  // What the controller asked for reached the service.
  const std::vector<uint8_t> assoc = firstRequest(kAssocReq);
  ASSERT_GE(assoc.size(), 24u);
  EXPECT_EQ(std::vector<uint8_t>(assoc.begin() + 12, assoc.begin() + 18),
            std::vector<uint8_t>(request.mac.begin(), request.mac.end()));
  EXPECT_EQ(wire::loadBe32(assoc.data() + 20), (5u << 4) | 3u) << "PCEP 5/3";
  const std::vector<uint8_t> reg = firstRequest(kRegReq);
  ASSERT_GE(reg.size(), 12u + request.ldn.size());
  EXPECT_EQ(std::string(reg.begin() + 12, reg.begin() + 12 + static_cast<long>(request.ldn.size())), request.ldn);
  const std::vector<uint8_t> sess = firstRequest(kSetupReq);
  ASSERT_EQ(sess.size(), 72u);
  EXPECT_EQ(wire::loadBe32(sess.data() + 32), 4u) << "receiver address length";
  EXPECT_EQ(std::vector<uint8_t>(sess.begin() + 36, sess.begin() + 40), (std::vector<uint8_t>{192, 0, 2, 100}));
  EXPECT_EQ(wire::loadBe32(sess.data() + 52), 0u) << "IPv4";
  EXPECT_EQ(wire::loadBe16(sess.data() + 56), 0x1234) << "param16";
  EXPECT_EQ(sess[58], 0x56) << "param8";
  EXPECT_EQ(wire::loadBe32(sess.data() + 60), (77u << 4) | 9u) << "the confirmed PCEP";

  // The release: session, then after a pause registration, association and
  // connection, each undone at the service.
  tc_.sendRelease(7);
  EXPECT_TRUE(drained()) << tsi_.heldStages() << " stages still held";
  const TsiServiceStatus s = tsi_.status();
  EXPECT_EQ(s.closes, 1u);
  EXPECT_EQ(s.droppedByClose, 0u) << "every stage is undone before the close";
  EXPECT_EQ(s.unknownRefs, 0u);
  EXPECT_EQ(requestsFromDaemon(tsi_), (std::vector<uint32_t>{kConnEstReq, kAssocReq, kRegReq, kSetupReq, kReleaseReq,
                                                         kUnregReq, kDeassocReq, kConnCloseFwd}));
  EXPECT_EQ(tc_.responses().size(), 1u) << "a release is not answered";
}

TEST_F(LocalControllerTest, EachServiceFailureRejectsWithItsTextAndLeavesNothingHeld) {
  using Switch = std::function<void(TsiServiceHandle&)>;
  struct Case {
    const char* what;
    Switch on;
    Switch off;
    std::string text;
  };
  const Case cases[] = {
      {"connection rejected", [](TsiServiceHandle& t) { t.setFailure(TsiStage::Connect, 0); },
       [](TsiServiceHandle& t) { t.clearFailure(TsiStage::Connect); },
       "Failed to establish connection to TSI UDP service: Out of resources (0)"},
      {"association rejected", [](TsiServiceHandle& t) { t.setFailure(TsiStage::Associate, 1); },
       [](TsiServiceHandle& t) { t.clearFailure(TsiStage::Associate); }, "Failed to associate PCEP: Parameter error (1)"},
      {"registration rejected", [](TsiServiceHandle& t) { t.setFailure(TsiStage::Register, 9); },
       [](TsiServiceHandle& t) { t.clearFailure(TsiStage::Register); }, "Failed to register IP address: Unknown (9)"},
      {"no registration indication", [](TsiServiceHandle& t) { t.setRegisterIndication(false); },
       [](TsiServiceHandle& t) { t.setRegisterIndication(true); }, "Failed to associate PCEP: Invalid LDN"},
      {"session in the failed list", [](TsiServiceHandle& t) { t.setSetupOutcome(TsiSetupOutcome::Failed, 0); },
       [](TsiServiceHandle& t) { t.setSetupOutcome(TsiSetupOutcome::SetUp); },
       "Failed to setup TSI UDP session: Out of resources (0)"},
      {"session in neither list", [](TsiServiceHandle& t) { t.setSetupOutcome(TsiSetupOutcome::Neither); },
       [](TsiServiceHandle& t) { t.setSetupOutcome(TsiSetupOutcome::SetUp); }, "TSI UDP Session mismatch detected"},
      // Last: waits for the daemon's 10 s guard.
      {"service silent", [](TsiServiceHandle& t) { t.setSilentFrom(TsiStage::Connect); },
       [](TsiServiceHandle& t) { t.setSilentFrom(TsiStage::None); }, "TSI UDP service did not answer"},
  };
  uint32_t sessionRef = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.on(tsi_);
    TsiSetupRequest request;
    request.sessionRef = ++sessionRef;
    const TcResponse rej = setup(request, 30s);
    c.off(tsi_);
    ASSERT_GE(rej.bytes.size(), 16u) << "no answer";
    EXPECT_EQ(rej.subMsgNo(), 2) << "a reject";
    EXPECT_EQ(rej.destRoutine(), 9);
    EXPECT_EQ(rej.rejectText(), c.text);
    EXPECT_EQ(rej.bytes.size(), c.text.size() + 16);
    EXPECT_EQ(rej.bytes[14 + c.text.size()], 0) << "the text ends in a NUL";
    EXPECT_TRUE(drained()) << tsi_.heldStages() << " stages still held";
  }
  const TsiServiceStatus s = tsi_.status();
  EXPECT_EQ(s.droppedByClose, 0u) << "every stage is undone before its connection is closed";
  EXPECT_EQ(s.unknownRefs, 0u);

  // The silent one still waits for its connection answer, but not for good.
  EXPECT_TRUE(statusShows("Sessions: 1\n  procRef 6: no controller, closing\n")) << status_;

  // And the service works as before.
  TsiSetupRequest request;
  request.sessionRef = 1;
  EXPECT_TRUE(setup(request).isConfirm());
  EXPECT_TRUE(statusShows("Sessions: 1\n  procRef 7: zun-tracecontroller sessionRef 1, set up", 200ms)) << status_;
}

// Sessions the daemon gives up on are closed at the service: a release the
// service never answers (given up 10 s after the request), and a connection
// the service confirms only after the daemon has given its setup up (10 s
// of setup guard, then 10 s for the connection answer).  Both at once.
TEST_F(LocalControllerTest, SessionsGivenUpAreClosedAtTheService) {
  TsiSetupRequest request;
  request.sessionRef = 1;
  ASSERT_TRUE(setup(request).isConfirm());
  ASSERT_EQ(tsi_.heldStages(), 4u);

  tsi_.setSilentFrom(TsiStage::Release);
  tsi_.setHoldConnects(true);
  tc_.sendRelease(1);
  request.sessionRef = 2;
  const TcResponse rej = setup(request, 30s);
  EXPECT_EQ(rej.rejectText(), "TSI UDP service did not answer");
  EXPECT_TRUE(waitUntil([&] { return tsi_.heldStages() == 0; }, 30s, 100ms))
      << tsi_.heldStages() << " stages still held after the unanswered release";
  ASSERT_TRUE(waitUntil([&] { return (status_ = tsiStatus()).find("Sessions: 0\n") != std::string::npos; }, 30s,
                        200ms))
      << status_;

  // Only now does the service open the connection asked for.
  EXPECT_EQ(tsi_.answerHeldConnects(), 1u);
  EXPECT_TRUE(waitUntil([&] { return tsi_.status().closes == 2; }, kAnswerBound, 100ms));
  const TsiServiceStatus s = tsi_.status();
  EXPECT_EQ(s.heldStages(), 0u);
  EXPECT_EQ(s.droppedByClose, 3u) << "the released session's association, registration and session";
  EXPECT_EQ(s.unknownRefs, 0u) << "each close names a connection the service handed out";
  EXPECT_EQ(requestsFromDaemon(tsi_), (std::vector<uint32_t>{kConnEstReq, kAssocReq, kRegReq, kSetupReq, kReleaseReq,
                                                         kConnEstReq, kConnCloseFwd, kConnCloseFwd}));
}

TEST_F(LocalControllerTest, ControllerKilledMidSetupHasItsSessionsReleased) {
  TsiSetupRequest request;
  request.sessionRef = 1;
  ASSERT_TRUE(setup(request).isConfirm());

  // Two more setups, held up at the stopped service.
  ASSERT_TRUE(tsi_.process().kill(SIGSTOP));
  for (uint32_t ref : {2u, 3u}) {
    request.sessionRef = ref;
    tc_.sendSetup(request);
  }
  // Our own round trip: once the daemon answers it, it has taken both setups.
  sendImage(subMessage(0, 40, 0, 20), daemon_->mailbox());
  ASSERT_TRUE(receiveFrom(daemon_->mailbox(), kSubMessageSignal)) << "daemon does not answer";

  tc_.kill(SIGKILL);
  // The service answers only once the daemon has taken the death, so that
  // the pending setups are released when they succeed.
  ASSERT_TRUE(statusShows("Trace Controllers: 0\n", 20ms)) << status_;
  // The two setups still wait for the service, and belong to nobody now.
  EXPECT_NE(status_.find("  procRef 1: no controller, connecting\n  procRef 2: no controller, connecting\n"),
            std::string::npos)
      << status_;
  ASSERT_TRUE(tsi_.process().kill(SIGCONT));

  EXPECT_TRUE(drained()) << tsi_.heldStages() << " stages still held";
  const TsiServiceStatus s = tsi_.status();
  EXPECT_EQ(s.closes, 3u);
  EXPECT_EQ(s.droppedByClose, 0u);
  EXPECT_EQ(s.unknownRefs, 0u);
  size_t releases = 0;
  for (uint32_t no : requestsFromDaemon(tsi_)) releases += no == kReleaseReq;
  EXPECT_EQ(releases, 3u) << "each session set up is released";
}

}  // namespace
}  // namespace e2e
}  // namespace zun
