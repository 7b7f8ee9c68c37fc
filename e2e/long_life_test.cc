// A long life in under a minute: thousands of commands from one shell
// mailbox, hundreds of links added and deleted again at a remote name
// service that takes the connect request and never answers, a FRU whose
// unit status server rejects the daemon, deleted and created again and
// again, and setups while the TSI UDP service answers no connect request.
// Afterwards every kind of work still succeeds (a new controller connects
// and gets a session, a command answers, the FRU is followed), and the
// daemon's routines, memory and descriptors are where a warm-up left them.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "e2e_support.h"
#include "zun/peers/peers.h"
#include "zun/testing/scoped_world.h"

namespace zun {
namespace e2e {
namespace {

using namespace zun::peers;

constexpr const char* kLdn = "ManagedElement=1,Equipment=1,FieldReplaceableUnit=RU-R";
constexpr const char* kSilentUnit = "silent";
constexpr uint32_t kUnanswered = 20;  // setups per round to a service that does not answer

// A remote "zun-diagns" that takes everything and answers nothing.
class SilentNameService : public Peer {
 public:
  std::string mailboxName() const override { return std::string(kSilentUnit) + "/zun-diagns"; }
  void onSignal(itc_mbox_id_t, const uint8_t*, size_t) override {}
  ControlStatus onCommand(uint32_t, Unpacker&, Packer&) override { return ControlStatus::UnknownCommand; }
};

uint32_t receivedCount(PeerHandle& peer) {
  Unpacker counts(peer.control(cmd::kReceivedCount));
  return counts.u32();
}

class LongLife {
 public:
  LongLife(Daemon& daemon, PeerHandle& silent, FruRiiServerHandle& frurii, UsiServerHandle& usi,
           TsiServiceHandle& tsi, TraceControllerHandle& controller)
      : daemon_(daemon), silent_(silent), frurii_(frurii), usi_(usi), tsi_(tsi), controller_(controller) {}

  // Commands from this process's one mailbox.
  void commands(int n) {
    for (int i = 0; i < n; ++i) {
      const CmdAnswers a = runCommandRaw(daemon_.mailbox(), {"bbts", "fru", "status"});
      ASSERT_TRUE(a.ended && a.returnValue == 0) << "command " << commands_;
      ++commands_;
    }
  }

  // Each link is connected to, unanswered, before it goes.
  void linkCycles(int n) {
    for (int i = 0; i < n; ++i) {
      const uint32_t before = receivedCount(silent_);
      ASSERT_TRUE(runCommandRaw(daemon_.mailbox(), {"bbts", "fru", "add", kSilentUnit}).ended);
      ASSERT_TRUE(waitUntil([&] { return receivedCount(silent_) > before; }, kAnswerBound, 1ms))
          << "no connect request in cycle " << i;
      ASSERT_TRUE(runCommandRaw(daemon_.mailbox(), {"bbts", "fru", "del", kSilentUnit}).ended);
      commands_ += 2;
    }
  }

  // Each time the unit status server is asked to connect, and rejects.
  void fruCycles(int n) {
    for (int i = 0; i < n; ++i) {
      const size_t before = usi_.state().connections.size();
      frurii_.deleteRepresentation(kLdn);
      frurii_.createRepresentation(kLdn);
      ASSERT_TRUE(waitUntil([&] { return usi_.state().connections.size() > before; }, kAnswerBound, 1ms))
          << "the FRU created again was not followed in cycle " << i;
      ASSERT_TRUE(waitUntil([&] { return frurii_.state().representations.back().confirmed; }, kAnswerBound, 1ms));
    }
  }

  // Setups to a service that answers no connect request: each is rejected
  // once its guard fires and forgotten once the wait for the connect answer
  // ends, while the rest of the work goes on.
  void round(int commands, int links, int frus) {
    tsi_.setSilentFrom(TsiStage::Connect);
    const size_t answered = controller_.responses().size();
    for (uint32_t i = 0; i < kUnanswered; ++i) {
      TsiSetupRequest request;
      request.sessionRef = ++sessionRef_;
      controller_.sendSetup(request);
    }
    this->commands(commands);
    linkCycles(links);
    fruCycles(frus);
    std::vector<TcResponse> rejects;
    ASSERT_TRUE(waitUntil([&] { return (rejects = controller_.responses()).size() >= answered + kUnanswered; }, 30s,
                          100ms));
    for (size_t i = answered; i < rejects.size(); ++i) {
      ASSERT_FALSE(rejects[i].isConfirm());
      EXPECT_EQ(rejects[i].rejectText(), "TSI UDP service did not answer");
    }
    tsi_.setSilentFrom(TsiStage::None);
    ASSERT_TRUE(waitUntil(
        [&] { return runCmd({"bbts", "tsi", "status"}).out.find("Sessions: 0\n") != std::string::npos; }, 30s, 200ms))
        << "the unanswered sessions were not forgotten";
  }

