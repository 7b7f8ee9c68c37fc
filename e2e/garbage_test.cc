// Garbage: for a few seconds, processes the daemon does not know send it
// random and cut-short messages of every signal number it handles (and of
// random ones).  Afterwards, while those processes still live (with
// whatever the daemon keeps for them), it still sets up a session for its
// controller, still runs a command, still connects to a new controller, and
// stops cleanly.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "cmd_protocol.h"
#include "e2e_support.h"
#include "zun/peers/peers.h"
#include "zun/testing/scoped_world.h"
#include "zun/wire.h"

namespace zun {
namespace e2e {
namespace {

using namespace zun::peers;
using Clock = std::chrono::steady_clock;
using zun::testing::ChildProcess;

constexpr auto kGarbageTime = 5s;
constexpr int kSenders = 2;
// Messages between two round trips, so the daemon's queue stays short.
constexpr int kBurst = 64;
constexpr uint16_t kSyncRoutine = 999;
// Between a sender and the test: the sender is through with its garbage; the
// test has made its checks.
constexpr uint32_t kSenderDone = 0x7E5A0001;
constexpr uint32_t kSenderFinish = 0x7E5A0002;

const uint32_t kHandledNumbers[] = {
    0x01900000, 0x01900001, 0x01900002,                           // name server
    0x01743101, 0x01743102, 0x01743104, 0x01743106,               // FruRii
    0x01742B01, 0x01742B02, 0x01742B03, 0x01742B05, 0x01742B06,  // unit status
};

class Garbage {
 public:
  explicit Garbage(uint32_t seed) : rng_(seed) {}

  std::vector<uint8_t> next() {
    switch (pick(10)) {
      case 0:
      case 1:
      case 2:
      case 3:
        return subMessage();
      case 4:
      case 5:
        return withNumber(kHandledNumbers[pick(sizeof kHandledNumbers / sizeof kHandledNumbers[0])]);
      case 6:
      case 7:
        return withNumber(0x01A00340 + pick(0x40));  // TSI UDP, ITC_LOCATE included
      case 8:
        return nameServerLike();
      default:
        return withNumber(static_cast<uint32_t>(rng_()));
    }
  }

 private:
  uint32_t pick(uint32_t n) { return std::uniform_int_distribution<uint32_t>(0, n - 1)(rng_); }

  // Cut short, about right, or long; never below the signal number.
  size_t size() {
    switch (pick(5)) {
      case 0: return 4 + pick(8);
      case 1: return 12 + pick(30);
      case 2: return 100 + pick(30);
      case 3: return 540 + pick(40);
      default: return 4 + pick(1500);
    }
  }

  std::vector<uint8_t> randomBytes(uint32_t number, size_t n) {
    std::vector<uint8_t> b(n);
    for (uint8_t& x : b) x = static_cast<uint8_t>(rng_());
    wire::storeHost32(b.data(), number);
    // Small words where references usually are, so some look like ours.
    for (size_t at = 4; at + 4 <= n && at <= 16; at += 4)
      if (pick(2) == 0) wire::storeBe32(b.data() + at, pick(16));
    return b;
  }

  std::vector<uint8_t> withNumber(uint32_t number) { return randomBytes(number, size()); }

  std::vector<uint8_t> subMessage() {
    static const uint16_t kFixed[] = {0, 0, 0, 1, 1};
    uint16_t dest;
    switch (pick(4)) {
      case 0: dest = kFixed[pick(5)]; break;
      case 1: dest = static_cast<uint16_t>(1180 + pick(20)); break;  // routines handed out from 1199 down
      case 2: dest = static_cast<uint16_t>(pick(1200)); break;
      default: dest = static_cast<uint16_t>(rng_()); break;
    }
    const uint16_t no = static_cast<uint16_t>(pick(4) == 0 ? rng_() : pick(10));
    std::vector<uint8_t> b;
    if (dest == 1 && no == 3 && pick(2) == 0) {
      b = commandRequest();
    } else if (dest == 0 && no == 0 && pick(2) == 0) {
      b = randomBytes(kSubMessageSignal, 562);
      wire::storeBe16(b.data() + 528, pick(3) == 0 ? static_cast<uint16_t>(rng_()) : 4 + 2 * pick(2));
    } else {
      b = randomBytes(kSubMessageSignal, size());
    }
    if (b.size() >= 12) {
      wire::storeBe16(b.data() + 4, dest);
      wire::storeBe16(b.data() + 6, static_cast<uint16_t>(rng_()));
      wire::storeBe16(b.data() + 8, no);
    }
    if (pick(4) == 0) b.resize(4 + pick(static_cast<uint32_t>(b.size() - 3)));  // cut anywhere
    return b;
  }

