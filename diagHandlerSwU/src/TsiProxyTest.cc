/*
 * Tests the trace-session proxy routine at two levels: first against a recording fake handler
 * whose success and error callbacks the tests fire by hand, then against the real UDP handler
 * driven by fake service signals and a settable clock. Requests reach the proxy as byte images
 * built at the sub-message offsets and pass through a routine table, and each reply sent to a
 * controller is compared byte for byte with an expected image. Each fixture builds a fresh proxy
 * in SetUp, gives its ownership to the table and keeps a raw pointer for inspection.
 */
#include "TsiProxy.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "TsiUdpHandler.h"
#include "TsiUdpSignals.h"
#include "fake_itc.h"
#include "message_builder.h"
#include "table_delivery.h"
#include "zun/log_capture.h"
#include "zun/routine_table.h"
#include "zun/timer_service.h"

namespace zun {
namespace {

using log::Level;
using testing::Bytes;
using testing::FakeItc;
using testing::SentMessage;
using testing::kSubMessageSignal;

// Mailbox ids also appear as the "from" number in log text: 0x5000 prints as 20480 and 0x5001 as
// 20481 in the expected debug lines.
constexpr itc_mbox_id_t kController = 0x5000;
constexpr itc_mbox_id_t kOtherController = 0x5001;
// Sent as the source routine of each request, so it comes back as the destination routine of each
// reply; 0x0102 prints as srcRoutine=258 in the receive log.
constexpr uint16_t kControllerRoutine = 0x0102;
// The PCEP number and sub-number go out in the request and come back in the confirm at offsets 16
// and 20.
constexpr uint32_t kPcepNumber = 0x00ABCDEF;
constexpr uint16_t kPcepSub = 7;
// The request's MAC differs from the one a confirmed record carries, so a test can tell which of
// the two the proxy copied.
const TsiMac kRequestMac = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66};
const TsiMac kConfirmedMac = {0x02, 0x00, 0x5E, 0x10, 0x20, 0x30};

// Setup request as a controller sends it.
Bytes setupRequest(uint32_t sessionRef, uint16_t ipVersion = 4, uint16_t src = kControllerRoutine) {
  // Each field gets its own pattern so a misplaced offset shows up: LDN bytes are i*5+2 cut to
  // eight bits and address bytes count up from 0xC0; tests resize the result to hit the length
  // check.
  Bytes b = testing::subMessage(TsiProxy::kRoutineId, src, TsiProxy::kSetupRequest, 562);
  b.be32(12, sessionRef);
  for (size_t i = 0; i < 512; ++i) b.u8(16 + i, static_cast<uint8_t>(i * 5 + 2));
  b.be16(528, ipVersion);
  for (size_t i = 0; i < 16; ++i) b.u8(530 + i, static_cast<uint8_t>(0xC0 + i));
  // param8 is written as the 16-bit word 0xC3D4 at 548; only its low byte, 0xD4, is expected to
  // reach the handler.
  b.be16(546, 0xBEEF).be16(548, 0xC3D4).be32(550, kPcepNumber).be16(554, kPcepSub);
  for (size_t i = 0; i < 6; ++i) b.u8(556 + i, kRequestMac[i]);
  return b;
}

// Sizes below 16 give a truncated release; the sessionRef at 12 is written only when the message
// is long enough to hold it.
Bytes releaseRequest(uint32_t sessionRef, size_t size = 16) {
  Bytes b = testing::subMessage(TsiProxy::kRoutineId, kControllerRoutine, TsiProxy::kReleaseRequest, size);
  if (size >= 16) b.be32(12, sessionRef);
  return b;
}

// A buffer of text length plus 16 holds the header, the length word at 12, the text at 14 and its
// NUL; 40 characters give 56 bytes. The signal number is in host order while every other field is
// big-endian.
Bytes expectedReject(const std::string& text, uint16_t dest = kControllerRoutine) {
  Bytes b(text.size() + 16);
  b.host32(0, kSubMessageSignal).be16(4, dest).be16(6, 0).be16(8, 2);
  b.be16(12, static_cast<uint16_t>(text.size())).text(14, text);
  return b;
}

// The 36-byte confirm: handle at 12, PCEP number and sub-number at 16 and 20, MAC at 22, then the
// words at 28 and 32 that are 770 and 10 for a remote controller and 0 for a local one.
Bytes expectedConfirm(bool remote, uint32_t handle, uint16_t dest = kControllerRoutine) {
  Bytes b(36);
  b.host32(0, kSubMessageSignal).be16(4, dest).be16(6, 0).be16(8, 1);
  b.be32(12, handle).be32(16, kPcepNumber).be16(20, kPcepSub);
  const TsiMac remoteMac = {0x02, 0x7A, 0x3C, 0x00, 0x01, 0x04};
  const TsiMac& mac = remote ? remoteMac : kConfirmedMac;
  for (size_t i = 0; i < 6; ++i) b.u8(22 + i, mac[i]);
  b.be32(28, remote ? 770 : 0).be32(32, remote ? 10 : 0);
  return b;
}

// Packs the same PCEP number and sub-number the request sent, so a confirm built from this record
// echoes them at 16 and 20.
TsiSessionRecord confirmedRecord(uint32_t handle) {
  TsiSessionRecord r;
  r.sessionHandle = handle;
  r.pcepRef = tsi::packPcep(kPcepNumber, kPcepSub);
  r.confirmedMac = kConfirmedMac;
  r.sessionState = 1;
  return r;
}

// Records what the proxy asks of the handler; tests report the results.
class FakeHandler : public TsiUdpHandlerInterface {
 public:
  // One entry per createSession call, keeping every argument so a test can check how the proxy
  // unpacked the request and later fire that setup's callbacks.
  struct Created {
    uint32_t procRef;
    uint32_t clientRef;
    TsiLdn ldn;
    TsiIpAddress receiver;
    uint16_t param16;
    uint8_t param8;
    TsiPcepRequest pcep;
    std::shared_ptr<SuccessCallback> onSuccess;
    std::shared_ptr<ErrorCallback> onError;
  };
  // Hands out procRefs from nextProcRef, 100 upward unless a test resets it, and only records; no
  // result is reported until a test calls succeed or failWith.
  uint32_t createSession(uint32_t clientRef, const TsiLdn& ldn, const TsiIpAddress& receiver,
                         uint16_t param16, uint8_t param8, const TsiPcepRequest& pcep,
                         std::shared_ptr<SuccessCallback> onSuccess,
                         std::shared_ptr<ErrorCallback> onError) override {
    created.push_back(Created{nextProcRef, clientRef, ldn, receiver, param16, param8, pcep, onSuccess, onError});
    return nextProcRef++;
  }
  // Tests compare this list with the procRefs they expect the proxy to withdraw.
  void removeSession(uint32_t procRef) override { removed.push_back(procRef); }

