// The name-server stand-in with real processes: publish, lookup and its
// chain layout, subscriptions and their NGNS signals byte by byte, instances
// that end with their mailbox or process, requests for other processes'
// mailboxes, and malformed requests to the broker.
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "itc_test_util.h"
#include "ns.h"
#include "ns_test_util.h"

namespace zun::itc_test {
namespace {

using zun::testing::ChildProcess;

// Signals between the test and its peers.
constexpr uint32_t kReady = 0x4E0001;  // peer: set up; sender = its control mailbox
constexpr uint32_t kDone = 0x4E0002;   // peer: command carried out; word 1 = result
constexpr uint32_t kUnpublish = 0x4E0010;
constexpr uint32_t kDeleteMbox = 0x4E0011;
constexpr uint32_t kExit = 0x4E0012;
constexpr uint32_t kTryForeign = 0x4E0013;  // word 1: a foreign mailbox, word 2: a subscription id

const uint32_t kNsSignals[] = {3, NGNS_SUBSCRIBE_RSP, NGNS_SERVICE_ADDED_IND,
                               NGNS_SERVICE_REMOVED_IND};

uint32_t word(itc_msg *m, std::size_t offset) {
  uint32_t v;
  std::memcpy(&v, bytes(m) + offset, sizeof v);
  return v;
}

void send_words(std::initializer_list<uint32_t> words, itc_mbox_id_t to) {
  itc_msg *m = itc_alloc(4 * words.size(), 0);
  std::size_t at = 0;
  for (uint32_t w : words) {
    std::memcpy(bytes(m) + at, &w, 4);
    at += 4;
  }
  itc_send(&m, to, ITC_OWN_MBOX);
}

// ---------------------------------------------------------------------------
// NGNS signals, read field by field at the offsets of ns.h.

struct Rsp {
  uint32_t sub_id = 0;
  uint64_t client_ref = 0;
};

::testing::AssertionResult read_rsp(itc_msg *m, Rsp *out) {
  if (m == nullptr) return ::testing::AssertionFailure() << "no message";
  if (m->msgno != NGNS_SUBSCRIBE_RSP)
    return ::testing::AssertionFailure() << "signal 0x" << std::hex << m->msgno;
  if (itc_size(m) != NGNS_RSP_SIZE) return ::testing::AssertionFailure() << "size " << itc_size(m);
  out->sub_id = word(m, NGNS_RSP_SUBSCRIPTION_ID_OFFSET);
  std::memcpy(&out->client_ref, bytes(m) + NGNS_RSP_CLIENT_REF_OFFSET, 8);
  if (out->sub_id == 0 || out->sub_id == 0xFFFFFFFFu)
    return ::testing::AssertionFailure() << "subscription id " << out->sub_id;
  if (itc_sender(m) != ITC_NO_MBOX) return ::testing::AssertionFailure() << "sender";
  return ::testing::AssertionSuccess();
}

struct Ind {
  uint32_t msgno = 0;
  uint32_t sub_id = 0;
  std::string huntpath;
  std::string extra;
};

::testing::AssertionResult read_ind(itc_msg *m, Ind *out) {
  if (m == nullptr) return ::testing::AssertionFailure() << "no message";
  const std::size_t size = itc_size(m);
  if (size < NGNS_IND_STRINGS_OFFSET + 2) return ::testing::AssertionFailure() << "size " << size;
  out->msgno = m->msgno;
  out->sub_id = word(m, NGNS_IND_SUBSCRIPTION_ID_OFFSET);
  if (word(m, 8) != 0 || word(m, 16) != 0)
    return ::testing::AssertionFailure() << "words 8 and 16 not 0";
  const char *strings = reinterpret_cast<const char *>(bytes(m)) + NGNS_IND_STRINGS_OFFSET;
  const std::size_t room = size - NGNS_IND_STRINGS_OFFSET;
  const std::size_t hp = strnlen(strings, room);
  const uint32_t pos = word(m, NGNS_IND_EXTRA_POS_OFFSET);
  if (hp == room || pos != hp + 1)
    return ::testing::AssertionFailure() << "extra position " << pos << " after huntpath " << hp;
  const std::size_t ex = strnlen(strings + pos, room - pos);
  if (ex == room - pos || pos + ex + 1 != room)
    return ::testing::AssertionFailure() << "extra not ending the signal";
  out->huntpath.assign(strings, hp);
  out->extra.assign(strings + pos, ex);
  if (itc_sender(m) != ITC_NO_MBOX) return ::testing::AssertionFailure() << "sender";
  return ::testing::AssertionSuccess();
}

Msg receive_ns() { return receive(kLongWaitMs, kNsSignals); }

// Waits for the next indication of subscription sub_id, skipping none: any
// other name-server signal before it fails the test.
void expect_ind(uint32_t msgno, uint32_t sub_id, const std::string &huntpath,
                const std::string &extra) {
  Msg m = receive_ns();
  Ind ind;
  ASSERT_TRUE(read_ind(m.get(), &ind));
  EXPECT_EQ(msgno, ind.msgno);
  EXPECT_EQ(sub_id, ind.sub_id);
  EXPECT_EQ(huntpath, ind.huntpath);
  EXPECT_EQ(extra, ind.extra);
}

uint32_t subscribe(const char *service, uint64_t ref, itc_mbox_id_t mbox = ITC_OWN_MBOX) {
  EXPECT_EQ(NS_OK, ns_subscribe(service, "legacy", ref, mbox));
  Msg m = receive_ns();
  Rsp rsp;
  EXPECT_TRUE(read_rsp(m.get(), &rsp));
  EXPECT_EQ(ref, rsp.client_ref);
  return rsp.sub_id;
}

// ---------------------------------------------------------------------------
// Lookup results

std::vector<Entry> lookup(const char *service, uint32_t max = 0xFFFFFFFFu) {
  std::vector<Entry> got;
  EXPECT_TRUE(read_chain(ns_lookup(service, "", ITC_OWN_MBOX, max, 1000), &got)) << service;
  return got;
}

// ---------------------------------------------------------------------------
// A peer process that publishes instances of one service, each from a
// mailbox of its own, and then obeys the test's commands on a control
// mailbox.

struct Published {
  std::string mbox;
  std::string extra;
};

ChildProcess start_publisher(const std::string &service, const std::vector<Published> &instances) {
  return ChildProcess::fork_run([service, instances] {
    CHILD_CHECK(itc_init(0, 0, nullptr, nullptr, 0) == 0);
    std::vector<itc_mbox_id_t> ids;
    for (const Published &p : instances) {
      ids.push_back(itc_create_mailbox(p.mbox.c_str(), 0));
      CHILD_CHECK(ids.back() != ITC_NO_MBOX);
    }
    // Created last: the own mailbox of this thread.  Named after the
    // process, as an earlier peer's may not be gone yet.
    CHILD_CHECK(itc_create_mailbox(("ctl-" + std::to_string(getpid())).c_str(), 0) != ITC_NO_MBOX);
    for (std::size_t i = 0; i < ids.size(); ++i)
      CHILD_CHECK(ns_publish(service.c_str(), instances[i].extra.c_str(), ids[i], "") == NS_OK);
    send_signal(kReady, locate_soon("test"));
    for (;;) {
      Msg cmd = receive(ITC_WAIT_FOREVER);
      CHILD_CHECK(cmd != nullptr);
      uint32_t result = 0;
      switch (cmd->msgno) {
        case kUnpublish:
          result = static_cast<uint32_t>(ns_unpublish(service.c_str(), "", ids[0], ""));
          break;
        case kDeleteMbox:
          itc_delete_mailbox(ids[0]);
          break;
        case kTryForeign: {
          const itc_mbox_id_t foreign = word(cmd.get(), 4);
          const uint32_t sub = word(cmd.get(), 8);
          result = static_cast<uint32_t>(ns_publish("stolen", "", foreign, ""));
          ns_subscribe(service.c_str(), "legacy", 666, foreign);
          ns_unsubscribe(sub, ITC_OWN_MBOX);
          ns_unsubscribe(sub, foreign);
          // A call with an answer: the broker has handled all of the above.
          CHILD_CHECK(ns_unpublish("stolen", "", foreign, "") == NS_ERR_INVALID);
          break;
        }
        case kExit:
          return 0;
        default:
          return 101;
      }
      send_words({kDone, result}, itc_sender(cmd.get()));
    }
  });
}

class NsTest : public ItcTest {
 protected:
  void SetUp() override {
    ItcTest::SetUp();
    me_ = itc_create_mailbox("test", 0);
    ASSERT_NE(ITC_NO_MBOX, me_);
  }

