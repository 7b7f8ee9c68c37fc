/*
 * Tests for command sessions. Each session is added to a routine table, given a proxy toward the
 * Kesh mailbox and started. The tests then check the messages the fake ITC recorded, the routines
 * left in the table and the captured log. run() starts sessions the way the factory does, and
 * settle() carries out removals that would otherwise wait for a dispatch. PrintRoutineTest calls
 * the proxy's print directly to check answers, the sender check and the 60-second timeout against
 * a clock the test moves by hand.
 */
#include "zun/cmd_session.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "fake_itc.h"
#include "message_builder.h"
#include "table_delivery.h"
#include "zun/log_capture.h"
#include "zun/routine_table.h"

namespace zun {
namespace {

using log::Level;
using testing::FakeItc;
using testing::SentMessage;

// Every message a session sends in these tests goes to this mailbox and routine, and every answer
// is sent back from them.
constexpr itc_mbox_id_t kKesh = 0x4242;
constexpr ZunObsRoutineId kKeshRoutine = 0x0305;

// Runs a script on start; the default abort stays.
class ScriptSession : public CmdSession {
 public:
  explicit ScriptSession(std::function<void(ScriptSession&)> script) : script_(std::move(script)) {}
  // The script gets the session itself, so a test can print and end from inside start().
  void start() override { script_(*this); }

 private:
  std::function<void(ScriptSession&)> script_;
};

class CmdSessionTest : public ::testing::Test {
 protected:
  void SetUp() override { log::capture::clear(); }

  // Starts a session the way the factory does.
  ZunObsRoutineId run(std::unique_ptr<CmdSession> session, TimerServiceInterface* t = nullptr) {
    // The raw pointer is taken first because the unique_ptr moves into the table two lines down;
    // from then on the table owns the session.
    CmdSession* raw = session.get();
    // The proxy is set before the session is added, so the life routine it creates takes the first
    // free id (1199) and the session takes a later one.
    raw->setProxy(std::make_unique<KeshCommandProxy>(table, kKesh, kKeshRoutine, t));
    const ZunObsRoutineId id = table.addRoutine(std::move(session));
    // start() runs only once the session is registered, so it already has its id when it prints or
    // ends.
    raw->start();
    // A session that ends inside start() is only marked for removal; without this,
    // table.routine(id) would still find it.
    settle();
    return id;
  }

  // Pending removals happen after a dispatch; outside one, this does it.
  void settle() { table.notifyAll({ITC_NO_MBOX}); }

  // The message is dispatched through the table and freed afterwards, as the main loop would do.
  void dispatch(const std::vector<uint8_t>& bytes, itc_mbox_id_t from) {
    testing::dispatchAndFree(itc, table, itc.makeMessage(bytes, from));
  }

  // Keeps the send order of the matching messages.
  std::vector<SentMessage> sentWith(uint16_t submsgno) const {
    std::vector<SentMessage> out;
    for (const SentMessage& m : itc.sent) {
      if (m.subMsgNo() == submsgno) out.push_back(m);
    }
    return out;
  }

  // Messages still alive besides the prepared monitor notifications.
  size_t strayMessages() const {
    // Monitor notifications are allocated in advance and stay alive while their monitor is armed,
    // so they are subtracted; any other live message counts as a leak.
    size_t prepared = 0;
    for (const auto& m : itc.monitors) prepared += m.msg ? 1 : 0;
    return itc.liveMessages() - prepared;
  }

  size_t routines() const {
    size_t n = 0;
    // Scans every possible id, occupied or not.
    for (size_t id = 0; id < RoutineTable::kMaxRoutines; ++id) n += table.routine(static_cast<ZunObsRoutineId>(id)) ? 1 : 0;
    return n;
  }

