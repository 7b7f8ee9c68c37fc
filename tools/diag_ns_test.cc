// The remote diagnostics name service peer against a raw client (the test):
// connect, subscribe with indications of the services it knows, services
// added later, unsubscribe at the subscription's own routine, the reject
// switches, and requests it must not act on.
#include <cstdint>
#include <string>
#include <vector>

#include "peers_test_util.h"

namespace zun {
namespace peers {
namespace {

using test::bytesOf;
using test::Msg;
using test::kSub;
using test::sizeOf;
using test::subMsg;

Image connectReq(const std::string& address, uint16_t src = 55) {
  return subMsg(0, src, 0, 16 + address.size()).be16(12, 1).be16(14, static_cast<uint16_t>(address.size()))
      .text(16, address);
}
Image subscribeReq(const std::string& service, uint16_t src) {
  return subMsg(0, src, 3, 22 + service.size()).be64(12, 0).be16(20, static_cast<uint16_t>(service.size()))
      .text(22, service);
}
Image unsubscribeReq(uint16_t dest, uint64_t id) { return subMsg(dest, 60, 6, 20).be64(12, id); }

struct Head {
  uint16_t dest, src, no;
};
Head head(const Msg& m) {
  return Head{wire::loadBe16(bytesOf(m) + 4), wire::loadBe16(bytesOf(m) + 6), wire::loadBe16(bytesOf(m) + 8)};
}

class DiagNsTest : public test::PeersTest {
 protected:
  void SetUp() override {
    DiagNsConfig c;
    c.address = "unitA";
    c.services = {{"zun-tracecontroller", "zun-tracecontroller", ""}, {"zun-other", "other-mbox", "k=v"}};
    ns_ = peers_.startDiagNs(c);
  }

  // Subscribes and returns the confirm.
  Msg subscribe(const std::string& service, uint16_t src) {
    send(subscribeReq(service, src), ns_.mailbox());
    return receive(kSub, ns_);
  }

