/*
 * Drives UsiClient through a fake ITC and a fake locator: a test subscribes, makes the locator
 * report a server mailbox, feeds hand-built signals as if sent from a chosen mailbox, then checks
 * what the client sent, the subscription states, the log and the UnitInfo strings collected. Every
 * signal starts with the 12-byte head of message number, procedureRef and connectionRef that the
 * client matches signals by.
 */
#include "UsiClient.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "FakeServiceLocator.h"
#include "fake_itc.h"
#include "message_builder.h"
#include "zun/log_capture.h"

namespace zun {
namespace {

using log::Level;
using testing::Bytes;
using testing::FakeItc;
using testing::SentMessage;

// The client sends these numbers but its receive list holds neither, so feeding one to handle()
// counts as an unhandled signal.
constexpr uint32_t kConnReq = 0x01742B00;
constexpr uint32_t kCloseReq = 0x01742B04;

using testing::FakeLocator;

// Zero-filled buffer of the given size with msgno, procedureRef and connectionRef in its first
// three 32-bit words.
Bytes head(uint32_t msgno, uint32_t procedureRef, uint32_t connectionRef, size_t size) {
  return Bytes(size).host32(0, msgno).host32(4, procedureRef).host32(8, connectionRef);
}
// A confirm carries the connectionRef that indications must then carry and that the close request
// sends back.
Bytes confirm(uint32_t procedureRef, uint32_t connectionRef) { return head(0x01742B01, procedureRef, connectionRef, 12); }
Bytes reject(uint32_t procedureRef, uint32_t cause) { return head(0x01742B02, procedureRef, 0, 16).host32(12, cause); }
// Availability and state sit at offsets 12 and 16, the reverse of the parameter order, and the
// prefix text starts at 84; connectionRef is always 9, matching confirm(0, 9) in the tests.
Bytes unitInfo(uint32_t msgno, uint32_t procedureRef, uint32_t state, uint32_t availability, const std::string& prefix) {
  return head(msgno, procedureRef, 9, 84).host32(12, availability).host32(16, state).cstr(84, prefix);
}

class UsiClientTest : public ::testing::Test {
 protected:
  UsiClientTest() { log::capture::clear(); }

  // The message lives only for the handle() call and carries from as its sender, which the client
  // compares with its record's mailbox.
  void feed(const Bytes& bytes, itc_mbox_id_t from) {
    itc_msg* msg = itc.makeMessage(bytes, from);
    client->handle(msg, bytes.size());
    itc.free(&msg);
  }

  uint64_t subscribe(const std::string& ldn) {
    // Each UnitInfo becomes one "ldn prefix up|down" string, so a test compares what arrived, and
    // in what order, with one vector.
    return client->subscribe(ldn, [this](UnitInfo info) {
      infos.push_back(info.ldn + " " + info.addressPrefix + (info.operational ? " up" : " down"));
    });
  }

  // Fails the test if the handle has no record; exists() asks the same without failing, for
  // handles expected gone.
  UsiClient::State state(uint64_t handle) {
    UsiClient::State s = UsiClient::State::Locating;
    EXPECT_TRUE(client->state(handle, s));
    return s;
  }
  bool exists(uint64_t handle) {
    UsiClient::State s;
    return client->state(handle, s);
  }