  // Fires the success callback stored for the i-th created setup with that setup's own procRef, as
  // the real handler reports; vector::at throws if no such setup was made.
  void succeed(size_t i, uint32_t handle = 0x31425364) {
    (*created.at(i).onSuccess)(created.at(i).procRef, confirmedRecord(handle));
  }
  // The proxy is expected to pass this text on unchanged as the reject text.
  void failWith(size_t i, const std::string& text) { (*created.at(i).onError)(created.at(i).procRef, text); }

  std::vector<Created> created;
  std::vector<uint32_t> removed;
  uint32_t nextProcRef = 100;
};

class TsiProxyTest : public ::testing::Test {
 protected:
  // The table owns the proxy from here on; the raw pointer stays usable until the routine is
  // removed.
  void SetUp() override {
    log::capture::clear();
    auto r = std::make_unique<TsiProxy>(handler, counters);
    proxy = r.get();
    table.addRoutine(std::move(r), TsiProxy::kRoutineId);
  }

  // Hands the image to the table as if it came from the given mailbox and frees the message
  // afterwards.
  void deliver(const Bytes& b, itc_mbox_id_t from = kController) {
    testing::dispatchAndFree(itc, table, itc.makeMessage(b, from));
  }

  // The proxy again, with other bounds.
  void useLimits(const ControllerLimits& limits) {
    // The old routine goes first so only one proxy answers kRoutineId; the new proxy starts with
    // empty tables, so tests call this before any setup.
    table.removeRoutine(TsiProxy::kRoutineId);
    auto r = std::make_unique<TsiProxy>(handler, counters, limits);
    proxy = r.get();
    table.addRoutine(std::move(r), TsiProxy::kRoutineId);
  }

  // Gives 0 both when the mailbox has no entry and when its entry is empty.
  size_t sessionsOf(itc_mbox_id_t mbox) const {
    auto it = proxy->sessionMap().find(mbox);
    return it == proxy->sessionMap().end() ? 0 : it->second.size();
  }