  FakeItc itc;
  RoutineTable table{itc, testing::kSubMessageSignal};
  // The timer service reads time through the lambda, so a test moves time by adding to now and
  // then calling runExpired().
  TimerService::Clock::time_point now{std::chrono::seconds(1000)};
  TimerService timers{[this] { return now; }};
};

TEST_F(CmdSessionTest, SetProxyStartsTheLifeRoutineAndTellsKesh) {
  run(std::make_unique<ScriptSession>([](ScriptSession&) {}));
  const ZunObsRoutineId life = 1199;  // the first free id
  ASSERT_NE(dynamic_cast<KeshCommandProxyLifeRoutine*>(table.routine(life)), nullptr);

  ASSERT_EQ(itc.monitors.size(), 1u);
  EXPECT_EQ(itc.monitors[0].watched, kKesh);
  // The prepared notification is addressed to the life routine as kAbortInd from Kesh's routine,
  // so if Kesh's mailbox goes away the command is aborted like an explicit abort.
  const SentMessage abortInd = itc.snapshot(itc.monitors[0].msg);
  EXPECT_EQ(abortInd.bytes, testing::subMessage(life, kKeshRoutine, kesh::kAbortInd).vec());

  ASSERT_EQ(itc.sent.size(), 1u);
  const SentMessage& startInd = itc.sent[0];
  EXPECT_EQ(startInd.to, kKesh);
  // The start indication is the bare 12-byte header; print and end add their fields from offset 12
  // on.
  EXPECT_EQ(startInd.size(), 12u);
  EXPECT_EQ(startInd.msgno(), testing::kSubMessageSignal);
  EXPECT_EQ(startInd.srcRoutine(), life);
  EXPECT_EQ(startInd.destRoutine(), kKeshRoutine);
  EXPECT_EQ(startInd.subMsgNo(), kesh::kCmdStartInd);
}

TEST_F(CmdSessionTest, OutputSessionPrintsTextAndNewlineThenEnds) {
  // 4 is the return value expected both in the CmdEndInd byte and in the CMD_END log record.
  const ZunObsRoutineId id = run(std::make_unique<OutputCmdSession>("No command received", 4));

  const std::vector<SentMessage> prints = sentWith(kesh::kPrintReq);
  ASSERT_EQ(prints.size(), 1u);
  const SentMessage& p = prints[0];
  EXPECT_EQ(p.to, kKesh);
  EXPECT_EQ(p.destRoutine(), kKeshRoutine);
  // 38-byte print header plus 20 text bytes, which are the 19 characters and the newline the
  // output session appends; the length sits at offset 16 and the text starts at 18.
  EXPECT_EQ(p.size(), 38u + 20u);
  EXPECT_EQ(p.be16(12), 0);
  EXPECT_EQ(p.be16(14), 0);
  EXPECT_EQ(p.be16(16), 20);
  EXPECT_EQ(p.text(18, 20), "No command received\n");
  // Prints are sent from a print routine of their own, not from the session.
  ASSERT_NE(dynamic_cast<KeshCommandProxyPrintRoutine*>(table.routine(p.srcRoutine())), nullptr);

  const std::vector<SentMessage> ends = sentWith(kesh::kCmdEndInd);
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(ends[0].size(), 14u);
  EXPECT_EQ(ends[0].bytes[12], 4);
  EXPECT_EQ(ends[0].to, kKesh);
  EXPECT_EQ(ends[0].destRoutine(), kKeshRoutine);
  EXPECT_EQ(itc.sent.back().subMsgNo(), kesh::kCmdEndInd);  // after the print

  // Session, life and temporary routine are gone; the print routine waits.
  EXPECT_EQ(table.routine(id), nullptr);
  EXPECT_EQ(table.routine(ends[0].srcRoutine()), nullptr);
  // The one routine left is the print routine, waiting for Kesh's answer with no timer because
  // run() passed none.
  EXPECT_EQ(routines(), 1u);

  std::vector<log::Record> cmdEnds;
  for (const log::Record& r : log::capture::records()) {
    if (r.level == Level::CMD_END) cmdEnds.push_back(r);
  }
  ASSERT_EQ(cmdEnds.size(), 1u);
  EXPECT_EQ(cmdEnds[0].cmdId, id);
  EXPECT_EQ(cmdEnds[0].retVal, 4);
  EXPECT_EQ(strayMessages(), 0u);
}

TEST_F(CmdSessionTest, PrintSplitsIntoPiecesOfAtMost50000BytesAllThroughOneRoutine) {
  struct Case {
    size_t size;
    std::vector<size_t> pieces;
  };
  // An empty print still sends one empty piece; 50001 bytes give 50000 + 1, and 120000 give 50000
  // + 50000 + 20000.
  const Case cases[] = {
      {0, {0}},
      {1, {1}},
      {50000, {50000}},
      {50001, {50000, 1}},
      {120000, {50000, 50000, 20000}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    // Clears the sent list so each case counts only its own prints; routines from earlier cases
    // stay in the table.
    itc.clearSent();
    std::string text;
    // The characters vary with position and with the 50000-byte block, so a shifted or reordered
    // piece fails the join; for example i = 50000 gives 'a' + 1 + 6 = 'h'.
    for (size_t i = 0; i < c.size; ++i) text += static_cast<char>('a' + (i / 50000) + (i % 7));
    run(std::make_unique<ScriptSession>([&](ScriptSession& s) {
      s.print(text);
      s.end(0);
    }));
    const std::vector<SentMessage> prints = sentWith(kesh::kPrintReq);
    ASSERT_EQ(prints.size(), c.pieces.size());
    std::string joined;
    for (size_t i = 0; i < prints.size(); ++i) {
      EXPECT_EQ(prints[i].be16(16), c.pieces[i]);
      EXPECT_EQ(prints[i].size(), 38 + c.pieces[i]);
      joined += prints[i].text(18, c.pieces[i]);
      // Every piece of one print goes through the same print routine.
      EXPECT_EQ(prints[i].srcRoutine(), prints[0].srcRoutine());
    }
    EXPECT_EQ(joined, text);
    EXPECT_NE(dynamic_cast<KeshCommandProxyPrintRoutine*>(table.routine(prints[0].srcRoutine())), nullptr);
  }
}

class PrintRoutineTest : public CmdSessionTest {
 protected:
  // One print through the proxy with a recording callback.
  ZunObsRoutineId print(TimerServiceInterface* t) {
    // A bare proxy, with no session or life routine.
    KeshCommandProxy proxy(table, kKesh, kKeshRoutine, t);
    itc_msg* msg = itc.alloc(38 + 2, testing::kSubMessageSignal);
    wire::storeHost16(wire::bytes(msg) + 16, 2);
    // The callback gets Kesh's answer message and its size; it records the 16-bit value at offset
    // 12.
    proxy.print(msg, [this](itc_msg*& m, unsigned size) {
      answers.push_back(wire::loadHost16(wire::bytes(m) + 12));
      sizes.push_back(size);
    });
    // print() takes ownership of the message and clears the caller's pointer.
    EXPECT_EQ(msg, nullptr);
    return itc.sent.back().srcRoutine();
  }

  std::vector<uint16_t> answers;
  std::vector<unsigned> sizes;
};

TEST_F(PrintRoutineTest, KeshAnswerOfAnyNumberEndsTheRoutine) {
  const ZunObsRoutineId id = print(nullptr);
  EXPECT_EQ(itc.sent.back().be16(16), 2);  // converted to network order
  // Sub number 77 is arbitrary: any 14-byte message from Kesh counts as the answer.
  dispatch(testing::subMessage(id, kKeshRoutine, 77, 14).be16(12, 0x1234), kKesh);
  EXPECT_EQ(answers, std::vector<uint16_t>{0x1234});
  EXPECT_EQ(sizes, std::vector<unsigned>{14});
  EXPECT_EQ(table.routine(id), nullptr);
}

TEST_F(PrintRoutineTest, RoutineOfManyPrintsEndsWithTheirLastAnswer) {
  // With timers, three prints in a row share one print routine, and each waits for its own answer
  // in order.
  KeshCommandProxy proxy(table, kKesh, kKeshRoutine, &timers);
  for (uint16_t i = 0; i < 3; ++i) {
    itc_msg* msg = itc.alloc(38, testing::kSubMessageSignal);
    wire::storeHost16(wire::bytes(msg) + 16, 0);
    proxy.print(msg, [this, i](itc_msg*&, unsigned) { answers.push_back(i); });
  }
  const ZunObsRoutineId id = itc.sent.back().srcRoutine();
  EXPECT_EQ(itc.sent.front().srcRoutine(), id);
  // 0x999 is 2457, the number in the logged error; that answer is not counted.
  dispatch(testing::subMessage(id, kKeshRoutine, 8, 14), 0x999);  // not Kesh's
  for (int i = 0; i < 2; ++i) dispatch(testing::subMessage(id, kKeshRoutine, 8, 14), kKesh);
  EXPECT_EQ(answers, (std::vector<uint16_t>{0, 1}));
  // Answers came within the time-out: Kesh gets another one, with one timer.
  now += std::chrono::seconds(60);
  timers.runExpired();
  ASSERT_NE(table.routine(id), nullptr);
  EXPECT_EQ(timers.queued(), 1u);
  dispatch(testing::subMessage(id, kKeshRoutine, 8, 14), kKesh);
  EXPECT_EQ(answers, (std::vector<uint16_t>{0, 1, 2}));
  // The last outstanding answer removes the routine.
  EXPECT_EQ(table.routine(id), nullptr);
  EXPECT_EQ(log::capture::messages(Level::ERROR),
            std::vector<std::string>{"Print routine " + std::to_string(id) + " answer from unexpected mailbox 2457"});

  // The next print gets a routine of its own.
  itc_msg* msg = itc.alloc(38, testing::kSubMessageSignal);
  wire::storeHost16(wire::bytes(msg) + 16, 0);
  // A null callback is accepted.
  proxy.print(msg, nullptr);
  EXPECT_NE(table.routine(itc.sent.back().srcRoutine()), nullptr);
}

TEST_F(PrintRoutineTest, ShortAnswerIsLoggedAndDropped) {
  const ZunObsRoutineId id = print(nullptr);
  // 13 bytes is one short of the 14 expected, so the answer is logged and dropped, and the routine
  // keeps waiting.
  dispatch(testing::subMessage(id, kKeshRoutine, 9, 13), kKesh);
  EXPECT_TRUE(answers.empty());
  EXPECT_NE(table.routine(id), nullptr);
  EXPECT_TRUE(log::capture::contains(Level::ERROR, "Print routine 1199 dropped answer of 13 bytes, expected 14"));
}

TEST_F(PrintRoutineTest, WithoutAnAnswerTheRoutineGoesAfter60Seconds) {
  const ZunObsRoutineId id = print(&timers);
  // 59 seconds, then 1 more, shows that the timeout fires at exactly 60 s.
  now += std::chrono::seconds(59);
  timers.runExpired();
  EXPECT_NE(table.routine(id), nullptr);
  now += std::chrono::seconds(1);
  timers.runExpired();
  EXPECT_EQ(table.routine(id), nullptr);
  EXPECT_TRUE(log::capture::contains(Level::ERROR, "Print routine 1199 got no answer from Kesh in time, removed"));
  EXPECT_TRUE(answers.empty());
}

TEST_F(PrintRoutineTest, AnswerInTimeCancelsTheTimeout) {
  const ZunObsRoutineId id = print(&timers);
  dispatch(testing::subMessage(id, kKeshRoutine, 8, 14), kKesh);
  EXPECT_EQ(table.routine(id), nullptr);
  now += std::chrono::seconds(61);
  timers.runExpired();
  // Removing the routine on the answer also took its timer off the queue.
  EXPECT_EQ(timers.queued(), 0u);
  EXPECT_TRUE(log::capture::messages(Level::ERROR).empty());
}

TEST_F(PrintRoutineTest, WithoutTimersTheRoutineWaits) {
  const ZunObsRoutineId id = print(nullptr);
  EXPECT_EQ(timers.queued(), 0u);
  EXPECT_NE(table.routine(id), nullptr);
}

TEST_F(CmdSessionTest, StraySubMessageToASessionIsLoggedAndOtherwiseIgnored) {
  const ZunObsRoutineId id = run(std::make_unique<ScriptSession>([](ScriptSession&) {}));
  ::testing::internal::CaptureStderr();
  // Sub number 4 has no handler in a session: it is reported on stderr and in the log, and the
  // session neither ends nor goes away.
  dispatch(testing::subMessage(id, kKeshRoutine, 4), kKesh);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Unhandled itc_message\n");
  EXPECT_EQ(log::capture::messages(Level::ERROR), std::vector<std::string>{"Unhandled itc_message"});
  EXPECT_NE(table.routine(id), nullptr);
  EXPECT_EQ(sentWith(kesh::kCmdEndInd).size(), 0u);
}

TEST_F(CmdSessionTest, LifeRoutineStopsItsArmedMonitorWhenDestroyed) {
  run(std::make_unique<ScriptSession>([](ScriptSession&) {}));
  auto* life = dynamic_cast<KeshCommandProxyLifeRoutine*>(table.routine(1199));
  ASSERT_NE(life, nullptr);
  // The id the life routine stores must match the monitor the fake armed, because that is the id
  // removal unmonitors.
  EXPECT_EQ(life->monitorId(), static_cast<int32_t>(itc.monitors[0].monitorId));
  table.removeRoutine(1199);
  EXPECT_EQ(itc.unmonitored, std::vector<itc_monitor_id_t>{itc.monitors[0].monitorId});
}

TEST_F(CmdSessionTest, OverriddenAbortIsCalledInsteadOfTheDefault) {
  class Stubborn : public CmdSession {
   public:
    void start() override {}
    void abort() override { end(9); }
  };
  const ZunObsRoutineId id = run(std::make_unique<Stubborn>());
  // The abort goes to the life routine (1199), which calls the session's overridden abort(); its
  // end(9) is what Kesh receives.
  dispatch(testing::subMessage(1199, kKeshRoutine, kesh::kAbortInd), kKesh);
  EXPECT_EQ(table.routine(id), nullptr);
  ASSERT_EQ(sentWith(kesh::kCmdEndInd).size(), 1u);
  EXPECT_EQ(sentWith(kesh::kCmdEndInd)[0].bytes[12], 9);
}

TEST_F(CmdSessionTest, SecondEndIsIgnored) {
  run(std::make_unique<ScriptSession>([](ScriptSession& s) {
    // Only the first end sends CmdEndInd; the second is refused with one error in the log.
    s.end(0);
    s.end(3);
  }));
  ASSERT_EQ(sentWith(kesh::kCmdEndInd).size(), 1u);
  EXPECT_EQ(sentWith(kesh::kCmdEndInd)[0].bytes[12], 0);
  EXPECT_EQ(log::capture::messages(Level::ERROR).size(), 1u);
}

TEST_F(CmdSessionTest, EndWithAFullTableLeaksNoMessage) {
  const ZunObsRoutineId id = run(std::make_unique<ScriptSession>([](ScriptSession&) {}));
  auto* session = dynamic_cast<CmdSession*>(table.routine(id));
  while (table.freeIdCount() > 0) table.addRoutine(std::make_unique<Routine>());
  EXPECT_THROW(session->end(0), RoutineTable::Exception::RangeError);
  EXPECT_EQ(strayMessages(), 0u);
}

}  // namespace
}  // namespace zun
