// The service discovery client with the real async-locate and monitor
// routines in a real routine table.
#include "ServiceDiscoveryClient.h"

#include <gtest/gtest.h>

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

// The mailbox the fake ITC gives as the located name service; until a loss, every message the
// client sends must go to it.
constexpr itc_mbox_id_t kRemote = 0x60006;

// The client is constructed last, so its constructor's locate is itc.locates[0] and nothing else
// has been sent yet.
class ServiceDiscoveryClientTest : public ::testing::Test {
 protected:
  ServiceDiscoveryClientTest() {
    log::capture::clear();
    auto l = std::make_unique<AsyncLocateRoutine>(itc, ITC_OWN_MBOX);
    auto m = std::make_unique<MonitorRoutine>(itc);
    // Raw pointers are kept before the table takes ownership; they stay valid for as long as the
    // table lives.
    locateRoutine = l.get();
    monitorRoutine = m.get();
    table.addRoutine(std::move(l));
    table.addRoutine(std::move(m));
    client = std::make_unique<ServiceDiscoveryClient>(table, *locateRoutine, *monitorRoutine, "unit7");
  }

  void dispatch(itc_msg* msg) { testing::dispatchAndFree(itc, table, msg); }
  // Only messages from kRemote; once the name service has moved, a test builds its messages with
  // makeMessage and the new mailbox, so the receiver's sender check passes.
  void deliver(const Bytes& bytes) { dispatch(itc.makeMessage(bytes, kRemote)); }

  // The remote name service located, and the routine that waits for the connect answer.
  uint16_t located(size_t locate = 0) {
    // Answering the locate makes the client monitor the mailbox and send the connect request,
    // which is sub-message 0. Its source routine is the proxy that waits for the answer.
    dispatch(itc.takeLocateReply(locate, kRemote));
    const SentMessage& req = itc.sent.back();
    EXPECT_EQ(req.subMsgNo(), 0);
    return req.srcRoutine();
  }
  uint16_t connected() {
    const uint16_t waiter = located();
    // Sub-message 1, from routine 0, 16 bytes long, which the waiter takes as the connect confirm.
    deliver(subMessage(waiter, 0, 1, 16));
    return waiter;
  }

  NsSubscribe::Callback record(const std::string& tag) {
    // Each report becomes "tag huntpath|extra", so both the order and the content of the reports
    // can be compared as strings.
    return [this, tag](Ns::NsEntryS e) { entries.push_back(tag + " " + e.huntpath + "|" + e.extra); };
  }

  // Names of the subscribe requests sent, in order, with their source routines.
  std::vector<std::string> subscribeRequests(std::vector<uint16_t>* routines = nullptr) const {
    std::vector<std::string> out;
    for (const SentMessage& m : itc.sent) {
      // Sub-message 3 is the subscribe request: 12 header bytes and 8 reserved ones, then the name
      // length at 20 and the name from 22.
      if (m.msgno() != testing::kSubMessageSignal || m.subMsgNo() != 3) continue;
      out.push_back(m.text(22, m.be16(20)));
      if (routines) routines->push_back(m.srcRoutine());
    }
    return out;
  }

  FakeItc itc;
  RoutineTable table{itc, testing::kSubMessageSignal};
  AsyncLocateRoutine* locateRoutine = nullptr;
  MonitorRoutine* monitorRoutine = nullptr;
  std::unique_ptr<ServiceDiscoveryClient> client;
  std::vector<std::string> entries;
};

TEST_F(ServiceDiscoveryClientTest, LocatesTheRemoteNameServiceThenConnects) {
  ASSERT_EQ(itc.locates.size(), 1u);
  EXPECT_EQ(itc.locates[0].name, "unit7/zun-diagns");
  EXPECT_TRUE(itc.sent.empty());

  const uint16_t waiter = located();
  EXPECT_EQ(client->remoteMbox(), kRemote);
  ASSERT_EQ(itc.monitors.size(), 1u);
  EXPECT_EQ(itc.monitors[0].watched, kRemote);

  ASSERT_EQ(itc.sent.size(), 1u);
  const SentMessage& m = itc.sent[0];
  EXPECT_EQ(m.to, kRemote);
  // 12 header bytes, the version at 12, the address length at 14, then the 5 bytes of "unit7".
  EXPECT_EQ(m.size(), 16u + 5u);  // no NUL
  EXPECT_EQ(m.destRoutine(), 0);
  EXPECT_NE(table.routine(waiter), nullptr);
  EXPECT_EQ(m.be16(12), 1);  // protocol version
  EXPECT_EQ(m.be16(14), 5);
  EXPECT_EQ(m.text(16, 5), "unit7");
  EXPECT_TRUE(log::capture::contains(Level::DEBUG, "Sending signal ZUN_DIAG_SDI_CONN_ESTABLISH_REQ"));
  EXPECT_FALSE(client->connected());
}