  FakeItc itc;
  DiagHandlerCounters counters;
  RoutineTable table{itc, kSubMessageSignal};
  FakeHandler handler;
  TsiProxy* proxy = nullptr;
};

// Version 4 must copy 4 address bytes with family 0, version 6 all 16 with family 1; address bytes
// past the length must stay zero.
TEST_F(TsiProxyTest, SetupUnpacksTheRequestForTheHandler) {
  struct Case {
    uint16_t version;
    uint32_t length;
    uint32_t family;
  } cases[] = {{4, 4, 0}, {6, 16, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    handler.created.clear();
    // The created list is cleared each round, so entry 0 is always this round's setup.
    deliver(setupRequest(0x77, c.version));
    ASSERT_EQ(handler.created.size(), 1u);
    const FakeHandler::Created& s = handler.created[0];
    EXPECT_EQ(s.receiver.length, c.length);
    EXPECT_EQ(s.receiver.family, c.family);
    for (size_t i = 0; i < 16; ++i) {
      EXPECT_EQ(s.receiver.address[i], i < c.length ? 0xC0 + i : 0) << i;
    }
    for (size_t i = 0; i < 512; ++i) ASSERT_EQ(s.ldn[i], static_cast<uint8_t>(i * 5 + 2)) << i;
    EXPECT_EQ(s.param16, 0xBEEF);
    EXPECT_EQ(s.param8, 0xD4);
    // The number sits above a four-bit sub-number: 0x00ABCDEF << 4 | 7 gives 0x0ABCDEF7.
    EXPECT_EQ(s.pcep.identifier, (kPcepNumber << 4) | kPcepSub);
    EXPECT_EQ(s.pcep.mac, kRequestMac);
  }
  // clientRefs count up from 0 for each proxy, so the second setup of the loop got 1.
  EXPECT_EQ(handler.created[0].clientRef, 1u);  // the second setup
  EXPECT_EQ(proxy->pendingCount(), 2u);
  EXPECT_EQ(counters.setupsRequested, 2u);
  EXPECT_TRUE(log::capture::contains(
      Level::DEBUG, "Received TsiProxyMessage[srcRoutine=258, destRoutineId=0, submsgno=0] from 20480\n"));
  // A setup is only passed to the handler; nothing goes to the controller until its result comes.
  EXPECT_TRUE(itc.sent.empty());
}

TEST_F(TsiProxyTest, SuccessConfirmsWithTheSessionsParameters) {
  struct Case {
    const char* name;
    bool remote;
  } cases[] = {{"local", false}, {"remote", true}};
  // The remote round runs last, so after the loop sent[0] is its confirm: 770 is 0x0302 and 10 is
  // 0x0A, giving the bytes 0,0,3,2 and 0,0,0,0x0A at 28.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    itc.clearSent();
    handler.created.clear();
    // Recording the same mailbox again with the other remote flag replaces the record, so the
    // second round confirms as remote.
    proxy->recordController(kController, 0xABCD, c.remote);
    deliver(setupRequest(1));
    handler.succeed(0, 0x31425364);
    ASSERT_EQ(itc.sent.size(), 1u);
    EXPECT_EQ(itc.sent[0].to, kController);
    EXPECT_EQ(itc.sent[0].bytes, expectedConfirm(c.remote, 0x31425364).vec());
    EXPECT_EQ(proxy->pendingCount(), 0u);
    EXPECT_EQ(sessionsOf(kController), 1u);  // the session stays mapped
  }
  // Remote words on the wire.
  EXPECT_EQ(std::vector<uint8_t>(itc.sent[0].bytes.begin() + 28, itc.sent[0].bytes.end()),
            (std::vector<uint8_t>{0, 0, 3, 2, 0, 0, 0, 0x0A}));
  EXPECT_EQ(counters.setupsConfirmed, 2u);
}

TEST_F(TsiProxyTest, ErrorRejectsWithTheHandlersText) {
  proxy->recordController(kController, 1, false);
  deliver(setupRequest(1));
  handler.failWith(0, "Failed to register IP address: Parameter error (1)");
  ASSERT_EQ(itc.sent.size(), 1u);
  EXPECT_EQ(itc.sent[0].to, kController);
  EXPECT_EQ(itc.sent[0].bytes, expectedReject("Failed to register IP address: Parameter error (1)").vec());
  EXPECT_TRUE(log::capture::contains(Level::ERROR,
                                     "TsiUdpHandler setup error: Failed to register IP address: Parameter error (1)"));
  // A failed setup leaves neither a mapping nor a pending entry behind.
  EXPECT_EQ(sessionsOf(kController), 0u);
  EXPECT_EQ(proxy->pendingCount(), 0u);
  EXPECT_TRUE(handler.removed.empty());  // the handler walks a failure back itself
  // The handler counts its failures by their reason, where it knows it.
  EXPECT_EQ(counters.setupsRejected, DiagHandlerCounters().setupsRejected);
}

// Each invalid request is rejected before the handler is called, so none takes a clientRef or a
// sessionRef.
TEST_F(TsiProxyTest, InvalidRequestsAreRejectedWithoutASession) {
  const std::string version5 = "Invalid IP version 5, aborting TSI setup";
  // This 40-character text is what makes the reject in the next test 56 bytes.
  ASSERT_EQ(version5.size(), 40u);
  struct Case {
    const char* name;
    Bytes request;
    std::string text;
  } cases[] = {
      {"IP version 5", setupRequest(1, 5), version5},
      {"IP version 0", setupRequest(1, 0), "Invalid IP version 0, aborting TSI setup"},
      {"one byte short", setupRequest(1).resize(561), "Invalid TSI setup request"},
      {"one byte long", setupRequest(1).resize(563), "Invalid TSI setup request"},
      {"header only", setupRequest(1).resize(12), "Invalid TSI setup request"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    itc.clearSent();
    deliver(c.request);
    ASSERT_EQ(itc.sent.size(), 1u);
    EXPECT_EQ(itc.sent[0].bytes, expectedReject(c.text).vec());
    EXPECT_TRUE(log::capture::contains(Level::ERROR, "TsiUdpHandler setup error: " + c.text));
  }
  // sent is cleared every round, so sent[0] is the last case's reject: "Invalid TSI setup request"
  // has 25 characters, giving 41 bytes.
  EXPECT_EQ(itc.sent[0].size(), 16u + 25u);
  // Invalid requests still count as requested, each with one InvalidRequest reject, so the totals
  // stay balanced.
  EXPECT_EQ(counters.setupsRequested, std::size(cases));
  DiagHandlerCounters expected;
  for (size_t i = 0; i < std::size(cases); ++i) expected.rejected(TsiReject::InvalidRequest);
  EXPECT_EQ(counters.setupsRejected, expected.setupsRejected);
  EXPECT_TRUE(handler.created.empty());
  EXPECT_EQ(proxy->nextClientRef(), 0u);
  EXPECT_TRUE(proxy->sessionMap().empty());

  deliver(setupRequest(1));
  // The valid setup after them gets clientRef 0, the first one handed out.
  EXPECT_EQ(handler.created.at(0).clientRef, 0u);  // nothing was used up
}

// Size 56 is 40 text bytes plus 16; the text and its NUL take bytes 14 to 54, and the destination
// is the routine the request named as its source.
TEST_F(TsiProxyTest, InvalidVersionRejectIs56Bytes) {
  deliver(setupRequest(1, 5, 0x0304));
  ASSERT_EQ(itc.sent.size(), 1u);
  EXPECT_EQ(itc.sent[0].size(), 56u);
  EXPECT_EQ(itc.sent[0].be16(12), 40u);
  EXPECT_EQ(itc.sent[0].destRoutine(), 0x0304u);
  EXPECT_EQ(itc.sent[0].subMsgNo(), 2u);
  EXPECT_EQ(itc.sent[0].text(14, 41), std::string("Invalid IP version 5, aborting TSI setup") + '\0');
}

TEST_F(TsiProxyTest, ReleaseRemovesAnActiveSession) {
  proxy->recordController(kController, 1, false);
  deliver(setupRequest(7));
  handler.succeed(0);
  deliver(releaseRequest(7));
  // The release reaches the handler by procRef, 100 being the first one created.
  EXPECT_EQ(handler.removed, std::vector<uint32_t>{100});
  EXPECT_EQ(sessionsOf(kController), 0u);
  EXPECT_EQ(itc.sent.size(), 1u);  // the confirm; a release is not answered

  // Again, and from another controller: unknown.
  deliver(releaseRequest(7));
  // A second release of the same ref finds nothing, and a release from another mailbox is looked
  // up under that mailbox only, so neither reaches the handler.
  deliver(releaseRequest(7), kOtherController);
  EXPECT_EQ(handler.removed.size(), 1u);
  EXPECT_TRUE(log::capture::contains(Level::DEBUG, "Controller sessionRef 7 not known for remoteMbox 20480"));
  EXPECT_TRUE(log::capture::contains(Level::DEBUG, "Controller sessionRef 7 not known for remoteMbox 20481"));
  EXPECT_EQ(counters.releasesRequested, 3u);  // every request, known or not
}

TEST_F(TsiProxyTest, ShortReleaseIsDropped) {
  deliver(setupRequest(7));
  // Fifteen bytes is one short of kReleaseRequestSize; it is logged and dropped, as is the 12-byte
  // header-only release, and neither is deferred though setup 7 is pending.
  deliver(releaseRequest(7, 15));
  deliver(releaseRequest(7, 12));
  EXPECT_TRUE(handler.removed.empty());
  EXPECT_TRUE(proxy->deferredReleases().empty());
  EXPECT_TRUE(itc.sent.empty());
  EXPECT_TRUE(log::capture::contains(Level::ERROR, "Invalid TSI release request of 15 bytes from 20480"));
  EXPECT_EQ(counters.releasesRequested, 2u);
}

TEST_F(TsiProxyTest, ReleaseWhilePendingIsDeferredUntilTheResult) {
  proxy->recordController(kController, 1, false);
  deliver(setupRequest(7));
  deliver(setupRequest(8));
  deliver(releaseRequest(7));
  deliver(releaseRequest(8));
  EXPECT_TRUE(handler.removed.empty());
  // The deferred set holds procRefs 100 and 101, and both sessions stay mapped until their results
  // arrive.
  EXPECT_EQ(proxy->deferredReleases().size(), 2u);
  EXPECT_EQ(sessionsOf(kController), 2u);

  handler.succeed(0);  // released at once, nothing sent
  EXPECT_EQ(handler.removed, std::vector<uint32_t>{100});
  EXPECT_TRUE(itc.sent.empty());
  handler.failWith(1, "TSI UDP service did not answer");  // the reject still goes out
  ASSERT_EQ(itc.sent.size(), 1u);
  EXPECT_EQ(itc.sent[0].bytes, expectedReject("TSI UDP service did not answer").vec());
  EXPECT_EQ(handler.removed.size(), 1u);
  EXPECT_TRUE(proxy->deferredReleases().empty());
  EXPECT_TRUE(proxy->sessionMap().empty());
  EXPECT_EQ(counters.setupsConfirmed, 0u) << "a success released at once is not confirmed";
}

// Nothing could release the older session any more, so the newer setup
// releases it; its own result still reaches the controller the usual way.
TEST_F(TsiProxyTest, SecondSetupWithTheSameSessionRefReleasesTheOlderSession) {
  const std::string text = "Failed to register IP address: Parameter error (1)";
  struct Case {
    const char* name;
    bool confirmedFirst;                    // the older setup reports before the newer one comes
    std::function<void()> olderResult;      // after the newer setup
    std::vector<uint32_t> removedAtOnce;
    std::set<uint32_t> deferred;
    std::string debug;
    std::vector<std::vector<uint8_t>> sent;  // to the controller, in order
    std::vector<uint32_t> removed;           // in the end, after the release of the sessionRef
  };
  const Case cases[] = {
      {"older confirmed", true, nullptr, {100}, {},
       "Controller sessionRef 7 of remoteMbox 20480 set up again: releasing procRef 100",
       {expectedConfirm(false, 0x31425364).vec(), expectedConfirm(false, 0x31425364).vec()}, {100, 101}},
      {"older pending, then set up", false, [this] { handler.succeed(0); }, {}, {100},
       "Controller sessionRef 7 of remoteMbox 20480 set up again: procRef 100 released when its setup reports",
       {expectedConfirm(false, 0x31425364).vec()}, {100, 101}},
      {"older pending, then failed", false, [&] { handler.failWith(0, text); }, {}, {100},
       "Controller sessionRef 7 of remoteMbox 20480 set up again: procRef 100 released when its setup reports",
       {expectedReject(text).vec(), expectedConfirm(false, 0x31425364).vec()}, {101}},
  };
  proxy->recordController(kController, 1, false);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    itc.clearSent();
    handler.created.clear();
    handler.removed.clear();
    // Resetting nextProcRef makes the older setup 100 and the newer 101 in every case.
    handler.nextProcRef = 100;
    deliver(setupRequest(7));
    if (c.confirmedFirst) handler.succeed(0);
    deliver(setupRequest(7));
    // A set-up older session is removed at once; a pending one is deferred and removed only if its
    // result is a success, since the handler walks a failure back itself.
    EXPECT_EQ(handler.removed, c.removedAtOnce);
    EXPECT_EQ(proxy->deferredReleases(), c.deferred);
    EXPECT_TRUE(log::capture::contains(Level::DEBUG, c.debug));
    if (c.olderResult) c.olderResult();
    EXPECT_TRUE(proxy->deferredReleases().empty());
    EXPECT_EQ(proxy->sessionMap().at(kController).at(7), 101u);  // the older result leaves the newer mapping
    handler.succeed(1);
    deliver(releaseRequest(7));  // reaches only the newer session
    std::vector<std::vector<uint8_t>> sent;
    for (const SentMessage& m : itc.sent) {
      EXPECT_EQ(m.to, kController);
      sent.push_back(m.bytes);
    }
    EXPECT_EQ(sent, c.sent);
    EXPECT_EQ(handler.removed, c.removed);
    EXPECT_TRUE(proxy->sessionMap().empty());
    EXPECT_EQ(proxy->pendingCount(), 0u);
  }
  // A disconnect, too, reaches only the newer session.
  handler.removed.clear();
  // The second setup under sessionRef 9 removes 102 at once; forgetting the controller then
  // removes 103, the only session still mapped.
  deliver(setupRequest(9));
  handler.succeed(2);
  deliver(setupRequest(9));
  handler.succeed(3);
  proxy->forgetController(kController);
  EXPECT_EQ(handler.removed, (std::vector<uint32_t>{102, 103}));
}

TEST_F(TsiProxyTest, ForgettingAControllerReleasesItsSessions) {
  proxy->recordController(kController, 1, false);
  proxy->recordController(kOtherController, 2, true);
  deliver(setupRequest(1));
  deliver(setupRequest(2));
  deliver(setupRequest(3), kOtherController);
  handler.succeed(0);
  itc.clearSent();

  proxy->forgetController(kController);
  EXPECT_EQ(handler.removed, std::vector<uint32_t>{100});  // the active one now
  // Setup 2, procRef 101, was still pending, so it is only deferred; setup 3 belongs to the other
  // mailbox and stays.
  EXPECT_EQ(proxy->deferredReleases(), std::set<uint32_t>{101});
  EXPECT_EQ(proxy->sessionMap().count(kController), 0u);
  EXPECT_EQ(proxy->controllers().count(kController), 0u);
  EXPECT_EQ(sessionsOf(kOtherController), 1u);

  handler.succeed(1);  // the pending one when it reports
  EXPECT_EQ(handler.removed, (std::vector<uint32_t>{100, 101}));
  EXPECT_TRUE(itc.sent.empty());

  // A controller counts as lost once, however often it goes.
  proxy->forgetController(kController);
  EXPECT_EQ(counters.localControllersConnected, 1u);
  EXPECT_EQ(counters.localControllersLost, 1u);
  EXPECT_EQ(counters.remoteControllersConnected, 1u);
  EXPECT_EQ(counters.remoteControllersLost, 0u);
  proxy->forgetController(kOtherController);
  EXPECT_EQ(counters.remoteControllersLost, 1u);
}

TEST_F(TsiProxyTest, SuccessForAControllerNeverConnectedReleasesAndRejects) {
  // No controller was recorded, so on success the proxy removes the session and sends a reject
  // instead of a confirm.
  deliver(setupRequest(1));
  handler.succeed(0);
  EXPECT_EQ(handler.removed, std::vector<uint32_t>{100});
  EXPECT_TRUE(proxy->sessionMap().empty());
  ASSERT_EQ(itc.sent.size(), 1u);
  EXPECT_EQ(itc.sent[0].bytes, expectedReject("Trace Controller not connected").vec());
  EXPECT_EQ(counters.rejectedCount(TsiReject::ControllerNotConnected), 1u);
  EXPECT_EQ(counters.setupsConfirmed, 0u);
}

TEST_F(TsiProxyTest, RecordingAControllerAgainReplacesTheRecord) {
  proxy->recordController(kController, 1, true);
  proxy->recordController(kController, 2, false);
  EXPECT_EQ(proxy->controllers().at(kController).controllerRef, 2u);
  // Two records of one mailbox count as a single connection.
  EXPECT_EQ(counters.remoteControllersConnected + counters.localControllersConnected, 1u) << "one connection";
  deliver(setupRequest(1));
  handler.succeed(0);
  EXPECT_EQ(itc.sent.at(0).bytes, expectedConfirm(false, 0x31425364).vec());
}

TEST_F(TsiProxyTest, OtherSubMessagesAreLoggedAndDropped) {
  // Sub-messages 1 and 2 are ones the proxy sends, so as input they are logged like 4 and 0xFFFF:
  // four error lines, one per message.
  for (uint16_t no : {1, 2, 4, 0xFFFF}) {
    deliver(testing::subMessage(0, kControllerRoutine, no, 562));
  }
  EXPECT_TRUE(log::capture::contains(Level::ERROR, "TsiProxy can not handle submsgno 4"));
  EXPECT_TRUE(log::capture::contains(Level::ERROR, "TsiProxy can not handle submsgno 65535"));
  EXPECT_EQ(log::capture::messages(Level::ERROR).size(), 4u);
  EXPECT_TRUE(itc.sent.empty());
  EXPECT_TRUE(handler.created.empty());
}

// The handler still holds the result callbacks after the table drops the proxy; firing them must
// send and remove nothing.
TEST_F(TsiProxyTest, ResultsAfterTheRoutineIsGoneDoNothing) {
  deliver(setupRequest(1));
  deliver(setupRequest(2));
  table.removeRoutine(TsiProxy::kRoutineId);
  handler.succeed(0);
  handler.failWith(1, "late");
  EXPECT_TRUE(itc.sent.empty());
  EXPECT_TRUE(handler.removed.empty());
}

TEST_F(TsiProxyTest, SetupsBeyondTheBoundInFlightAreRejectedAtOnce) {
  // Bounds of 3 setups in flight and 100 sessions held, so only the in-flight bound can trip here.
  useLimits(ControllerLimits{3, 100});
  proxy->recordController(kController, 1, false);
  proxy->recordController(kOtherController, 2, false);
  for (uint32_t ref = 1; ref <= 3; ++ref) deliver(setupRequest(ref));
  constexpr uint16_t kLateRoutine = 0x0200;
  // The fourth setup names another source routine to show the reject goes back to the routine that
  // asked.
  deliver(setupRequest(4, 4, kLateRoutine));
  EXPECT_EQ(handler.created.size(), 3u) << "nothing made for the setup beyond the bound";
  ASSERT_EQ(itc.sent.size(), 1u);
  EXPECT_EQ(itc.sent[0].to, kController);
  EXPECT_EQ(itc.sent[0].bytes, expectedReject("Too many setups in flight", kLateRoutine).vec());
  EXPECT_TRUE(log::capture::contains(Level::ERROR, "TsiUdpHandler setup error: Too many setups in flight"));
  EXPECT_EQ(counters.rejectedCount(TsiReject::TooManySetupsInFlight), 1u);
  EXPECT_EQ(sessionsOf(kController), 3u) << "the rejected setup takes no sessionRef";
  EXPECT_EQ(proxy->inFlight(kController), 3u);

  // A release while pending leaves the setup in flight until it reports.
  deliver(releaseRequest(1));
  // Setup 1 is released but still pending, so three stay in flight and setup 5 is the second
  // rejection.
  deliver(setupRequest(5));
  EXPECT_EQ(handler.created.size(), 3u);
  EXPECT_EQ(counters.rejectedCount(TsiReject::TooManySetupsInFlight), 2u);

  // Every other controller goes on as before.
  for (uint32_t ref = 1; ref <= 3; ++ref) deliver(setupRequest(ref), kOtherController);
  // The other mailbox's setups become procRefs 103 to 105.
  EXPECT_EQ(handler.created.size(), 6u);
  EXPECT_EQ(proxy->inFlight(kOtherController), 3u);

  // A result makes room again; the answers within the bound are unchanged.
  itc.clearSent();
  handler.succeed(0);  // the released one: withdrawn, nothing sent
  EXPECT_TRUE(itc.sent.empty());
  // Setup 6 becomes created entry 6, procRef 106.
  deliver(setupRequest(6));
  EXPECT_EQ(handler.created.size(), 7u);
  handler.succeed(1);
  handler.failWith(2, "TSI UDP service did not answer");
  ASSERT_EQ(itc.sent.size(), 2u);
  EXPECT_EQ(itc.sent[0].bytes, expectedConfirm(false, 0x31425364).vec());
  EXPECT_EQ(itc.sent[1].bytes, expectedReject("TSI UDP service did not answer").vec());
  // Only setup 6 is still waiting; 101 was confirmed and 102 rejected.
  EXPECT_EQ(proxy->inFlight(kController), 1u);

  // A controller that goes leaves its setups in flight until they report.
  proxy->forgetController(kController);
  EXPECT_EQ(proxy->inFlight(kController), 1u);
  handler.succeed(6);
  EXPECT_EQ(proxy->inFlight(kController), 0u);
  // Two withdrawn: procRef 100, released while pending, and 106, whose controller went while it
  // was pending.
  EXPECT_EQ(counters.setupsWithdrawn, 2u);
}

TEST_F(TsiProxyTest, SetupsBeyondTheSessionsHeldAreRejectedUntilOneIsReleased) {
  // Bounds of 8 in flight and 3 sessions held, so only the held bound can trip.
  useLimits(ControllerLimits{8, 3});
  proxy->recordController(kController, 1, false);
  proxy->recordController(kOtherController, 2, false);
  for (uint32_t ref = 1; ref <= 3; ++ref) deliver(setupRequest(ref));
  for (size_t i = 0; i < 3; ++i) handler.succeed(i);
  itc.clearSent();

  deliver(setupRequest(4));
  EXPECT_EQ(handler.created.size(), 3u);
  ASSERT_EQ(itc.sent.size(), 1u);
  EXPECT_EQ(itc.sent[0].bytes, expectedReject("Too many sessions held").vec());
  EXPECT_EQ(counters.rejectedCount(TsiReject::TooManySessionsHeld), 1u);
  EXPECT_EQ(counters.rejectedCount(TsiReject::TooManySetupsInFlight), 0u);

  // A setup again under a sessionRef it holds replaces that session.
  deliver(setupRequest(2));
  // Setup 2 passes at three held because it replaces session 101 instead of adding one; 101 was
  // set up, so it is removed at once.
  EXPECT_EQ(handler.created.size(), 4u);
  EXPECT_EQ(handler.removed, std::vector<uint32_t>{101});
  // Another controller is not held back.
  deliver(setupRequest(1), kOtherController);
  EXPECT_EQ(handler.created.size(), 5u);
  // A release makes room.
  deliver(releaseRequest(1));
  deliver(setupRequest(4));
  // After releasing procRef 100 the mailbox holds sessionRefs 2, 3 and 4, back at the bound of 3.
  EXPECT_EQ(handler.created.size(), 6u);
  EXPECT_EQ(sessionsOf(kController), 3u);
  EXPECT_EQ(counters.rejectedCount(TsiReject::TooManySessionsHeld), 1u);
}

// --- the proxy and the real handler together ---

class FakeNs : public NsSubscribe {
 public:
  // Keeps the last callback per service so SetUp can fire the name-service answer by hand.
  void subscribe(const std::string& service, Callback callback) override { callbacks[service] = callback; }
  void unsubscribe(const std::string& service) override { callbacks.erase(service); }
  std::map<std::string, Callback> callbacks;
};

class TsiRoadTest : public ::testing::Test {
 public:  // the failure tables drive the fixture from lambdas
  static constexpr itc_mbox_id_t kService = 0x4000;