  std::vector<uint8_t> commandRequest() {
    static const char* const kWords[] = {"bbts", "fru", "add", "del", "delete", "status", "-h", "--help",
                                         "-x", "unitQ", "a/b", "", "@tpz"};
    std::vector<std::string> args;
    const uint32_t n = 1 + pick(5);
    for (uint32_t i = 0; i < n; ++i) args.push_back(kWords[pick(sizeof kWords / sizeof kWords[0])]);
    if (pick(2) == 0) args[0] = "bbts";
    const cmdclient::Bytes b = cmdclient::encodeRequest(args, static_cast<ZunObsRoutineId>(rng_()));
    return std::vector<uint8_t>(b.begin(), b.end());
  }

  // An added or removed service indication, or a subscribe answer, with a
  // small subscription id and a name that may exist.
  std::vector<uint8_t> nameServerLike() {
    static const char* const kNames[] = {"zun-tracecontroller", "tsi-udp-service", "frurii-server",
                                         "nobody-here", "zun-diaghandler"};
    const uint32_t number = 0x01900000 + pick(3);
    if (number == 0x01900000) {
      std::vector<uint8_t> b = randomBytes(number, 16);
      wire::storeHost32(b.data() + 4, 1 + pick(8));
      return b;
    }
    const std::string huntpath = kNames[pick(sizeof kNames / sizeof kNames[0])];
    std::vector<uint8_t> b(20 + huntpath.size() + 2, 0);
    wire::storeHost32(b.data(), number);
    wire::storeHost32(b.data() + 4, 1 + pick(8));
    wire::storeHost32(b.data() + 12, static_cast<uint32_t>(huntpath.size() + 1));
    std::memcpy(b.data() + 20, huntpath.data(), huntpath.size());
    if (pick(3) == 0) b.resize(4 + pick(static_cast<uint32_t>(b.size() - 3)));
    return b;
  }

