// The sub-message proxy templates with small message types of their own,
// through a real routine table.
#include "zun/template_proxy.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "fake_itc.h"
#include "message_builder.h"
#include "table_delivery.h"
#include "zun/log_capture.h"
#include "zun/routine_table.h"
#include "zun/template_itc_proxy.h"

namespace zun {
namespace {

using log::Level;
using testing::Bytes;
using testing::FakeItc;
using testing::SentMessage;
using testing::subMessage;

// kPeer + 1 is 0x40005, which prints as 262149 in the unexpected-mailbox errors below.
constexpr itc_mbox_id_t kPeer = 0x40004;

// Each test type is laid out as the 12-byte sub-message header followed by its payload at byte 12.
// kFixedSize is the size the proxies allocate and the minimum length a receiver accepts.
struct TestReq {
  static constexpr const char* kName = "TEST_REQ";
  static constexpr size_t kFixedSize = 16;
  ZunObsSubMessageWithSubMsgNo header;
  uint32_t value;
};
struct TestCfm {
  static constexpr const char* kName = "TEST_CFM";
  static constexpr size_t kFixedSize = 16;
  ZunObsSubMessageWithSubMsgNo header;
  uint32_t value;
};
// Here 12 + 2 = 14 bytes go on the wire, while sizeof is 16 because of padding, so the proxies
// must use kFixedSize rather than sizeof.
struct TestRej {
  static constexpr const char* kName = "TEST_REJ";
  static constexpr size_t kFixedSize = 14;
  ZunObsSubMessageWithSubMsgNo header;
  int16_t cause;
};
// The 20 bytes are 12 for the header and 8 for the value.
struct TestInd {
  static constexpr const char* kName = "TEST_IND";
  static constexpr size_t kFixedSize = 20;
  ZunObsSubMessageWithSubMsgNo header;
  uint8_t value[8];
};

uint8_t* raw(void* m) { return static_cast<uint8_t*>(m); }
// The byte-order hooks for the test types. The request's 32-bit value goes out in network order,
// and the value of each received type is turned back to host order before its functor sees it.
void hostToNetwork(TestReq* m, size_t) { wire::htonField32(raw(m) + 12); }
void networkToHost(TestCfm* m, size_t) { wire::ntohField32(raw(m) + 12); }
void networkToHost(TestRej* m, size_t) { wire::ntohField16(raw(m) + 12); }
void networkToHost(TestInd* m, size_t) { wire::ntohField64(raw(m) + 12); }

// The request number, 0, is never matched by a receiver, so a long-lived proxy logs it as
// unhandled.
constexpr uint16_t kReq = 0, kCfm = 1, kRej = 2, kInd = 7;

using RequestProxy = zuntrace::ProxyCfmRej<TestReq, TestCfm, TestRej, kReq, kCfm, kRej, zuntrace::TemplateBaseProxy>;
using LongLivedProxy = zuntrace::ProxyReceiverSubMsg<
    kCfm, TestCfm,
    zuntrace::ProxyReceiverSubMsg<
        kInd, TestInd,
        zuntrace::ProxySenderSubMsg<kReq, TestReq, zuntrace::ProxySenderBase<zuntrace::ProxyReceiverBase>>>>;

class TemplateProxyTest : public ::testing::Test {
 protected:
  // Clearing the capture here means each test's log checks see only that test's own lines.
  void SetUp() override { log::capture::clear(); }

  // Delivers bytes through the table as the main loop would.
  void deliver(const Bytes& bytes, itc_mbox_id_t from = kPeer) {
    // The table owns dispatch, including the removal of routines at the end of it, so the tests go
    // through the table as the main loop would.
    testing::dispatchAndFree(itc, table, itc.makeMessage(bytes, from));
  }

  // The value is stored in host order and the proxy converts it on sending. The tag shows which
  // request an answer reached.
  void sendRequest(RequestProxy& proxy, uint32_t value, const std::string& tag) {
    TestReq* req = proxy.alloc<TestReq>();
    wire::storeHost32(raw(req) + 12, value);
    proxy.send(
        req,
        [this, tag](TestCfm*& m, unsigned int size) {
          // The value is read after the conversion to host order. The size is the length of the
          // message as delivered, which can exceed kFixedSize.
          calls.push_back(tag + " cfm " + std::to_string(wire::loadHost32(raw(m) + 12)) + "/" + std::to_string(size));
        },
        [this, tag](TestRej*& m, unsigned int) {
          // The cast turns the wire value 0xFFFB back into the cause -5.
          calls.push_back(tag + " rej " + std::to_string(static_cast<int16_t>(wire::loadHost16(raw(m) + 12))));
        });
  }

