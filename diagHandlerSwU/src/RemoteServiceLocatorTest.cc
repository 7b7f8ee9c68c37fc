// The remote service locator end to end over a fake ITC: link bookkeeping,
// and a located remote service travelling client -> subscription -> locator.
#include "RemoteServiceLocator.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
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

class RemoteServiceLocatorTest : public ::testing::Test {
 protected:
  // Clears captured log lines so checks such as the duplicate-subscription error see only this
  // test's output.
  RemoteServiceLocatorTest() { log::capture::clear(); }

  void dispatch(itc_msg* msg) { testing::dispatchAndFree(itc, table, msg); }
  void deliver(const Bytes& bytes, itc_mbox_id_t from) { dispatch(itc.makeMessage(bytes, from)); }

  // Answers the newest outstanding locate of name with mbox.
  void answerLocate(const std::string& name, itc_mbox_id_t mbox) {
    // Walks from the newest locate backwards and passes over entries with a null msg, so a name
    // located twice is answered at its latest request.
    for (size_t i = itc.locates.size(); i-- > 0;) {
      if (itc.locates[i].name == name && itc.locates[i].msg != nullptr) {
        dispatch(itc.takeLocateReply(i, mbox));
        return;
      }
    }
    ADD_FAILURE() << "no outstanding locate of " << name;
  }

  // The newest sub-message sent to mbox with this number.
  const SentMessage* lastSent(itc_mbox_id_t mbox, uint16_t submsgno) const {
    for (size_t i = itc.sent.size(); i-- > 0;) {
      if (itc.sent[i].to == mbox && itc.sent[i].subMsgNo() == submsgno) return &itc.sent[i];
    }
    return nullptr;
  }

  // The remote name service of address found at mbox and the connection confirmed.
  void bringUp(const std::string& address, itc_mbox_id_t mbox) {
    answerLocate(address + "/zun-diagns", mbox);
    // The reply goes to the routine that sent the newest sub-message 0 to mbox, which is the
    // client that just located the name service.
    const SentMessage* req = lastSent(mbox, 0);
    ASSERT_NE(req, nullptr);
    deliver(subMessage(req->srcRoutine(), 0, 1, 16), mbox);
  }

  std::vector<std::string> subscribed(itc_mbox_id_t mbox) const {
    std::vector<std::string> out;
    for (const SentMessage& m : itc.sent) {
      // Collects the name from every sub-message 3 sent to mbox, in send order, reading its length
      // at offset 20 and its text from offset 22.
      if (m.to == mbox && m.subMsgNo() == 3) out.push_back(m.text(22, m.be16(20)));
    }
    return out;
  }

  LocateCallback record(const std::string& tag) {
    // Flattens each callback into one string, so found compares whole results with the tag
    // included, and an empty extra leaves a trailing space.
    return [this, tag](const std::string& service, uint32_t mbox, const std::string& huntpath,
                       const std::string& extra) {
      found.push_back(tag + " " + service + " " + std::to_string(mbox) + " " + huntpath + " " + extra);
    };
  }

  // Declared in this order, so the locator is destroyed first, then the table, then the fake ITC.
  FakeItc itc;
  RoutineTable table{itc, testing::kSubMessageSignal};
  // Held by pointer so a test can destroy the locator while the table and the fake ITC it refers
  // to still live.
  std::unique_ptr<RemoteServiceLocator> remote = std::make_unique<RemoteServiceLocator>(table, itc);
  std::vector<std::string> found;
};

TEST_F(RemoteServiceLocatorTest, BringsItsOwnRoutines) {
  // Construction alone must have filled these ids, which the destruction test expects to be empty
  // again.
  EXPECT_NE(table.routine(1199), nullptr);
  EXPECT_NE(table.routine(1198), nullptr);
  EXPECT_EQ(table.routine(1197), nullptr);
}

