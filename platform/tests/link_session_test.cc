// The order of what crosses a link, without sockets: a fake port records
// what the session asks for, and plays the proxies' sockets as queues.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "itc_wire.h"
#include "link_session.h"

namespace zun::itc::link {
namespace {

using Events = std::vector<std::string>;

class FakePort : public LinkSession::Port {
 public:
  uint32_t create_proxy(std::string_view name) override {
    if (refuse_proxies) return kNoMbox;
    const uint32_t proxy = next_proxy_++;
    events.push_back("proxy " + std::to_string(proxy) + " for " + std::string(name));
    return proxy;
  }
  void retire_proxy(uint32_t proxy) override { events.push_back("retire " + std::to_string(proxy)); }
  void deliver(uint32_t to, uint32_t proxy, const uint8_t *msg, std::size_t len) override {
    events.push_back("deliver " + text(msg, len) + " to " + std::to_string(to) + " from " + std::to_string(proxy));
  }
  bool name_of(uint32_t id, std::string *name) override {
    auto it = alive.find(id);
    if (it == alive.end()) return false;
    *name = it->second;
    return true;
  }
  void monitor(uint32_t id) override { events.push_back("monitor " + std::to_string(id)); }
  void peek(uint32_t proxy, std::size_t max, std::vector<uint32_t> *senders) override {
    for (const auto &d : queues[proxy]) {
      if (senders->size() == max) break;
      senders->push_back(d.first);
    }
  }
  LinkSession::Take take(uint32_t proxy, LinkSession::Datagram *d) override {
    auto &q = queues[proxy];
    if (q.empty()) return LinkSession::Take::kEmpty;
    taken_ = q.front();
    q.pop_front();
    if (taken_.first == kNoMbox) return LinkSession::Take::kSkipped;
    *d = LinkSession::Datagram{taken_.first, reinterpret_cast<const uint8_t *>(taken_.second.data()),
                               taken_.second.size()};
    return LinkSession::Take::kDatagram;
  }
  bool send_export(uint32_t id, std::string_view name) override {
    return sent("export " + std::to_string(id) + " " + std::string(name));
  }
  bool send_gone(uint32_t id) override { return sent("gone " + std::to_string(id)); }
  bool send_message(uint32_t to, uint32_t from, const uint8_t *msg, std::size_t len) override {
    return sent("message " + text(msg, len) + " to " + std::to_string(to) + " from " + std::to_string(from));
  }
  void dropped_stale() override { events.push_back("stale"); }
  void log(const std::string &line) override { events.push_back("log " + line); }

  // Queues a datagram in a proxy's socket; kNoMbox as sender: one that is
  // not from the sender it names.
  void queue(uint32_t proxy, uint32_t sender, const std::string &msg) { queues[proxy].emplace_back(sender, msg); }
  Events take_events() { return std::exchange(events, {}); }

  Events events;
  std::map<uint32_t, std::string> alive;  // mailboxes here and their names
  std::map<uint32_t, std::deque<std::pair<uint32_t, std::string>>> queues;
  bool refuse_proxies = false;
  int frames_until_down = -1;  // frames that still go before the link drops (-1: never)

 private:
  static std::string text(const uint8_t *msg, std::size_t len) {
    return std::string(reinterpret_cast<const char *>(msg), len);
  }
  bool sent(const std::string &frame) {
    if (frames_until_down == 0) return false;
    if (frames_until_down > 0) --frames_until_down;
    events.push_back(frame);
    return true;
  }
  uint32_t next_proxy_ = 101;
  std::pair<uint32_t, std::string> taken_;
};

// Remote ids (the peer's mailboxes) and local ones (this unit's).
constexpr uint32_t kRemoteS = 0x20001, kRemoteT = 0x20002;
constexpr uint32_t kD = 0x10001, kE = 0x10002, kX = 0x10003, kY = 0x10004, kZ = 0x10005;
// Messages are 4 bytes and more: these texts stand for them.
const std::string kM1 = "msg1", kM2 = "msg2";

class LinkSessionTest : public ::testing::Test {
 protected:
  LinkSessionTest() : session_(&port_, 4, 16) {}