  FakeItc itc;
  FakeLocator locator;
  // Declared after itc and locator, so both exist when the client is built and outlive it; held by
  // pointer so a test can replace or destroy it.
  std::unique_ptr<UsiClient> client = std::make_unique<UsiClient>(itc, locator);
  std::vector<std::string> infos;
};

// Both indication numbers turn into UnitInfo, as IndicationsBecomeUnitInfo shows.
TEST_F(UsiClientTest, OffersItsReceiveList) {
  EXPECT_EQ(UsiClient::getSignals(),
            (std::vector<uint32_t>{0x01742B05, 0x01742B01, 0x01742B02, 0x01742B03, 0x01742B06}));
}

// A second subscription to fru1 locates again instead of sharing the first, and nothing is sent
// before a server is found.
TEST_F(UsiClientTest, HandlesCountUpAndEachSubscriptionLocatesItsServer) {
  EXPECT_EQ(subscribe("fru1"), 0u);
  EXPECT_EQ(subscribe("fru2"), 1u);
  EXPECT_EQ(subscribe("fru1"), 2u);
  EXPECT_EQ(locator.located, (std::vector<std::string>{"ORN_IW_USI:fru1", "ORN_IW_USI:fru2", "ORN_IW_USI:fru1"}));
  client->unsubscribe(1);
  EXPECT_EQ(subscribe("fru3"), 3u);  // never reused
  EXPECT_TRUE(itc.sent.empty());
}

// procedureRef counts connect requests, not subscriptions: b, located first, gets 0. A request is
// 27 bytes plus the ldn, so "b" gives 28, with the ldn length at offset 20 and its text from 24.
TEST_F(UsiClientTest, LocationSendsAConnectRequestPerLocation) {
  const uint64_t a = subscribe("ManagedElement=1,Fru=1");
  const uint64_t b = subscribe("b");
  locator.found("ORN_IW_USI:b", 0x501);
  locator.found("ORN_IW_USI:ManagedElement=1,Fru=1", 0x502);
  locator.found("ORN_IW_USI:b", 0x503);  // the server restarted

  ASSERT_EQ(itc.sent.size(), 3u);
  struct Expect {
    itc_mbox_id_t to;
    uint32_t procedureRef;
    std::string ldn;
  } expected[] = {{0x501, 0, "b"}, {0x502, 1, "ManagedElement=1,Fru=1"}, {0x503, 2, "b"}};
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const SentMessage& m = itc.sent[i];
    EXPECT_EQ(m.msgno(), kConnReq);
    EXPECT_EQ(m.to, expected[i].to);
    EXPECT_EQ(m.size(), 27 + expected[i].ldn.size());
    EXPECT_EQ(m.host32(4), expected[i].procedureRef);
    EXPECT_EQ(m.host32(8), 0u);
    EXPECT_EQ(m.host32(12), 1u);  // one version
    EXPECT_EQ(m.host32(16), 2u);
    EXPECT_EQ(m.host32(20), expected[i].ldn.size());
    EXPECT_EQ(m.text(24, expected[i].ldn.size()), expected[i].ldn);
  }
  EXPECT_EQ(state(a), UsiClient::State::Connecting);
  EXPECT_EQ(state(b), UsiClient::State::Connecting);
}

TEST_F(UsiClientTest, UnsubscribeDependsOnTheState) {
  struct Case {
    const char* name;
    bool locate;
    bool confirm;
    size_t closeRequests;
    size_t cancels;
  } cases[] = {
      {"locating", false, false, 0, 1},
      {"connecting", true, false, 0, 1},
      {"connected", true, true, 1, 1},
  };
  // Each case uses a new client; the locate is cancelled in every state, but only a confirmed
  // connection is closed, with procedureRef 0 and connectionRef 0x77, at the located mailbox.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    client = std::make_unique<UsiClient>(itc, locator);
    locator.cancelled.clear();
    itc.clearSent();
    const uint64_t h = subscribe("fru1");
    if (c.locate) locator.found("ORN_IW_USI:fru1", 0x600);
    if (c.confirm) feed(confirm(0, 0x77), 0x600);
    itc.clearSent();

    client->unsubscribe(h);
    EXPECT_FALSE(exists(h));
    EXPECT_EQ(itc.sent.size(), c.closeRequests);
    for (const SentMessage& m : itc.sent) {
      EXPECT_EQ(m.msgno(), kCloseReq);
      EXPECT_EQ(m.size(), 12u);
      EXPECT_EQ(m.to, 0x600u);
      EXPECT_EQ(m.host32(4), 0u);
      EXPECT_EQ(m.host32(8), 0x77u);
    }
    EXPECT_EQ(locator.cancelled.size(), c.cancels);
    if (c.cancels) {
      EXPECT_EQ(locator.cancelled[0], "ORN_IW_USI:fru1");
    }
    client->unsubscribe(h);  // a second time: nothing
    EXPECT_EQ(itc.sent.size(), c.closeRequests);
  }
}

TEST_F(UsiClientTest, ConfirmConnectsTheMatchingRecordOnly) {
  const uint64_t a = subscribe("a");
  const uint64_t b = subscribe("b");
  locator.found("ORN_IW_USI:a", 0x601);
  locator.found("ORN_IW_USI:b", 0x602);
  // procedureRef 1 is the second connect request, the one sent to 0x602 for b, so only b connects
  // and its close goes to 0x602 with connectionRef 0x55.
  feed(confirm(1, 0x55), 0x602);
  EXPECT_EQ(state(a), UsiClient::State::Connecting);
  EXPECT_EQ(state(b), UsiClient::State::Connected);
  itc.clearSent();
  client->unsubscribe(b);
  ASSERT_EQ(itc.sent.size(), 1u);
  EXPECT_EQ(itc.sent[0].host32(8), 0x55u);
  EXPECT_EQ(itc.sent[0].to, 0x602u);
}

