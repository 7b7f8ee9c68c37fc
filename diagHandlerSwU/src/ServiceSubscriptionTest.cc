#include "ServiceSubscription.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fake_itc.h"
#include "message_builder.h"
#include "table_delivery.h"
#include "zun/log_capture.h"

namespace zun {
namespace {

using log::Level;
using testing::Bytes;
using testing::FakeItc;
using testing::SentMessage;
using testing::subMessage;

constexpr itc_mbox_id_t kRemote = 0x50005;
constexpr uint16_t kServingRoutine = 33;

class ServiceSubscriptionTest : public ::testing::Test {
 protected:
  ServiceSubscriptionTest() {
    log::capture::clear();
    subscription = std::make_unique<ServiceSubscription>(
        table, "zun-tracecontroller",
        [this](Ns::NsEntryS e) { entries.push_back(e.huntpath + "|" + e.extra); }, kRemote);
    id = subscription->routineId();
  }

  void deliver(const Bytes& bytes) { testing::dispatchAndFree(itc, table, itc.makeMessage(bytes, kRemote)); }

  void confirm(uint64_t subscriptionId) {
    deliver(subMessage(id, kServingRoutine, 4, 20).be64(12, subscriptionId));
  }

  // An unsubscribe request from this routine to the one that confirmed.
  void expectUnsubscribe(const SentMessage& m, uint64_t subscriptionId) {
    EXPECT_EQ(m.size(), 20u);
    EXPECT_EQ(m.to, kRemote);
    EXPECT_EQ(m.destRoutine(), kServingRoutine);
    EXPECT_EQ(m.srcRoutine(), id);
    EXPECT_EQ(m.subMsgNo(), 6);
    EXPECT_EQ(m.be64(12), subscriptionId);
  }