TEST_F(ServiceDiscoveryClientTest, PendingSubscriptionsAreCreatedOnTheConfirmInNameOrder) {
  client->subscribe("zun-tracecontroller", record("tc"));
  client->subscribe("alpha", record("alpha"));
  // The second "alpha" is refused and the first callback stays.
  client->subscribe("alpha", record("second"));
  EXPECT_TRUE(log::capture::contains(Level::ERROR, "Tried to create subscription alpha that is already pending"));
  const uint16_t waiter = located();
  EXPECT_TRUE(subscribeRequests().empty());
  // pending_ is a std::map, so the names come out sorted, whatever order they were subscribed in.
  EXPECT_EQ(client->waitingServices(), (std::vector<std::string>{"alpha", "zun-tracecontroller"}));
  EXPECT_TRUE(client->subscribedServices().empty());

  deliver(subMessage(waiter, 0, 1, 16));
  EXPECT_TRUE(client->connected());
  EXPECT_EQ(subscribeRequests(), (std::vector<std::string>{"alpha", "zun-tracecontroller"}));
  EXPECT_TRUE(client->waitingServices().empty());
  EXPECT_EQ(client->subscribedServices(), (std::vector<std::string>{"alpha", "zun-tracecontroller"}));

  // Once connected, a subscribe sends its request at once; a duplicate of an active name logs an
  // error and sends nothing.
  client->subscribe("later", record("later"));
  client->subscribe("alpha", record("again"));
  EXPECT_TRUE(log::capture::contains(Level::ERROR, "Tried to create subscription alpha that is already subscribed"));
  EXPECT_EQ(subscribeRequests(), (std::vector<std::string>{"alpha", "zun-tracecontroller", "later"}));
  for (const SentMessage& m : itc.sent) EXPECT_EQ(m.to, kRemote);
}

TEST_F(ServiceDiscoveryClientTest, RemoteServicesAreReportedThroughTheLink) {
  client->subscribe("zun-tracecontroller", record("tc"));
  connected();
  std::vector<uint16_t> routines;
  subscribeRequests(&routines);
  ASSERT_EQ(routines.size(), 1u);
  // Sub-message 7 is the indication, with the hunt path at 32. The extra starts at 32 + 15 + 1 =
  // 48, just after the NUL of "tracecontroller", and is reported as "x=1".
  deliver(subMessage(routines[0], 40, 7, 32).cstr(32, "tracecontroller").cstr(48, "x=1"));
  // No hunt path names no mailbox: nothing is reported, "unit7/" least of all.
  deliver(subMessage(routines[0], 40, 7, 32).cstr(32, "").cstr(33, ""));
  EXPECT_EQ(entries, (std::vector<std::string>{"tc unit7/tracecontroller|x=1"}));
}

TEST_F(ServiceDiscoveryClientTest, UnsubscribeEndsOnlyActiveSubscriptions) {
  client->subscribe("early", record("early"));
  // unsubscribe searches only active_, so this pending name is kept and subscribed on the confirm.
  client->unsubscribe("early");  // pending: stays
  client->unsubscribe("unknown");
  connected();
  std::vector<uint16_t> routines;
  EXPECT_EQ(subscribeRequests(&routines), std::vector<std::string>{"early"});
  // The confirm carries id 99 at offset 12, and its source routine 41 becomes the destination of
  // everything that follows.
  deliver(subMessage(routines[0], 41, 4, 20).be64(12, 99));  // confirmed by routine 41
  itc.clearSent();

  client->unsubscribe("early");
  ASSERT_EQ(itc.sent.size(), 1u);
  // Sub-message 6 is the unsubscribe request. It carries the confirmed id and goes to the serving
  // routine.
  EXPECT_EQ(itc.sent[0].subMsgNo(), 6);
  EXPECT_EQ(itc.sent[0].destRoutine(), 41);
  EXPECT_EQ(itc.sent[0].be64(12), 99u);
  // The name has already left active_, so a second unsubscribe sends nothing.
  client->unsubscribe("early");
  EXPECT_EQ(itc.sent.size(), 1u);

  // The subscription is gone: a new one may be made.
  client->subscribe("early", record("early"));
  EXPECT_EQ(subscribeRequests(), std::vector<std::string>{"early"});
}