TEST_F(UsiClientTest, ConfirmNobodyWaitsForIsClosedAtItsSender) {
  // A record still locating has no procedure yet, not even 0.
  const uint64_t a = subscribe("a");
  locator.found("ORN_IW_USI:a", 0x601);
  // The reject removes a, so procedureRef 0 in the confirm below matches no record.
  feed(reject(0, 3), 0x601);
  subscribe("b");
  itc.clearSent();

  // Each unmatched confirm gets a close request to its own sender with its own connectionRef; 17,
  // a procedureRef never issued, is treated the same.
  feed(confirm(0, 0x99), 0x700);
  feed(confirm(17, 0x98), 0x701);
  ASSERT_EQ(itc.sent.size(), 2u);
  const itc_mbox_id_t to[] = {0x700, 0x701};
  const uint32_t conn[] = {0x99, 0x98};
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(itc.sent[i].msgno(), kCloseReq);
    EXPECT_EQ(itc.sent[i].to, to[i]);
    EXPECT_EQ(itc.sent[i].host32(4), 0u);
    EXPECT_EQ(itc.sent[i].host32(8), conn[i]);
  }
  EXPECT_FALSE(exists(a));
}

TEST_F(UsiClientTest, RejectEndsTheRecord) {
  const uint64_t a = subscribe("fru1");
  locator.found("ORN_IW_USI:fru1", 0x601);
  // The first reject logs the ldn; the second finds no record and logs without it. Mailbox 0x601
  // prints as 1537.
  feed(reject(0, 4), 0x601);
  feed(reject(0, 5), 0x601);  // now unknown
  EXPECT_FALSE(exists(a));
  EXPECT_EQ(log::capture::messages(Level::INFO),
            (std::vector<std::string>{"Usi connection rejected for mbox 1537 with cause 4 and ldn fru1",
                                      "Usi connection rejected for mbox 1537 with cause 5"}));
  feed(unitInfo(0x01742B03, 0, 1, 0, "p"), 0x601);
  EXPECT_TRUE(infos.empty());

  // The locate ends with the record, so that the FRU deleted and created
  // again is located and connected anew.
  EXPECT_EQ(locator.cancelled, std::vector<std::string>{"ORN_IW_USI:fru1"});
  // The locate went with the record, so this unsubscribe cancels nothing more.
  client->unsubscribe(a);
  EXPECT_EQ(locator.cancelled.size(), 1u);
  itc.clearSent();
  const uint64_t again = subscribe("fru1");
  EXPECT_EQ(locator.located, (std::vector<std::string>{"ORN_IW_USI:fru1", "ORN_IW_USI:fru1"}));
  locator.found("ORN_IW_USI:fru1", 0x602);
  ASSERT_EQ(itc.sent.size(), 1u);
  EXPECT_EQ(itc.sent[0].msgno(), kConnReq);
  EXPECT_EQ(itc.sent[0].to, 0x602u);
  EXPECT_EQ(state(again), UsiClient::State::Connecting);
}

TEST_F(UsiClientTest, IndicationsBecomeUnitInfo) {
  subscribe("fru1");
  locator.found("ORN_IW_USI:fru1", 0x601);
  feed(confirm(0, 9), 0x601);
  // The cases show the state word alone deciding: nonzero reads up, zero down, whatever the
  // availability word holds.
  struct Case {
    Bytes bytes;
    std::string info;
  } cases[] = {
      {unitInfo(0x01742B03, 0, 1, 0, "10.0.0.1"), "fru1 10.0.0.1 up"},
      {unitInfo(0x01742B06, 0, 0, 0xFFFFFFFF, "10.0.0.1"), "fru1 10.0.0.1 down"},
      {unitInfo(0x01742B03, 0, 7, 0, ""), "fru1  up"},
      {unitInfo(0x01742B06, 0, 0x80000000, 0, "x/y"), "fru1 x/y up"},
      // No NUL: the prefix ends with the message.
      {head(0x01742B03, 0, 9, 84).host32(16, 1).text(84, "edge"), "fru1 edge up"},
  };
  for (const Case& c : cases) {
    infos.clear();
    feed(c.bytes, 0x601);
    EXPECT_EQ(infos, std::vector<std::string>{c.info});
  }
}