  FakeItc itc;
  RoutineTable table{itc, testing::kSubMessageSignal};
  std::vector<std::string> entries;
  std::unique_ptr<ServiceSubscription> subscription;
  ZunObsRoutineId id = 0;
};

TEST_F(ServiceSubscriptionTest, SubscribeRequestIs22PlusNameBytesWithoutNul) {
  ASSERT_EQ(itc.sent.size(), 1u);
  const SentMessage& m = itc.sent[0];
  const std::string name = "zun-tracecontroller";
  EXPECT_EQ(m.to, kRemote);
  EXPECT_EQ(m.size(), 22 + name.size());
  EXPECT_EQ(m.msgno(), testing::kSubMessageSignal);
  EXPECT_EQ(m.destRoutine(), 0);
  EXPECT_EQ(m.srcRoutine(), id);
  EXPECT_EQ(m.subMsgNo(), 3);
  EXPECT_EQ(m.be64(12), 0u);
  EXPECT_EQ(m.be16(20), name.size());
  EXPECT_EQ(m.text(22, name.size()), name);
  EXPECT_TRUE(log::capture::contains(Level::DEBUG, "Sending signal ZUN_DIAG_SDI_SUBSCRIBE_REQ"));
  EXPECT_EQ(subscription->subscriptionId(), std::nullopt);
}

TEST_F(ServiceSubscriptionTest, UnsubscribeBeforeTheConfirmSendsNothing) {
  itc.clearSent();
  subscription->unsubscribe();
  EXPECT_TRUE(itc.sent.empty());
}

TEST_F(ServiceSubscriptionTest, UnsubscribeGoesToTheRoutineLearntFromTheConfirm) {
  confirm(0x0102030405060708ull);
  EXPECT_EQ(subscription->subscriptionId(), std::optional<uint64_t>(0x0102030405060708ull));
  itc.clearSent();
  subscription->unsubscribe();
  ASSERT_EQ(itc.sent.size(), 1u);
  expectUnsubscribe(itc.sent[0], 0x0102030405060708ull);
}

TEST_F(ServiceSubscriptionTest, RejectLeavesItUnconfirmed) {
  deliver(subMessage(id, kServingRoutine, 5, 14).be16(12, static_cast<uint16_t>(-3)));
  EXPECT_EQ(log::capture::messages(Level::ERROR), std::vector<std::string>{"Received subscribe reject with cause -3"});
  itc.clearSent();
  subscription->unsubscribe();
  EXPECT_TRUE(itc.sent.empty());
}

// The owner unsubscribes and destroys it at once; the remote service still
// holds the subscription when its confirm comes, and must be told it ended.
TEST_F(ServiceSubscriptionTest, GivenUpBeforeItsConfirmIsUnsubscribedWhenTheConfirmComes) {
  const size_t freeIds = table.freeIdCount();
  itc.clearSent();
  subscription->unsubscribe();
  subscription.reset();
  EXPECT_TRUE(itc.sent.empty());

  deliver(subMessage(id, kServingRoutine, 7, 32).cstr(32, "tc/mbox").cstr(40, ""));
  EXPECT_TRUE(entries.empty());

  confirm(0x0102030405060708ull);
  ASSERT_EQ(itc.sent.size(), 1u);
  expectUnsubscribe(itc.sent[0], 0x0102030405060708ull);

  // Nothing waits any more: the proxy routine, the waiting one and its
  // monitor of the remote service are gone.
  EXPECT_EQ(table.freeIdCount(), freeIds + 1);
  ASSERT_EQ(itc.monitors.size(), 1u);
  EXPECT_EQ(itc.monitors[0].watched, kRemote);
  EXPECT_EQ(itc.unmonitored, std::vector<itc_monitor_id_t>{itc.monitors[0].monitorId});
}

TEST_F(ServiceSubscriptionTest, GivenUpAndStillHeldIsUnsubscribedOnceWhenTheConfirmComes) {
  subscription->unsubscribe();
  itc.clearSent();
  confirm(9);
  confirm(10);
  deliver(subMessage(id, kServingRoutine, 7, 32).cstr(32, "tc").cstr(35, ""));
  ASSERT_EQ(itc.sent.size(), 1u);
  EXPECT_EQ(itc.sent[0].subMsgNo(), 6);
  EXPECT_EQ(itc.sent[0].be64(12), 9u);
  EXPECT_TRUE(entries.empty());
}

// No subscription to end: nothing is sent, and the wait ends all the same.
TEST_F(ServiceSubscriptionTest, GivenUpBeforeItsConfirmEndsSilentlyOnRejectOrTheRemotesDeath) {
  struct Case {
    const char* name;
    bool dies;
  } cases[] = {{"reject", false}, {"remote service dies", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    subscription.reset();
    table.notifyAll({ITC_NO_MBOX});  // the table removes what went before
    subscription = std::make_unique<ServiceSubscription>(
        table, "zun-tracecontroller", [this](Ns::NsEntryS e) { entries.push_back(e.huntpath); }, kRemote);
    id = subscription->routineId();
    const size_t freeIds = table.freeIdCount();
    const size_t monitor = itc.monitors.size();
    subscription->unsubscribe();
    subscription.reset();
    itc.clearSent();
    ASSERT_EQ(itc.monitors.size(), monitor + 1);
    if (c.dies) {
      testing::dispatchAndFree(itc, table, itc.takeMonitorNotification(monitor));
    } else {
      deliver(subMessage(id, kServingRoutine, 5, 14).be16(12, 1));
    }
    EXPECT_TRUE(itc.sent.empty());
    EXPECT_EQ(table.freeIdCount(), freeIds + 1);
    EXPECT_EQ(table.routine(id), nullptr);
  }
  EXPECT_TRUE(entries.empty());
}

// A remote service that never answers cannot make the give-ups fill the
// routine table: past 32 waits one given up unconfirmed is forgotten.
TEST_F(ServiceSubscriptionTest, GivenUpUnansweredWaitsAreBounded) {
  subscription.reset();
  table.notifyAll({ITC_NO_MBOX});
  const size_t freeIds = table.freeIdCount();
  for (int i = 0; i < 40; ++i) {
    ServiceSubscription s(table, "zun-tracecontroller", nullptr, kRemote);
    s.unsubscribe();
  }
  table.notifyAll({ITC_NO_MBOX});
  EXPECT_EQ(table.freeIdCount(), freeIds - 2 * 32);
  EXPECT_TRUE(log::capture::contains(
      Level::ERROR, "Subscription given up before its confirm is forgotten: 32 already wait for theirs"));
}

// Every id is an id: those a long-lived remote service reaches (the 16-bit
// and 32-bit boundaries, the last one and 0 after it) are ended like 1,
// whether the owner gives the subscription up after its confirm or before.
TEST_F(ServiceSubscriptionTest, EveryIdTheRemoteHandsOutIsEnded) {
  const uint64_t ids[] = {0, 1, 65534, 65535, 65536, 0xFFFFFFFFull, 0x100000000ull, UINT64_MAX};
  for (const bool givenUpFirst : {false, true}) {
    for (const uint64_t subscriptionId : ids) {
      SCOPED_TRACE(::testing::Message() << subscriptionId << (givenUpFirst ? ", given up before its confirm" : ""));
      subscription = std::make_unique<ServiceSubscription>(table, "svc", nullptr, kRemote);
      id = subscription->routineId();
      itc.clearSent();
      if (givenUpFirst) subscription->unsubscribe();
      confirm(subscriptionId);
      EXPECT_EQ(subscription->subscriptionId(), std::optional<uint64_t>(subscriptionId));
      if (!givenUpFirst) subscription->unsubscribe();
      ASSERT_EQ(itc.sent.size(), 1u);
      expectUnsubscribe(itc.sent[0], subscriptionId);
      subscription.reset();
      // Nothing waits on for an answer that came.
      EXPECT_EQ(itc.unmonitored.size(), itc.monitors.size());
    }
  }
}

// Rejected already: no answer is left to wait for.
TEST_F(ServiceSubscriptionTest, GivenUpAfterARejectLeavesNothingBehind) {
  deliver(subMessage(id, kServingRoutine, 5, 14).be16(12, 1));
  const size_t freeIds = table.freeIdCount();
  subscription->unsubscribe();
  subscription.reset();
  deliver(subMessage(id, kServingRoutine, 7, 32));  // lets the table remove the proxy routine
  EXPECT_EQ(table.freeIdCount(), freeIds + 1);
  EXPECT_TRUE(itc.monitors.empty());
}

TEST_F(ServiceSubscriptionTest, ShortConfirmIsDropped) {
  deliver(subMessage(id, kServingRoutine, 4, 19));
  EXPECT_EQ(subscription->subscriptionId(), std::nullopt);
  EXPECT_EQ(log::capture::messages(Level::ERROR),
            std::vector<std::string>{"Dropped signal ZUN_DIAG_SDI_SUBSCRIBE_CFM of 19 bytes, shorter than 20"});
}

TEST_F(ServiceSubscriptionTest, EveryIndicationBecomesAnEntry) {
  struct Case {
    const char* name;
    Bytes bytes;
    std::string entry;
  } cases[] = {
      {"hunt path and extra", subMessage(id, 0, 7, 32).cstr(32, "tc/mbox").cstr(40, "extra=1"), "tc/mbox|extra=1"},
      {"empty extra", subMessage(id, 0, 7, 32).cstr(32, "tc").cstr(35, ""), "tc|"},
      {"extra cut by the end", subMessage(id, 0, 7, 32).cstr(32, "tc").text(35, "abc"), "tc|abc"},
      {"hunt path cut by the end", subMessage(id, 0, 7, 32).text(32, "tcx"), "tcx|"},
      {"same again", subMessage(id, 0, 7, 32).cstr(32, "tc/mbox").cstr(40, "extra=1"), "tc/mbox|extra=1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    entries.clear();
    deliver(c.bytes);
    EXPECT_EQ(entries, std::vector<std::string>{c.entry});
  }
  confirm(1);
  entries.clear();
  deliver(cases[0].bytes);
  EXPECT_EQ(entries.size(), 1u);
}

// Only a removal (2) is told apart: a service that tells no kinds (0), our
// own zun-diagns' additions (1), and anything else count as added.
TEST_F(ServiceSubscriptionTest, RemovedInstancesAreNotPassedOn) {
  struct Case {
    uint32_t kind;
    bool passedOn;
  } cases[] = {{0, true}, {1, true}, {2, false}, {3, true}, {0x02000000, true}, {0xFFFFFFFF, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    entries.clear();
    log::capture::clear();
    deliver(subMessage(id, 0, 7, 32).be32(28, c.kind).cstr(32, "tc").cstr(35, "x"));
    EXPECT_EQ(entries, c.passedOn ? std::vector<std::string>{"tc|x"} : std::vector<std::string>{});
    EXPECT_EQ(log::capture::contains(Level::DEBUG, "Remote service instance removed: tc"), !c.passedOn);
  }
  // Confirmed or not.
  confirm(1);
  entries.clear();
  deliver(subMessage(id, 0, 7, 32).be32(28, 2).cstr(32, "tc").cstr(35, ""));
  EXPECT_TRUE(entries.empty());
}

// A broken indication without a hunt path would leave its locate waiting
// for a mailbox nobody can publish; removals of none change nothing either.
TEST_F(ServiceSubscriptionTest, IndicationWithoutHuntPathIsDropped) {
  struct Case {
    const char* name;
    Bytes bytes;
    size_t size;
  } cases[] = {
      {"nothing after the head", subMessage(id, 0, 7, 32), 32},
      {"empty hunt path", subMessage(id, 0, 7, 32).cstr(32, "").cstr(33, "extra"), 39},
      {"empty hunt path of a removal", subMessage(id, 0, 7, 32).be32(28, 2).cstr(32, ""), 33},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    entries.clear();
    log::capture::clear();
    deliver(c.bytes);
    EXPECT_TRUE(entries.empty());
    EXPECT_EQ(log::capture::messages(Level::ERROR),
              std::vector<std::string>{"Dropped ZUN_DIAG_SDI_SUBSCRIBE_IND of " + std::to_string(c.size) +
                                       " bytes: no hunt path"});
  }
  // The subscription goes on: the next whole indication is passed on.
  deliver(subMessage(id, 0, 7, 32).cstr(32, "tc").cstr(35, ""));
  EXPECT_EQ(entries, std::vector<std::string>{"tc|"});
}

TEST_F(ServiceSubscriptionTest, ShortIndicationAndUnknownNumbersAreNotPassedOn) {
  deliver(subMessage(id, 0, 7, 31));
  deliver(subMessage(id, 0, 9, 40));
  EXPECT_TRUE(entries.empty());
  EXPECT_TRUE(log::capture::contains(Level::ERROR, "Dropped signal ZUN_DIAG_SDI_SUBSCRIBE_IND of 31 bytes, shorter than 32"));
  EXPECT_TRUE(log::capture::contains(Level::DEBUG, "Unhandled signal with submsgno 9"));
}

TEST_F(ServiceSubscriptionTest, DestructionSendsNothingAndTheRoutineLeaves) {
  confirm(5);
  itc.clearSent();
  subscription.reset();
  EXPECT_TRUE(itc.sent.empty());
  deliver(subMessage(id, 0, 7, 32).cstr(32, "late"));  // before the table removes the routine
  EXPECT_TRUE(entries.empty());
  EXPECT_EQ(table.routine(id), nullptr);
}

}  // namespace
}  // namespace zun
