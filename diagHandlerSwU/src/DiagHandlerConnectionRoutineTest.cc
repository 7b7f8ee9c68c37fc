/*
 * Drives one connection routine through a fake ITC and a routine table, checking what it sends,
 * monitors, logs and calls back. The fixture adds a routine for the controller and connects it
 * before each test; deliver() and controllerLost() hand messages to the table, which dispatches
 * them to the routine and frees them. The three callbacks only record into fields, so each test
 * reads connected, disconnected and ended to see the effect of what it delivered. alive() asks the
 * table whether the routine still exists.
 */
#include "DiagHandlerConnectionRoutine.h"

#include <gtest/gtest.h>

#include <functional>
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

using log::Level;
using testing::Bytes;
using testing::FakeItc;

// 0x6000 and 0x6001 appear in the log lines as 24576 and 24577.
constexpr itc_mbox_id_t kController = 0x6000;
constexpr itc_mbox_id_t kStranger = 0x6001;

class ConnectionRoutineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log::capture::clear();
    start();
  }

  // A routine for the controller, added and connected.
  void start() {
    // The table owns the routine; the raw pointer is only for reading its monitor id.
    auto r = std::make_unique<DiagHandlerConnectionRoutine>(
        kController,
        [this](uint32_t ref, std::string name) { connected.push_back(std::to_string(ref) + ":" + name); },
        [this] { ++disconnected; }, [this] { ++ended; });
    routine = r.get();
    id = table.addRoutine(std::move(r));
    // connect() comes after addRoutine, so the request can carry the id the table assigned as its
    // source routine.
    routine->connect();
  }

  void deliver(const Bytes& b, itc_mbox_id_t from = kController) {
    testing::dispatchAndFree(itc, table, itc.makeMessage(b, from));
  }

  // Takes the newest monitor, so after a restart it reaches the routine just started rather than
  // an ended one.
  void controllerLost() { testing::dispatchAndFree(itc, table, itc.takeMonitorNotification(itc.monitors.size() - 1)); }

  bool alive() const { return table.routine(id) != nullptr; }

  FakeItc itc;
  RoutineTable table{itc, testing::kSubMessageSignal};
  DiagHandlerConnectionRoutine* routine = nullptr;
  ZunObsRoutineId id = 0;
  std::vector<std::string> connected;
  int disconnected = 0;
  int ended = 0;
};

TEST_F(ConnectionRoutineTest, ConnectSendsTheRequestAndMonitorsTheController) {
  ASSERT_EQ(itc.sent.size(), 1u);
  const testing::SentMessage& req = itc.sent[0];
  EXPECT_EQ(req.to, kController);
  // Routine 8 receives sub-message 0 from this routine's id; the u32 2 at offset 12 is big-endian,
  // so only byte 15 is non-zero.
  EXPECT_EQ(req.bytes, testing::subMessage(8, id, 0, 16).u8(15, 2).vec());
  EXPECT_TRUE(log::capture::contains(Level::DEBUG, "Connecting to Trace Controller with mailbox 24576"));

  ASSERT_EQ(itc.monitors.size(), 1u);
  EXPECT_EQ(itc.monitors[0].watched, kController);
  const testing::SentMessage lost = itc.snapshot(itc.monitors[0].msg);
  // The prepared notification is addressed to the routine itself, from routine 0, as sub-message 3
  // of 12 bytes.
  EXPECT_EQ(lost.bytes, testing::subMessage(id, 0, 3, 12).vec());
  EXPECT_EQ(routine->monitorId(), itc.monitors[0].monitorId);
}