TEST_F(UsiClientTest, SignalsCountOnlyFromTheLocatedServerOnItsConnection) {
  const uint64_t h = subscribe("fru1");
  locator.found("ORN_IW_USI:fru1", 0x601);
  const Bytes up = unitInfo(0x01742B03, 0, 1, 0, "p");
  struct Case {
    const char* name;
    Bytes bytes;
    itc_mbox_id_t from;
    std::string error;
  } cases[] = {
      {"indication before the confirm", up, 0x601,
       "Dropped ORN_IW_USI_UNIT_INFO_UPDATE_IND for ldn fru1 on connectionRef 9: not connected"},
      {"confirm of a stranger", confirm(0, 9), 0x999,
       "ORN_IW_USI_CONN_ESTABLISH_CFM for ldn fru1 from unexpected mailbox 2457"},
      {"reject of a stranger", reject(0, 1), 0x999,
       "ORN_IW_USI_CONN_ESTABLISH_REJ for ldn fru1 from unexpected mailbox 2457"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    feed(c.bytes, c.from);
    EXPECT_TRUE(log::capture::contains(Level::ERROR, c.error)) << c.error;
    // None of these moves the record on; mailbox 0x999 logs as 2457.
    EXPECT_EQ(state(h), UsiClient::State::Connecting);
  }
  EXPECT_EQ(itc.sent.size(), 1u) << "no close request for a stranger's confirm";

  feed(confirm(0, 9), 0x601);
  // After the confirm, an indication from another mailbox and one carrying connectionRef 8 instead
  // of 9 both reach no callback.
  feed(up, 0x999);
  feed(unitInfo(0x01742B03, 0, 1, 0, "p").host32(8, 8), 0x601);
  EXPECT_TRUE(infos.empty());
  feed(up, 0x601);
  EXPECT_EQ(infos, std::vector<std::string>{"fru1 p up"});

  // The server restarted: its predecessor's late indication reaches nobody.
  locator.found("ORN_IW_USI:fru1", 0x602);
  // The second connect request carries procedureRef 1; once 0x602 confirms it, the record holds
  // the new server and connectionRef 10, so an indication with procedureRef 0 from 0x601 is
  // dropped.
  feed(confirm(1, 10), 0x602);
  feed(up, 0x601);
  EXPECT_EQ(infos.size(), 1u);
  feed(unitInfo(0x01742B06, 1, 0, 0, "p").host32(8, 10), 0x602);
  EXPECT_EQ(infos.back(), "fru1 p down");
}

TEST_F(UsiClientTest, IndicationForAnUnknownProcedureIsIgnored) {
  subscribe("fru1");
  locator.found("ORN_IW_USI:fru1", 0x601);
  // procedureRef 1 was never sent, and the record is not yet connected either.
  feed(unitInfo(0x01742B03, 1, 1, 0, "p"), 0x601);
  feed(Bytes(60).host32(0, 0x01742B03), 0x601);  // short: dropped by the proxy
  EXPECT_TRUE(infos.empty());
}

TEST_F(UsiClientTest, CallbackMayUnsubscribeItself) {
  uint64_t h = 0;
  // h is captured by reference and set when subscribe returns, before any indication; the callback
  // erases its own record while handle() is still running.
  h = client->subscribe("fru1", [&](UnitInfo) { client->unsubscribe(h); });
  locator.found("ORN_IW_USI:fru1", 0x601);
  feed(confirm(0, 9), 0x601);
  feed(unitInfo(0x01742B03, 0, 1, 0, "p"), 0x601);
  EXPECT_FALSE(exists(h));
}

TEST_F(UsiClientTest, LocationAfterTheClientIsGoneDoesNothing) {
  subscribe("fru1");
  // The locate outlives the client; its late result must send nothing.
  client.reset();
  locator.found("ORN_IW_USI:fru1", 0x601);
  EXPECT_TRUE(itc.sent.empty());
}

TEST_F(UsiClientTest, CloseConfirmIsOnlyLoggedAndOtherNumbersAreUnhandled) {
  // The close confirm is only logged at debug level; the connect request number is logged as
  // unhandled, 0x01742B00 printing as 24390400.
  feed(head(0x01742B05, 0, 3, 12), 0x601);
  feed(head(0x01742B00, 0, 3, 40), 0x601);
  EXPECT_TRUE(itc.sent.empty());
  EXPECT_TRUE(log::capture::contains(Level::DEBUG,
                                     "Received signal ORN_IW_USI_CONN_CLOSE_CFM, connectionRef 3, procedureRef 0"));
  EXPECT_EQ(log::capture::messages(Level::ERROR), std::vector<std::string>{"Unhandled signal with msgno 24390400"});
}

}  // namespace
}  // namespace zun