TEST_F(ServiceDiscoveryClientTest, RejectLeavesEverySubscriptionPending) {
  const uint16_t waiter = located();
  // The cause travels as 16 bits at offset 14 and is read back as signed, so it is logged as -2.
  deliver(subMessage(waiter, 0, 2, 16).be16(14, static_cast<uint16_t>(-2)));
  EXPECT_EQ(log::capture::messages(Level::INFO), std::vector<std::string>{"Received connect reject with cause -2"});
  client->subscribe("zun-tracecontroller", record("tc"));
  EXPECT_FALSE(client->connected());
  EXPECT_TRUE(subscribeRequests().empty());
  // The waiting routine is gone: no confirm can follow.
  EXPECT_THROW(deliver(subMessage(waiter, 0, 1, 16)), RoutineTable::Exception::RoutingError);
}

TEST_F(ServiceDiscoveryClientTest, ConnectWaiterEndsWhenTheRemoteNameServiceGoes) {
  const uint16_t waiter = located();
  ASSERT_NE(table.routine(waiter), nullptr);
  // The monitor notification reaches handleDiagNsLost, whose notifyAll ends every routine that
  // waits for that mailbox, the connect waiter among them.
  dispatch(itc.takeMonitorNotification(0));
  EXPECT_EQ(table.routine(waiter), nullptr);
  EXPECT_FALSE(client->connected());
}

TEST_F(ServiceDiscoveryClientTest, RemoteNameServiceThatComesBackIsConnectedAndSubscribedAgain) {
  client->subscribe("zun-tracecontroller", record("tc"));
  connected();
  std::vector<uint16_t> routines;
  subscribeRequests(&routines);
  deliver(subMessage(routines[0], 41, 4, 20).be64(12, 99));

  // The loss moves the active subscription back to pending, removes its routine and starts a
  // second locate.
  dispatch(itc.takeMonitorNotification(0));
  EXPECT_TRUE(log::capture::contains(Level::DEBUG, "Remote zunDiagNs lost. Assuming remote unit will restart"));
  EXPECT_FALSE(client->connected());
  EXPECT_EQ(client->remoteMbox(), ITC_NO_MBOX);
  EXPECT_EQ(table.routine(routines[0]), nullptr);
  EXPECT_TRUE(client->subscribedServices().empty());
  EXPECT_EQ(client->waitingServices(), std::vector<std::string>{"zun-tracecontroller"});
  ASSERT_EQ(itc.locates.size(), 2u);
  EXPECT_EQ(itc.locates[1].name, "unit7/zun-diagns");
  // Nothing goes to the dead mailbox: no unsubscribe, no connect.
  itc.clearSent();
  // Not connected, so the name only waits.
  client->subscribe("later", record("later"));
  EXPECT_TRUE(itc.sent.empty());

  // The new instance is connected and gets both subscriptions, in name order.
  constexpr itc_mbox_id_t kNewRemote = kRemote + 1;
  // The second locate, at index 1, is answered with the new mailbox; a new monitor and connect
  // request follow.
  dispatch(itc.takeLocateReply(1, kNewRemote));
  ASSERT_EQ(itc.sent.size(), 1u);
  EXPECT_EQ(itc.sent[0].to, kNewRemote);
  EXPECT_EQ(itc.monitors.back().watched, kNewRemote);
  dispatch(itc.makeMessage(subMessage(itc.sent[0].srcRoutine(), 0, 1, 16), kNewRemote));
  EXPECT_TRUE(client->connected());
  routines.clear();
  // "later" sorts before "zun-tracecontroller".
  EXPECT_EQ(subscribeRequests(&routines), (std::vector<std::string>{"later", "zun-tracecontroller"}));
  for (const SentMessage& m : itc.sent) EXPECT_EQ(m.to, kNewRemote);

  // Its indications reach the subscriber; the old instance is not heard.
  deliver(subMessage(routines[1], 40, 7, 32).cstr(32, "old").cstr(36, ""));
  // "tc" and its NUL fill 32 to 34, so the empty extra starts at 35 and the report is "unit7/tc|".
  dispatch(itc.makeMessage(subMessage(routines[1], 40, 7, 32).cstr(32, "tc").cstr(35, ""), kNewRemote));
  EXPECT_EQ(entries, std::vector<std::string>{"tc unit7/tc|"});
}

