// zun-diagns, the real remote diagnostics name service, against a raw client
// (the test) in its own world: it serves subscriptions from the name server
// with the instances' own huntpaths, tells of instances that come and go,
// refuses what it does not serve, and forgets a client that goes.
#include <signal.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "peers_test_util.h"
#include "zun/testing/child_process.h"

namespace zun {
namespace peers {
namespace {

using test::bytesOf;
using test::Msg;
using test::kSub;
using test::sizeOf;
using test::subMsg;
using zun::testing::ChildProcess;

Image connectReq(uint16_t version, uint16_t src) {
  return subMsg(0, src, 0, 16 + 5).be16(12, version).be16(14, 5).text(16, "unitB");
}
Image subscribeReq(const std::string& service, uint16_t src) {
  return subMsg(0, src, 3, 22 + service.size()).be64(12, 0).be16(20, static_cast<uint16_t>(service.size()))
      .text(22, service);
}

struct Indication {
  uint16_t dest = 0, src = 0;
  uint64_t id = 0;
  uint32_t kind = 0;
  std::string huntpath, extra;
};

class ZunDiagnsTest : public test::PeersTest {
 protected:
  void SetUp() override {
    proc_ = ChildProcess::spawn({ZUN_DIAGNS_PATH}, true);
    ASSERT_TRUE(waitLine("zun-diagns ready world=" + world_.name()));
    ns_ = itc_locate("zun-diagns");
    ASSERT_NE(ITC_NO_MBOX, ns_);
  }
  void TearDown() override {
    proc_.stop(SIGTERM, std::chrono::seconds(5));
    EXPECT_EQ(0, proc_.exit_code()) << "zun-diagns did not end cleanly on SIGTERM";
  }

  bool waitLine(const std::string& text) {
    if (proc_.wait_for_line(text, std::chrono::milliseconds(test::kLongWaitMs))) return true;
    ADD_FAILURE() << "no line with \"" << text << "\"; seen:\n" << proc_.seen();
    return false;
  }
  Msg answer() { return receive(kSub, ns_); }
  // Connects from routine src and expects the confirm.
  void connect(uint16_t src = 40) {
    send(connectReq(1, src), ns_);
    Msg cfm = answer();
    ASSERT_TRUE(cfm);
    EXPECT_EQ(std::vector<uint8_t>(subMsg(src, 0, 1, 16).be16(12, 1).bytes()), test::vec(cfm));
  }
  // Subscribes from routine src; returns the subscription's routine and id.
  std::pair<uint16_t, uint64_t> subscribe(const std::string& service, uint16_t src) {
    send(subscribeReq(service, src), ns_);
    Msg cfm = answer();
    if (!cfm || sizeOf(cfm) != 20 || wire::loadBe16(bytesOf(cfm) + 8) != 4) {
      ADD_FAILURE() << "no confirm for " << service;
      return {0, 0};
    }
    EXPECT_EQ(src, wire::loadBe16(bytesOf(cfm) + 4));
    return {wire::loadBe16(bytesOf(cfm) + 6), wire::loadBe64(bytesOf(cfm) + 12)};
  }
  Indication indication() {
    Indication i;
    Msg m = answer();
    if (!m || sizeOf(m) < 34 || wire::loadBe16(bytesOf(m) + 8) != 7) {
      ADD_FAILURE() << "no indication";
      return i;
    }
    wire::Reader r(bytesOf(m), sizeOf(m));
    r.seek(4);
    i.dest = r.be16();
    i.src = r.be16();
    r.seek(12);
    i.id = r.be64();
    EXPECT_EQ(0u, r.be64());
    i.kind = r.be32();
    i.huntpath = r.cstring();
    i.extra = r.cstring();
    EXPECT_TRUE(r.ok() && r.remaining() == 0) << "indication of " << sizeOf(m) << " bytes";
    return i;
  }
  // A process that publishes service from mailbox name until it is stopped.
  TraceControllerHandle publisher(const std::string& name, const std::string& service) {
    TraceControllerConfig c;
    c.mailboxName = name;
    c.serviceName = service;
    return peers_.startTraceController(c);
  }