  FakeItc itc;
  RoutineTable table{itc, testing::kSubMessageSignal};
  std::vector<std::string> calls;
};

// alloc_msg creates a routine of its own. 1199 is the first id this table hands out, and that
// routine stays until the next dispatch has run.
TEST_F(TemplateProxyTest, AllocationGoesThroughAShortLivedRoutine) {
  zuntrace::TemplateBaseProxy proxy(table, kPeer, 8);
  itc_msg* msg = proxy.alloc_msg(40);
  EXPECT_EQ(itc.size(msg), 40u);
  // The first four bytes hold the table's signal number in host order.
  EXPECT_EQ(wire::loadHost32(wire::bytes(msg)), testing::kSubMessageSignal);
  ASSERT_NE(table.routine(1199), nullptr);  // removed with the next dispatch
  itc.free(&msg);
  deliver(subMessage(1199, 0, 0, 12));  // the table still routes to it once
  EXPECT_EQ(table.routine(1199), nullptr);
}

// Whether the message comes from a request proxy, a long-lived proxy or the plain ITC proxy, it is
// 14 + extra bytes (14 or 17 here), never sizeof-based.
TEST_F(TemplateProxyTest, AllocIsTheFixedSizePlusExtraInBothFamilies) {
  static_assert(sizeof(TestRej) == 16 && TestRej::kFixedSize == 14, "a type padded past its fixed size");
  zuntrace::TemplateBaseProxy request(table, kPeer, 8);
  // Null functors and the first free id are enough for allocation alone.
  LongLivedProxy longLived(nullptr, nullptr, table, zuntrace::kNoFixedRoutineId, kPeer, ZunObsRoutineId{0});
  zuntrace::TemplateItcProxy plain(itc, kPeer);
  for (size_t extra : {0u, 3u}) {
    SCOPED_TRACE(extra);
    for (itc_msg* m : {reinterpret_cast<itc_msg*>(request.alloc<TestRej>(extra)),
                       reinterpret_cast<itc_msg*>(longLived.alloc<TestRej>(extra)),
                       reinterpret_cast<itc_msg*>(plain.alloc<TestRej>(extra))}) {
      EXPECT_EQ(itc.size(m), 14 + extra);
      itc.free(&m);
    }
  }
}

// The request leaves from our own mailbox, to routine 8 as passed to the constructor, with a
// source routine that lives in the table. The payload 0x01020304 reads back big-endian.
TEST_F(TemplateProxyTest, RequestGoesFromItsOwnRoutineWithPayloadBigEndian) {
  RequestProxy proxy(table, kPeer, 8);
  sendRequest(proxy, 0x01020304, "a");
  ASSERT_EQ(itc.sent.size(), 1u);
  const SentMessage& m = itc.sent[0];
  EXPECT_EQ(m.to, kPeer);
  EXPECT_EQ(m.from, ITC_OWN_MBOX);
  EXPECT_EQ(m.size(), 16u);
  EXPECT_EQ(m.msgno(), testing::kSubMessageSignal);
  EXPECT_EQ(m.destRoutine(), 8);
  EXPECT_EQ(m.subMsgNo(), kReq);
  EXPECT_NE(table.routine(m.srcRoutine()), nullptr);
  EXPECT_EQ(m.be32(12), 0x01020304u);
  EXPECT_TRUE(log::capture::contains(Level::DEBUG, "Sending signal TEST_REQ"));
}

// Each request gets its own routine. So answers that arrive in the opposite order still reach the
// right functors, and 0x0A0B0C0D shows as 168496141. The confirm of 20 bytes passes, 4 bytes over
// its type, and its functor is told 20.
TEST_F(TemplateProxyTest, EachAnswerReachesTheFunctorsOfItsOwnRequestOnce) {
  RequestProxy proxy(table, kPeer, 8);
  sendRequest(proxy, 1, "a");
  sendRequest(proxy, 2, "b");
  ASSERT_EQ(itc.sent.size(), 2u);
  const uint16_t a = itc.sent[0].srcRoutine();
  const uint16_t b = itc.sent[1].srcRoutine();
  EXPECT_NE(a, b);

  deliver(subMessage(b, 8, kRej, 14).be16(12, static_cast<uint16_t>(-5)));
  deliver(subMessage(a, 8, kCfm, 20).be32(12, 0x0A0B0C0D));
  EXPECT_EQ(calls, (std::vector<std::string>{"b rej -5", "a cfm 168496141/20"}));
  EXPECT_TRUE(log::capture::contains(Level::DEBUG, "Received signal TEST_REJ"));
  EXPECT_TRUE(log::capture::contains(Level::DEBUG, "Received signal TEST_CFM"));

  // Both routines are gone: a second answer is the table's routing failure.
  EXPECT_THROW(deliver(subMessage(a, 8, kCfm, 16)), RoutineTable::Exception::RoutingError);
  // A routine is removed after its one answer, so a repeat answer has no routine to go to.
  EXPECT_THROW(deliver(subMessage(b, 8, kCfm, 16)), RoutineTable::Exception::RoutingError);
  EXPECT_EQ(calls.size(), 2u);
}

// Each bad answer is logged once and leaves the routine waiting: a wrong sub-message number, a
// message shorter than its type, or one from another mailbox.
TEST_F(TemplateProxyTest, MalformedAnswersAreDroppedAndTheRoutineKeepsWaiting) {
  RequestProxy proxy(table, kPeer, 8);
  sendRequest(proxy, 1, "a");
  const uint16_t id = itc.sent[0].srcRoutine();

  struct Case {
    const char* name;
    Bytes bytes;
    const char* error;
    itc_mbox_id_t from = kPeer;
  } cases[] = {
      {"other sub-message number", subMessage(id, 8, 3, 16), "waits for submsgno 1 or 2, dropped submsgno 3"},
      {"confirm shorter than its type", subMessage(id, 8, kCfm, 15), "Dropped signal TEST_CFM of 15 bytes, shorter than 16"},
      {"reject shorter than its type", subMessage(id, 8, kRej, 13), "Dropped signal TEST_REJ of 13 bytes, shorter than 14"},
      {"confirm of another mailbox", subMessage(id, 8, kCfm, 16), "submsgno 1 from unexpected mailbox 262149",
       kPeer + 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log::capture::clear();
    deliver(c.bytes, c.from);
    const std::vector<std::string> errors = log::capture::messages(Level::ERROR);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find(c.error), std::string::npos) << errors[0];
    ASSERT_NE(table.routine(id), nullptr);
  }

  // Shorter than the header: the table never passes one on, a direct call is refused too.
  log::capture::clear();
  // A message of 8 bytes holding only the signal number; it is handed straight to the routine,
  // bypassing the table's own length check.
  itc_msg* shortMsg = itc.makeMessage(Bytes(8).host32(0, testing::kSubMessageSignal), kPeer);
  table.routine(id)->itc_message(shortMsg, 8);
  itc.free(&shortMsg);
  EXPECT_EQ(log::capture::messages(Level::ERROR),
            std::vector<std::string>{"Routine " + std::to_string(id) +
                                     " dropped a sub-message of 8 bytes, shorter than the header"});

  EXPECT_TRUE(calls.empty());
  // After all the drops, a valid confirm still finds its functor.
  deliver(subMessage(id, 8, kCfm, 16).be32(12, 7));
  EXPECT_EQ(calls, std::vector<std::string>{"a cfm 7/16"});
}

// Destroying the proxy ends its waiting routines. The one already answered is gone, and the other
// one reaches nobody during the next dispatch and is removed after it.
TEST_F(TemplateProxyTest, WaitingRoutinesEndWithTheirProxy) {
  auto proxy = std::make_unique<RequestProxy>(table, kPeer, 8);
  sendRequest(*proxy, 1, "a");
  sendRequest(*proxy, 2, "b");
  const uint16_t a = itc.sent[0].srcRoutine();
  const uint16_t b = itc.sent[1].srcRoutine();
  deliver(subMessage(a, 8, kCfm, 16).be32(12, 1));
  proxy.reset();
  // Gone with the end of the next dispatch; an answer in it reaches nobody.
  deliver(subMessage(b, 8, kCfm, 16).be32(12, 2));
  EXPECT_EQ(calls, std::vector<std::string>{"a cfm 1/16"});
  EXPECT_EQ(table.routine(a), nullptr);
  EXPECT_EQ(table.routine(b), nullptr);
}

// A mailbox event for any other mailbox leaves the routine alone. The event for its own peer
// removes it without calling either functor.
TEST_F(TemplateProxyTest, WaitingRoutineEndsWhenItsPeerGoes) {
  RequestProxy proxy(table, kPeer, 8);
  sendRequest(proxy, 1, "a");
  const uint16_t id = itc.sent[0].srcRoutine();
  table.notifyAll(MailboxEvent{kPeer + 1});
  ASSERT_NE(table.routine(id), nullptr);
  table.notifyAll(MailboxEvent{kPeer});
  EXPECT_EQ(table.routine(id), nullptr);
  EXPECT_TRUE(calls.empty());
}

// A functor can keep the message by nulling its reference. The null reaches dispatch's argument,
// so nothing frees the message a second time and no message stays alive.
TEST_F(TemplateProxyTest, FunctorThatKeepsTheMessageTakesItFromTheCaller) {
  RequestProxy proxy(table, kPeer, 8);
  TestReq* req = proxy.alloc<TestReq>();
  proxy.send(
      req,
      [this](TestCfm*& m, unsigned int) {
        itc_msg* kept = reinterpret_cast<itc_msg*>(m);
        m = nullptr;
        itc.free(&kept);
      },
      nullptr);
  itc_msg* msg = itc.makeMessage(subMessage(itc.sent[0].srcRoutine(), 8, kCfm, 16), kPeer);
  table.dispatch(kPeer, msg, 16);
  EXPECT_EQ(msg, nullptr);
  EXPECT_EQ(itc.liveMessages(), 0u);
}

// A null message is logged and nothing is sent.
TEST_F(TemplateProxyTest, SendWithoutMessageIsRefused) {
  RequestProxy proxy(table, kPeer, 8);
  TestReq* none = nullptr;
  proxy.send(none, nullptr, nullptr);
  EXPECT_TRUE(itc.sent.empty());
  EXPECT_TRUE(log::capture::contains(Level::ERROR, "Tried to send TEST_REQ without a message"));
}

// --- long-lived ---

class LongLivedProxyTest : public TemplateProxyTest {
 protected:
  // The functors record the confirm's value and size and the indication's 64-bit value, in host
  // order.
  std::unique_ptr<LongLivedProxy> make(ZunObsRoutineId id) {
    return std::make_unique<LongLivedProxy>(
        [this](TestCfm*& m, unsigned int size) {
          calls.push_back("cfm " + std::to_string(wire::loadHost32(raw(m) + 12)) + "/" + std::to_string(size));
        },
        [this](TestInd*& m, unsigned int) {
          calls.push_back("ind " + std::to_string(wire::loadHost64(raw(m) + 12)));
        },
        table, id, kPeer, ZunObsRoutineId{0});
  }
};

// The asked id 65535 means "any free id" and gets 1199. Any lower id is taken as fixed, so 5 and 0
// are used as given, and 65534 is past the table's range and throws. The expected value 65535 only
// marks the throwing case.
TEST_F(LongLivedProxyTest, FixedIdOrFreshIdFor65535) {
  struct Case {
    ZunObsRoutineId asked;
    ZunObsRoutineId expected;
  } cases[] = {{65535, 1199}, {5, 5}, {0, 0}, {65534, 65535}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.asked);
    if (c.expected == 65535) {
      // Below 65535 means fixed: out of the table's range.
      EXPECT_THROW(make(c.asked), RoutineTable::Exception::RangeError);
      continue;
    }
    auto proxy = make(c.asked);
    EXPECT_EQ(proxy->routineId(), c.expected);
    EXPECT_NE(table.routine(c.expected), nullptr);
  }
}

// 0x0102030405060708 reads back as 72623859790382856. The second confirm shows that the long-lived
// receivers stay in place after an answer.
TEST_F(LongLivedProxyTest, ReceiversMatchTheirNumberConvertAndLog) {
  auto proxy = make(zuntrace::kNoFixedRoutineId);
  const ZunObsRoutineId id = proxy->routineId();
  deliver(subMessage(id, 3, kInd, 20).be64(12, 0x0102030405060708ull));
  deliver(subMessage(id, 3, kCfm, 16).be32(12, 9));
  deliver(subMessage(id, 3, kCfm, 16).be32(12, 10));  // not one-shot
  EXPECT_EQ(calls, (std::vector<std::string>{"ind 72623859790382856", "cfm 9/16", "cfm 10/16"}));
  EXPECT_EQ(log::capture::messages(Level::DEBUG),
            (std::vector<std::string>{"Received signal TEST_IND", "Received signal TEST_CFM", "Received signal TEST_CFM"}));
}

// Unknown numbers, including the request's own 0, are logged at DEBUG. A short indication and one
// from a wrong mailbox are logged at ERROR, and nothing reaches the functors.
TEST_F(LongLivedProxyTest, UnknownAndShortSignalsAreNotPassedOn) {
  auto proxy = make(zuntrace::kNoFixedRoutineId);
  const ZunObsRoutineId id = proxy->routineId();
  deliver(subMessage(id, 3, 9, 40));
  deliver(subMessage(id, 3, kReq, 40));  // a number it only sends
  deliver(subMessage(id, 3, kInd, 19));
  deliver(subMessage(id, 3, kInd, 20), kPeer + 1);
  EXPECT_TRUE(calls.empty());
  EXPECT_EQ(log::capture::messages(Level::DEBUG),
            (std::vector<std::string>{"Unhandled signal with submsgno 9", "Unhandled signal with submsgno 0"}));
  EXPECT_EQ(log::capture::messages(Level::ERROR),
            (std::vector<std::string>{"Dropped signal TEST_IND of 19 bytes, shorter than 20",
                                      "Routine " + std::to_string(id) + " submsgno 7 from unexpected mailbox 262149"}));
}

// The first send uses the destination routine given at construction, 0. setDestRoutine changes it
// to 77, and the three-argument send names its own routine and mailbox.
TEST_F(LongLivedProxyTest, SendsFromItsRoutineToTheStoredOrGivenPeer) {
  auto proxy = make(zuntrace::kNoFixedRoutineId);
  TestReq* req = proxy->alloc<TestReq>();
  wire::storeHost32(raw(req) + 12, 0x11223344);
  proxy->send(req);
  proxy->setDestRoutine(77);
  req = proxy->alloc<TestReq>();
  proxy->send(req);
  req = proxy->alloc<TestReq>();
  proxy->send(req, 5, kPeer + 1);
  ASSERT_EQ(itc.sent.size(), 3u);
  struct Expect {
    uint16_t dest;
    itc_mbox_id_t to;
  } expected[] = {{0, kPeer}, {77, kPeer}, {5, kPeer + 1}};
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(itc.sent[i].destRoutine(), expected[i].dest);
    EXPECT_EQ(itc.sent[i].to, expected[i].to);
    EXPECT_EQ(itc.sent[i].srcRoutine(), proxy->routineId());
    EXPECT_EQ(itc.sent[i].subMsgNo(), kReq);
    EXPECT_EQ(itc.sent[i].size(), 16u);
  }
  EXPECT_EQ(itc.sent[0].be32(12), 0x11223344u);
}

