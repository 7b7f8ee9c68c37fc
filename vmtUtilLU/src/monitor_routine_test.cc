/*
 * Tests for MonitorRoutine registered in a RoutineTable over FakeItc. The fake records each
 * monitor request together with its prepared message. deliver(i) takes the i-th message back and
 * dispatches it through the table, as the library would on the watched mailbox's death, then frees
 * it unless a handler kept it. record() returns a callback that appends the dead mailbox to dead,
 * so tests read the order and count of callbacks from that vector.
 */
#include "zun/monitor_routine.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "fake_itc.h"
#include "message_builder.h"
#include "zun/log_capture.h"
#include "zun/routine_table.h"
#include "zun/wire.h"

namespace zun {
namespace {

using log::Level;
using testing::FakeItc;

class MonitorRoutineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log::capture::clear();
    // The table takes ownership, and monitor stays a raw pointer, valid until the routine is
    // removed.
    auto r = std::make_unique<MonitorRoutine>(itc);
    monitor = r.get();
    // The id the table assigns is the one the prepared notification must carry as its destination.
    id = table.addRoutine(std::move(r));
  }

  void deliver(size_t i) {
    itc_msg* msg = itc.takeMonitorNotification(i);
    const size_t size = itc.size(msg);
    table.dispatch(itc.sender(msg), msg, size);
    // dispatch may null msg if a handler kept it; otherwise the test frees it, so no message stays
    // live.
    if (msg) itc.free(&msg);
  }

  MonitorRoutine::Callback record() {
    return [this](itc_mbox_id_t mbox) { dead.push_back(mbox); };
  }

  FakeItc itc;
  RoutineTable table{itc, testing::kSubMessageSignal};
  MonitorRoutine* monitor = nullptr;
  ZunObsRoutineId id = 0;
  std::vector<itc_mbox_id_t> dead;
};

TEST_F(MonitorRoutineTest, PreparesA16ByteNotificationAddressedToItself) {
  monitor->startMonitor(0x1234, record());
  ASSERT_EQ(itc.monitors.size(), 1u);
  EXPECT_EQ(itc.monitors[0].watched, 0x1234u);
  const testing::SentMessage m = itc.snapshot(itc.monitors[0].msg);
  EXPECT_EQ(m.size(), 16u);
  EXPECT_EQ(m.msgno(), 0x0170802Du);
  EXPECT_EQ(m.destRoutine(), id);
  EXPECT_EQ(m.srcRoutine(), 0);
  EXPECT_EQ(m.subMsgNo(), 0);
  // The mailbox id sits at byte 12 in host order; 0x1234 is logged as 4660.
  EXPECT_EQ(m.host32(12), 0x1234u);
  EXPECT_TRUE(log::capture::contains(Level::DEBUG, "Monitor started for mbox 4660"));
}

TEST_F(MonitorRoutineTest, NotificationCallsTheCallbackOnceWithoutUnmonitor) {
  monitor->startMonitor(0x1234, record());
  deliver(0);
  EXPECT_EQ(dead, (std::vector<itc_mbox_id_t>{0x1234}));
  // A library monitor is spent once it has fired, so no unmonitor follows.
  EXPECT_TRUE(itc.unmonitored.empty());
  EXPECT_EQ(monitor->watchedCount(), 0u);
  EXPECT_TRUE(log::capture::contains(Level::DEBUG, "Monitor returned for mbox=4660"));
}

TEST_F(MonitorRoutineTest, NotificationFromAnotherMailboxIsDroppedAndTheMonitorKept) {
  monitor->startMonitor(0x1234, record());
  // A whole, well-formed copy of the notice, sent by a stranger.
  itc_msg* msg = itc.makeMessage(testing::subMessage(id, 0, 0, 16), 0x999);
  wire::storeHost32(wire::bytes(msg) + MonitorRoutine::kMboxOffset, 0x1234);
  table.dispatch(0x999, msg, 16);
  itc.free(&msg);
  EXPECT_TRUE(dead.empty());
  EXPECT_EQ(monitor->watchedCount(), 1u);
  EXPECT_TRUE(log::capture::contains(Level::ERROR, "Monitor notification for mbox 4660 from unexpected mailbox 2457"));
  deliver(0);  // the real notice still ends the watch
  EXPECT_EQ(dead, (std::vector<itc_mbox_id_t>{0x1234}));
}

TEST_F(MonitorRoutineTest, StoppedMonitorIsUnmonitoredAndItsLateNotificationIgnored) {
  monitor->startMonitor(7, record());
  monitor->stopMonitor(7);
  monitor->stopMonitor(8);  // never watched: nothing
  // Only the monitor that was started is unmonitored; stopMonitor(8) finds no entry and calls
  // nothing.
  EXPECT_EQ(itc.unmonitored, (std::vector<itc_monitor_id_t>{itc.monitors[0].monitorId}));
  // The fake still holds the first notification, but with no entry left for 7 it runs no callback.
  deliver(0);
  EXPECT_TRUE(dead.empty());
}

TEST_F(MonitorRoutineTest, SecondStartReplacesTheCallback) {
  std::vector<int> first;
  monitor->startMonitor(7, [&](itc_mbox_id_t) { first.push_back(1); });
  monitor->startMonitor(7, record());
  deliver(0);  // the earlier library monitor still fires, into the new callback
  EXPECT_TRUE(first.empty());
  EXPECT_EQ(dead, (std::vector<itc_mbox_id_t>{7}));
}

TEST_F(MonitorRoutineTest, CallbackMayWatchTheSameMailboxAgain) {
  // Re-watches 7 from inside the callback. This works because the old entry was erased before the
  // call.
  monitor->startMonitor(7, [&](itc_mbox_id_t m) { monitor->startMonitor(m, record()); });
  deliver(0);
  EXPECT_EQ(monitor->watchedCount(), 1u);
  // deliver(1) is the second watch's notification. It goes to record(), so dead holds 7 exactly
  // once.
  deliver(1);
  EXPECT_EQ(dead, (std::vector<itc_mbox_id_t>{7}));
}

TEST_F(MonitorRoutineTest, DestructionUnmonitorsEveryWatchedMailbox) {
  monitor->startMonitor(1, record());
  monitor->startMonitor(2, record());
  // Removing the routine destroys it, and the destructor unmonitors both mailboxes.
  table.removeRoutine(id);
  EXPECT_EQ(itc.unmonitored.size(), 2u);
}

TEST_F(MonitorRoutineTest, ShortNotificationIsDroppedUnread) {
  monitor->startMonitor(1, record());
  // 15 bytes is one short of the 16 the notification needs, so it is dropped with a single ERROR
  // and the watch is kept.
  itc_msg* msg = itc.makeMessage(testing::subMessage(id, 0, 0, 15), 1);
  table.dispatch(1, msg, 15);
  itc.free(&msg);
  EXPECT_TRUE(dead.empty());
  EXPECT_EQ(monitor->watchedCount(), 1u);
  EXPECT_EQ(log::capture::messages(Level::ERROR).size(), 1u);
}

TEST_F(MonitorRoutineTest, UnknownSubMessageNumberIsLogged) {
  // Sub-message number 1 is refused before any size or sender check.
  itc_msg* msg = itc.makeMessage(testing::subMessage(id, 0, 1, 16), 1);
  table.dispatch(1, msg, 16);
  itc.free(&msg);
  EXPECT_TRUE(log::capture::contains(Level::ERROR, "MonitorRoutine can not handle submsgno 1"));
}

}  // namespace
}  // namespace zun
