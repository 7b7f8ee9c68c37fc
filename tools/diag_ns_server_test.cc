// zun-diagns's server on its own, not connected to ITC (what it sends goes
// nowhere): subscriptions whose name-server answer comes late or never.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "diag_ns_server.h"
#include "ns.h"
#include "zun/wire.h"

namespace zun {
namespace diagns {
namespace {

constexpr itc_mbox_id_t kClient = 0x00010005;
constexpr uint32_t kClientGone = 0x5A440001;  // the server's monitor signal
// The first subscription's routine and reference, as the server hands them out.
constexpr uint16_t kFirstRoutine = 100;
constexpr uint64_t kFirstId = 1;

std::vector<uint8_t> subMessage(uint16_t dest, uint16_t no, size_t size) {
  std::vector<uint8_t> b(size, 0);
  wire::storeHost32(&b[0], 0x0170802D);
  wire::storeBe16(&b[4], dest);
  wire::storeBe16(&b[6], 40);
  wire::storeBe16(&b[8], no);
  return b;
}
std::vector<uint8_t> connectReq() {
  std::vector<uint8_t> b = subMessage(0, 0, 16 + 5);
  wire::storeBe16(&b[12], 1);
  wire::storeBe16(&b[14], 5);
  std::copy_n("unitA", 5, b.begin() + 16);
  return b;
}
std::vector<uint8_t> subscribeReq(const std::string& service) {
  std::vector<uint8_t> b = subMessage(0, 3, 22 + service.size());
  wire::storeBe16(&b[20], static_cast<uint16_t>(service.size()));
  std::copy(service.begin(), service.end(), b.begin() + 22);
  return b;
}
std::vector<uint8_t> unsubscribeReq(uint16_t routine, uint64_t id) {
  std::vector<uint8_t> b = subMessage(routine, 6, 20);
  wire::storeBe64(&b[12], id);
  return b;
}
std::vector<uint8_t> nsAnswer(uint32_t nsId, uint64_t id) {
  std::vector<uint8_t> b(NGNS_RSP_SIZE, 0);
  wire::storeHost32(&b[0], NGNS_SUBSCRIBE_RSP);
  wire::storeHost32(&b[NGNS_RSP_SUBSCRIPTION_ID_OFFSET], nsId);
  wire::storeHost64(&b[NGNS_RSP_CLIENT_REF_OFFSET], id);
  return b;
}
std::vector<uint8_t> clientGone() {
  std::vector<uint8_t> b(4);
  wire::storeHost32(&b[0], kClientGone);
  return b;
}

TEST(DiagNsServer, SubscriptionWhoseAnswerNeverComesIsForgottenWhenItEnds) {
  struct Case {
    const char* how;
    std::vector<uint8_t> ending;
  } cases[] = {
      {"the client unsubscribes", unsubscribeReq(kFirstRoutine, kFirstId)},
      {"the client goes", clientGone()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.how);
    std::vector<std::string> lines;
    const auto logged = [&lines](const std::string& text) {
      return std::any_of(lines.begin(), lines.end(),
                         [&text](const std::string& l) { return l.find(text) != std::string::npos; });
    };
    // Room for one subscription: one that stays would refuse the next.
    DiagNsServer server([&lines](const std::string& l) { lines.push_back(l); }, Limits{1, 1});
    const auto feed = [&server](itc_mbox_id_t from, const std::vector<uint8_t>& m) {
      server.handle(from, m.data(), m.size());
    };
    feed(kClient, connectReq());
    feed(kClient, subscribeReq("svc"));
    ASSERT_TRUE(logged("subscription 1 to \"svc\""));
    // The name server never answers it (it refused the subscription).
    feed(kClient, c.ending);

    feed(kClient, connectReq());
    feed(kClient, subscribeReq("next"));
    EXPECT_TRUE(logged("subscription 2 to \"next\"")) << "the ended one still holds its place";
    EXPECT_FALSE(logged("too many subscriptions"));

    // The answer comes after all: the server ends it there too, and tells
    // the client nothing of it.
    feed(NS_SIGNAL_SENDER, nsAnswer(7, kFirstId));
    EXPECT_TRUE(logged("subscription 1 was answered after it ended"));
  }
}

// Records what the server asks of ITC and the name server.
struct RecordingTransport : DiagNsTransport {
  std::vector<std::pair<itc_mbox_id_t, std::vector<uint8_t>>> sent;
  std::vector<std::pair<itc_mbox_id_t, uint32_t>> monitors;
  std::vector<std::pair<std::string, uint64_t>> nsSubscribed;
  std::vector<uint32_t> nsUnsubscribed;

