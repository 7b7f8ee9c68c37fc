// The broker's name-server registry on its own: which signals go to which
// mailbox, in which order, with which bytes, and that nothing stays behind.
#include "ns_registry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "ns.h"

namespace zun::itc {
namespace {

// A sent signal, decoded from its bytes at the offsets of ns.h.
struct Sent {
  // Fields that a signal does not carry stay 0 or empty, so the helpers below can build equal
  // values.
  uint32_t to;
  uint32_t msgno;
  uint32_t sub_id;
  uint64_t client_ref;   // RSP only
  std::string huntpath;  // ADDED and REMOVED only
  std::string extra;
  // Every field is compared, so an expected value must also leave the unused fields at their
  // defaults.
  bool operator==(const Sent &o) const {
    return to == o.to && msgno == o.msgno && sub_id == o.sub_id && client_ref == o.client_ref &&
           huntpath == o.huntpath && extra == o.extra;
  }
};
// Lets gtest print a Sent in failure messages, with msgno in hex.
std::ostream &operator<<(std::ostream &os, const Sent &s) {
  return os << "{to " << s.to << ", 0x" << std::hex << s.msgno << std::dec << ", sub " << s.sub_id
            << ", ref " << s.client_ref << ", " << s.huntpath << ", " << s.extra << "}";
}

// memcpy reads an unaligned word in host byte order.
uint32_t u32_at(std::string_view m, std::size_t off) {
  uint32_t v;
  std::memcpy(&v, m.data() + off, 4);
  return v;
}

Sent rsp(uint32_t to, uint32_t sub, uint64_t ref) {
  return {to, NGNS_SUBSCRIBE_RSP, sub, ref, {}, {}};
}
Sent added(uint32_t to, uint32_t sub, std::string hp, std::string ex) {
  return {to, NGNS_SERVICE_ADDED_IND, sub, 0, std::move(hp), std::move(ex)};
}
Sent removed(uint32_t to, uint32_t sub, std::string hp, std::string ex) {
  return {to, NGNS_SERVICE_REMOVED_IND, sub, 0, std::move(hp), std::move(ex)};
}

class NsRegistryTest : public ::testing::Test {
 protected:
  // Every signal the registry sends passes through record, so sent_ holds them in sending order.
  NsRegistry reg_{[this](uint32_t to, std::string_view m) { record(to, m); }};
  std::vector<Sent> sent_;

  // Checks the layout while decoding; a broken signal fails the test.
  void record(uint32_t to, std::string_view m) {
    // The msgno at offset 0 and the subscription id at offset 4 are read before the signal kind is
    // known; a failed ASSERT returns from record, so a bad signal is never stored.
    ASSERT_GE(m.size(), 16u);
    Sent s{to, u32_at(m, 0), u32_at(m, 4), 0, {}, {}};
    if (s.msgno == NGNS_SUBSCRIBE_RSP) {
      // A response has a fixed size, with the caller's 8-byte reference at its offset.
      ASSERT_EQ(NGNS_RSP_SIZE, m.size());
      std::memcpy(&s.client_ref, m.data() + NGNS_RSP_CLIENT_REF_OFFSET, 8);
    } else {
      // In an indication the words at 8 and 16 must be zero.
      ASSERT_EQ(0u, u32_at(m, 8));
      ASSERT_EQ(0u, u32_at(m, 16));
      // The strings are huntpath, NUL, extra, NUL, and pos points at the extra: for "m10" and "x1"
      // they are "m10\0x1\0", pos is 4, and the extra is the 7 - 4 - 1 = 2 bytes "x1".
      const uint32_t pos = u32_at(m, NGNS_IND_EXTRA_POS_OFFSET);
      std::string_view strings = m.substr(NGNS_IND_STRINGS_OFFSET);
      ASSERT_LT(pos, strings.size());
      ASSERT_EQ('\0', strings.back());
      s.huntpath = std::string(strings.substr(0, strings.find('\0')));
      ASSERT_EQ(s.huntpath.size() + 1, pos);
      s.extra = std::string(strings.substr(pos, strings.size() - pos - 1));
      // A NUL inside the extra would mean a malformed signal.
      ASSERT_EQ(std::string::npos, s.extra.find('\0'));
    }
    sent_.push_back(s);
  }
  // Returns and clears the signals, so each check sees only those sent since the last take.
  std::vector<Sent> take() { return std::exchange(sent_, {}); }

  // Huntpaths of the name's instances, in the order for_each_instance visits them.
  std::vector<std::string> huntpaths(const char *name) {
    std::vector<std::string> out;
    reg_.for_each_instance(name, [&](const NsRegistry::Instance &i) {
      out.push_back(i.huntpath);
      return true;
    });
    return out;
  }

