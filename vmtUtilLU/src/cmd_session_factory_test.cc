/*
 * Drives a CmdSessionFactory placed at its fixed id in a RoutineTable over FakeItc. Each test
 * sends requests built byte by byte as Kesh would and checks the sub-messages sent back, the
 * captured log and tracepoint records, which routines remain in the table, the monitors and the
 * counters. TestCommand picks its behaviour from its first argument. HoldSession never ends, so
 * abort and timeout paths can be reached, and FailingSession throws from start. The fixture
 * registers bbts, with fru as its child, and tst; the clock is driven by hand.
 */
#include "zun/cmd_session_factory.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "fake_itc.h"
#include "message_builder.h"
#include "table_delivery.h"
#include "zun/log_capture.h"
#include "zun/routine_table.h"

namespace zun {
namespace {

using namespace std::string_literals;
using log::Level;
using testing::Bytes;
using testing::FakeItc;
using testing::SentMessage;
using Args = std::vector<std::string>;

// The fake Kesh's mailbox and routine; every answer must be addressed to them.
constexpr itc_mbox_id_t kKesh = 0x4242;
constexpr ZunObsRoutineId kKeshRoutine = 0x0305;

// start does nothing and never calls end, so the session, its life routine and its monitor stay in
// place until an abort.
class HoldSession : public CmdSession {
 public:
  void start() override {}
};

// Throws before it has ended, which takes runSession's remove-and-rethrow path.
class FailingSession : public CmdSession {
 public:
  void start() override { throw CmdParserError("late"); }
};

// Its first argument says what to do.
class TestCommand : public CmdParser {
 public:
  explicit TestCommand(const std::string& name) : CmdParser(name, "test command") {}
  // Every call is recorded. Any first argument not listed, or none, gives an output session that
  // prints "ran" and returns 0.
  std::unique_ptr<CmdSession> createSession(const Args& args) override {
    calls.push_back(args);
    const std::string what = args.empty() ? "" : args[0];
    if (what == "hold") return std::make_unique<HoldSession>();
    if (what == "notimpl") throw NotImplementedError("not here");
    if (what == "code") throw CmdParserErrorCode("code text", 7);
    if (what == "error") throw CmdParserError("error text");
    if (what == "std") throw std::runtime_error("boom");
    if (what == "null") return nullptr;
    if (what == "startfail") return std::make_unique<FailingSession>();
    return std::make_unique<OutputCmdSession>("ran", 0);
  }
  std::vector<Args> calls;
};

// A request as Kesh sends it.
Bytes request(const std::string& area, uint8_t count, uint32_t version = 1) {
  // The version sits at 12, the count at 16, an ignored filler byte 0xEE at 17, the length at 18
  // and the area from 20, so the size is 20 plus the area. Tests craft broken requests with
  // resize, or by overwriting the length with be16.
  return testing::subMessage(CmdSessionFactory::kRoutineId, kKeshRoutine, kesh::kCmdReq, 20 + area.size())
      .be32(12, version)
      .u8(16, count)
      .u8(17, 0xEE)
      .be16(18, static_cast<uint16_t>(area.size()))
      .text(20, area);
}

class CmdSessionFactoryTest : public ::testing::Test {
 protected:
  // The timers and counters handed to the factory give print routines a timeout and let the
  // counters test read the totals.
  void SetUp() override {
    log::capture::clear();
    auto f = std::make_unique<CmdSessionFactory>(&timers, &counters);
    factory = f.get();
    table.addRoutine(std::move(f), CmdSessionFactory::kRoutineId);
    bbts->addSubcommand(fru);
    factory->addCommand(bbts);
    factory->addCommand(tst);
  }

  // Delivers one message through the table and frees it, as one dispatch.
  void send(const std::vector<uint8_t>& bytes, itc_mbox_id_t from = kKesh) {
    testing::dispatchAndFree(itc, table, itc.makeMessage(bytes, from));
  }

  void reset() {
    itc.clearSent();
    log::capture::clear();
  }

  std::vector<uint16_t> sentNumbers() const {
    std::vector<uint16_t> out;
    for (const SentMessage& m : itc.sent) out.push_back(m.subMsgNo());
    return out;
  }