TEST_F(ServiceDiscoveryClientTest, UnsubscribeAllTellsTheRemoteAndDestructionSendsNothing) {
  client->subscribe("a", record("a"));
  client->subscribe("b", record("b"));
  connected();
  std::vector<uint16_t> routines;
  subscribeRequests(&routines);
  // Only "a" has an id, so unsubscribeAll sends a request only for "a"; "b" is given up with
  // nothing sent.
  deliver(subMessage(routines[0], 50, 4, 20).be64(12, 7));  // only "a" confirmed
  itc.clearSent();

  client->unsubscribeAll();
  ASSERT_EQ(itc.sent.size(), 1u);
  EXPECT_EQ(itc.sent[0].subMsgNo(), 6);
  EXPECT_EQ(itc.sent[0].destRoutine(), 50);
  itc.clearSent();
  client.reset();
  EXPECT_TRUE(itc.sent.empty());
  // Destruction removes just the name service's monitor.
  EXPECT_EQ(itc.unmonitored, std::vector<itc_monitor_id_t>{itc.monitors[0].monitorId});
  EXPECT_EQ(monitorRoutine->watchedCount(), 0u);
  // Late indications for either subscription reach nobody.
  deliver(subMessage(routines[1], 50, 7, 32).cstr(32, "late"));
  EXPECT_TRUE(entries.empty());
}

TEST_F(ServiceDiscoveryClientTest, UnsubscribeAllThatCannotSendGoesOn) {
  client->subscribe("a", record("a"));
  client->subscribe("b", record("b"));
  connected();
  std::vector<uint16_t> routines;
  subscribeRequests(&routines);
  deliver(subMessage(routines[0], 50, 4, 20).be64(12, 7));
  deliver(subMessage(routines[1], 51, 4, 20).be64(12, 8));
  // Each unsubscribe's alloc throws. unsubscribeAll catches and logs each failure per name and
  // goes on to the next.
  itc.failAlloc = true;
  client->unsubscribeAll();
  itc.failAlloc = false;
  EXPECT_EQ(log::capture::messages(Level::ERROR),
            (std::vector<std::string>{"Could not unsubscribe a at unit7: itc_alloc() failed.",
                                      "Could not unsubscribe b at unit7: itc_alloc() failed."}));
  client.reset();
}

TEST_F(ServiceDiscoveryClientTest, AnswersAfterDestructionAreHarmless) {
  struct Case {
    const char* name;
    bool locate;
  } cases[] = {{"locate reply", false}, {"connect confirm", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    client = std::make_unique<ServiceDiscoveryClient>(table, *locateRoutine, *monitorRoutine, "unit8");
    // Each case makes a new client, and its locate is the last one recorded.
    const size_t locate = itc.locates.size() - 1;
    client->subscribe("a", record("a"));
    uint16_t waiter = 0;
    if (c.locate) waiter = located(locate);
    // The reply is taken before destruction, because the destructor cancels the locate request.
    itc_msg* reply = c.locate ? nullptr : itc.takeLocateReply(locate, kRemote);
    client.reset();
    itc.clearSent();
    if (c.locate) {
      deliver(subMessage(waiter, 0, 1, 16));
    } else {
      dispatch(reply);
      // The cancelled request leaves no pending locate behind it.
      EXPECT_EQ(locateRoutine->pendingCount(), 0u);
    }
    // In both cases the answer reaches no client code, so nothing is sent.
    EXPECT_TRUE(itc.sent.empty());
  }
}

}  // namespace
}  // namespace zun
