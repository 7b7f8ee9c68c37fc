/*
 * Drives AsyncLocateRoutine through a RoutineTable over a fake ITC. The fake records each locate
 * message, and deliver hands a recorded one back through the table as the reply from the given
 * mailbox. Callbacks from record append "huntpath@mbox" to results, so each test checks which
 * callbacks fired, in what order and with which mailbox.
 */
#include "zun/async_locate_routine.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "fake_itc.h"
#include "message_builder.h"
#include "zun/log_capture.h"
#include "zun/routine_table.h"

namespace zun {
namespace {

using log::Level;
using testing::FakeItc;

class AsyncLocateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log::capture::clear();
    // ITC_OWN_MBOX is the sender, and the first test checks that the locate goes out from it.
    auto r = std::make_unique<AsyncLocateRoutine>(itc, ITC_OWN_MBOX);
    locator = r.get();
    // The table owns the routine; locator is a raw pointer into it, and id is the routine id the
    // locate header carries.
    id = table.addRoutine(std::move(r));
  }

  // Delivers the i-th prepared locate message back, as ITC would.
  void deliver(size_t i, itc_mbox_id_t located) {
    itc_msg* msg = itc.takeLocateReply(i, located);
    const size_t size = itc.size(msg);
    table.dispatch(located, msg, size);
    if (msg) itc.free(&msg);
  }

  AsyncLocateRoutine::Callback record() {
    return [this](itc_mbox_id_t mbox, std::string huntpath) {
      results.push_back(huntpath + "@" + std::to_string(mbox));
    };
  }

  FakeItc itc;
  RoutineTable table{itc, testing::kSubMessageSignal};
  AsyncLocateRoutine* locator = nullptr;
  ZunObsRoutineId id = 0;
  std::vector<std::string> results;
};

TEST_F(AsyncLocateTest, PreparesTheLocateMessageByteForByte) {
  EXPECT_EQ(locator->locateAsync("svc", record()), 0u);
  EXPECT_EQ(locator->locateAsync("other", record()), 1u);
  ASSERT_EQ(itc.locates.size(), 2u);
  const testing::SentMessage m = itc.snapshot(itc.locates[0].msg);
  EXPECT_EQ(itc.locates[0].name, "svc");
  EXPECT_EQ(itc.locates[0].from, ITC_OWN_MBOX);
  // 35 bytes are 32 fixed bytes plus 3 for "svc" (an empty huntpath gives exactly 32). The routine
  // id is big-endian at 4, while the request id at 16 and the length at 24 are in host order.
  EXPECT_EQ(m.size(), 35u);
  EXPECT_EQ(m.host32(0), 0x0170802Du);
  EXPECT_EQ(m.be16(4), id);
  EXPECT_EQ(m.be16(6), 0);
  EXPECT_EQ(m.be16(8), 0);
  EXPECT_EQ(m.host64(16), 0u);
  EXPECT_EQ(m.host16(24), 3);
  EXPECT_EQ(m.text(26, 3), "svc");
  EXPECT_TRUE(log::capture::contains(Level::DEBUG, "Async locate started for huntpath=svc"));
}

TEST_F(AsyncLocateTest, ReplyCallsTheCallbackWithTheLocatedMailboxOnce) {
  locator->locateAsync("svc", record());
  deliver(0, 0x4711);
  // 0x4711 is 18193 in decimal, which is how the mailbox appears in both the result and the log.
  EXPECT_EQ(results, (std::vector<std::string>{"svc@18193"}));
  EXPECT_EQ(locator->pendingCount(), 0u);
  EXPECT_TRUE(log::capture::contains(Level::DEBUG, "Async locate returned for huntpath=svc with mbox=18193"));
}

TEST_F(AsyncLocateTest, SecondLocateOfTheSameHuntpathSupersedesTheFirst) {
  std::vector<std::string> first;
  locator->locateAsync("svc", [&](itc_mbox_id_t, std::string) { first.push_back("x"); });
  locator->locateAsync("svc", record());
  // Reply 0 carries request id 0, but the pending entry for svc now holds id 1, so the reply is
  // ignored and the first callback never runs.
  deliver(0, 1);  // the first reply: ignored
  EXPECT_TRUE(results.empty());
  deliver(1, 2);
  EXPECT_EQ(results, (std::vector<std::string>{"svc@2"}));
  EXPECT_TRUE(first.empty());
}

TEST_F(AsyncLocateTest, CancelDropsOnlyTheMatchingRequest) {
  const uint64_t a = locator->locateAsync("a", record());
  locator->locateAsync("b", record());
  // 99 matches no request, so nothing is removed. After a is cancelled, its reply finds no entry.
  locator->cancelRequest(99);
  EXPECT_EQ(locator->pendingCount(), 2u);
  locator->cancelRequest(a);
  deliver(0, 5);
  deliver(1, 6);
  EXPECT_EQ(results, (std::vector<std::string>{"b@6"}));
}

TEST_F(AsyncLocateTest, EmptyHuntpathMakesA32ByteMessage) {
  locator->locateAsync("", record());
  EXPECT_EQ(itc.size(itc.locates[0].msg), 32u);
  deliver(0, 3);
  EXPECT_EQ(results, (std::vector<std::string>{"@3"}));
}

TEST_F(AsyncLocateTest, CallbackMayLocateTheSameHuntpathAgain) {
  // The callback starts a new locate of svc. handleReply erased the old entry before calling it,
  // so the new request stays pending with id 1 and its reply is matched.
  locator->locateAsync("svc", [&](itc_mbox_id_t, std::string) { locator->locateAsync("svc", record()); });
  deliver(0, 1);
  ASSERT_EQ(locator->pendingCount(), 1u);
  deliver(1, 2);
  EXPECT_EQ(results, (std::vector<std::string>{"svc@2"}));
}

TEST_F(AsyncLocateTest, MalformedRepliesAreDroppedUnread) {
  locator->locateAsync("svc", record());
  struct Case {
    const char* name;
    testing::Bytes bytes;
  } cases[] = {
      {"shorter than the length field", testing::subMessage(id, 0, 0, 20)},
      {"length past the end", testing::subMessage(id, 0, 0, 32).host64(16, 0).host16(24, 7).text(26, "svc")},
      {"huge length", testing::subMessage(id, 0, 0, 32).host16(24, 0xFFFF)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    itc_msg* msg = itc.makeMessage(c.bytes, 9);
    const size_t size = itc.size(msg);
    table.dispatch(9, msg, size);
    itc.free(&msg);
  }
  EXPECT_TRUE(results.empty());
  EXPECT_EQ(locator->pendingCount(), 1u);
  EXPECT_EQ(log::capture::messages(Level::ERROR).size(), 3u);
}

TEST_F(AsyncLocateTest, UnknownSubMessageNumberIsLogged) {
  // Sub-message 3 is rejected in itc_message before any decoding.
  itc_msg* msg = itc.makeMessage(testing::subMessage(id, 0, 3, 40), 9);
  table.dispatch(9, msg, 40);
  itc.free(&msg);
  EXPECT_TRUE(log::capture::contains(Level::ERROR, "NsServiceLocator can not handle submsgno 3"));
}

}  // namespace
}  // namespace zun