  std::mt19937 rng_;
};

void sendBytes(const std::vector<uint8_t>& b, itc_mbox_id_t to) {
  itc_msg* m = itc_alloc(b.size(), wire::loadHost32(b.data()));
  std::memcpy(wire::bytes(m), b.data(), b.size());
  itc_send(&m, to, ITC_OWN_MBOX);
}

// The body of one sender process.  Exit status: 0, or 2 to 5 when ITC, the
// daemon or the test failed it.
int sendGarbage(const std::string& name, uint32_t seed, itc_mbox_id_t test) {
  if (itc_init(1, 0, nullptr, nullptr, 0) != 0 || itc_create_mailbox(name.c_str(), 0) == ITC_NO_MBOX) return 2;
  const itc_mbox_id_t daemon = itc_locate(kDaemonName);
  if (daemon == ITC_NO_MBOX) return 3;
  Garbage garbage(seed);
  unsigned long sent = 0;
  const auto end = Clock::now() + kGarbageTime;
  while (Clock::now() < end) {
    for (int i = 0; i < kBurst; ++i) sendBytes(garbage.next(), daemon);
    sent += kBurst;
    // A command the daemon does not run gets its reject from a routine of
    // its own: once it is here, the daemon has taken the whole burst and
    // still has room for a routine.  Whatever else comes is dropped.
    const cmdclient::Bytes sync = cmdclient::encodeRequest({"bbts"}, kSyncRoutine);
    sendBytes(std::vector<uint8_t>(sync.begin(), sync.end()), daemon);
    const auto bound = Clock::now() + kAnswerBound;
    bool answered = false;
    while (!answered && Clock::now() < bound) {
      itc_msg* m = itc_receive(nullptr, 200, ITC_ANY_SENDER);
      if (m == nullptr) continue;
      const uint8_t* p = wire::bytes(m);
      answered = itc_sender(m) == daemon && m->msgno == kSubMessageSignal && itc_size(m) >= 12 &&
                 wire::loadBe16(p + 4) == kSyncRoutine && wire::loadBe16(p + 8) == kesh::kCmdRej;
      itc_free(&m);
    }
    if (!answered) return 4;
  }
  std::printf("%s: %lu messages sent\n", name.c_str(), sent);
  // The mailbox stays, with all the daemon keeps for it, until the test has
  // made its checks.
  sendBytes(Image(kSenderDone, 4).bytes(), test);
  const uint32_t finish[] = {1, kSenderFinish};
  itc_msg* m = itc_receive(finish, static_cast<int32_t>(std::chrono::milliseconds(60s).count()), test);
  if (m == nullptr) return 5;
  itc_free(&m);
  itc_exit();
  return 0;
}

TEST(GarbageTest, DaemonStillServesAfterRandomAndCutShortMessages) {
  zun::testing::ScopedWorld world;
  PeerControl peers;
  TsiServiceHandle tsi = peers.startTsiService();
  FruRiiServerHandle frurii = peers.startFruRiiServer();
  Daemon daemon;
  ASSERT_TRUE(daemon.waitReady());
  TraceControllerHandle tc = peers.startTraceController();
  ASSERT_TRUE(waitUntil([&] { return !tc.connections().empty(); }, kAnswerBound));

  auto setupConfirmed = [&](uint32_t sessionRef) {
    const size_t before = tc.responses().size();
    TsiSetupRequest r;
    r.sessionRef = sessionRef;
    tc.sendSetup(r);
    std::vector<TcResponse> all;
    return waitUntil([&] { return (all = tc.responses()).size() > before; }, kAnswerBound) && all[before].isConfirm();
  };
  ASSERT_TRUE(setupConfirmed(1)) << "before the garbage";

  // ZUN_E2E_SEED repeats a run.
  const char* fixed = std::getenv("ZUN_E2E_SEED");
  const uint32_t seed = fixed ? static_cast<uint32_t>(std::strtoul(fixed, nullptr, 10)) : std::random_device()();
  std::printf("garbage: seed %u\n", seed);
  RecordProperty("seed", static_cast<int>(seed & 0x7FFFFFFF));
  std::vector<ChildProcess> senders;
  const itc_mbox_id_t test = peers.mailbox();
  for (int i = 0; i < kSenders; ++i) {
    const std::string name = "garbage-" + std::to_string(i);
    const uint32_t s = seed + static_cast<uint32_t>(i);
    senders.push_back(ChildProcess::fork_run([name, s, test] { return sendGarbage(name, s, test); }));
  }
  std::vector<itc_mbox_id_t> done;
  const uint32_t doneFilter[] = {1, kSenderDone};
  const auto doneBound = Clock::now() + kGarbageTime + 60s;
  while (done.size() < senders.size() && Clock::now() < doneBound) {
    itc_msg* m = itc_receive(doneFilter, 200, ITC_ANY_SENDER);
    if (m == nullptr) continue;
    done.push_back(itc_sender(m));
    itc_free(&m);
  }
  auto finishSenders = [&] {
    for (itc_mbox_id_t sender : done) sendImage(Image(kSenderFinish, 4), sender);
    for (ChildProcess& s : senders) {
      ASSERT_TRUE(s.wait_for(60s)) << "a sender hung";
      EXPECT_EQ(s.exit_code(), 0) << "2: no ITC, 3: no daemon, 4: the daemon stopped answering, 5: not finished "
                                  << "(seed " << seed << ")";
    }
  };
  if (done.size() < senders.size()) {
    finishSenders();
    FAIL() << "a sender did not get through its garbage (seed " << seed << ")";
  }

  ASSERT_TRUE(daemon.running()) << "exit code " << daemon.process().exit_code() << ", signal "
                                << daemon.process().term_signal() << " (seed " << seed << ")";
  EXPECT_TRUE(setupConfirmed(2)) << "after the garbage (seed " << seed << ")";
  const CmdOutcome status = runCmd({"bbts", "fru", "status"});
  EXPECT_EQ(status.exitCode, 0) << status.err;
  // The daemon still finds a controller that comes now.
  TraceControllerConfig laterConfig;
  laterConfig.mailboxName = "tc-after-garbage";
  TraceControllerHandle later = peers.startTraceController(laterConfig);
  EXPECT_TRUE(waitUntil([&] { return !later.connections().empty(); }, kAnswerBound))
      << "a controller started after the garbage got no connect request (seed " << seed << ")";
  finishSenders();
  tc.sendRelease(1);
  tc.sendRelease(2);
  EXPECT_TRUE(daemon.stopCleanly()) << "exit code " << daemon.process().exit_code() << ", signal "
                                    << daemon.process().term_signal() << " (seed " << seed << ")";
}

// The name server's answers come with no sender mailbox; the same numbers
// from an ordinary mailbox are somebody else's.  A subscribe answer with a
// client reference the daemon never used must not cancel its subscriptions.
TEST(GarbageTest, ForgedSubscribeAnswersCancelNoSubscription) {
  zun::testing::ScopedWorld world;
  PeerControl peers;
  Daemon daemon;
  ASSERT_TRUE(daemon.waitReady());
  // Subscription ids count up from 1 in a world: these cover the daemon's.
  for (uint32_t id = 1; id <= 8; ++id) {
    sendImage(Image(0x01900000, 16).host32(4, id).host32(8, 0xDEAD0001).host32(12, 0xDEAD0001), daemon.mailbox());
  }
  sendImage(zun::peers::subMessage(0, 40, 0, 20), daemon.mailbox());
  ASSERT_TRUE(receiveFrom(daemon.mailbox(), kSubMessageSignal)) << "the daemon took everything before";

  TraceControllerHandle tc = peers.startTraceController();
  EXPECT_TRUE(waitUntil([&] { return !tc.connections().empty(); }, kAnswerBound))
      << "the controller got no connect request: the daemon dropped its subscription";
  EXPECT_TRUE(daemon.stopCleanly());
}

}  // namespace
}  // namespace e2e
}  // namespace zun