  // Joins the text of every print request, taking the length at 16 and the text from 18.
  std::string printed() const {
    std::string out;
    for (const SentMessage& m : itc.sent) {
      if (m.subMsgNo() == kesh::kPrintReq) out += m.text(18, m.be16(16));
    }
    return out;
  }

  std::vector<log::Record> events(Level level) const {
    std::vector<log::Record> out;
    for (const log::Record& r : log::capture::records()) {
      if (r.level == level) out.push_back(r);
    }
    return out;
  }

  // Scans every id of the table and counts the ones in use.
  size_t routines() const {
    size_t n = 0;
    for (size_t id = 0; id < RoutineTable::kMaxRoutines; ++id) {
      n += table.routine(static_cast<ZunObsRoutineId>(id)) ? 1 : 0;
    }
    return n;
  }

  // Starts "tst hold"; returns the life routine's id.
  ZunObsRoutineId hold(itc_mbox_id_t from = kKesh) {
    send(request("tst\0hold\0"s, 2), from);
    // A held session sends nothing after the start indication, so the last message sent is the
    // life routine's, and its source is the life routine's id.
    return itc.sent.back().srcRoutine();
  }

  FakeItc itc;
  CmdCounters counters;
  RoutineTable table{itc, testing::kSubMessageSignal};
  TimerService::Clock::time_point now{std::chrono::seconds(1000)};
  // The service reads its time from now, so advancing now and calling runExpired fires due timers.
  TimerService timers{[this] { return now; }};
  CmdSessionFactory* factory = nullptr;
  std::shared_ptr<CmdParser> bbts = std::make_shared<CmdParser>("bbts", "Base band trace session.");
  std::shared_ptr<TestCommand> fru = std::make_shared<TestCommand>("fru");
  std::shared_ptr<TestCommand> tst = std::make_shared<TestCommand>("tst");
};

TEST_F(CmdSessionFactoryTest, WalksTheArgumentArea) {
  struct Case {
    const char* title;
    std::string area;
    uint8_t count;
    Args fruArgs;
    std::string cmdLine;
  };
  // The cases check that the last byte ends the last argument whatever it holds, and that empty
  // arguments are kept and show as extra spaces in the traced command line.
  const Case cases[] = {
      {"three NUL-terminated strings", "bbts\0fru\0status\0"s, 3, {"status"}, "bbts fru status"},
      {"last byte is not NUL", "bbts\0fru\0statusX"s, 3, {"status"}, "bbts fru status"},
      {"empty argument in between", "bbts\0fru\0\0x\0"s, 4, {"", "x"}, "bbts fru  x"},
      {"empty argument at the end", "bbts\0fru\0a\0\0"s, 4, {"a", ""}, "bbts fru a "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    reset();
    fru->calls.clear();
    send(request(c.area, c.count));
    ASSERT_EQ(fru->calls.size(), 1u);
    EXPECT_EQ(fru->calls[0], c.fruArgs);
    const auto starts = events(Level::CMD_START);
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_EQ(starts[0].msg, c.cmdLine);
    // The output session's text plus the newline added when it is printed.
    EXPECT_EQ(printed(), "ran\n");
  }
}

// The three messages come from the life routine, the print routine and a temporary routine,
// checked through their source ids below.
TEST_F(CmdSessionFactoryTest, SessionLifeIsStartIndPrintsEndIndWithTracepoints) {
  send(request("bbts\0fru\0status\0"s, 3));
  // Ids: life routine 1199, session 1198, print routine 1197, temporary 1196.
  ASSERT_EQ(sentNumbers(), (std::vector<uint16_t>{5, 8, 7}));
  for (const SentMessage& m : itc.sent) {
    EXPECT_EQ(m.to, kKesh);
    EXPECT_EQ(m.destRoutine(), kKeshRoutine);
  }
  EXPECT_EQ(itc.sent[0].srcRoutine(), 1199);
  EXPECT_EQ(itc.sent[1].srcRoutine(), 1197);
  EXPECT_EQ(itc.sent[2].srcRoutine(), 1196);
  // Byte 12 of the end indication carries the return value, here 0.
  EXPECT_EQ(itc.sent[2].bytes[12], 0);

  const auto starts = events(Level::CMD_START);
  const auto ends = events(Level::CMD_END);
  ASSERT_EQ(starts.size(), 1u);
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(starts[0].cmdId, 1198);
  EXPECT_EQ(ends[0].cmdId, 1198);
  EXPECT_EQ(ends[0].retVal, 0);
  // Session, life routine (its monitor stopped) and temporary routine are
  // gone; the print routine waits for Kesh's answer.
  EXPECT_EQ(table.routine(1198), nullptr);
  EXPECT_EQ(table.routine(1196), nullptr);
  EXPECT_EQ(table.routine(1199), nullptr);
  // Exactly one unmonitor, of the monitor the life routine started.
  EXPECT_EQ(itc.unmonitored, std::vector<itc_monitor_id_t>{itc.monitors.at(0).monitorId});
  EXPECT_NE(table.routine(1197), nullptr);
}

// 1300 runs on one mailbox need every session, life routine and, once answered, print routine to
// go. Without that the table would run out of ids. Afterwards only the factory remains and every
// monitor has been undone. A held command then adds its session and its life routine, which makes
// 3.
TEST_F(CmdSessionFactoryTest, OneKeshMailboxRunsMoreCommandsThanTheTableHolds) {
  for (int i = 0; i < 1300; ++i) {
    reset();
    send(request("tst\0ok\0"s, 2));
    ASSERT_EQ(sentNumbers(), (std::vector<uint16_t>{5, 8, 7})) << "command " << i;
    // An answer of kPrintCfmSize bytes addressed to the print routine. Its only expected print is
    // met, so the routine removes itself.
    send(testing::subMessage(itc.sent[1].srcRoutine(), kKeshRoutine, 9, kesh::kPrintCfmSize));
  }
  EXPECT_EQ(routines(), 1u);
  EXPECT_EQ(itc.unmonitored.size(), itc.monitors.size());
  // Room for a command that stays.
  hold();
  EXPECT_EQ(routines(), 3u);
}

TEST_F(CmdSessionFactoryTest, AnswersWithAnOutputSession) {
  struct Case {
    const char* title;
    Bytes bytes;
    std::string text;
    uint8_t returnValue;
    std::string error;  // expected ERROR line, if any
  };
  const std::string malformed = "Malformed command request";
  // An empty area means "No command received" whatever the count. A lone NUL is one argument, so a
  // count of 0 mismatches it. In "version only" the count and length cannot be read, so the log
  // shows a length of 0.
  const Case cases[] = {
      {"empty area, count 0", request("", 0), "No command received\n", 1, "No command received"},
      {"empty area, count 3", request("", 3), "No command received\n", 1, "No command received"},
      {"count 0, two arguments", request("bbts\0fru\0"s, 0),
       "Reported argument count does not match the actual number of arguments.\n", 1,
       "Reported argument count does not match the actual number of arguments."},
      {"count 3, two arguments", request("bbts\0fru\0"s, 3),
       "Reported argument count does not match the actual number of arguments.\n", 1,
       "Reported argument count does not match the actual number of arguments."},
      {"a lone NUL is one argument", request("\0"s, 0),
       "Reported argument count does not match the actual number of arguments.\n", 1,
       "Reported argument count does not match the actual number of arguments."},
      {"CmdParserErrorCode", request("tst\0code\0"s, 2), "code text\n", 7, ""},
      {"CmdParserError", request("tst\0error\0"s, 2), "error text\n", 1, ""},
      {"other exception", request("tst\0std\0"s, 2), "boom\n", 1, "Command failed: boom"},
      {"start throws", request("tst\0startfail\0"s, 2), "late\n", 1, ""},
      {"help of a parser", request("bbts\0-h\0"s, 2), bbts->usage() + "\n", 0, ""},
      {"area past the end", request("bbts\0"s, 1).be16(18, 6), malformed + "\n", 1,
       "Malformed command request: 25 bytes, argument area of 6 bytes at offset 20"},
      {"area far past the end", request("bbts\0"s, 1).be16(18, 0xFFFF), malformed + "\n", 1,
       "Malformed command request: 25 bytes, argument area of 65535 bytes at offset 20"},
      {"version only", request("", 0).resize(16), malformed + "\n", 1,
       "Malformed command request: 16 bytes, argument area of 0 bytes at offset 20"},
      {"one byte short of the area", request("", 0).resize(19), malformed + "\n", 1,
       "Malformed command request: 19 bytes, argument area of 0 bytes at offset 20"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    reset();
    send(c.bytes);
    const std::vector<uint16_t> numbers = sentNumbers();
    // At least the start, a print and the end.
    ASSERT_GE(numbers.size(), 3u);
    EXPECT_EQ(numbers.front(), kesh::kCmdStartInd);
    EXPECT_EQ(numbers.back(), kesh::kCmdEndInd);
    EXPECT_EQ(itc.sent.back().bytes[12], c.returnValue);
    EXPECT_EQ(printed(), c.text);
    const auto starts = events(Level::CMD_START);
    const auto ends = events(Level::CMD_END);
    ASSERT_EQ(ends.size(), 1u);
    ASSERT_FALSE(starts.empty());
    EXPECT_EQ(starts.back().cmdId, ends[0].cmdId);
    EXPECT_EQ(ends[0].retVal, c.returnValue);
    EXPECT_EQ(table.routine(ends[0].cmdId), nullptr);
    // The start-throws case has two sessions, the failed one and the answer; neither may remain.
    for (const auto& s : starts) EXPECT_EQ(table.routine(s.cmdId), nullptr);  // no session lingers
    if (!c.error.empty()) {
      EXPECT_TRUE(log::capture::contains(Level::ERROR, c.error)) << c.error;
    }
  }
}

// The expected causes follow the factory's two reject reasons, a version problem and a command
// that is not implemented. The first case shows the version is checked before an impossible area
// length.
TEST_F(CmdSessionFactoryTest, RejectsWithCauseAndNoSession) {
  struct Case {
    const char* title;
    Bytes bytes;
    uint32_t cause;
    Level level;
    std::string log;
  };
  const Case cases[] = {
      {"version 2, checked before the arguments", request("", 0, 2).be16(18, 0xFFFF), 1, Level::ERROR,
       "Kesh with bad protocol version connected. Expected 1, but kesh sent 2."},
      {"version 0", request("bbts\0fru\0"s, 2, 0), 1, Level::ERROR,
       "Kesh with bad protocol version connected. Expected 1, but kesh sent 0."},
      {"header only", request("", 0).resize(12), 1, Level::ERROR,
       "Command request of 12 bytes carries no protocol version"},
      {"version cut short", request("", 0).resize(15), 1, Level::ERROR,
       "Command request of 15 bytes carries no protocol version"},
      {"unknown command", request("nope\0"s, 1), 2, Level::DEBUG,
       "Kesh requested command which is not implemented: nope"},
      {"empty command name", request("\0"s, 1), 2, Level::DEBUG,
       "Kesh requested command which is not implemented: "},
      {"NotImplementedError", request("tst\0notimpl\0x\0"s, 3), 2, Level::DEBUG,
       "Kesh requested command which is not implemented: tst notimpl x"},
      {"no session created", request("tst\0null\0"s, 2), 2, Level::DEBUG,
       "Kesh requested command which is not implemented: tst null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    reset();
    send(c.bytes);
    ASSERT_EQ(itc.sent.size(), 1u);
    const SentMessage& m = itc.sent[0];
    EXPECT_EQ(m.subMsgNo(), kesh::kCmdRej);
    // A reject is 20 bytes, with the version at 12 and the cause at 16.
    EXPECT_EQ(m.size(), 20u);
    EXPECT_EQ(m.be32(12), 1u);
    EXPECT_EQ(m.be32(16), c.cause);
    EXPECT_EQ(m.to, kKesh);
    EXPECT_EQ(m.destRoutine(), kKeshRoutine);
    EXPECT_TRUE(log::capture::contains(c.level, c.log)) << c.log;
    EXPECT_TRUE(events(Level::CMD_START).empty());
    EXPECT_EQ(routines(), 1u);  // the factory alone: no session, no life routine
    EXPECT_TRUE(itc.monitors.empty());
  }
}

// The first CMD_START belongs to the failed session and the second to the output session answering
// for it, which also carries the CMD_END.
TEST_F(CmdSessionFactoryTest, SessionWhoseStartThrowsIsRemovedAndAnsweredFor) {
  send(request("tst\0startfail\0"s, 2));
  // The failed session 1198 had its own life routine 1199; the answer gets 1197.
  EXPECT_TRUE(log::capture::contains(Level::ERROR, "Session 1198 failed to start: late"));
  EXPECT_EQ(table.routine(1198), nullptr);
  EXPECT_EQ(table.routine(1199), nullptr);
  const auto starts = events(Level::CMD_START);
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_EQ(starts[0].cmdId, 1198);
  EXPECT_EQ(starts[1].cmdId, 1196);
  EXPECT_EQ(events(Level::CMD_END).at(0).cmdId, 1196);
}

// A request counts once Kesh has its answer, a reject or an end; a failure
// is what Kesh hears as one.
TEST_F(CmdSessionFactoryTest, EveryAnsweredRequestCountsOnceAndFailuresAsKeshHearsThem) {
  struct Case {
    const char* title;
    Bytes bytes;
    bool failed;
  };
  const Case cases[] = {
      {"ends with 0", request("tst\0ok\0"s, 2), false},
      {"ends with 7", request("tst\0code\0"s, 2), true},
      {"parser error", request("tst\0error\0"s, 2), true},
      {"other exception", request("tst\0std\0"s, 2), true},
      {"start throws, answered for", request("tst\0startfail\0"s, 2), true},
      {"malformed", request("tst\0"s, 1).be16(18, 99), true},
      {"bad version", request("tst\0ok\0"s, 2, 2), true},
      {"unknown command", request("nope\0"s, 1), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    const CmdCounters before = counters;
    send(c.bytes);
    EXPECT_EQ(counters.run, before.run + 1);
    EXPECT_EQ(counters.failed, before.failed + (c.failed ? 1 : 0));
  }

  // A command that has not ended yet does not count; an abort ends it with 1.
  const CmdCounters before = counters;
  // A held session has not ended, so it is not counted until the abort ends it with 1.
  const ZunObsRoutineId life = hold();
  EXPECT_EQ(counters.run, before.run);
  send(testing::subMessage(life, kKeshRoutine, kesh::kAbortInd));
  EXPECT_EQ(counters.run, before.run + 1);
  EXPECT_EQ(counters.failed, before.failed + 1);
}

// With two free ids, the life routine takes one and adding the session throws. The monitor that
// was started must already be undone. The life routine's removal is deferred, so any further
// message to the factory lets the table finish it.
TEST_F(CmdSessionFactoryTest, SessionThatFindsNoRoomLeavesNoLifeRoutine) {
  // Room for the life routine only (the factory's fixed id 1 still waits in the queue).
  while (table.freeIdCount() > 2) table.addRoutine(std::make_unique<Routine>());
  const size_t before = routines();
  EXPECT_THROW(send(request("tst\0hold\0"s, 2)), RoutineTable::Exception::RangeError);
  ASSERT_EQ(itc.monitors.size(), 1u);
  EXPECT_EQ(itc.unmonitored, std::vector<itc_monitor_id_t>{itc.monitors[0].monitorId});
  // Its removal waits for the next turn of the table.
  send(testing::subMessage(CmdSessionFactory::kRoutineId, kKeshRoutine, 4));
  EXPECT_EQ(routines(), before);
}

// A sub-message of another number gets no reply and exactly one error line.
TEST_F(CmdSessionFactoryTest, OtherSubMessageNumbersAreLoggedAndDropped) {
  send(testing::subMessage(CmdSessionFactory::kRoutineId, kKeshRoutine, 4, 40));
  EXPECT_TRUE(itc.sent.empty());
  EXPECT_EQ(log::capture::messages(Level::ERROR), std::vector<std::string>{"Unexpected submsgno=4"});
}

// Kesh's own abort and the monitor notification for its mailbox take the same path. Only the start
// and an end indication with 1 are sent, and the session, the life routine and its monitor are all
// gone.
TEST_F(CmdSessionFactoryTest, AbortAndDeathOfKeshEndTheCommandWith1) {
  struct Case {
    const char* title;
    bool death;  // monitor notification rather than Kesh's own abort
  };
  for (const Case& c : {Case{"abort from Kesh", false}, Case{"Kesh's mailbox gone", true}}) {
    SCOPED_TRACE(c.title);
    reset();
    const size_t monitor = itc.monitors.size();
    const ZunObsRoutineId life = hold();
    const ZunObsRoutineId session = events(Level::CMD_START).at(0).cmdId;
    ASSERT_NE(table.routine(session), nullptr);
    if (c.death) {
      testing::dispatchAndFree(itc, table, itc.takeMonitorNotification(monitor));
    } else {
      send(testing::subMessage(life, kKeshRoutine, kesh::kAbortInd));
    }
    ASSERT_EQ(sentNumbers(), (std::vector<uint16_t>{5, 7}));
    EXPECT_EQ(itc.sent[1].bytes[12], 1);
    const auto ends = events(Level::CMD_END);
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_EQ(ends[0].cmdId, session);
    EXPECT_EQ(ends[0].retVal, 1);
    EXPECT_EQ(table.routine(session), nullptr);
    EXPECT_EQ(table.routine(life), nullptr);
    EXPECT_EQ(itc.unmonitored.back(), itc.monitors[monitor].monitorId);
  }
}

// The life routine went with the normal end, so the table cannot route to its id and throws, and
// nothing is sent.
TEST_F(CmdSessionFactoryTest, AbortAfterTheEndFindsNoLifeRoutine) {
  send(request("tst\0ok\0"s, 2));
  const ZunObsRoutineId life = itc.sent.front().srcRoutine();
  reset();
  EXPECT_THROW(send(testing::subMessage(life, kKeshRoutine, kesh::kAbortInd)), RoutineTable::Exception::RoutingError);
  EXPECT_TRUE(itc.sent.empty());
  EXPECT_TRUE(events(Level::CMD_END).empty());
}

// The abort comes from another mailbox, 0x999, which the log prints in decimal as 2457. It is
// logged and ignored, leaving both routines in place; a later abort from Kesh still ends the
// session.
TEST_F(CmdSessionFactoryTest, AbortFromAnotherMailboxIsNotAnAbort) {
  const ZunObsRoutineId life = hold();
  const ZunObsRoutineId session = events(Level::CMD_START).at(0).cmdId;
  reset();
  send(testing::subMessage(life, kKeshRoutine, kesh::kAbortInd), 0x999);
  EXPECT_TRUE(itc.sent.empty());
  EXPECT_TRUE(itc.unmonitored.empty());
  EXPECT_NE(table.routine(life), nullptr);
  EXPECT_NE(table.routine(session), nullptr);
  EXPECT_EQ(log::capture::messages(Level::ERROR),
            std::vector<std::string>{"Life routine 1199 submsgno=4 from unexpected mailbox 2457"});
  send(testing::subMessage(life, kKeshRoutine, kesh::kAbortInd));
  EXPECT_EQ(table.routine(session), nullptr);
}

// Each Kesh's session keeps its own proxy, so aborting the second sends its end to 0x5151 and
// leaves the first untouched.
TEST_F(CmdSessionFactoryTest, SessionsOfTwoKeshesLiveApart) {
  const ZunObsRoutineId first = hold(kKesh);
  const ZunObsRoutineId second = hold(0x5151);
  const auto starts = events(Level::CMD_START);
  ASSERT_EQ(starts.size(), 2u);
  send(testing::subMessage(second, kKeshRoutine, kesh::kAbortInd), 0x5151);
  EXPECT_EQ(itc.sent.back().to, 0x5151u);
  EXPECT_EQ(itc.sent.back().subMsgNo(), kesh::kCmdEndInd);
  EXPECT_NE(table.routine(starts[0].cmdId), nullptr);
  EXPECT_EQ(table.routine(starts[1].cmdId), nullptr);
  EXPECT_NE(table.routine(first), nullptr);
}

// The print request is never answered. Sixty seconds on, the timer finds no activity since it was
// armed and removes the print routine.
TEST_F(CmdSessionFactoryTest, UnansweredPrintRoutinesGoAfter60Seconds) {
  send(request("tst\0ok\0"s, 2));
  const ZunObsRoutineId print = itc.sent[1].srcRoutine();
  ASSERT_NE(table.routine(print), nullptr);
  now += std::chrono::seconds(60);
  timers.runExpired();
  EXPECT_EQ(table.routine(print), nullptr);
}

}  // namespace
}  // namespace zun
