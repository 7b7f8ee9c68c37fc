/*
 * Tests RoutineTable through FakeItc. It covers routing by big-endian sub-message headers,
 * dropping of short messages, fixed and allocated routine ids, removal deferred during dispatch,
 * and mailbox notification. ProbeRoutine records the header fields and size of every message it
 * gets and can run a test action inside its handler. That lets a test remove routines or dispatch
 * again while a handler is on the stack.
 */
#include "zun/routine_table.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <vector>

#include "fake_itc.h"
#include "message_builder.h"
#include "table_delivery.h"
#include "zun/log_capture.h"
#include "zun/routine.h"

namespace zun {
namespace {

using testing::FakeItc;
using testing::subMessage;

// Records what reaches it and runs an optional action inside itc_message.
class ProbeRoutine : public Routine {
 public:
  // Header fields as the handler read them, after conversion to host order, plus the size passed
  // to the handler.
  struct Seen {
    uint16_t dest, src, no;
    size_t size;
  };
  // When given, destroyed is set by the destructor, so a test can tell when the table actually
  // deleted the routine.
  ProbeRoutine(std::vector<Seen>* seen, bool* destroyed = nullptr) : seen_(seen), destroyed_(destroyed) {}
  ~ProbeRoutine() override {
    if (destroyed_) *destroyed_ = true;
  }
  void itc_message(itc_msg*& msg, size_t size) override {
    seen_->push_back({submsg::destRoutine(msg), submsg::srcRoutine(msg), submsg::subMsgNo(msg), size});
    // The action runs after the record, so seen holds the message even if the action removes this
    // routine.
    if (action) action(*this, msg);
  }
  void handleEvent(MailboxEvent e) override { events.push_back(e.mbox); }
  std::function<void(ProbeRoutine&, itc_msg*&)> action;
  std::vector<itc_mbox_id_t> events;

 private:
  std::vector<Seen>* seen_;
  bool* destroyed_;
};

class RoutineTableTest : public ::testing::Test {
 protected:
  void SetUp() override { log::capture::clear(); }
  // Builds a message from raw bytes, with sender 9 unless one is given, and passes it to the table
  // through dispatchAndFree.
  void dispatch(const testing::Bytes& bytes, itc_mbox_id_t sender = 9) {
    testing::dispatchAndFree(itc, table, itc.makeMessage(bytes, sender));
  }

  FakeItc itc;
  RoutineTable table{itc, testing::kSubMessageSignal};
  std::vector<ProbeRoutine::Seen> seen;
};

TEST_F(RoutineTableTest, SetsTheStaticsForEveryRoutine) {
  EXPECT_EQ(RoutineTable::s_itcsys, &itc);
  // The fixture passes kSubMessageSignal; this pins the value the table stores for every routine.
  EXPECT_EQ(RoutineTable::s_baseSignalNo, 0x0170802Du);
}

TEST_F(RoutineTableTest, RoutesByTheBigEndianHeaderAndConvertsItInPlace) {
  table.addRoutine(std::make_unique<ProbeRoutine>(&seen), 5);
  table.addRoutine(std::make_unique<ProbeRoutine>(&seen), 0x0102);
  // Reserved bytes 10 and 11 are filled in host order to show that the conversion clears them;
  // seen[0] then expects dest 5, src 0x0304, number 7 and size 20.
  dispatch(subMessage(5, 0x0304, 7, 20).host16(10, 0xFFFF));
  dispatch(subMessage(0x0102, 1, 2));
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].dest, 5);
  EXPECT_EQ(seen[0].src, 0x0304);
  EXPECT_EQ(seen[0].no, 7);
  EXPECT_EQ(seen[0].size, 20u);
  EXPECT_EQ(seen[1].dest, 0x0102);
}

TEST_F(RoutineTableTest, ReservedBytesAreZeroAfterConversion) {
  auto probe = std::make_unique<ProbeRoutine>(&seen);
  uint16_t reserved = 0xAAAA;
  probe->action = [&](ProbeRoutine&, itc_msg*& msg) {
    reserved = wire::loadHost16(wire::bytes(msg) + 10);
  };
  table.addRoutine(std::move(probe), 3);
  dispatch(subMessage(3, 0, 0).host16(10, 0xFFFF));
  EXPECT_EQ(reserved, 0);
}