// Confirms are recorded each time they arrive, not only the first: 0x01020304 shows as 16909060,
// and 18 bytes leave a name length of 0 and an empty name.
TEST_F(ConnectionRoutineTest, ConfirmRecordsTheControllerEveryTime) {
  struct Case {
    Bytes bytes;
    std::string recorded;
    std::string line;
  } cases[] = {
      {testing::subMessage(id, 8, 1, 18).be32(12, 0x01020304), "16909060:",
       "Successfully connected to TraceController "},
      {testing::subMessage(id, 8, 1, 22).be32(12, 7).be16(16, 4).text(18, "tc-1"), "7:tc-1",
       "Successfully connected to TraceController tc-1"},
      {testing::subMessage(id, 8, 1, 30).be32(12, 8).be16(16, 4).text(18, "tc-2"), "8:tc-2",
       "Successfully connected to TraceController tc-2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    connected.clear();
    deliver(c.bytes);
    EXPECT_EQ(connected, std::vector<std::string>{c.recorded});
    EXPECT_TRUE(log::capture::contains(Level::INFO, c.line));
  }
  EXPECT_TRUE(alive());
  EXPECT_EQ(disconnected, 0);
  EXPECT_TRUE(log::capture::contains(
      Level::DEBUG, "Received DiagHandlerConnectRoutineMessage[srcRoutine=8, destRoutineId=" + std::to_string(id) +
                        ", submsgno=1]\n"));
}

TEST_F(ConnectionRoutineTest, MalformedConfirmIsDropped) {
  // Too short for the reference; cut off inside the length; 3 name bytes where 4 are declared; a
  // length far past the message's end. Each case is logged once and not recorded.
  const Bytes cases[] = {
      testing::subMessage(id, 8, 1, 12),
      testing::subMessage(id, 8, 1, 17).be32(12, 1),
      testing::subMessage(id, 8, 1, 21).be32(12, 1).be16(16, 4).text(18, "tc-"),
      testing::subMessage(id, 8, 1, 18).be32(12, 1).be16(16, 0xFFFF),
  };
  for (const Bytes& b : cases) deliver(b);
  EXPECT_TRUE(connected.empty());
  EXPECT_EQ(log::capture::messages(Level::ERROR).size(), 4u);
  EXPECT_TRUE(alive());
}

TEST_F(ConnectionRoutineTest, DisconnectCancelsTheMonitorAndEndsTheRoutine) {
  const itc_monitor_id_t monitorId = routine->monitorId();
  deliver(testing::subMessage(id, 8, 2));
  EXPECT_EQ(disconnected, 1);
  // The monitor is cancelled exactly once; the destructor does not cancel it a second time.
  EXPECT_EQ(itc.unmonitored, std::vector<itc_monitor_id_t>{monitorId});  // once, not again by the destructor
  EXPECT_FALSE(alive());
}

TEST_F(ConnectionRoutineTest, ControllerLostEndsTheRoutineWithoutUnmonitor) {
  controllerLost();
  EXPECT_EQ(disconnected, 1);
  // The monitor has already fired, so nothing is cancelled.
  EXPECT_TRUE(itc.unmonitored.empty());
  EXPECT_FALSE(alive());
  EXPECT_TRUE(log::capture::contains(Level::DEBUG, "Disconnecting from Trace Controller with mailbox 24576"));
}

TEST_F(ConnectionRoutineTest, DestroyingAConnectedRoutineCancelsTheMonitor) {
  const itc_monitor_id_t monitorId = routine->monitorId();
  table.removeRoutine(id);
  EXPECT_EQ(itc.unmonitored, std::vector<itc_monitor_id_t>{monitorId});
  // Removal from the table tears down without calling the disconnected callback.
  EXPECT_EQ(disconnected, 0);
}

// The application counts a controller connected while its routine lives.
TEST_F(ConnectionRoutineTest, EndedRunsOnceWhateverEndsTheRoutine) {
  struct Case {
    const char* name;
    std::function<void()> end;
  } cases[] = {
      {"disconnect", [this] { deliver(testing::subMessage(id, 8, 2)); }},
      {"controller lost", [this] { controllerLost(); }},
      {"removed from the table", [this] { table.removeRoutine(id); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case ends the routine, so every iteration after the first starts a new one.
    if (!alive()) start();
    ended = 0;
    deliver(testing::subMessage(id, 8, 1, 18).be32(12, 7));
    // Sub-message 9 is unknown; neither it nor the confirm may end the routine.
    deliver(testing::subMessage(id, 8, 9));
    EXPECT_EQ(ended, 0) << "not while it lives";
    c.end();
    EXPECT_FALSE(alive());
    EXPECT_EQ(ended, 1);
  }
}

// The application's callback may throw (a message it sends cannot be
// allocated): the routine ends all the same, so a later report of the
// controller connects again.
TEST_F(ConnectionRoutineTest, DisconnectedCallbackThatThrowsStillEndsTheRoutine) {
  struct Case {
    const char* name;
    std::function<void()> end;
  } cases[] = {
      {"disconnect", [this] { deliver(testing::subMessage(id, 8, 2)); }},
      {"controller lost", [this] { controllerLost(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The SetUp routine stays in the table; controllerLost() still reaches this new one through
    // the newest monitor.
    auto r = std::make_unique<DiagHandlerConnectionRoutine>(
        kController, [](uint32_t, std::string) {}, [] { throw std::runtime_error("no memory"); },
        [this] { ++ended; });
    routine = r.get();
    id = table.addRoutine(std::move(r));
    routine->connect();
    ended = 0;
    // The exception passes out through the dispatch, yet the routine is gone and ended ran once.
    EXPECT_THROW(c.end(), std::runtime_error);
    EXPECT_FALSE(alive());
    EXPECT_EQ(ended, 1);
  }
}

TEST_F(ConnectionRoutineTest, OtherSubMessageNumbersAreLogged) {
  // 0 is the request's own number and 4 is past the known ones; neither is accepted inbound.
  for (uint16_t no : {0, 4}) {
    log::capture::clear();
    deliver(testing::subMessage(id, 8, no, 16));
    EXPECT_EQ(log::capture::messages(Level::ERROR),
              std::vector<std::string>{"DiagHandler can not handle submsgno " + std::to_string(no)});
  }
  EXPECT_TRUE(connected.empty());
  EXPECT_EQ(disconnected, 0);
  EXPECT_TRUE(itc.unmonitored.empty());
  // Only the connect request was ever sent.
  EXPECT_EQ(itc.sent.size(), 1u);
  EXPECT_TRUE(alive());
}

TEST_F(ConnectionRoutineTest, OnlyTheControllerMayConfirmOrEndTheConnection) {
  // Each message comes from the wrong mailbox, so none of the three is acted on, and each logs one
  // error naming the sender.
  deliver(testing::subMessage(id, 8, 1, 22).be32(12, 7).be16(16, 4).text(18, "fake"), kStranger);
  deliver(testing::subMessage(id, 8, 2), kStranger);
  deliver(testing::subMessage(id, 0, 3), kStranger);
  EXPECT_TRUE(connected.empty());
  EXPECT_EQ(disconnected, 0);
  EXPECT_TRUE(itc.unmonitored.empty());
  EXPECT_TRUE(alive());
  EXPECT_EQ(log::capture::messages(Level::ERROR).size(), 3u);
  EXPECT_TRUE(log::capture::contains(
      Level::ERROR, "DiagHandlerConnectRoutineMessage 2 from unexpected mailbox 24577"));
}

}  // namespace
}  // namespace zun