  void deliver(uint32_t to, uint32_t from, const std::string &msg) {
    session_.on_message(to, from, reinterpret_cast<const uint8_t *>(msg.data()), msg.size());
  }
  // A mailbox here that the peer knows.
  void exported(uint32_t id, const std::string &name) {
    port_.alive[id] = name;
    ASSERT_EQ(LinkSession::Export::kDone, session_.export_mailbox(id, name));
    port_.events.clear();
  }

  FakePort port_;
  LinkSession session_;
};

TEST_F(LinkSessionTest, MessagesOfARemoteMailboxComeFromItsProxyUntilItsGone) {
  exported(kD, "d");
  session_.on_export(kRemoteS, "s");
  deliver(kD, kRemoteS, kM1);
  deliver(kE, kRemoteS, kM2);   // not exported here
  deliver(kD, kRemoteT, kM2);   // not imported
  session_.on_gone(kRemoteS);
  deliver(kD, kRemoteS, kM2);   // after its gone
  session_.on_gone(kRemoteS);   // twice
  EXPECT_EQ((Events{"proxy 101 for s", "deliver msg1 to 65537 from 101", "stale", "stale", "retire 101", "stale"}),
            port_.take_events());
  EXPECT_EQ(0u, session_.imports());

  // Known already: the same proxy.
  session_.on_export(kRemoteT, "t");
  session_.on_export(kRemoteT, "t");
  EXPECT_EQ((Events{"proxy 102 for t"}), port_.take_events());
}

TEST_F(LinkSessionTest, ExportUnderAnImportedNameRetiresTheOldProxyFirst) {
  session_.on_export(kRemoteS, "s");
  session_.on_export(kRemoteT, "s");  // the name moved to a new mailbox over there
  EXPECT_EQ((Events{"proxy 101 for s", "retire 101", "proxy 102 for s"}), port_.take_events());
  EXPECT_TRUE(session_.is_proxy(102));
  EXPECT_FALSE(session_.is_proxy(101));
}

TEST_F(LinkSessionTest, ImportsAndExportsStopAtTheBound) {
  for (uint32_t r = 0; r < 5; ++r) session_.on_export(0x30000 + r, "r" + std::to_string(r));
  Events events = port_.take_events();
  ASSERT_EQ(5u, events.size());
  EXPECT_EQ("log proxy for \"r4\" refused: 4 proxies already", events.back());

  for (uint32_t id = 0; id < 5; ++id) port_.alive[0x40000 + id] = "m" + std::to_string(id);
  for (uint32_t id = 0; id < 4; ++id) exported(0x40000 + id, "m" + std::to_string(id));
  // A message from a fifth mailbox here cannot cross.
  port_.queue(101, 0x40004, kM1);
  EXPECT_TRUE(session_.read_proxy(101, 10));
  EXPECT_EQ((Events{"log export of \"m4\" refused: 4 mailboxes exported already", "stale"}), port_.take_events());
}

TEST_F(LinkSessionTest, DatagramCrossesWithItsSenderExportedFirst) {
  session_.on_export(kRemoteS, "s");  // proxy 101
  port_.take_events();
  port_.alive[kX] = "x";
  port_.queue(101, kX, kM1);
  port_.queue(101, kX, kM2);
  port_.queue(101, 101, kM1);       // from a proxy of this link: would loop
  port_.queue(101, kNoMbox, kM1);   // not from the sender it names
  port_.queue(101, kY, kM1);        // gone before it was ever exported
  EXPECT_TRUE(session_.read_proxy(101, 10));
  EXPECT_EQ((Events{"monitor 65539", "export 65539 x", "message msg1 to 131073 from 65539",
                    "message msg2 to 131073 from 65539", "stale", "stale"}),
            port_.take_events());
}

TEST_F(LinkSessionTest, DeathCrossesAfterWhatTheDeadLeftAndBeforeWhatCameAfter) {
  session_.on_export(kRemoteS, "s");  // proxy 101
  session_.on_export(kRemoteT, "t");  // proxy 102
  port_.take_events();
  exported(kD, "d");
  exported(kX, "x");
  exported(kY, "y");
  // Proxy 101: X, then D, then X again (after D's last: maybe a reaction
  // to the death); proxy 102: D, then Y.
  port_.queue(101, kX, "x-1.");
  port_.queue(101, kD, "d-1.");
  port_.queue(101, kX, "x-2.");
  port_.queue(102, kD, "d-2.");
  port_.queue(102, kY, "y-1.");
  port_.alive.erase(kD);
  EXPECT_TRUE(session_.died({kD, kZ}));  // Z was never exported
  Events events = port_.take_events();
  // Per proxy in order, up to D's last; then the gone.
  ASSERT_EQ(4u, events.size()) << ::testing::PrintToString(events);
  EXPECT_EQ("gone 65537", events.back());
  const auto at = [&events](const std::string &e) { return std::find(events.begin(), events.end(), e) - events.begin(); };
  EXPECT_LT(at("message x-1. to 131073 from 65539"), at("message d-1. to 131073 from 65537"));
  EXPECT_LT(at("message d-2. to 131074 from 65537"), 3);
  // What came after D's last waits for its proxy's turn.
  EXPECT_TRUE(session_.read_proxy(101, 10));
  EXPECT_TRUE(session_.read_proxy(102, 10));
  EXPECT_EQ((Events{"message x-2. to 131073 from 65539", "message y-1. to 131074 from 65540"}), port_.take_events());
  EXPECT_TRUE(session_.died({kD}));
  EXPECT_TRUE(port_.take_events().empty()) << "a death passed on twice";
}

TEST_F(LinkSessionTest, ExportUnderTheNameOfAnExportPassesItsDeathOnFirst) {
  session_.on_export(kRemoteS, "s");  // proxy 101
  port_.take_events();
  exported(kD, "name");
  port_.queue(101, kD, kM1);
  // D is gone and E has its name; D's death has not been reported yet.
  port_.alive.erase(kD);
  port_.alive[kE] = "name";
  port_.queue(101, kE, kM2);
  EXPECT_TRUE(session_.read_proxy(101, 10));
  EXPECT_EQ((Events{"message msg1 to 131073 from 65537", "gone 65537", "monitor 65538", "export 65538 name",
                    "message msg2 to 131073 from 65538"}),
            port_.take_events());
  EXPECT_TRUE(session_.died({kD}));
  EXPECT_TRUE(port_.take_events().empty());
}

TEST_F(LinkSessionTest, LookupOfAMailboxGoneMeanwhileLeavesTheLivingExportAlone) {
  exported(kE, "name");
  // A watch found D under the name before D went and E came: D is exported
  // (and its death follows), E stays.
  EXPECT_EQ(LinkSession::Export::kDone, session_.export_mailbox(kD, "name"));
  EXPECT_EQ((Events{"monitor 65537", "export 65537 name"}), port_.take_events());
  // Known already: the frame goes again, nothing else.
  EXPECT_EQ(LinkSession::Export::kDone, session_.export_mailbox(kE, "name"));
  EXPECT_EQ((Events{"export 65538 name"}), port_.take_events());
  EXPECT_TRUE(session_.died({kD}));
  EXPECT_TRUE(session_.died({kE}));
  EXPECT_EQ((Events{"gone 65537", "gone 65538"}), port_.take_events());
}

TEST_F(LinkSessionTest, LinkThatDropsEndsTheSessionsWorkAtOnce) {
  session_.on_export(kRemoteS, "s");  // proxy 101
  port_.take_events();
  exported(kD, "d");
  port_.alive[kX] = "x";
  for (const char *m : {"d-1.", "d-2.", "d-3."}) port_.queue(101, kD, m);
  port_.frames_until_down = 1;
  EXPECT_FALSE(session_.died({kD}));
  EXPECT_EQ((Events{"message d-1. to 131073 from 65537"}), port_.take_events());
  port_.frames_until_down = 0;
  port_.queues[101].clear();
  port_.queue(101, kX, kM1);
  EXPECT_FALSE(session_.read_proxy(101, 10));
  EXPECT_EQ((Events{"monitor 65539"}), port_.take_events());
}

}  // namespace
}  // namespace zun::itc::link