  void SetUp() override {
    log::capture::clear();
    // Lets the fake locate the service name used below at kService.
    itc.names["tsi"] = kService;
    auto r = std::make_unique<TsiProxy>(handler, counters);
    proxy = r.get();
    table.addRoutine(std::move(r), TsiProxy::kRoutineId);
    handler.init(itc, ns);
    // Firing the subscription makes the handler locate the service; feeding back the 12-byte
    // locate reply leaves it connected before any test runs.
    NsSubscribe::Callback cb = ns.callbacks.at(TsiUdpHandler::kServiceName);
    cb(Ns::NsEntryS{"tsi", ""});
    itc_msg* msg = itc.takeLocateReply(0, kService);
    handler.handleSignal(msg, kService, 12);
    itc.free(&msg);
    // Recorded as a local controller so successful setups are confirmed.
    proxy->recordController(kController, 0x99, false);
  }

  void fromController(const Bytes& b) {
    itc_msg* msg = itc.makeMessage(b, kController);
    table.dispatch(kController, msg, b.size());
    // dispatch may take the message and null the pointer, so it is freed here only when still
    // held.
    if (msg) itc.free(&msg);
  }

  void fromService(uint32_t no, size_t size, std::function<void(Bytes&)> fill = nullptr) {
    Bytes b(size);
    // Message number in host order, the fixture's procRef at 4 so the handler finds the session,
    // and at 8 the word the handler's requests for that session are expected to echo.
    b.host32(0, no).be32(4, procRef).be32(8, 0x00C0FFEE);
    if (fill) fill(b);
    itc_msg* msg = itc.makeMessage(b, kService);
    handler.handleSignal(msg, kService, size);
    itc.free(&msg);
  }