  int commandCount() const { return commands_; }

 private:
  Daemon& daemon_;
  PeerHandle& silent_;
  FruRiiServerHandle& frurii_;
  UsiServerHandle& usi_;
  TsiServiceHandle& tsi_;
  TraceControllerHandle& controller_;
  int commands_ = 0;
  uint32_t sessionRef_ = 0;
};

TEST(LongLifeTest, NothingAccumulatesAndEveryKindOfWorkStillSucceeds) {
  zun::testing::ScopedWorld world;
  PeerControl peers;
  TsiServiceHandle tsi = peers.startTsiService();
  PeerHandle silent = peers.start<SilentNameService>();
  FruRiiServerHandle frurii = peers.startFruRiiServer(fruRiiWith({kLdn}));
  UsiServerHandle usi = peers.startUsiServer(usiReporting(kLdn, "unitR"));
  usi.setConnectReject(true, 7);
  Daemon daemon(daemonEnvForReadings());
  ASSERT_TRUE(daemon.waitReady());
  ASSERT_TRUE(waitUntil([&] { return !usi.state().connections.empty(); }, kAnswerBound));
  ASSERT_TRUE(waitUntil([&] { return frurii.state().representations.back().confirmed; }, kAnswerBound));

  TraceControllerHandle early = peers.startTraceController();
  ASSERT_TRUE(waitUntil([&] { return !early.connections().empty(); }, kAnswerBound));

  // The warm-up, the same work as the round that follows, takes the
  // daemon's heap to where that work keeps it.
  LongLife life(daemon, silent, frurii, usi, tsi, early);
  ASSERT_NO_FATAL_FAILURE(life.round(2000, 250, 80));
  const ProcReading before = readProc(daemon.pid());
  const int routinesBefore = routinesInUse(daemon.mailbox());
  ASSERT_NO_FATAL_FAILURE(life.round(2000, 250, 80));

  const ProcReading after = readProc(daemon.pid());
  std::printf("long life: %d commands from one mailbox; daemon after the warm-up %s, at the end %s\n",
              life.commandCount(), describe(before).c_str(), describe(after).c_str());
  RecordProperty("rss_after_warm_up_kb", static_cast<int>(before.vmRssKb));
  RecordProperty("rss_at_end_kb", static_cast<int>(after.vmRssKb));
  EXPECT_EQ(routinesInUse(daemon.mailbox()), routinesBefore);
  ASSERT_GT(before.vmRssKb, 0);
  ASSERT_GT(before.fds, 0);
  EXPECT_LE(after.ownKb() - before.ownKb(), kRssToleranceKb);
  EXPECT_LE(after.fds - before.fds, kFdTolerance);

  // The FRU is followed once its server lets the daemon in.
  usi.setConnectReject(false);
  frurii.deleteRepresentation(kLdn);
  frurii.createRepresentation(kLdn);
  std::string status;
  EXPECT_TRUE(waitForFruStatus(fruStatusText({"unitR"}), &status)) << status;

  // A new controller connects and gets a session.
  TraceControllerConfig tcConfig;
  tcConfig.mailboxName = "tc-after-a-long-life";
  TraceControllerHandle tc = peers.startTraceController(tcConfig);
  ASSERT_TRUE(waitUntil([&] { return !tc.connections().empty(); }, kAnswerBound))
      << "a new controller got no connect request";
  tc.sendSetup();
  std::vector<TcResponse> answers;
  ASSERT_TRUE(waitUntil([&] { return !(answers = tc.responses()).empty(); }, kAnswerBound));
  EXPECT_TRUE(answers[0].isConfirm()) << answers[0].rejectText();
  tc.sendRelease(1);
  EXPECT_TRUE(waitUntil([&] { return tsi.heldStages() == 0; }, 30s, 100ms));

  // A command of another shell answers.
  const CmdOutcome o = runCmd({"bbts", "fru", "status"});
  EXPECT_EQ(o.exitCode, 0) << o.err;
  EXPECT_EQ(o.out, fruStatusText({"unitR"}));
  EXPECT_TRUE(daemon.stopCleanly(30s));
}

}  // namespace
}  // namespace e2e
}  // namespace zun