TEST_F(RoutineTableTest, UnroutableMessagesThrowTheRoutingText) {
  table.addRoutine(std::make_unique<ProbeRoutine>(&seen), 1);
  struct Case {
    uint16_t dest;
  } cases[] = {{1200}, {0xFFFF}, {2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dest);
    try {
      dispatch(subMessage(c.dest, 6, 9), 4242);
      ADD_FAILURE() << "no exception";
    } catch (const RoutineTable::Exception::RoutingError& e) {
      EXPECT_EQ(std::string(e.what()),
                "RoutineTable failed to route message from mbox=4242: srcRoutineId=6, dstRoutineId=" +
                    std::to_string(c.dest) + ", submsgno=9");
    }
  }
  EXPECT_TRUE(seen.empty());
}

TEST_F(RoutineTableTest, MessagesShorterThanTheHeaderAreDroppedUnread) {
  table.addRoutine(std::make_unique<ProbeRoutine>(&seen), 0);
  // Every size from 0 to 11 is shorter than the 12-byte header, so each one is logged once as an
  // error and none reaches the routine.
  for (size_t size = 0; size < 12; ++size) {
    SCOPED_TRACE(size);
    testing::Bytes b = subMessage(0, 0, 0);
    b.resize(size);
    EXPECT_NO_THROW(dispatch(b));
  }
  EXPECT_TRUE(seen.empty());
  EXPECT_EQ(log::capture::messages(log::Level::ERROR).size(), 12u);
}

TEST_F(RoutineTableTest, AllocatingAddsCountDownFrom1199AndSkipFixedIds) {
  table.addRoutine(std::make_unique<ProbeRoutine>(&seen), 0);
  table.addRoutine(std::make_unique<ProbeRoutine>(&seen), 1);
  // The free-id queue starts at 1199 and counts down; 0 is never in it, and taking fixed id 1 does
  // not change the first pick.
  EXPECT_EQ(table.addRoutine(std::make_unique<ProbeRoutine>(&seen)), 1199);
  EXPECT_EQ(table.addRoutine(std::make_unique<ProbeRoutine>(&seen)), 1198);
  EXPECT_EQ(table.addRoutine(std::make_unique<ProbeRoutine>(&seen)), 1197);
  table.addRoutine(std::make_unique<ProbeRoutine>(&seen), 1196);
  // 1196 was taken as a fixed id, so the allocator pops it, finds the slot full and moves on to
  // 1195.
  EXPECT_EQ(table.addRoutine(std::make_unique<ProbeRoutine>(&seen)), 1195);
}

TEST_F(RoutineTableTest, RunsOutOfRoomAfterEveryFreeIdIsTaken) {
  struct Case {
    std::vector<ZunObsRoutineId> fixed;
    int allocatable;
  } cases[] = {{{}, 1199}, {{0, 1}, 1198}, {{0, 600}, 1198}};
  for (const Case& c : cases) {
    FakeItc localItc;
    RoutineTable t(localItc, testing::kSubMessageSignal);
    for (ZunObsRoutineId id : c.fixed) t.addRoutine(std::make_unique<Routine>(), id);
    for (int i = 0; i < c.allocatable; ++i) t.addRoutine(std::make_unique<Routine>());
    try {
      t.addRoutine(std::make_unique<Routine>());
      ADD_FAILURE() << "room left after " << c.allocatable;
    } catch (const RoutineTable::Exception::RangeError& e) {
      EXPECT_STREQ(e.what(), "No more room in routine table");
    }
  }
}

TEST_F(RoutineTableTest, FixedIdChecks) {
  table.addRoutine(std::make_unique<Routine>(), 0);
  try {
    table.addRoutine(std::make_unique<Routine>(), 0);
    ADD_FAILURE();
  } catch (const RoutineTable::Exception::AlreadyAllocated& e) {
    EXPECT_STREQ(e.what(), "Routine ID is already allocated");
  }
  try {
    // 1200 is one past the highest id.
    table.addRoutine(std::make_unique<Routine>(), 1200);
    ADD_FAILURE();
  } catch (const RoutineTable::Exception::RangeError& e) {
    EXPECT_STREQ(e.what(), "Routine ID out of range");
  }
}