  DiagNsHandle ns_;
};

TEST_F(DiagNsTest, OwnsTheLinkNameAndPublishesNothing) {
  EXPECT_EQ("unitA/zun-diagns", ns_.name());
  EXPECT_EQ(ns_.mailbox(), itc_locate("unitA/zun-diagns"));
  EXPECT_TRUE(lookup("zun-diagns").empty());
}

TEST_F(DiagNsTest, ConfirmsAConnectRequest) {
  send(connectReq("unitA"), ns_.mailbox());
  Msg cfm = receive(kSub, ns_);
  ASSERT_TRUE(cfm);
  ASSERT_EQ(16u, sizeOf(cfm));
  EXPECT_EQ(55, head(cfm).dest);
  EXPECT_EQ(0, head(cfm).src);
  EXPECT_EQ(1, head(cfm).no);
  EXPECT_EQ(1, wire::loadBe16(bytesOf(cfm) + 12));
  EXPECT_EQ(0, wire::loadBe16(bytesOf(cfm) + 14));

  const DiagNsState s = ns_.state();
  ASSERT_EQ(1u, s.connects.size());
  EXPECT_EQ(1, s.connects[0].version);
  EXPECT_EQ("unitA", s.connects[0].address);
  EXPECT_EQ(21u, s.connects[0].size);
  EXPECT_EQ(0, s.connects[0].destRoutine);
}

TEST_F(DiagNsTest, SubscriptionIsConfirmedFromItsOwnRoutineAndIndicated) {
  Msg cfm = subscribe("zun-tracecontroller", 60);
  ASSERT_TRUE(cfm);
  ASSERT_EQ(20u, sizeOf(cfm));
  EXPECT_EQ(60, head(cfm).dest);
  EXPECT_EQ(4, head(cfm).no);
  const uint16_t own = head(cfm).src;
  EXPECT_NE(0, own);
  const uint64_t id = wire::loadBe64(bytesOf(cfm) + 12);
  EXPECT_NE(0u, id >> 32) << "ids use the upper half";

  Msg ind = receive(kSub, ns_);
  ASSERT_TRUE(ind);
  const std::string hp = "zun-tracecontroller";
  ASSERT_EQ(32 + hp.size() + 2, sizeOf(ind));
  EXPECT_EQ(60, head(ind).dest);
  EXPECT_EQ(own, head(ind).src);
  EXPECT_EQ(7, head(ind).no);
  EXPECT_EQ(id, wire::loadBe64(bytesOf(ind) + 12));
  EXPECT_EQ(0u, wire::loadBe64(bytesOf(ind) + 20));
  EXPECT_EQ(0u, wire::loadBe32(bytesOf(ind) + 28));
  EXPECT_EQ(hp, std::string(reinterpret_cast<const char*>(bytesOf(ind)) + 32));
  EXPECT_EQ(0, bytesOf(ind)[32 + hp.size()]);
  EXPECT_EQ(0, bytesOf(ind)[33 + hp.size()]) << "empty extra";
  EXPECT_TRUE(quiet(ns_));

  send(unsubscribeReq(own, id), ns_.mailbox());
  const DiagNsState s = ns_.state();
  ASSERT_EQ(1u, s.subscriptions.size());
  EXPECT_EQ("zun-tracecontroller", s.subscriptions[0].service);
  EXPECT_EQ(60, s.subscriptions[0].subscriberRoutine);
  EXPECT_EQ(41u, s.subscriptions[0].size);
  EXPECT_TRUE(s.subscriptions[0].unsubscribed);
  EXPECT_EQ(own, s.subscriptions[0].unsubscribedAt);
  EXPECT_EQ(0u, s.unknownUnsubscribes);
}

TEST_F(DiagNsTest, ExtraFollowsTheHuntPath) {
  Msg cfm = subscribe("zun-other", 61);
  Msg ind = receive(kSub, ns_);
  ASSERT_TRUE(cfm && ind);
  ASSERT_EQ(32u + 11u + 4u, sizeOf(ind));
  EXPECT_EQ("other-mbox", std::string(reinterpret_cast<const char*>(bytesOf(ind)) + 32));
  EXPECT_EQ("k=v", std::string(reinterpret_cast<const char*>(bytesOf(ind)) + 43));
}

TEST_F(DiagNsTest, ServicesAddedLaterReachCurrentSubscribers) {
  Msg cfm = subscribe("zun-late", 62);
  ASSERT_TRUE(cfm);
  EXPECT_TRUE(quiet(ns_)) << "nothing known of it yet";
  ns_.addService({"zun-late", "late-mbox", ""});
  Msg ind = receive(kSub, ns_);
  ASSERT_TRUE(ind);
  EXPECT_EQ(62, head(ind).dest);
  EXPECT_EQ(head(cfm).src, head(ind).src);
  EXPECT_EQ("late-mbox", std::string(reinterpret_cast<const char*>(bytesOf(ind)) + 32));
  ns_.addService({"zun-unwatched", "x", ""});
  EXPECT_TRUE(quiet(ns_));
}

TEST_F(DiagNsTest, UnsubscribesAreRecordedWhereverTheyArrive) {
  Msg first = subscribe("zun-a", 63);
  Msg second = subscribe("zun-b", 64);
  ASSERT_TRUE(first && second);
  EXPECT_NE(head(first).src, head(second).src) << "each subscription has its own routine";
  const uint64_t id = wire::loadBe64(bytesOf(second) + 12);
  send(unsubscribeReq(0, id), ns_.mailbox());           // to the wrong routine
  send(unsubscribeReq(head(first).src, 0x77), ns_.mailbox());  // an id never given
  const DiagNsState s = ns_.state();
  ASSERT_EQ(2u, s.subscriptions.size());
  EXPECT_FALSE(s.subscriptions[0].unsubscribed);
  EXPECT_TRUE(s.subscriptions[1].unsubscribed);
  EXPECT_EQ(0, s.subscriptions[1].unsubscribedAt);
  EXPECT_EQ(1u, s.unknownUnsubscribes);
}

TEST_F(DiagNsTest, RejectSwitches) {
  ns_.setConnectReject(true, -3);
  send(connectReq("unitA"), ns_.mailbox());
  Msg rej = receive(kSub, ns_);
  ASSERT_TRUE(rej);
  ASSERT_EQ(16u, sizeOf(rej));
  EXPECT_EQ(2, head(rej).no);
  EXPECT_EQ(0xFFFD, wire::loadBe16(bytesOf(rej) + 14));

  ns_.setSubscribeReject(true, 9);
  Msg srej = subscribe("zun-tracecontroller", 65);
  ASSERT_TRUE(srej);
  ASSERT_EQ(14u, sizeOf(srej));
  EXPECT_EQ(65, head(srej).dest);
  EXPECT_EQ(5, head(srej).no);
  EXPECT_EQ(9, wire::loadBe16(bytesOf(srej) + 12));
  EXPECT_TRUE(quiet(ns_)) << "no indication after a reject";
}

TEST_F(DiagNsTest, DropsWhatItCannotRead) {
  expectEachDropped(ns_, {
      {"connect request one byte short", subMsg(0, 1, 0, 15)},
      {"connect request whose address runs past the end", connectReq("unitA").be16(14, 6)},
      {"subscribe request one byte short", subMsg(0, 1, 3, 21)},
      {"subscribe request whose name runs past the end", subscribeReq("svc", 1).be16(20, 4)},
      {"unsubscribe one byte short", subMsg(100, 1, 6, 19)},
      {"a sub-message it does not take", subMsg(0, 1, 4, 20)},
      {"a signal that is no sub-message", Image(0x01743100, 20)},
  });
  const DiagNsState s = ns_.state();
  EXPECT_TRUE(s.connects.empty());
  EXPECT_TRUE(s.subscriptions.empty());
}

}  // namespace
}  // namespace peers
}  // namespace zun