TEST_F(RemoteServiceLocatorTest, LinkBookkeeping) {
  // Each step runs one operation, then checks its result and both lists; the lists come out sorted
  // because links are kept in a map, so adding c then a reads a, c.
  struct Step {
    const char* name;
    std::function<bool()> op;
    bool result;
    std::vector<std::string> active;
    std::vector<std::string> inactive;
  } steps[] = {
      {"add c", [this] { return remote->addLink("c"); }, true, {"c"}, {}},
      {"add a", [this] { return remote->addLink("a"); }, true, {"a", "c"}, {}},
      {"add a again", [this] { return remote->addLink("a"); }, false, {"a", "c"}, {}},
      {"add b", [this] { return remote->addLink("b"); }, true, {"a", "b", "c"}, {}},
      {"deactivate b", [this] { return remote->deactivateLink("b"); }, true, {"a", "c"}, {"b"}},
      {"deactivate b again", [this] { return remote->deactivateLink("b"); }, true, {"a", "c"}, {"b"}},
      {"deactivate unknown", [this] { return remote->deactivateLink("x"); }, false, {"a", "c"}, {"b"}},
      {"remove inactive b", [this] { return remote->removeLink("b"); }, true, {"a", "c"}, {}},
      {"remove b again", [this] { return remote->removeLink("b"); }, false, {"a", "c"}, {}},
      {"remove active a", [this] { return remote->removeLink("a"); }, true, {"c"}, {}},
      {"deactivate c", [this] { return remote->deactivateLink("c"); }, true, {}, {"c"}},
      {"re-add c", [this] { return remote->addLink("c"); }, true, {"c"}, {}},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    // Deactivating b twice returns true both times because the entry remains, and re-adding the
    // inactive c replaces it where adding the active a again is refused.
    EXPECT_EQ(s.op(), s.result);
    EXPECT_EQ(remote->activeLinks(), s.active);
    EXPECT_EQ(remote->inactiveLinks(), s.inactive);
  }
}

TEST_F(RemoteServiceLocatorTest, EveryLinkRunsItsOwnClient) {
  remote->addLink("u1");
  remote->addLink("u2");
  // Every added link opens its own client, which starts by locating the unit's name service as the
  // address plus /zun-diagns.
  ASSERT_EQ(itc.locates.size(), 2u);
  EXPECT_EQ(itc.locates[0].name, "u1/zun-diagns");
  EXPECT_EQ(itc.locates[1].name, "u2/zun-diagns");
  EXPECT_NE(remote->client("u1"), nullptr);
  remote->deactivateLink("u1");
  // Deactivation destroys the client even though the address stays listed as inactive.
  EXPECT_EQ(remote->client("u1"), nullptr);

  // Re-adding a deactivated link starts a fresh client.
  EXPECT_TRUE(remote->addLink("u1"));
  ASSERT_EQ(itc.locates.size(), 3u);
  EXPECT_EQ(itc.locates[2].name, "u1/zun-diagns");
}

TEST_F(RemoteServiceLocatorTest, LocateBeforeLinksReachesLinksAddedLater) {
  // Stored before any link exists; creating u1 replays it, so the subscription goes out once u1 is
  // brought up.
  remote->locate("zun-tracecontroller", record("tc"));
  remote->addLink("u1");
  bringUp("u1", 0x701);
  EXPECT_EQ(subscribed(0x701), std::vector<std::string>{"zun-tracecontroller"});

  // The remote unit reports an instance; its hunt path leads through the link.
  const SentMessage* sub = lastSent(0x701, 3);
  ASSERT_NE(sub, nullptr);
  // The reported mailbox name tc_mbox is located through the link as u1/tc_mbox, which the next
  // line answers.
  deliver(subMessage(sub->srcRoutine(), 60, 7, 32).cstr(32, "tc_mbox").cstr(40, "extra"), 0x701);
  answerLocate("u1/tc_mbox", 0x801);
  // The answering mailbox 0x801 appears in decimal as 2049, next to the prefixed hunt path and the
  // extra text.
  EXPECT_EQ(found, std::vector<std::string>{"tc zun-tracecontroller 2049 u1/tc_mbox extra"});
}

TEST_F(RemoteServiceLocatorTest, LocateAfterLinksExistReachesThemAtOnce) {
  remote->addLink("u1");
  remote->addLink("u2");
  bringUp("u1", 0x701);
  // u2 stays inactive, so the locate reaches only u1 now and reaches u2 only when it is re-added.
  remote->deactivateLink("u2");
  remote->locate("svc", record("svc"));
  EXPECT_EQ(subscribed(0x701), std::vector<std::string>{"svc"});

  // The first callback stays stored for later links; existing links take the new one.
  remote->locate("svc", record("second"));
  // The second call still goes to u1, which already holds a subscription for svc and logs this
  // error.
  EXPECT_TRUE(log::capture::contains(Level::ERROR, "Tried to create subscription svc that is already subscribed"));
  remote->addLink("u2");
  bringUp("u2", 0x702);
  EXPECT_EQ(subscribed(0x702), std::vector<std::string>{"svc"});
  const SentMessage* sub = lastSent(0x702, 3);
  ASSERT_NE(sub, nullptr);
  deliver(subMessage(sub->srcRoutine(), 60, 7, 32).cstr(32, "m").cstr(34, ""), 0x702);
  answerLocate("u2/m", 0x802);
  // Tagged svc, not second, because the re-added u2 got the first stored callback; 0x802 is 2050,
  // and the empty extra leaves the trailing space.
  EXPECT_EQ(found, std::vector<std::string>{"svc svc 2050 u2/m "});
}