  // Answers every request the handler has sent since `from`, up to stage n.
  void answerSetup(int stages) {
    using namespace tsi;
    // Each stage answers one step in order; a failure case answers some stages and then fails the
    // next.
    if (stages > 0) fromService(CONNECTION_ESTABLISH_CFM, 16);
    if (stages > 1) {
      fromService(PCEP_ASSOCIATE_CFM, 22, [](Bytes& b) {
        b.be32(12, packPcep(kPcepNumber, kPcepSub));
        for (size_t i = 0; i < 6; ++i) b.u8(16 + i, kConfirmedMac[i]);
      });
    }
    if (stages > 2) fromService(IP_ADDRESS_REGISTER_CFM, 16, [](Bytes& b) { b.be32(12, 0x1234); });
    if (stages > 3) fromService(IP_ADDRESS_REGISTER_IND, 40, [](Bytes& b) { b.be32(16, 4); });
  }

  // The setup confirm that names the session's key; tnSessionId 0x44.
  void confirmSetup() {
    // The key is read from the real handler's session so this confirm matches; the mismatch case
    // sends a 108-byte confirm without it.
    const uint32_t key = handler.session(procRef)->sessionKey;
    fromService(tsi::SESSION_SETUP_CFM, 128, [key](Bytes& b) {
      b.be32(104, 1).be32(108, key).be32(112, 0x44).be32(116, 0x31425364).be16(124, 1);
    });
  }