  ChildProcess proc_;
  itc_mbox_id_t ns_ = ITC_NO_MBOX;
};

TEST_F(ZunDiagnsTest, TellsOfInstancesWithTheirOwnHuntpathsAsTheyComeAndGo) {
  ASSERT_EQ(NS_OK, ns_publish("svc", "k=v", ITC_OWN_MBOX, ""));
  connect();
  const auto [routine, id] = subscribe("svc", 41);
  EXPECT_NE(0, routine) << "subscriptions have routines of their own";
  Indication first = indication();
  EXPECT_EQ(41, first.dest);
  EXPECT_EQ(routine, first.src);
  EXPECT_EQ(id, first.id);
  EXPECT_EQ(1u, first.kind);
  EXPECT_EQ(peers_.mailbox(), itc_locate(first.huntpath.c_str())) << first.huntpath;
  EXPECT_EQ("k=v", first.extra);

  TraceControllerHandle later = publisher("svc-later", "svc");
  Indication added = indication();
  EXPECT_EQ("svc-later", added.huntpath);
  EXPECT_EQ("", added.extra);
  EXPECT_EQ(1u, added.kind);
  later.kill();
  Indication removed = indication();
  EXPECT_EQ("svc-later", removed.huntpath);
  EXPECT_EQ(2u, removed.kind);

  // A second subscription is independent; after unsubscribing the first,
  // only the second is told.
  const auto [otherRoutine, otherId] = subscribe("other", 42);
  EXPECT_NE(routine, otherRoutine);
  EXPECT_NE(id, otherId);
  send(subMsg(routine, 41, 6, 20).be64(12, id), ns_);
  ASSERT_TRUE(waitLine("unsubscribed from \"svc\""));
  TraceControllerHandle svc = publisher("svc-2", "svc");
  TraceControllerHandle other = publisher("other-1", "other");
  Indication next = indication();
  EXPECT_EQ(otherId, next.id) << "told of " << next.huntpath << " after unsubscribing";
  EXPECT_EQ("other-1", next.huntpath);
}

TEST_F(ZunDiagnsTest, RefusesWhatItDoesNotServe) {
  // Before a connect, and a connect of another version.
  send(subscribeReq("svc", 43), ns_);
  Msg early = answer();
  ASSERT_TRUE(early);
  EXPECT_EQ(std::vector<uint8_t>(subMsg(43, 0, 5, 14).be16(12, 1).bytes()), test::vec(early));
  send(connectReq(2, 44), ns_);
  Msg rej = answer();
  ASSERT_TRUE(rej);
  EXPECT_EQ(std::vector<uint8_t>(subMsg(44, 0, 2, 16).be16(14, 1).bytes()), test::vec(rej));

  // Requests cut short or addressed wrongly, and name-server signals from a
  // mailbox: dropped, and the next request is still served.
  connect();
  const std::vector<Image> dropped = {
      subMsg(0, 45, 0, 15),                                   // connect without its length
      subMsg(0, 45, 3, 22).be16(20, 9),                       // subscribe name past the end
      subMsg(100, 45, 6, 19),                                 // unsubscribe cut short
      subMsg(100, 45, 6, 20).be64(12, 77),                    // unsubscribe of nothing held
      subMsg(0, 45, 9, 12),                                   // unknown sub-message
      Image(0x01900001, 40).host32(4, 1).cstr(20, "fake"),    // a name-server indication from a mailbox
      Image(0x12345678, 8),
  };
  for (const Image& m : dropped) send(m, ns_);
  for (size_t i = 0; i < dropped.size(); ++i) ASSERT_TRUE(waitLine("dropped "));
  send(subscribeReq("", 46), ns_);
  Msg noName = answer();
  ASSERT_TRUE(noName);
  EXPECT_EQ(std::vector<uint8_t>(subMsg(46, 0, 5, 14).be16(12, 2).bytes()), test::vec(noName));

  // A client holds at most 256 subscriptions.
  for (int i = 0; i < 256; ++i) subscribe("many-" + std::to_string(i), 47);
  send(subscribeReq("one-too-many", 47), ns_);
  Msg tooMany = answer();
  ASSERT_TRUE(tooMany);
  EXPECT_EQ(std::vector<uint8_t>(subMsg(47, 0, 5, 14).be16(12, 3).bytes()), test::vec(tooMany));
}

TEST_F(ZunDiagnsTest, ClientThatGoesLosesItsSubscriptions) {
  ChildProcess client = ChildProcess::fork_run([] {
    if (itc_init(1, 0, nullptr, nullptr, 0) != 0 || itc_create_mailbox("short-lived", 0) == ITC_NO_MBOX) return 1;
    const itc_mbox_id_t ns = itc_locate("zun-diagns");
    for (const Image& m : {connectReq(1, 50), subscribeReq("svc", 50), subscribeReq("svc2", 50)}) {
      itc_msg* msg = itc_alloc(m.size(), kSub);
      std::copy(m.bytes().begin(), m.bytes().end(), wire::bytes(msg));
      itc_send(&msg, ns, ITC_OWN_MBOX);
      itc_msg* answer = itc_receive(nullptr, test::kLongWaitMs, ns);
      if (answer == nullptr) return 2;
      itc_free(&answer);
    }
    return 0;  // gone without unsubscribing
  });
  ASSERT_TRUE(client.wait_for(std::chrono::seconds(20)));
  EXPECT_EQ(0, client.exit_code());
  EXPECT_TRUE(waitLine("client short-lived gone; 2 subscriptions end"));
}

}  // namespace
}  // namespace peers
}  // namespace zun