TEST_F(RemoteServiceLocatorTest, CancelledLocateReachesNoNewLinkAndEndsActiveSubscriptions) {
  remote->locate("svc", record("svc"));
  remote->addLink("u1");
  bringUp("u1", 0x701);
  const SentMessage* sub = lastSent(0x701, 3);
  ASSERT_NE(sub, nullptr);
  const uint16_t subRoutine = sub->srcRoutine();
  // Answers the subscription from remote routine 61 with the value 5 at offset 12, and the
  // unsubscribe checked below must echo both.
  deliver(subMessage(subRoutine, 61, 4, 20).be64(12, 5), 0x701);

  remote->cancelLocate("svc");
  const SentMessage* ureq = lastSent(0x701, 6);
  ASSERT_NE(ureq, nullptr);
  EXPECT_EQ(ureq->destRoutine(), 61);
  EXPECT_EQ(ureq->be64(12), 5u);

  remote->addLink("u2");
  bringUp("u2", 0x702);
  // The cancelled name was dropped from the stored requests, so the new link subscribes to
  // nothing.
  EXPECT_TRUE(subscribed(0x702).empty());
  // Cancelling a name that was never located must not fail the test.
  remote->cancelLocate("never located");
}

TEST_F(RemoteServiceLocatorTest, DeactivatedLinkEndsItsSubscriptionsAndIgnoresLateAnswers) {
  remote->locate("svc", record("svc"));
  remote->addLink("u1");
  bringUp("u1", 0x701);
  const SentMessage* sub = lastSent(0x701, 3);
  ASSERT_NE(sub, nullptr);
  const uint16_t subRoutine = sub->srcRoutine();
  // Confirms the subscription from routine 62, which the unsubscribe sent at deactivation must
  // address.
  deliver(subMessage(subRoutine, 62, 4, 20).be64(12, 9), 0x701);
  // An instance reported whose locate is still running.
  deliver(subMessage(subRoutine, 62, 7, 32).cstr(32, "m").cstr(34, ""), 0x701);

  EXPECT_TRUE(remote->deactivateLink("u1"));
  const SentMessage* ureq = lastSent(0x701, 6);
  ASSERT_NE(ureq, nullptr);
  EXPECT_EQ(ureq->destRoutine(), 62);
  // Deactivation also leaves at least one unmonitor call on the fake ITC.
  EXPECT_FALSE(itc.unmonitored.empty());

  answerLocate("u1/m", 0x801);  // the locator is gone: nothing reaches the callback
  EXPECT_TRUE(found.empty());
}

TEST_F(RemoteServiceLocatorTest, DestructionEndsEveryLinkAndReleasesItsRoutines) {
  remote->locate("svc", record("svc"));
  remote->addLink("u1");
  remote->addLink("u2");
  bringUp("u1", 0x701);
  const SentMessage* sub = lastSent(0x701, 3);
  ASSERT_NE(sub, nullptr);
  deliver(subMessage(sub->srcRoutine(), 63, 4, 20).be64(12, 1), 0x701);
  // Forgets everything sent so far, so only what teardown sends is counted.
  itc.clearSent();

  remote.reset();
  // Only u1's unsubscribe goes out, because u2 never got past locating its name service and has
  // nothing to end.
  ASSERT_EQ(itc.sent.size(), 1u);
  EXPECT_EQ(itc.sent[0].subMsgNo(), 6);
  EXPECT_EQ(table.routine(1199), nullptr);
  EXPECT_EQ(table.routine(1198), nullptr);
  // The outstanding locate of u2 comes back to nobody.
  EXPECT_THROW(answerLocate("u2/zun-diagns", 0x702), RoutineTable::Exception::RoutingError);
  EXPECT_TRUE(found.empty());
}

}  // namespace
}  // namespace zun