  void advance(std::chrono::seconds d) {
    // Timers read now, so moving it and running expired timers plays time forward without waiting.
    now += d;
    timers.runExpired();
  }

  std::vector<SentMessage> toController() const {
    std::vector<SentMessage> out;
    for (const SentMessage& m : itc.sent) {
      if (m.to == kController) out.push_back(m);
    }
    return out;
  }

  FakeItc itc;
  FakeNs ns;
  TimerService::Clock::time_point now{};
  TimerService timers{[this] { return now; }};
  DiagHandlerCounters counters;
  TsiUdpHandler handler{timers, counters};
  RoutineTable table{itc, kSubMessageSignal};
  TsiProxy* proxy = nullptr;
  uint32_t procRef = 0;
};

TEST_F(TsiRoadTest, SetupConfirmAndReleaseOverTheService) {
  using namespace tsi;
  fromController(setupRequest(5));
  ASSERT_EQ(itc.sent.size(), 1u);
  EXPECT_EQ(itc.sent[0].msgno(), CONNECTION_ESTABLISH_REQ);
  // The proxy's first setup uses clientRef 0, which the handler sends at offset 8.
  EXPECT_EQ(itc.sent[0].be32(8), 0u);  // clientRef
  answerSetup(4);
  const uint32_t key = handler.session(procRef)->sessionKey;
  fromService(SESSION_SETUP_CFM, 128, [key](Bytes& b) {
    b.be32(104, 1).be32(108, key).be32(112, 0x44).be32(116, 0x31425364).be16(124, 1);
  });
  ASSERT_EQ(toController().size(), 1u);
  EXPECT_EQ(toController()[0].bytes, expectedConfirm(false, 0x31425364).vec());

  fromController(releaseRequest(5));
  EXPECT_EQ(itc.sent.back().msgno(), SESSION_RELEASE_REQ);
  // The release carries 0x44, the value given at 112 in the setup confirm, at offset 20.
  EXPECT_EQ(itc.sent.back().be32(20), 0x44u);
  EXPECT_EQ(toController().size(), 1u);
}

TEST_F(TsiRoadTest, EachFailureSendsExactlyOneReject) {
  using namespace tsi;
  struct Case {
    const char* name;
    int stages;
    std::function<void(TsiRoadTest&)> fail;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"connection rejected", 0,
       [](TsiRoadTest& t) { t.fromService(CONNECTION_ESTABLISH_REJ, 16, [](Bytes& b) { b.be32(12, 0); }); },
       "Failed to establish connection to TSI UDP service: Out of resources (0)"},
      {"association rejected", 1,
       [](TsiRoadTest& t) { t.fromService(PCEP_ASSOCIATE_REJ, 16, [](Bytes& b) { b.be32(12, 1); }); },
       "Failed to associate PCEP: Parameter error (1)"},
      {"no indication", 3, [](TsiRoadTest& t) { t.now += std::chrono::seconds(2); t.timers.runExpired(); },
       "Failed to associate PCEP: Invalid LDN"},
      {"mismatch", 4, [](TsiRoadTest& t) { t.fromService(SESSION_SETUP_CFM, 108); },
       "TSI UDP Session mismatch detected"},
      {"silence", 2, [](TsiRoadTest& t) { t.now += std::chrono::seconds(10); t.timers.runExpired(); },
       "TSI UDP service did not answer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    itc.clearSent();
    fromController(setupRequest(5));
    answerSetup(c.stages);
    c.fail(*this);
    // Finish the walk back and let every timer run.
    for (int i = 0; i < 4; ++i) {
      // Answers whichever walk-back request went last; four rounds cover an unregister followed by
      // a deassociate.
      if (itc.sent.back().msgno() == IP_ADDRESS_UNREGISTER_REQ) fromService(IP_ADDRESS_UNREGISTER_CFM, 12);
      if (itc.sent.back().msgno() == PCEP_DEASSOCIATE_REQ) fromService(PCEP_DEASSOCIATE_CFM, 12);
    }
    // Sixty seconds lets every timer run out, so a second, late reject would show up in the count.
    now += std::chrono::seconds(60);
    timers.runExpired();
    ASSERT_EQ(toController().size(), 1u);
    EXPECT_EQ(toController()[0].bytes, expectedReject(c.text).vec());
    EXPECT_EQ(handler.sessionCount(), 0u);
    EXPECT_TRUE(proxy->sessionMap().empty());
    // The real handler hands out procRefs in sequence, so the next round's session is the next
    // number.
    ++procRef;
  }
}

TEST_F(TsiRoadTest, ControllerGoneWhilePendingReleasesOnSuccessWithoutAConfirm) {
  using namespace tsi;
  fromController(setupRequest(5));
  answerSetup(4);
  proxy->forgetController(kController);
  const uint32_t key = handler.session(procRef)->sessionKey;
  // The confirm carries the key but no handle; the controller is gone, so the session is released
  // with nothing sent to it.
  fromService(SESSION_SETUP_CFM, 128, [key](Bytes& b) { b.be32(104, 1).be32(108, key).be16(124, 1); });
  EXPECT_TRUE(toController().empty());
  EXPECT_EQ(itc.sent.back().msgno(), SESSION_RELEASE_REQ);
}

// A setup that ends neither confirmed nor rejected is withdrawn, so that the
// counters always add up.
TEST_F(TsiRoadTest, EverySetupRequestedIsConfirmedRejectedWithdrawnOrInFlight) {
  using namespace tsi;
  auto balanced = [this](const char* when) {
    uint64_t rejected = 0;
    // Rejects are counted per reason, so they are summed before comparing.
    for (uint64_t n : counters.setupsRejected) rejected += n;
    EXPECT_EQ(counters.setupsRequested,
              counters.setupsConfirmed + rejected + counters.setupsWithdrawn + proxy->pendingCount())
        << when;
  };
  fromController(setupRequest(1));  // procRef 0
  fromController(setupRequest(1));  // procRef 1 takes sessionRef 1 over
  balanced("two in flight");
  answerSetup(4);
  confirmSetup();
  EXPECT_EQ(counters.setupsWithdrawn, 1u) << "set up again while pending";
  balanced("one set up again");

  procRef = 1;
  fromController(releaseRequest(1));
  answerSetup(4);
  confirmSetup();
  EXPECT_EQ(counters.setupsWithdrawn, 2u) << "released while pending";

  procRef = 2;
  fromController(setupRequest(2));
  proxy->forgetController(kController);
  answerSetup(4);
  confirmSetup();
  EXPECT_EQ(counters.setupsWithdrawn, 3u) << "its controller gone while pending";
  balanced("three withdrawn");

  // A released setup that fails is still rejected, and not withdrawn.
  proxy->recordController(kController, 0x99, false);
  procRef = 3;
  fromController(setupRequest(3));
  fromController(releaseRequest(3));
  fromService(CONNECTION_ESTABLISH_REJ, 16, [](Bytes& b) { b.be32(12, 0); });
  // The invalid version is rejected before the handler is called, so procRef 4 goes to the next
  // setup.
  fromController(setupRequest(4, 5));  // no session
  procRef = 4;
  fromController(setupRequest(4));
  answerSetup(4);
  confirmSetup();
  // Six requested: refs 1, 1, 2, 3, 4 invalid and 4; one confirmed, two rejected (3 and the
  // invalid one), three withdrawn, none pending.
  EXPECT_EQ(counters.setupsRequested, 6u);
  EXPECT_EQ(counters.setupsConfirmed, 1u);
  EXPECT_EQ(counters.setupsWithdrawn, 3u);
  EXPECT_EQ(proxy->pendingCount(), 0u);
  balanced("all reported");
}

// A setup that takes over a sessionRef walks the older session back at the
// service: at once if it was set up, when its result comes if it was pending.
TEST_F(TsiRoadTest, ReplacedSessionIsWalkedBackAtTheService) {
  using namespace tsi;
  // The walk-back order for a session that was fully set up.
  const std::vector<uint32_t> fromSetUp = {SESSION_RELEASE_REQ, IP_ADDRESS_UNREGISTER_REQ, PCEP_DEASSOCIATE_REQ,
                                           CONNECTION_CLOSE_FWD};
  const std::string rejectText = "Failed to associate PCEP: Parameter error (1)";
  struct Case {
    const char* name;
    int stages;                                     // answered before the newer setup
    bool confirmedFirst;                            // and the older one confirmed, too
    std::function<void(TsiRoadTest&)> olderResult;  // after the newer setup
    std::vector<uint32_t> walkBack;                 // sent for the older session after the newer setup
    std::vector<Bytes> toController;                // about the older session
  };
  const Case cases[] = {
      {"older confirmed", 4, true, nullptr, fromSetUp, {expectedConfirm(false, 0x31425364)}},
      {"older pending, then set up", 4, false, [](TsiRoadTest& t) { t.confirmSetup(); }, fromSetUp, {}},
      {"older pending, then rejected", 1, false,
       [](TsiRoadTest& t) { t.fromService(PCEP_ASSOCIATE_REJ, 16, [](Bytes& b) { b.be32(12, 1); }); },
       {CONNECTION_CLOSE_FWD}, {expectedReject(rejectText)}},
  };
  // Each case uses a fresh sessionRef, 21 to 23.
  uint32_t sessionRef = 20;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    itc.clearSent();
    ++sessionRef;
    const uint32_t older = procRef;
    // The real handler hands procRefs out consecutively, so the newer setup gets the next one.
    const uint32_t newer = older + 1;
    fromController(setupRequest(sessionRef));
    answerSetup(c.stages);
    if (c.confirmedFirst) confirmSetup();
    // Only messages sent after this mark are counted as the older session's walk-back.
    const size_t mark = itc.sent.size();
    fromController(setupRequest(sessionRef));
    if (c.olderResult) c.olderResult(*this);

    // Answer the older session's walk back until it is gone.
    auto olderSent = [&] {
      std::vector<SentMessage> out;
      for (size_t i = mark; i < itc.sent.size(); ++i) {
        if (itc.sent[i].to == kService && itc.sent[i].be32(4) == older) out.push_back(itc.sent[i]);
      }
      return out;
    };
    // At most six rounds, stopping once the older session is gone or nothing has been sent for it.
    for (int i = 0; i < 6 && handler.session(older) != nullptr && !olderSent().empty(); ++i) {
      const uint32_t last = olderSent().back().msgno();
      if (last == SESSION_RELEASE_REQ) {
        fromService(SESSION_RELEASE_CFM, 12);
        // The clock moves 3 seconds after each release confirm before the next step is looked for.
        advance(std::chrono::seconds(3));
      }
      if (last == IP_ADDRESS_UNREGISTER_REQ) fromService(IP_ADDRESS_UNREGISTER_CFM, 12);
      if (last == PCEP_DEASSOCIATE_REQ) fromService(PCEP_DEASSOCIATE_CFM, 12);
    }
    EXPECT_EQ(handler.session(older), nullptr);
    const std::vector<SentMessage> walked = olderSent();
    std::vector<uint32_t> numbers;
    for (const SentMessage& m : walked) numbers.push_back(m.msgno());
    ASSERT_EQ(numbers, c.walkBack);
    if (c.walkBack.front() == SESSION_RELEASE_REQ) {
      // The expected 24-byte release: words 1 and 1 at 12 and 16 and the 0x44 from the confirm at
      // 20.
      EXPECT_EQ(walked.front().bytes,
                Bytes(24).host32(0, SESSION_RELEASE_REQ).be32(4, older).be32(8, 0x00C0FFEE).be32(12, 1).be32(16, 1)
                    .be32(20, 0x44).vec());
    }
    EXPECT_EQ(walked.back().bytes, Bytes(12).host32(0, CONNECTION_CLOSE_FWD).be32(4, older).be32(8, 0x00C0FFEE).vec());

    std::vector<std::vector<uint8_t>> expected;
    for (const Bytes& b : c.toController) expected.push_back(b.vec());
    std::vector<std::vector<uint8_t>> controller;
    for (const SentMessage& m : toController()) controller.push_back(m.bytes);
    EXPECT_EQ(controller, expected);
    // Whatever the older result, the sessionRef maps to the newer procRef.
    EXPECT_EQ(proxy->sessionMap().at(kController).at(sessionRef), newer);
    EXPECT_TRUE(proxy->deferredReleases().empty());

    // The newer session is all that is left; it ends with its own reject.
    procRef = newer;
    // Rejecting the newer setup at connection leaves neither handler sessions nor mappings.
    fromService(CONNECTION_ESTABLISH_REJ, 16, [](Bytes& b) { b.be32(12, 0); });
    EXPECT_EQ(handler.sessionCount(), 0u);
    EXPECT_TRUE(proxy->sessionMap().empty());
    procRef = newer + 1;
  }
}

}  // namespace
}  // namespace zun
