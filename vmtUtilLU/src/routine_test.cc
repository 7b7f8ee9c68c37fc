/*
 * Tests the Routine base class against FakeItc, using a table that holds one default Routine at id
 * 42. It covers header writing and sending, the error logs of the default handlers, the monitor
 * helpers and allocation failure.
 */
#include "zun/routine.h"

#include <gtest/gtest.h>

#include <memory>

#include "fake_itc.h"
#include "message_builder.h"
#include "zun/log_capture.h"
#include "zun/routine_table.h"

namespace zun {
namespace {

using log::Level;
using testing::FakeItc;

class RoutineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log::capture::clear();
    auto r = std::make_unique<Routine>();
    routine = r.get();
    table.addRoutine(std::move(r), 42);
  }
  FakeItc itc;
  RoutineTable table{itc, testing::kSubMessageSignal};
  Routine* routine = nullptr;
};

TEST_F(RoutineTest, SendSubMessageWritesTheHeaderBigEndianAndSendsFromTheOwnMailbox) {
  itc_msg* msg = routine->allocSubMessage(16);
  wire::storeHost32(wire::bytes(msg) + 12, 0xCAFEF00D);
  routine->sendSubMessage(msg, 0x500, 0x0102, 0x0304, 0x0506);
  EXPECT_EQ(msg, nullptr);
  ASSERT_EQ(itc.sent.size(), 1u);
  const testing::SentMessage& m = itc.sent[0];
  EXPECT_EQ(m.to, 0x500u);
  EXPECT_EQ(m.from, ITC_OWN_MBOX);
  EXPECT_EQ(m.msgno(), 0x0170802Du);
  EXPECT_EQ(m.size(), 16u);
  // Bytes 4 to 9 hold destination, source and number big-endian: 0x0304, 0x0102 and 0x0506; the
  // payload written at 12 after allocation survives.
  EXPECT_EQ(std::vector<uint8_t>(m.bytes.begin() + 4, m.bytes.begin() + 10),
            (std::vector<uint8_t>{0x03, 0x04, 0x01, 0x02, 0x05, 0x06}));
  EXPECT_EQ(m.host32(12), 0xCAFEF00Du);
  // The log shows the same values in decimal (258, 772, 1286), then the message number, which is
  // kSubMessageSignal printed in decimal.
  EXPECT_EQ(log::capture::messages(Level::DEBUG),
            (std::vector<std::string>{
                "Routine 42 send obs signal. srcRoutine = 258, destRoutine = 772, submsgno = 1286",
                "Routine 42 send itc signal 24150061"}));
}

TEST_F(RoutineTest, DefaultsLogAndLeaveTheMessage) {
  itc_msg* msg = itc.makeMessage(testing::subMessage(42, 0, 0), 1);
  const size_t size = itc.size(msg);
  table.dispatch(1, msg, size);
  // The default itc_message only logs, so the message stays with the caller, who frees it.
  EXPECT_NE(msg, nullptr);
  itc.free(&msg);
  routine->watchMailbox({8});
  table.notifyAll({8});
  EXPECT_EQ(log::capture::messages(Level::ERROR),
            (std::vector<std::string>{"Routine does 42 not handle itc messages.", "Unhandled event"}));
}

TEST_F(RoutineTest, MonitorHelpersGoThroughTheWrapper) {
  itc_msg* msg = routine->allocSubMessage(12);
  const itc_monitor_id_t id = routine->monitor(0x77, &msg);
  // The monitor call takes the message and nulls the caller's pointer.
  EXPECT_EQ(msg, nullptr);
  routine->unmonitor(id);
  ASSERT_EQ(itc.monitors.size(), 1u);
  EXPECT_EQ(itc.monitors[0].watched, 0x77u);
  EXPECT_EQ(itc.unmonitored, (std::vector<itc_monitor_id_t>{id}));
}

TEST_F(RoutineTest, AllocationFailureIsTheWrappersException) {
  itc.failAlloc = true;
  // allocSubMessage lets the wrapper's exception pass through unchanged.
  EXPECT_THROW(routine->allocSubMessage(12), qel::ITCException);
}

}  // namespace
}  // namespace zun