  // Starts a publisher and waits until its instances are published; returns
  // its control mailbox.
  itc_mbox_id_t publisher(ChildProcess *child, const std::string &service,
                          const std::vector<Published> &instances) {
    *child = start_publisher(service, instances);
    Msg ready = receive(kLongWaitMs, std::vector<uint32_t>{1, kReady}.data());
    EXPECT_NE(nullptr, ready) << "publisher did not start";
    return ready ? itc_sender(ready.get()) : ITC_NO_MBOX;
  }

  uint32_t command(itc_mbox_id_t ctl, std::initializer_list<uint32_t> words) {
    send_words(words, ctl);
    Msg done = receive(kLongWaitMs, std::vector<uint32_t>{1, kDone}.data());
    EXPECT_NE(nullptr, done);
    return done ? word(done.get(), 4) : 0xFFFFFFFFu;
  }

  itc_mbox_id_t me_ = ITC_NO_MBOX;
};

// ---------------------------------------------------------------------------

TEST_F(NsTest, PublishLookupUnpublishInOneProcess) {
  EXPECT_EQ(nullptr, ns_lookup("svc", "", ITC_OWN_MBOX, 0xFFFFFFFFu, 1000));
  ASSERT_EQ(NS_OK, ns_publish("svc", "port=7", ITC_OWN_MBOX, ""));
  EXPECT_EQ((std::vector<Entry>{{"test", "port=7"}}), lookup("svc"));

  // One instance per name and mailbox; the same name from another mailbox
  // is a second instance, another name from this one is independent.
  EXPECT_EQ(NS_ERR_EXISTS, ns_publish("svc", "other", ITC_OWN_MBOX, ""));
  const itc_mbox_id_t second = itc_create_mailbox("second", 0);
  ASSERT_EQ(NS_OK, ns_publish("svc", "", second, ""));
  ASSERT_EQ(NS_OK, ns_publish("other-svc", "x", me_, ""));
  EXPECT_EQ((std::vector<Entry>{{"test", "port=7"}, {"second", ""}}), lookup("svc"));
  EXPECT_EQ((std::vector<Entry>{{"test", "port=7"}}), lookup("svc", 1));

  EXPECT_EQ(NS_OK, ns_unpublish("svc", "", me_, ""));
  EXPECT_EQ(NS_ERR_NOT_FOUND, ns_unpublish("svc", "", me_, ""));
  EXPECT_EQ(NS_ERR_NOT_FOUND, ns_unpublish("never", "", me_, ""));
  EXPECT_EQ((std::vector<Entry>{{"second", ""}}), lookup("svc"));
  EXPECT_EQ((std::vector<Entry>{{"test", "x"}}), lookup("other-svc"));
  // Published again: it comes after the instance that stayed.
  ASSERT_EQ(NS_OK, ns_publish("svc", "again", me_, ""));
  EXPECT_EQ((std::vector<Entry>{{"second", ""}, {"test", "again"}}), lookup("svc"));

  // Deleting the mailbox ends its instances.
  itc_delete_mailbox(second);
  EXPECT_EQ((std::vector<Entry>{{"test", "again"}}), lookup("svc"));
}

TEST_F(NsTest, ArgumentsAreChecked) {
  const std::string longest(255, 'n'), too_long(256, 'n');
  const std::string longest_extra(1024, 'e'), too_long_extra(1025, 'e');
  struct Case {
    const char *what;
    const char *name;
    const char *extra;
    itc_mbox_id_t mbox;
    const char *domain;
    int result;
  } cases[] = {
      {"null name", nullptr, "", ITC_OWN_MBOX, "", NS_ERR_INVALID},
      {"empty name", "", "", ITC_OWN_MBOX, "", NS_ERR_INVALID},
      {"name too long", too_long.c_str(), "", ITC_OWN_MBOX, "", NS_ERR_INVALID},
      {"extra too long", "a", too_long_extra.c_str(), ITC_OWN_MBOX, "", NS_ERR_INVALID},
      {"a domain", "a", "", ITC_OWN_MBOX, "remote", NS_ERR_INVALID},
      {"no mailbox", "a", "", ITC_NO_MBOX, "", NS_ERR_INVALID},
      {"a mailbox that does not exist", "a", "", 0x00FFFFF0u, "", NS_ERR_INVALID},
      {"longest name", longest.c_str(), "", ITC_OWN_MBOX, "", NS_OK},
      {"longest extra", "b", longest_extra.c_str(), ITC_OWN_MBOX, "", NS_OK},
      {"null extra and domain", "c", nullptr, ITC_OWN_MBOX, nullptr, NS_OK},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(c.result, ns_publish(c.name, c.extra, c.mbox, c.domain)) << c.what;
    if (c.result == NS_OK) {
      EXPECT_EQ((std::vector<Entry>{{"test", c.extra ? c.extra : ""}}), lookup(c.name)) << c.what;
      EXPECT_EQ(NS_OK, ns_unpublish(c.name, "", c.mbox, c.domain)) << c.what;
    }
  }
  EXPECT_EQ(NS_ERR_INVALID, ns_subscribe("a", "modern", 1, ITC_OWN_MBOX));
  EXPECT_EQ(NS_ERR_INVALID, ns_subscribe("a", nullptr, 1, ITC_OWN_MBOX));
  EXPECT_EQ(NS_ERR_INVALID, ns_subscribe("", "legacy", 1, ITC_OWN_MBOX));
  EXPECT_EQ(NS_ERR_INVALID, ns_unsubscribe(1, ITC_NO_MBOX));
  ASSERT_EQ(NS_OK, ns_publish("a", "", ITC_OWN_MBOX, ""));
  EXPECT_EQ(nullptr, ns_lookup("a", "remote", ITC_OWN_MBOX, 0xFFFFFFFFu, 1000));
  EXPECT_EQ(nullptr, ns_lookup("a", "", ITC_OWN_MBOX, 0, 1000));
  EXPECT_EQ(nullptr, ns_lookup(too_long.c_str(), "", ITC_OWN_MBOX, 0xFFFFFFFFu, 1000));

  // ITC_OWN_MBOX of a thread without a mailbox names nothing.
  int from_thread = -1;
  std::thread([&] { from_thread = ns_publish("t", "", ITC_OWN_MBOX, ""); }).join();
  EXPECT_EQ(NS_ERR_INVALID, from_thread);
}

TEST(NsWithoutInit, CallsFailWithoutABroker) {
  EXPECT_EQ(NS_ERR_UNREACHABLE, ns_publish("a", "", ITC_OWN_MBOX, ""));
  EXPECT_EQ(NS_ERR_UNREACHABLE, ns_unpublish("a", "", ITC_OWN_MBOX, ""));
  EXPECT_EQ(NS_ERR_UNREACHABLE, ns_subscribe("a", "legacy", 0, ITC_OWN_MBOX));
  EXPECT_EQ(NS_ERR_UNREACHABLE, ns_unsubscribe(1, ITC_OWN_MBOX));
  EXPECT_EQ(nullptr, ns_lookup("a", "", ITC_OWN_MBOX, 0xFFFFFFFFu, 1000));
}

TEST_F(NsTest, LookupFromAnotherProcessListsEveryInstanceInOrder) {
  ChildProcess child;
  const itc_mbox_id_t ctl =
      publisher(&child, "multi", {{"inst-a", "a"}, {"inst-b", ""}, {"unitA/inst-c", "c=3"}});
  ASSERT_NE(ITC_NO_MBOX, ctl);
  const std::vector<Entry> all{{"inst-a", "a"}, {"inst-b", ""}, {"unitA/inst-c", "c=3"}};
  EXPECT_EQ(all, lookup("multi"));
  EXPECT_EQ(std::vector<Entry>(all.begin(), all.begin() + 2), lookup("multi", 2));
  EXPECT_EQ(all, lookup("multi", 3));
  EXPECT_EQ(std::vector<Entry>{}, lookup("multi-not"));

  // The child's instance cannot be unpublished from here.
  const itc_mbox_id_t a = itc_locate("inst-a");
  EXPECT_EQ(NS_ERR_INVALID, ns_unpublish("multi", "", a, ""));
  EXPECT_EQ(0u, command(ctl, {kUnpublish}));
  EXPECT_EQ(std::vector<Entry>(all.begin() + 1, all.end()), lookup("multi"));
  command(ctl, {kDeleteMbox});
  send_signal(kExit, ctl);
  expect_success(child);
  EXPECT_EQ(std::vector<Entry>{}, lookup("multi"));
}

TEST_F(NsTest, LookupChainLayout) {
  // Huntpaths of different lengths put the entries at different paddings.
  ASSERT_EQ(NS_OK, ns_publish("layout", "ex", ITC_OWN_MBOX, ""));
  const char *names[] = {"m1", "mailbox-seven", "m12345"};
  const char *extras[] = {"", "e", "extra-extra"};
  for (int i = 0; i < 3; ++i) {
    const itc_mbox_id_t id = itc_create_mailbox(names[i], 0);
    ASSERT_EQ(NS_OK, ns_publish("layout", extras[i], id, ""));
  }
  ns_lookup_entry *first = ns_lookup("layout", "", ITC_OWN_MBOX, 0xFFFFFFFFu, 1000);
  ASSERT_NE(nullptr, first);
  const auto base = reinterpret_cast<const uint8_t *>(first);
  itc_msg *as_msg = reinterpret_cast<itc_msg *>(first);
  // Entry sizes: 24 + huntpath + 1 + extra + 1, rounded up to 8.
  const std::size_t offsets[] = {0, 32, 64, 104};
  const std::size_t end = 152;
  EXPECT_EQ(end, itc_size(as_msg));
  const Entry want[] = {
      {"test", "ex"}, {"m1", ""}, {"mailbox-seven", "e"}, {"m12345", "extra-extra"}};
  for (int i = 0; i < 4; ++i) {
    const uint8_t *e = base + offsets[i];
    const ns_lookup_entry *next;
    std::memcpy(&next, e + 0, sizeof next);
    EXPECT_EQ(i < 3 ? base + offsets[i + 1] : nullptr, reinterpret_cast<const uint8_t *>(next))
        << i;
    uint32_t extra_pos;
    std::memcpy(&extra_pos, e + 8, 4);
    EXPECT_EQ(want[i].huntpath.size() + 1, extra_pos) << i;
    EXPECT_STREQ(want[i].huntpath.c_str(), reinterpret_cast<const char *>(e + 24)) << i;
    EXPECT_STREQ(want[i].extra.c_str(), reinterpret_cast<const char *>(e + 24 + extra_pos)) << i;
  }
  // The struct sees the same bytes.
  EXPECT_EQ(base + offsets[1], reinterpret_cast<const uint8_t *>(first->link.next));
  EXPECT_EQ(5u, first->extra_pos);
  EXPECT_STREQ("test", first->strings);
  // One free releases the whole chain (the sanitizer build checks for leaks).
  itc_free(&as_msg);
  EXPECT_EQ(nullptr, as_msg);
}

TEST_F(NsTest, LookupStopsAtWhatOneAllocationHolds) {
  // Longest huntpaths and extras: 24 + 256 + 1025 bytes, 1,312 with the
  // padding, so 99 entries fit into 128 KiB and the 100th does not.
  const std::string extra(1024, 'x');
  auto huntpath = [](int i) {
    std::string n = std::to_string(1000 + i);
    return std::string(255 - n.size(), 'b') + n;
  };
  for (int i = 0; i < 120; ++i) {
    const itc_mbox_id_t id = itc_create_mailbox(huntpath(i).c_str(), 0);
    ASSERT_NE(ITC_NO_MBOX, id);
    ASSERT_EQ(NS_OK, ns_publish("big", extra.c_str(), id, ""));
  }
  std::vector<Entry> got = lookup("big");
  ASSERT_EQ(99u, got.size());
  EXPECT_EQ(huntpath(98), got.back().huntpath);
  EXPECT_EQ(extra, got.back().extra);
  EXPECT_EQ(10u, lookup("big", 10).size());
}

TEST_F(NsTest, LookupTimesOutAndALateAnswerIsNotTakenForTheNext) {
  ASSERT_EQ(NS_OK, ns_publish("slow", "1", ITC_OWN_MBOX, ""));
  ASSERT_TRUE(world_->broker().kill(SIGSTOP));
  EXPECT_EQ(nullptr, ns_lookup("slow", "", ITC_OWN_MBOX, 0xFFFFFFFFu, 100));
  ASSERT_TRUE(world_->broker().kill(SIGCONT));
  // The stopped broker answers the first lookup late; the second must get
  // its own answer.
  const itc_mbox_id_t other = itc_create_mailbox("other", 0);
  ASSERT_EQ(NS_OK, ns_publish("fast", "2", other, ""));
  EXPECT_EQ((std::vector<Entry>{{"other", "2"}}), lookup("fast"));
}

TEST_F(NsTest, SubscriptionSeesExistingAndLaterInstances) {
  ASSERT_EQ(NS_OK, ns_publish("early", "e0", ITC_OWN_MBOX, ""));
  const uint64_t ref = 0x1122334455667788ull;
  const uint32_t sub = subscribe("early", ref);
  expect_ind(NGNS_SERVICE_ADDED_IND, sub, "test", "e0");

  // A second subscription to the same name: its own id, its own ADDED.
  const uint32_t sub2 = subscribe("early", 0);
  EXPECT_NE(sub, sub2);
  expect_ind(NGNS_SERVICE_ADDED_IND, sub2, "test", "e0");

  // Another process publishes and then goes: indications for both
  // subscriptions, with that process's mailbox name as huntpath.
  ChildProcess child;
  const itc_mbox_id_t ctl = publisher(&child, "early", {{"remote-pub", "r=1"}});
  ASSERT_NE(ITC_NO_MBOX, ctl);
  std::vector<uint32_t> seen;
  for (int i = 0; i < 2; ++i) {
    Msg m = receive_ns();
    Ind ind;
    ASSERT_TRUE(read_ind(m.get(), &ind));
    EXPECT_EQ(NGNS_SERVICE_ADDED_IND, ind.msgno);
    EXPECT_EQ("remote-pub", ind.huntpath);
    EXPECT_EQ("r=1", ind.extra);
    seen.push_back(ind.sub_id);
  }
  EXPECT_TRUE(
      (seen == std::vector<uint32_t>{sub, sub2} || seen == std::vector<uint32_t>{sub2, sub}));
  send_signal(kExit, ctl);
  expect_success(child);
  seen.clear();
  for (int i = 0; i < 2; ++i) {
    Msg m = receive_ns();
    Ind ind;
    ASSERT_TRUE(read_ind(m.get(), &ind));
    EXPECT_EQ(NGNS_SERVICE_REMOVED_IND, ind.msgno);
    EXPECT_EQ("remote-pub", ind.huntpath);
    EXPECT_EQ("r=1", ind.extra);
    seen.push_back(ind.sub_id);
  }
  EXPECT_TRUE(
      (seen == std::vector<uint32_t>{sub, sub2} || seen == std::vector<uint32_t>{sub2, sub}));
}

TEST_F(NsTest, SubscribeBeforePublishThenEveryWayAnInstanceEnds) {
  const uint32_t sub = subscribe("ends", 42);
  struct Case {
    const char *what;
    uint32_t command;  // 0: SIGKILL of the publisher
  } cases[] = {
      {"unpublish", kUnpublish},
      {"mailbox deleted", kDeleteMbox},
      {"process killed", 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // A name per case: the previous publisher's mailbox may not be gone yet.
    const std::string pub = std::string("pub-") + c.what;
    ChildProcess child;
    const itc_mbox_id_t ctl = publisher(&child, "ends", {{pub, c.what}});
    ASSERT_NE(ITC_NO_MBOX, ctl);
    expect_ind(NGNS_SERVICE_ADDED_IND, sub, pub, c.what);
    if (c.command != 0) {
      command(ctl, {c.command});
    } else {
      ASSERT_TRUE(child.kill(SIGKILL));
    }
    expect_ind(NGNS_SERVICE_REMOVED_IND, sub, pub, c.what);
    child.stop(SIGKILL, std::chrono::seconds(5));
    EXPECT_EQ(std::vector<Entry>{}, lookup("ends"));
  }
}

TEST_F(NsTest, UnsubscribeStopsIndicationsAndIdsAreNotReused) {
  const uint32_t gone = subscribe("unsub", 1);
  const uint32_t stays = subscribe("unsub", 2);
  EXPECT_EQ(NS_OK, ns_unsubscribe(gone, ITC_OWN_MBOX));
  const uint32_t fresh = subscribe("unsub", 3);
  EXPECT_NE(gone, fresh);
  EXPECT_NE(stays, fresh);

  // The broker sends to one mailbox in order: once the REMOVED of "stays"
  // is here, anything for "gone" would have come before it.
  ASSERT_EQ(NS_OK, ns_publish("unsub", "", ITC_OWN_MBOX, ""));
  ASSERT_EQ(NS_OK, ns_unpublish("unsub", "", ITC_OWN_MBOX, ""));
  int stays_removed = 0;
  while (stays_removed == 0) {
    Msg m = receive_ns();
    Ind ind;
    ASSERT_TRUE(read_ind(m.get(), &ind));
    EXPECT_NE(gone, ind.sub_id);
    if (ind.sub_id == stays && ind.msgno == NGNS_SERVICE_REMOVED_IND) ++stays_removed;
  }
}

TEST_F(NsTest, SubscriberThatGoesIsForgotten) {
  // A subscriber process is killed; later events for its name must not
  // trip the broker, and the instances stay listed.
  ChildProcess sub = ChildProcess::fork_run([] {
    CHILD_CHECK(itc_init(0, 0, nullptr, nullptr, 0) == 0);
    CHILD_CHECK(itc_create_mailbox("subscriber", 0) != ITC_NO_MBOX);
    CHILD_CHECK(ns_subscribe("watched", "legacy", 5, ITC_OWN_MBOX) == NS_OK);
    Msg rsp = receive(kLongWaitMs, kNsSignals);
    CHILD_CHECK(rsp != nullptr && rsp->msgno == NGNS_SUBSCRIBE_RSP);
    send_signal(kReady, locate_soon("test"));
    for (;;) receive(ITC_WAIT_FOREVER);
  });
  Msg ready = receive(kLongWaitMs, std::vector<uint32_t>{1, kReady}.data());
  ASSERT_NE(nullptr, ready);
  // The monitor fires once the broker has removed the mailbox, and with it
  // the subscription.
  itc_msg *gone = itc_alloc(4, kDone);
  itc_monitor(itc_sender(ready.get()), &gone);
  ASSERT_TRUE(sub.kill(SIGKILL));
  ASSERT_NE(nullptr, receive(kLongWaitMs, std::vector<uint32_t>{1, kDone}.data()));
  ASSERT_EQ(NS_OK, ns_publish("watched", "w", ITC_OWN_MBOX, ""));
  EXPECT_EQ((std::vector<Entry>{{"test", "w"}}), lookup("watched"));
  EXPECT_EQ(NS_OK, ns_unpublish("watched", "", ITC_OWN_MBOX, ""));
  EXPECT_TRUE(world_->broker().running());
}

TEST_F(NsTest, RequestsForAnotherProcessesMailboxAreRefused) {
  const uint32_t sub = subscribe("guarded", 7);
  ChildProcess child;
  const itc_mbox_id_t ctl = publisher(&child, "guarded", {{"guard-pub", ""}});
  ASSERT_NE(ITC_NO_MBOX, ctl);
  expect_ind(NGNS_SERVICE_ADDED_IND, sub, "guard-pub", "");

  // The child publishes under our mailbox, subscribes it, and ends our
  // subscription: all refused.
  EXPECT_EQ(static_cast<uint32_t>(NS_ERR_INVALID), command(ctl, {kTryForeign, me_, sub}));
  EXPECT_EQ(std::vector<Entry>{}, lookup("stolen"));
  // Our subscription still works, and no RSP for the child's attempt came.
  EXPECT_EQ(0u, command(ctl, {kUnpublish}));
  Msg m = receive_ns();
  Ind ind;
  ASSERT_TRUE(read_ind(m.get(), &ind)) << "the refused subscription was answered";
  EXPECT_EQ(NGNS_SERVICE_REMOVED_IND, ind.msgno);
  EXPECT_EQ(sub, ind.sub_id);
  send_signal(kExit, ctl);
  expect_success(child);
}

// ---------------------------------------------------------------------------
// Raw requests on a broker connection of their own.

int connect_broker(const std::string &world) {
  int fd = socket(AF_UNIX, SOCK_SEQPACKET, 0);
  if (fd < 0) return -1;
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  const std::string name = "zun-itc/" + world + "/broker";
  std::memcpy(a.sun_path + 1, name.data(), name.size());
  const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  if (connect(fd, reinterpret_cast<sockaddr *>(&a), len) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

TEST_F(NsTest, MalformedNameServerRequestsAreDropped) {
  ASSERT_EQ(NS_OK, ns_publish("robust", "r", ITC_OWN_MBOX, ""));
  const uint32_t sub = subscribe("robust", 9);
  expect_ind(NGNS_SERVICE_ADDED_IND, sub, "test", "r");
  enum : uint32_t { kPub = 9, kUnpub, kSub, kUnsub, kLookup };
  const Packet garbage[] = {
      Packet().u32(kPub).u32(1),                                   // no fields
      Packet().u32(kPub).u32(1).str("robust"),                     // extra, mailbox missing
      Packet().u32(kPub).u32(1).u32(1000).raw("robust"),           // length past the end
      Packet().u32(kPub).u32(1).str("x").str("").u32(me_).u32(0),  // trailing word
      Packet().u32(kUnpub).u32(1).u32(0xFFFFFFFFu).raw("x"),       // huge length
      Packet().u32(kSub).u32(1).str("robust").u32(me_).u32(9),     // client ref cut short
      Packet().u32(kSub).u32(1).str("").u32(me_).u32(9).u32(0),    // empty name
      Packet().u32(kSub).u32(1).str(std::string("a\0b", 3)).u32(me_).u32(9).u32(0),  // NUL
      Packet().u32(kUnsub).u32(1).u32(sub),                        // mailbox missing
      Packet().u32(kUnsub).u32(1).u32(sub).u32(me_).u32(0),        // trailing word
      Packet().u32(kLookup).u32(1).str("robust"),                  // max entries missing
      Packet().u32(kLookup).u32(1).str("robust").u32(5).raw("+"),  // trailing byte
  };
  for (const Packet &g : garbage) {
    int fd = connect_broker(world_->name());
    ASSERT_GE(fd, 0);
    int big = 1 << 20;
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    send(fd, g.b.data(), g.b.size(), MSG_NOSIGNAL);
    // Well formed, but naming our mailbox from a stranger's connection:
    // refused with an answer.
    const Packet pub = Packet().u32(kPub).u32(8).str("robust").str("").u32(me_);
    ASSERT_EQ(static_cast<ssize_t>(pub.b.size()), send(fd, pub.b.data(), pub.b.size(), 0));
    // A well-formed lookup behind it is still answered.
    const Packet look = Packet().u32(kLookup).u32(9).str("robust").u32(0xFFFFFFFFu);
    ASSERT_EQ(static_cast<ssize_t>(look.b.size()), send(fd, look.b.data(), look.b.size(), 0));
    uint8_t answer[256];
    pollfd p{fd, POLLIN, 0};
    ASSERT_EQ(1, poll(&p, 1, 10000));
    ASSERT_EQ(12, recv(fd, answer, sizeof answer, 0));
    uint32_t v;
    std::memcpy(&v, answer + 4, 4);
    EXPECT_EQ(8u, v);
    std::memcpy(&v, answer + 8, 4);
    EXPECT_EQ(static_cast<uint32_t>(NS_ERR_INVALID), v);
    ASSERT_EQ(1, poll(&p, 1, 10000));
    // seq 9, flags 0, count 1, "test", "r"
    ASSERT_EQ(4 * 4 + 4 + 4 + 4 + 1, recv(fd, answer, sizeof answer, 0));
    std::memcpy(&v, answer + 4, 4);
    EXPECT_EQ(9u, v);
    std::memcpy(&v, answer + 12, 4);
    EXPECT_EQ(1u, v);
    close(fd);
  }
  EXPECT_TRUE(world_->broker().running());
  EXPECT_EQ((std::vector<Entry>{{"test", "r"}}), lookup("robust"));
  // The subscription lived through it all and saw nothing.
  ASSERT_EQ(NS_OK, ns_unpublish("robust", "", ITC_OWN_MBOX, ""));
  expect_ind(NGNS_SERVICE_REMOVED_IND, sub, "test", "r");
}

// ---------------------------------------------------------------------------
// The client against a broker that answers anything: a forked process that
// listens as the broker of a world of its own and answers every request with
// the packets the case gives.  (A process, not a thread: this also runs
// under qemu-user, where threads do not.)

class FakeBroker {
 public:
  // Packets to send for a request of type and seq.
  using Respond = std::function<std::vector<Packet>(uint32_t type, uint32_t seq)>;

  explicit FakeBroker(const Respond &respond) : world_(zun::testing::ScopedWorld::unique_name()) {
    if (const char *old = std::getenv("ZUN_ITC_WORLD")) saved_ = old;
    setenv("ZUN_ITC_WORLD", world_.c_str(), 1);
    // Listening before the fork: itc_init may connect at once.
    const int listen_fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    const std::string name = "zun-itc/" + world_ + "/broker";
    std::memcpy(a.sun_path + 1, name.data(), name.size());
    const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    if (bind(listen_fd, reinterpret_cast<sockaddr *>(&a), len) != 0 || listen(listen_fd, 1) != 0)
      ADD_FAILURE() << "fake broker cannot listen";
    child_ = ChildProcess::fork_run([listen_fd, &respond] { return serve(listen_fd, respond); });
    close(listen_fd);
  }
  ~FakeBroker() {
    // The test is done with it.
    child_.stop(SIGKILL, std::chrono::seconds(10));
    if (saved_)
      setenv("ZUN_ITC_WORLD", saved_->c_str(), 1);
    else
      unsetenv("ZUN_ITC_WORLD");
  }

 private:
  static int serve(int listen_fd, const Respond &respond) {
    int fd = accept(listen_fd, nullptr, nullptr);
    if (fd < 0) return 1;
    int big = 1 << 20;
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    uint8_t req[4096];
    for (;;) {
      ssize_t n = recv(fd, req, sizeof req, 0);
      if (n < 8) return 0;
      uint32_t type, seq;
      std::memcpy(&type, req, 4);
      std::memcpy(&seq, req + 4, 4);
      for (const Packet &p : respond(type, seq)) send(fd, p.b.data(), p.b.size(), MSG_NOSIGNAL);
    }
  }

  std::string world_;
  std::optional<std::string> saved_;
  ChildProcess child_;
};

constexpr uint32_t kAnswer = 0x80000000u;
constexpr uint32_t kLookupReq = 13;
constexpr uint32_t kPublishReq = 9;

Packet lookup_answer(uint32_t seq, uint32_t count) {
  return Packet().u32(kLookupReq | kAnswer).u32(seq).u32(0).u32(count);
}

// What the answer may hold is checked in ns_chain_test; here: that the
// right packet is taken, and that a bad one gives NULL.
TEST(NsClientAgainstAFakeBroker, LookupTakesItsOwnAnswerOnly) {
  struct Case {
    const char *what;
    std::function<std::vector<Packet>(uint32_t seq)> answer;
    std::vector<Entry> want;  // empty: NULL
  } cases[] = {
      {"well formed",
       [](uint32_t seq) {
         return std::vector<Packet>{lookup_answer(seq, 2).str("a").str("x").str("b").str("")};
       },
       {{"a", "x"}, {"b", ""}}},
      {"a stale answer first",
       [](uint32_t seq) {
         return std::vector<Packet>{lookup_answer(seq - 1, 1).str("stale").str(""),
                                    lookup_answer(seq, 1).str("a").str("")};
       },
       {{"a", ""}}},
      {"the answer of another request type first",
       [](uint32_t seq) {
         return std::vector<Packet>{Packet().u32(kPublishReq | kAnswer).u32(seq).u32(0),
                                    lookup_answer(seq, 1).str("a").str("")};
       },
       {{"a", ""}}},
      {"count beyond the entries",
       [](uint32_t seq) {
         return std::vector<Packet>{lookup_answer(seq, 3).str("a").str("").str("b").str("")};
       },
       {}},
      {"no count",
       [](uint32_t seq) {
         return std::vector<Packet>{Packet().u32(kLookupReq | kAnswer).u32(seq).u32(0)};
       },
       {}},
      {"larger than any answer, then nothing",
       [](uint32_t seq) {
         return std::vector<Packet>{lookup_answer(seq, 0).raw(std::string(140000, 'z'))};
       },
       {}},
  };
  std::size_t next = 0;
  FakeBroker broker([&](uint32_t type, uint32_t seq) {
    if (type != kLookupReq || next >= std::size(cases)) return std::vector<Packet>{};
    return cases[next++].answer(seq);
  });
  ASSERT_EQ(0, itc_init(0, 0, nullptr, nullptr, 0));
  for (const Case &c : cases) {
    std::vector<Entry> got;
    EXPECT_TRUE(read_chain(ns_lookup("svc", "", ITC_OWN_MBOX, 0xFFFFFFFFu, 200), &got)) << c.what;
    EXPECT_EQ(c.want, got) << c.what;
  }
  itc_exit();
}

TEST(NsClientAgainstAFakeBroker, StatusAnswersAreChecked) {
  struct Case {
    const char *what;
    std::function<Packet(uint32_t seq)> answer;
    int want;
  } cases[] = {
      {"ok", [](uint32_t seq) { return Packet().u32(kPublishReq | kAnswer).u32(seq).u32(0); },
       NS_OK},
      {"exists", [](uint32_t seq) { return Packet().u32(kPublishReq | kAnswer).u32(seq).u32(4); },
       NS_ERR_EXISTS},
      {"no status", [](uint32_t seq) { return Packet().u32(kPublishReq | kAnswer).u32(seq); },
       NS_ERR_UNREACHABLE},
      {"trailing word",
       [](uint32_t seq) { return Packet().u32(kPublishReq | kAnswer).u32(seq).u32(0).u32(0); },
       NS_ERR_UNREACHABLE},
  };
  std::size_t next = 0;
  FakeBroker broker([&](uint32_t type, uint32_t seq) {
    if (type != kPublishReq || next >= std::size(cases)) return std::vector<Packet>{};
    return std::vector<Packet>{cases[next++].answer(seq)};
  });
  ASSERT_EQ(0, itc_init(0, 0, nullptr, nullptr, 0));
  for (const Case &c : cases) EXPECT_EQ(c.want, ns_publish("svc", "", 0x00010001u, "")) << c.what;
  itc_exit();
}

}  // namespace
}  // namespace zun::itc_test