  void send(const std::vector<uint8_t>& b, itc_mbox_id_t to) override { sent.emplace_back(to, b); }
  bool getName(itc_mbox_id_t, std::string* name) override {
    *name = "zun-diaghandler";
    return true;
  }
  void monitor(itc_mbox_id_t who, uint32_t msg) override { monitors.emplace_back(who, msg); }
  void nsSubscribe(const std::string& service, uint64_t ref) override { nsSubscribed.emplace_back(service, ref); }
  void nsUnsubscribe(uint32_t id) override { nsUnsubscribed.push_back(id); }
};

std::vector<uint8_t> nsInstance(uint32_t signal, uint32_t nsId, const std::string& huntpath) {
  std::vector<uint8_t> b(NGNS_IND_STRINGS_OFFSET + huntpath.size() + 2, 0);
  wire::storeHost32(&b[0], signal);
  wire::storeHost32(&b[NGNS_IND_SUBSCRIPTION_ID_OFFSET], nsId);
  wire::storeHost32(&b[NGNS_IND_EXTRA_POS_OFFSET], static_cast<uint32_t>(huntpath.size() + 1));
  std::copy(huntpath.begin(), huntpath.end(), b.begin() + NGNS_IND_STRINGS_OFFSET);
  return b;
}

// A host that runs the server inside its own process sees every message the
// server sends and every request to the name server, and nothing goes past it.
TEST(DiagNsServer, SpeaksOnlyThroughItsTransport) {
  RecordingTransport t;
  DiagNsServer server([](const std::string&) {}, Limits(), t);
  const auto feed = [&server](itc_mbox_id_t from, const std::vector<uint8_t>& m) {
    server.handle(from, m.data(), m.size());
  };
  feed(kClient, connectReq());
  ASSERT_EQ(t.monitors.size(), 1u);
  EXPECT_EQ(t.monitors[0], std::make_pair(kClient, kClientGone));
  feed(kClient, subscribeReq("svc"));
  ASSERT_EQ(t.nsSubscribed.size(), 1u);
  EXPECT_EQ(t.nsSubscribed[0], std::make_pair(std::string("svc"), kFirstId));
  EXPECT_EQ(server.held(), (std::vector<std::pair<itc_mbox_id_t, std::string>>{{kClient, "svc"}}));

  feed(NS_SIGNAL_SENDER, nsAnswer(7, kFirstId));
  feed(NS_SIGNAL_SENDER, nsInstance(NGNS_SERVICE_ADDED_IND, 7, "tc"));
  feed(NS_SIGNAL_SENDER, nsInstance(NGNS_SERVICE_REMOVED_IND, 7, "tc"));
  // Connect confirm, subscribe confirm, then the two indications: added, removed.
  ASSERT_EQ(t.sent.size(), 4u);
  for (const auto& s : t.sent) EXPECT_EQ(s.first, kClient);
  EXPECT_EQ(wire::loadBe16(&t.sent[1].second[8]), 4);
  EXPECT_EQ(wire::loadBe64(&t.sent[1].second[12]), kFirstId);
  EXPECT_EQ(wire::loadBe32(&t.sent[2].second[28]), 1u);
  EXPECT_EQ(wire::loadBe32(&t.sent[3].second[28]), 2u);

  feed(kClient, unsubscribeReq(kFirstRoutine, kFirstId));
  EXPECT_EQ(t.nsUnsubscribed, std::vector<uint32_t>{7});
  EXPECT_TRUE(server.held().empty());
}

// A long-lived service's ids: they count on across the 16-bit boundary and
// wrap from the largest to 0, and each is confirmed and ended like any other.
TEST(DiagNsServer, IdsCountOnFromWhereTheyWereSetAndWrapToZero) {
  struct Case {
    uint64_t first;
    std::vector<uint64_t> ids;
  } cases[] = {
      {65534, {65534, 65535, 65536}},
      {UINT64_MAX - 1, {UINT64_MAX - 1, UINT64_MAX, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.first);
    RecordingTransport t;
    DiagNsServer server([](const std::string&) {}, Limits(), t);
    server.setNextId(c.first);
    const auto feed = [&server](itc_mbox_id_t from, const std::vector<uint8_t>& m) {
      server.handle(from, m.data(), m.size());
    };
    feed(kClient, connectReq());
    for (size_t i = 0; i < c.ids.size(); ++i) feed(kClient, subscribeReq("svc" + std::to_string(i)));
    ASSERT_EQ(t.sent.size(), 1 + c.ids.size());
    for (size_t i = 0; i < c.ids.size(); ++i) {
      const std::vector<uint8_t>& cfm = t.sent[1 + i].second;
      EXPECT_EQ(wire::loadBe64(&cfm[12]), c.ids[i]);
      feed(kClient, unsubscribeReq(wire::loadBe16(&cfm[6]), c.ids[i]));
    }
    EXPECT_TRUE(server.held().empty());
  }
}

}  // namespace
}  // namespace diagns
}  // namespace zun