TEST_F(RoutineTableTest, SelfRemovalHappensAfterTheHandlerAndRequeuesTheId) {
  bool destroyed = false;
  bool aliveInHandler = false;
  auto probe = std::make_unique<ProbeRoutine>(&seen, &destroyed);
  probe->action = [&](ProbeRoutine& self, itc_msg*&) {
    self.removeSelf();
    // Inside the handler the routine still exists, because removeSelf only queues its id.
    aliveInHandler = !destroyed && self.getRoutineId() == 1199;
  };
  const ZunObsRoutineId id = table.addRoutine(std::move(probe));
  dispatch(subMessage(id, 0, 0));
  EXPECT_TRUE(aliveInHandler);
  EXPECT_TRUE(destroyed);
  EXPECT_EQ(table.routine(id), nullptr);
  // The released id went to the back of the queue.
  for (int i = 0; i < 1198; ++i) table.addRoutine(std::make_unique<Routine>());
  // A removed id goes to the back of the free queue: 1198 allocations use ids 1198 down to 1, so
  // the next one gets 1199 again.
  EXPECT_EQ(table.addRoutine(std::make_unique<Routine>()), id);
}

// A handler may dispatch again (a routine that delivers to another one at
// once); whatever ends inside, the routine whose handler is still running
// among it, goes only when the outermost dispatch returns.
TEST_F(RoutineTableTest, NestedDispatchLeavesRemovalsToTheOutermost) {
  struct Case {
    const char* name;
    bool innerEndsOuter;  // else the inner routine ends itself
    ZunObsRoutineId outerId, innerId;
  } cases[] = {{"inner ends the outer routine", true, 5, 6}, {"inner ends itself", false, 7, 8}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bool outerDestroyed = false, innerDestroyed = false;
    bool bothAliveAfterNested = false;
    auto outer = std::make_unique<ProbeRoutine>(&seen, &outerDestroyed);
    auto inner = std::make_unique<ProbeRoutine>(&seen, &innerDestroyed);
    inner->action = [&](ProbeRoutine& self, itc_msg*&) {
      if (c.innerEndsOuter) {
        table.scheduleRemoval(c.outerId);
      } else {
        self.removeSelf();
      }
    };
    // The outer handler dispatches to the inner routine, then checks that the removal queued
    // inside it has not run yet.
    outer->action = [&](ProbeRoutine&, itc_msg*&) {
      dispatch(subMessage(c.innerId, c.outerId, 1));
      bothAliveAfterNested = !outerDestroyed && !innerDestroyed && table.routine(c.outerId) != nullptr &&
                             table.routine(c.innerId) != nullptr;
    };
    table.addRoutine(std::move(outer), c.outerId);
    table.addRoutine(std::move(inner), c.innerId);
    seen.clear();
    dispatch(subMessage(c.outerId, 0, 0));
    EXPECT_EQ(seen.size(), 2u);
    EXPECT_TRUE(bothAliveAfterNested);
    // The outermost dispatch has removed it on its way out.
    EXPECT_EQ(outerDestroyed, c.innerEndsOuter);
    EXPECT_EQ(innerDestroyed, !c.innerEndsOuter);
    EXPECT_EQ(table.routine(c.innerEndsOuter ? c.outerId : c.innerId), nullptr);
  }
}

TEST_F(RoutineTableTest, RemovingAnEmptySlotDoesNotQueueItsIdAgain) {
  const size_t before = table.freeIdCount();
  // Slot 7 is empty, so removeRoutine returns without queueing the id a second time.
  table.removeRoutine(7);
  EXPECT_EQ(table.freeIdCount(), before);
  // An id past the table goes through vector::at and throws out_of_range.
  EXPECT_THROW(table.removeRoutine(1200), std::out_of_range);
}

TEST_F(RoutineTableTest, NotifyAllReachesWatchingRoutinesOnly) {
  auto watcher = std::make_unique<ProbeRoutine>(&seen);
  auto other = std::make_unique<ProbeRoutine>(&seen);
  ProbeRoutine* w = watcher.get();
  ProbeRoutine* o = other.get();
  table.addRoutine(std::move(watcher), 4);
  table.addRoutine(std::move(other), 5);
  w->watchMailbox({33});
  // A second watch of the same mailbox is not added, so 33 arrives once.
  w->watchMailbox({33});
  table.notifyAll({33});
  table.notifyAll({34});
  EXPECT_EQ(w->events, (std::vector<itc_mbox_id_t>{33}));
  EXPECT_TRUE(o->events.empty());
  // After the unwatch, notify skips w, so its events stay at one.
  w->unwatchMailbox({33});
  table.notifyAll({33});
  EXPECT_EQ(w->events.size(), 1u);
}

}  // namespace
}  // namespace zun