  // All four counts zero: no instance, subscription, service or mailbox record is left.
  void expect_empty() {
    EXPECT_EQ(0u, reg_.instance_count());
    EXPECT_EQ(0u, reg_.subscription_count());
    EXPECT_EQ(0u, reg_.service_count());
    EXPECT_EQ(0u, reg_.mailbox_count());
  }
};

TEST_F(NsRegistryTest, SubscriberSeesExistingThenLaterInstancesInOrder) {
  ASSERT_EQ(NS_OK, reg_.publish("svc", "x1", 10, "m10"));
  ASSERT_EQ(NS_OK, reg_.publish("svc", "", 11, "m11"));
  ASSERT_EQ(NS_OK, reg_.publish("other", "o", 12, "m12"));
  // A second publish of the same name from the same mailbox is refused, even with another extra.
  EXPECT_EQ(NS_ERR_EXISTS, reg_.publish("svc", "again", 10, "m10"));
  // Publishing with no subscriber sends nothing.
  EXPECT_TRUE(take().empty());

  ASSERT_TRUE(reg_.subscribe("svc", 0xABCDEF0123456789ull, 20));
  std::vector<Sent> got = take();
  ASSERT_EQ(3u, got.size());
  // The id comes from the response and must be nonzero.
  const uint32_t sub = got[0].sub_id;
  EXPECT_NE(0u, sub);
  // The response comes first, then one ADDED per existing instance in publish order.
  EXPECT_EQ((std::vector<Sent>{rsp(20, sub, 0xABCDEF0123456789ull), added(20, sub, "m10", "x1"),
                               added(20, sub, "m11", "")}),
            got);

  ASSERT_EQ(NS_OK, reg_.publish("svc", "late", 13, "m13"));
  ASSERT_EQ(NS_OK, reg_.publish("other", "", 13, "m13"));  // another name: not told
  EXPECT_EQ(NS_OK, reg_.unpublish("svc", 10));
  // An instance already removed, or a name never published, gives NOT_FOUND.
  EXPECT_EQ(NS_ERR_NOT_FOUND, reg_.unpublish("svc", 10));
  EXPECT_EQ(NS_ERR_NOT_FOUND, reg_.unpublish("nothing", 10));
  EXPECT_EQ((std::vector<Sent>{added(20, sub, "m13", "late"), removed(20, sub, "m10", "x1")}),
            take());
  // m10 is gone; the remaining instances keep their publish order.
  EXPECT_EQ((std::vector<std::string>{"m11", "m13"}), huntpaths("svc"));
}

TEST_F(NsRegistryTest, EverySubscriberOfTheNameIsToldWithItsOwnId) {
  ASSERT_TRUE(reg_.subscribe("svc", 1, 20));
  ASSERT_TRUE(reg_.subscribe("svc", 2, 21));
  // Ids are unique per subscription, not per mailbox.
  ASSERT_TRUE(reg_.subscribe("svc", 3, 20));  // a second one from the same mailbox
  std::vector<Sent> rsps = take();
  ASSERT_EQ(3u, rsps.size());
  std::vector<std::pair<uint32_t, uint32_t>> subs;  // (mailbox, id)
  for (const Sent &s : rsps) subs.emplace_back(s.to, s.sub_id);
  EXPECT_NE(subs[0].second, subs[1].second);
  EXPECT_NE(subs[0].second, subs[2].second);
  EXPECT_NE(subs[1].second, subs[2].second);

  ASSERT_EQ(NS_OK, reg_.publish("svc", "e", 30, "m30"));
  std::vector<Sent> got = take();
  ASSERT_EQ(3u, got.size());
  for (const auto &[to, id] : subs) {
    // Each subscription gets exactly one ADDED, under its own id.
    EXPECT_EQ(1, std::count(got.begin(), got.end(), added(to, id, "m30", "e"))) << id;
  }
}

TEST_F(NsRegistryTest, UnsubscribeOnlyByTheHoldingMailboxAndIdsAreNotReused) {
  ASSERT_TRUE(reg_.subscribe("svc", 1, 20));
  const uint32_t sub = take()[0].sub_id;
  // Either a wrong mailbox or a wrong id refuses the unsubscribe and leaves the subscription.
  EXPECT_FALSE(reg_.unsubscribe(sub, 21));
  EXPECT_FALSE(reg_.unsubscribe(sub + 1, 20));
  EXPECT_EQ(1u, reg_.subscription_count());
  EXPECT_TRUE(reg_.unsubscribe(sub, 20));
  EXPECT_FALSE(reg_.unsubscribe(sub, 20));
  expect_empty();

  ASSERT_EQ(NS_OK, reg_.publish("svc", "", 30, "m30"));
  // With no subscription left, a publish sends nothing.
  EXPECT_TRUE(take().empty());
  ASSERT_TRUE(reg_.subscribe("svc", 2, 20));
  std::vector<Sent> got = take();
  // The response plus one ADDED for m30.
  ASSERT_EQ(2u, got.size());
  // The freed id is not handed out again.
  EXPECT_NE(sub, got[0].sub_id);
}

TEST_F(NsRegistryTest, MailboxGoneEndsItsInstancesAndSubscriptions) {
  // Mailbox 10 publishes two names and subscribes to one of them; 20
  // subscribes to both.
  ASSERT_EQ(NS_OK, reg_.publish("a", "ea", 10, "m10"));
  ASSERT_EQ(NS_OK, reg_.publish("b", "eb", 10, "m10"));
  ASSERT_EQ(NS_OK, reg_.publish("b", "", 11, "m11"));
  ASSERT_TRUE(reg_.subscribe("a", 1, 10));
  ASSERT_TRUE(reg_.subscribe("a", 2, 20));
  ASSERT_TRUE(reg_.subscribe("b", 3, 20));
  std::vector<Sent> setup = take();
  // RSP and ADDED for 10's subscription, then for 20's to a, then to b.
  ASSERT_EQ(7u, setup.size());
  // Indices 0-1 are 10's response and ADDED for a, 2-3 are 20's for a, and 4 is 20's response for
  // b, followed by ADDED for m10 and m11: 7 signals in all.
  const uint32_t sub_a = setup[2].sub_id, sub_b = setup[4].sub_id;
  ASSERT_EQ(NGNS_SUBSCRIBE_RSP, setup[2].msgno);
  ASSERT_EQ(NGNS_SUBSCRIBE_RSP, setup[4].msgno);

  // Mailbox 10 loses both instances and its own subscription; only 20 is told.
  reg_.mailbox_gone(10);
  std::vector<Sent> got = take();
  // Nothing to the mailbox that went; one REMOVED per instance to 20.
  ASSERT_EQ(2u, got.size());
  EXPECT_EQ(1, std::count(got.begin(), got.end(), removed(20, sub_a, "m10", "ea")));
  EXPECT_EQ(1, std::count(got.begin(), got.end(), removed(20, sub_b, "m10", "eb")));
  // m11's instance on b stays, along with 20's two subscriptions.
  EXPECT_EQ(1u, reg_.instance_count());
  EXPECT_EQ(2u, reg_.subscription_count());
  reg_.mailbox_gone(10);  // twice: nothing happens
  EXPECT_TRUE(take().empty());

  reg_.mailbox_gone(20);
  // By now no subscriber is left, so removing m11's instance tells no one.
  reg_.mailbox_gone(11);
  EXPECT_TRUE(take().empty()) << "no subscriber was left";
  expect_empty();
}

// Whoever replays the same events gets the same signals in the same order:
// subscribers in the order they subscribed, a mailbox's names in name order.
TEST_F(NsRegistryTest, SignalsOfOneEventLeaveInAFixedOrder) {
  // Subscription order: 40 on b, 30 on a, 20 on b, 20 on a.
  ASSERT_TRUE(reg_.subscribe("b", 1, 40));
  ASSERT_TRUE(reg_.subscribe("a", 2, 30));
  ASSERT_TRUE(reg_.subscribe("b", 3, 20));
  ASSERT_TRUE(reg_.subscribe("a", 4, 20));
  const std::vector<Sent> rsps = take();
  ASSERT_EQ(4u, rsps.size());
  // subscriptions_of counts per mailbox: 20 holds two, 10 holds none.
  EXPECT_EQ(2u, reg_.subscriptions_of(20));
  EXPECT_EQ(1u, reg_.subscriptions_of(40));
  EXPECT_EQ(0u, reg_.subscriptions_of(10));

  ASSERT_EQ(NS_OK, reg_.publish("b", "", 10, "m10"));
  ASSERT_EQ(NS_OK, reg_.publish("a", "", 10, "m10"));
  // Per event, subscribers in the order they subscribed: for b, 40 then 20; for a, 30 then 20.
  EXPECT_EQ(take(), (std::vector<Sent>{added(40, rsps[0].sub_id, "m10", ""), added(20, rsps[2].sub_id, "m10", ""),
                                       added(30, rsps[1].sub_id, "m10", ""), added(20, rsps[3].sub_id, "m10", "")}));
  // Mailbox 10's names are handled in name order, a before b, so 30 and 20 on a come before 40 and
  // 20 on b.
  reg_.mailbox_gone(10);
  EXPECT_EQ(take(), (std::vector<Sent>{removed(30, rsps[1].sub_id, "m10", ""), removed(20, rsps[3].sub_id, "m10", ""),
                                       removed(40, rsps[0].sub_id, "m10", ""), removed(20, rsps[2].sub_id, "m10", "")}));
}

// Undoing a publish and a subscribe must bring every count back to zero.
TEST_F(NsRegistryTest, UnpublishAndUnsubscribeLeaveNothingBehind) {
  ASSERT_EQ(NS_OK, reg_.publish("a", "", 10, "m10"));
  ASSERT_TRUE(reg_.subscribe("a", 1, 20));
  const uint32_t sub = take()[0].sub_id;
  EXPECT_EQ(NS_OK, reg_.unpublish("a", 10));
  EXPECT_TRUE(reg_.unsubscribe(sub, 20));
  expect_empty();
}

}  // namespace
}  // namespace zun::itc