// The routine outlives its proxy until the dispatch ends. Within that dispatch it drops the
// message with a DEBUG line, and after it any delivery to the id fails in routing.
TEST_F(LongLivedProxyTest, MessageAfterTheProxyIsGoneIsDropped) {
  auto proxy = make(zuntrace::kNoFixedRoutineId);
  const ZunObsRoutineId id = proxy->routineId();
  proxy.reset();
  // Removal waits for the end of a dispatch: this one still reaches the routine.
  deliver(subMessage(id, 3, kCfm, 16));
  EXPECT_TRUE(calls.empty());
  EXPECT_TRUE(log::capture::contains(Level::DEBUG,
                                     "Routine " + std::to_string(id) + " dropped submsgno 1: its proxy is gone"));
  EXPECT_EQ(table.routine(id), nullptr);
  EXPECT_THROW(deliver(subMessage(id, 3, kCfm, 16)), RoutineTable::Exception::RoutingError);
}

// The functor destroys its proxy while being called. The call still completes, and the routine is
// gone once the dispatch ends.
TEST_F(LongLivedProxyTest, FunctorMayDestroyItsProxy) {
  std::unique_ptr<LongLivedProxy> proxy;
  proxy = std::make_unique<LongLivedProxy>(
      [&](TestCfm*&, unsigned int) {
        proxy.reset();
        calls.push_back("cfm");
      },
      nullptr, table, zuntrace::kNoFixedRoutineId, kPeer, ZunObsRoutineId{0});
  const ZunObsRoutineId id = proxy->routineId();
  deliver(subMessage(id, 3, kCfm, 16));
  EXPECT_EQ(calls, std::vector<std::string>{"cfm"});
  EXPECT_EQ(table.routine(id), nullptr);
}

}  // namespace
}  // namespace zun
