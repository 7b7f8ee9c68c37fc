/*
 * Drives TsiUdpHandler through a fake ITC layer, a fake name-service subscription and a
 * TimerService whose clock only moves when a test calls advance, so every timeout lands at an
 * exact millisecond. The fixture subscribes, announces the service huntpath and feeds the locate
 * reply. It then creates sessions whose success and error callbacks append to results, and driveTo
 * replays the service's confirms in order to reach a stage. Tests compare the bytes sent to the
 * service, the captured log lines, the counters and the callbacks for setup, failures, teardown
 * walk-backs, forgotten sessions and a lost service.
 */
#include "TsiUdpHandler.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "TsiUdpSignals.h"
#include "fake_itc.h"
#include "message_builder.h"
#include "zun/log_capture.h"
#include "zun/timer_service.h"

namespace zun {
namespace {

using log::Level;
using testing::Bytes;
using testing::FakeItc;
using testing::SentMessage;
using namespace tsi;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Logs print mailboxes in decimal, so kService shows as 16384 and kStranger as 16385 in the
// expected lines below.
constexpr itc_mbox_id_t kService = 0x4000;
constexpr itc_mbox_id_t kStranger = 0x4001;
// SetUp maps this huntpath to kService, so a locate for it can be answered from that mailbox.
constexpr const char* kHuntpath = "tsi_udp_service";

// Values with distinct bytes, so a field in the wrong order shows.
constexpr uint32_t kClientRef = 0x0A0B0C0D;
// In decimal kServerRef is 12648430, the connRef and serverRef the log checks expect; kClientRef
// likewise logs as 168496141.
constexpr uint32_t kServerRef = 0x00C0FFEE;
constexpr uint32_t kPcepRef = 0x0ABCDEF7;
constexpr uint32_t kIpAddressRef = 0x12345678;
// Logged in decimal as 558065031, and kPcepRef above as 180150007, in the setup confirm line of
// the full test.
constexpr uint32_t kTnSessionId = 0x21436587;
constexpr uint32_t kSessionHandle = 0x31425364;
constexpr uint16_t kState = 0x0102;
constexpr uint16_t kParam16 = 0xBEEF;
constexpr uint8_t kParam8 = 0x5A;
// The session asks for kRequestedMac, while the associate confirm answers kConfirmedMac, so a
// check can tell which of the two the handler kept.
const TsiMac kRequestedMac = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66};
const TsiMac kConfirmedMac = {0x02, 0x00, 0x5E, 0x10, 0x20, 0x30};

// Records every subscribe and unsubscribe and keeps one callback per service name, so a test can
// fire the subscription by hand.
class FakeNs : public NsSubscribe {
 public:
  void subscribe(const std::string& service, Callback callback) override {
    subscribed.push_back(service);
    // A second subscribe to the same name replaces the stored callback, while subscribed keeps
    // both entries; the lost-service test expects two.
    callbacks[service] = std::move(callback);
  }
  void unsubscribe(const std::string& service) override {
    unsubscribed.push_back(service);
    // After this, announce finds no callback and does nothing, but a copy taken earlier can still
    // be called, as OnlyTheFirstReportedInstanceIsLocated does.
    callbacks.erase(service);
  }
  // Reports an instance, as the name server handler would (through a copy).
  void announce(const std::string& service, const std::string& huntpath) {
    auto it = callbacks.find(service);
    if (it == callbacks.end()) return;
    // Copying first keeps the callable alive if it calls unsubscribe, which erases the map entry
    // holding the original while it runs.
    Callback copy = it->second;
    copy(Ns::NsEntryS{huntpath, ""});
  }
  std::vector<std::string> subscribed;
  std::vector<std::string> unsubscribed;
  std::map<std::string, Callback> callbacks;
};

// One callback outcome: procRef and success for both kinds, text only for errors, record only for
// successes; errors() and the result-count checks read it.
struct Result {
  uint32_t procRef;
  bool success;
  std::string text;
  TsiSessionRecord record;
};

// A received signal as the service sends it: everything after the number big-endian.
Bytes tsiSignal(uint32_t no, uint32_t procRef, uint32_t connRef = kServerRef, size_t size = 12) {
  // With the default size the signal ends right after connRef at 12 bytes; confirms with a payload
  // pass a larger size, and the caller writes the fields from 12 on.
  Bytes b(size);
  b.host32(0, no).be32(4, procRef).be32(8, connRef);
  return b;
}

// Layout: failed count at 12, then 11 slots of key and cause pairs, 8 bytes each, from 16 to 104;
// the set-up count at 104, then 20-byte entries from 108. Two set-up keys give 108 + 2 * 20 = 148
// bytes.
Bytes setupCfm(uint32_t procRef, std::vector<std::pair<uint32_t, uint32_t>> failed,
               std::vector<uint32_t> setUpKeys) {
  Bytes b = tsiSignal(SESSION_SETUP_CFM, procRef, kServerRef, 108 + 20 * setUpKeys.size());
  b.be32(12, static_cast<uint32_t>(failed.size()));
  for (size_t i = 0; i < failed.size(); ++i) b.be32(16 + 8 * i, failed[i].first).be32(20 + 8 * i, failed[i].second);
  b.be32(104, static_cast<uint32_t>(setUpKeys.size()));
  for (size_t i = 0; i < setUpKeys.size(); ++i) {
    const size_t e = 108 + 20 * i;
    // Every entry gets the same tnSessionId, handle, extra word and 16-bit state at entry offset
    // 16, so only the key tells the entries apart.
    b.be32(e, setUpKeys[i]).be32(e + 4, kTnSessionId).be32(e + 8, kSessionHandle).be32(e + 12, 0xDEAD).be16(e + 16, kState);
  }
  return b;
}

// Compared with >= in driveTo, so reaching a stage also answers every earlier request.
enum class Stage { Created, Connected, Associated, Registered, SetupSent, SetUp };

class TsiUdpHandlerTest : public ::testing::Test {
 public:  // the failure tables drive the fixture from lambdas
  // Captured logs are cleared so contains only sees this test's lines; both huntpaths get
  // mailboxes in the fake's name table.
  void SetUp() override {
    log::capture::clear();
    itc.names[kHuntpath] = kService;
    itc.names["impostor"] = kStranger;
  }

  // Moves the clock first and only then runs expired timers, so a timer due exactly at the new
  // time fires: 2999 ms then 1 ms hits a 3 s timer on the second step.
  void advance(milliseconds d) {
    now += d;
    timers.runExpired();
  }

  // Only subscribes; the service is not located until announce and the locate reply.
  void init() { handler->init(itc, ns); }

  // Subscription reports the service, the locate reply comes back.
  void locateService() {
    init();
    ns.announce(TsiUdpHandler::kServiceName, kHuntpath);
    // Exactly one locate must have gone out, otherwise takeLocateReply(0, ...) would answer
    // another one.
    ASSERT_EQ(itc.locates.size(), 1u);
    itc_msg* msg = itc.takeLocateReply(0, kService);
    // The locate reply counts as handled, and from it the handler takes kService as the service
    // mailbox.
    EXPECT_TRUE(handler->handleSignal(msg, kService, itc.size(msg)));
    itc.free(&msg);
    ASSERT_EQ(handler->serviceMailbox(), kService);
  }

  uint32_t create(uint32_t clientRef = kClientRef) {
    TsiLdn ldn;
    for (size_t i = 0; i < ldn.size(); ++i) ldn[i] = static_cast<uint8_t>(i * 3 + 1);
    TsiIpAddress receiver{};
    receiver.length = 4;
    receiver.address[0] = 10;
    receiver.address[1] = 1;
    receiver.address[2] = 2;
    receiver.address[3] = 3;
    receiver.family = kFamilyIpv4;
    auto onSuccess = std::make_shared<TsiUdpHandlerInterface::SuccessCallback>(
        [this](uint32_t procRef, const TsiSessionRecord& r) { results.push_back({procRef, true, "", r}); });
    auto onError = std::make_shared<TsiUdpHandlerInterface::ErrorCallback>(
        [this](uint32_t procRef, std::string text) { results.push_back({procRef, false, text, {}}); });
    return handler->createSession(clientRef, ldn, receiver, kParam16, kParam8,
                                  TsiPcepRequest{packPcep(0x123456, 9), kRequestedMac}, onSuccess, onError);
  }

  // Wraps the bytes as a message from the given mailbox, passes their exact size and frees the
  // message afterwards; the return value is whether the handler took it as a TSI signal.
  bool receive(const Bytes& b, itc_mbox_id_t from = kService) {
    itc_msg* msg = itc.makeMessage(b, from);
    const bool tsi = handler->handleSignal(msg, from, b.size());
    itc.free(&msg);
    return tsi;
  }

  // Answers the requests of a fresh session up to the given stage.
  void driveTo(uint32_t procRef, Stage stage) {
    if (stage >= Stage::Connected) receive(tsiSignal(CONNECTION_ESTABLISH_CFM, procRef, kServerRef, 16));
    if (stage >= Stage::Associated) {
      Bytes cfm = tsiSignal(PCEP_ASSOCIATE_CFM, procRef, kServerRef, 24).be32(12, kPcepRef);
      // The confirmed MAC fills bytes 16 to 21, after the pcepRef at 12.
      for (size_t i = 0; i < 6; ++i) cfm.u8(16 + i, kConfirmedMac[i]);
      receive(cfm);
    }
    if (stage >= Stage::Registered) {
      receive(tsiSignal(IP_ADDRESS_REGISTER_CFM, procRef, kServerRef, 16).be32(12, kIpAddressRef));
    }
    if (stage >= Stage::SetupSent) receive(indication(procRef));
    if (stage >= Stage::SetUp) receive(setupCfm(procRef, {}, {0xFFFF, sessionKey(procRef)}));
  }

  // A 40-byte indication: a word 0x99 at 12, address length 4 at 16, four address bytes from 20,
  // family at 36.
  static Bytes indication(uint32_t procRef) {
    return tsiSignal(IP_ADDRESS_REGISTER_IND, procRef, kServerRef, 40)
        .be32(12, 0x99)
        .be32(16, 4)
        .u8(20, 192).u8(21, 168).u8(22, 0).u8(23, 7)
        .be32(36, kFamilyIpv4);
  }

  // Dereferences without a check, so call it only while the session exists.
  uint32_t sessionKey(uint32_t procRef) const { return handler->session(procRef)->sessionKey; }

  // Lists the sent signals from index from on; a number without a name falls back to its decimal
  // text, so an unknown signal still shows in a compared list.
  std::vector<std::string> sentNames(size_t from = 0) const {
    std::vector<std::string> names;
    for (size_t i = from; i < itc.sent.size(); ++i) {
      const char* n = signalName(itc.sent[i].msgno());
      names.push_back(n ? n : std::to_string(itc.sent[i].msgno()));
    }
    return names;
  }

  // Only the error texts, in callback order; successes are skipped.
  std::vector<std::string> errors() const {
    std::vector<std::string> texts;
    for (const Result& r : results) {
      if (!r.success) texts.push_back(r.text);
    }
    return texts;
  }

  // Members are built in declaration order: now before timers, whose clock lambda reads it, and
  // handler after timers and counters, so the handler is destroyed before both.
  FakeItc itc;
  FakeNs ns;
  TimerService::Clock::time_point now{};
  // The clock only moves in advance, so no timer fires unless a test moves it.
  TimerService timers{[this] { return now; }};
  DiagHandlerCounters counters;
  std::unique_ptr<TsiUdpHandler> handler = std::make_unique<TsiUdpHandler>(timers, counters);
  std::vector<Result> results;
};

// --- finding the service ---

TEST_F(TsiUdpHandlerTest, SubscribesThenLocatesTheReportedHuntpath) {
  // init alone subscribes; the announce then causes an unsubscribe and one 12-byte ITC_LOCATE from
  // the own mailbox for the announced huntpath.
  init();
  EXPECT_EQ(ns.subscribed, std::vector<std::string>{"TSI_UDP_SERVICE_NAME"});
  ns.announce("TSI_UDP_SERVICE_NAME", kHuntpath);
  EXPECT_EQ(ns.unsubscribed, std::vector<std::string>{"TSI_UDP_SERVICE_NAME"});
  ASSERT_EQ(itc.locates.size(), 1u);
  EXPECT_EQ(itc.locates[0].name, kHuntpath);
  EXPECT_EQ(itc.locates[0].from, ITC_OWN_MBOX);
  const SentMessage locate = itc.snapshot(itc.locates[0].msg);
  EXPECT_EQ(locate.size(), 12u);
  EXPECT_EQ(locate.msgno(), ITC_LOCATE);
}

TEST_F(TsiUdpHandlerTest, OnlyTheFirstReportedInstanceIsLocated) {
  init();
  // A name service that goes on reporting after the unsubscribe.
  NsSubscribe::Callback report = ns.callbacks.at("TSI_UDP_SERVICE_NAME");
  // The callback copied above is still called after the unsubscribe erased its entry, so only the
  // first report may lead to a locate.
  report(Ns::NsEntryS{kHuntpath, ""});
  report(Ns::NsEntryS{"other", ""});
  ASSERT_EQ(itc.locates.size(), 1u);
  EXPECT_EQ(itc.locates[0].name, kHuntpath);
}

TEST_F(TsiUdpHandlerTest, SessionsWaitForTheServiceAndConnectWhenItIsLocated) {
  init();
  // No service is located yet, so both establish requests wait for the locate reply.
  const uint32_t a = create(1);
  const uint32_t b = create(2);
  EXPECT_TRUE(itc.sent.empty());
  ns.announce(TsiUdpHandler::kServiceName, kHuntpath);
  itc_msg* msg = itc.takeLocateReply(0, kService);
  EXPECT_TRUE(handler->handleSignal(msg, kService, 12));
  itc.free(&msg);
  EXPECT_TRUE(log::capture::contains(Level::DEBUG, "Received TSI_UDP_ITC_LOCATE"));
  ASSERT_EQ(sentNames(), (std::vector<std::string>{"TSI_UDP_CONNECTION_ESTABLISH_REQ",
                                                   "TSI_UDP_CONNECTION_ESTABLISH_REQ"}));
  // procRef at 4 and clientRef at 8, both big-endian, for clients 1 and 2.
  EXPECT_EQ(itc.sent[0].be32(4), a);
  EXPECT_EQ(itc.sent[0].be32(8), 1u);
  EXPECT_EQ(itc.sent[1].be32(4), b);
  EXPECT_EQ(itc.sent[1].be32(8), 2u);

  // A second locate reply changes nothing.
  itc_msg* again = itc.makeMessage(Bytes(12).host32(0, ITC_LOCATE), kService);
  // A duplicate reply from the same mailbox is handled, but it neither resends the requests nor
  // counts a second find.
  EXPECT_TRUE(handler->handleSignal(again, kService, 12));
  itc.free(&again);
  EXPECT_EQ(itc.sent.size(), 2u);
  EXPECT_EQ(counters.serviceFound, 1u);
}

TEST_F(TsiUdpHandlerTest, LocateReplyIsBelievedOnlyFromTheLocatedNameWhileOutstanding) {
  init();
  // Before anything was located for.
  itc_msg* early = itc.makeMessage(Bytes(12).host32(0, ITC_LOCATE), kService);
  // No locate has gone out yet, so this reply must not set the service mailbox.
  handler->handleSignal(early, kService, 12);
  itc.free(&early);
  EXPECT_EQ(handler->serviceMailbox(), ITC_NO_MBOX);

  ns.announce(TsiUdpHandler::kServiceName, kHuntpath);
  create();
  // kStranger has a name in the fake and 0x7777 has none; both replies are claimed as handled yet
  // ignored, and the logged 16385 is kStranger.
  for (itc_mbox_id_t forger : {kStranger, itc_mbox_id_t{0x7777}}) {
    itc_msg* forged = itc.makeMessage(Bytes(12).host32(0, ITC_LOCATE), forger);
    EXPECT_TRUE(handler->handleSignal(forged, forger, 12));
    itc.free(&forged);
  }
  EXPECT_EQ(handler->serviceMailbox(), ITC_NO_MBOX);
  EXPECT_TRUE(itc.sent.empty());
  EXPECT_TRUE(log::capture::contains(Level::ERROR, "TSI_UDP_ITC_LOCATE from unexpected mailbox 16385"));

  // Only this reply, from the located name's mailbox, releases the session created above into its
  // establish request.
  itc_msg* real = itc.takeLocateReply(0, kService);
  handler->handleSignal(real, kService, 12);
  itc.free(&real);
  EXPECT_EQ(handler->serviceMailbox(), kService);
  EXPECT_EQ(itc.sent.size(), 1u);
}

// --- the whole road, byte by byte ---

TEST_F(TsiUdpHandlerTest, FullSetupAndTeardownSendsEverySignalByteForByte) {
  locateService();
  const uint32_t p = create();
  // The first procRef of a fresh handler is 0; the log shows kClientRef as 168496141.
  EXPECT_EQ(p, 0u);
  EXPECT_TRUE(log::capture::contains(Level::DEBUG, "Creating TSI session (procRef=0, clientRef=168496141)"));

  // Checks only the newest sent message, so each call must directly follow the step that caused
  // it.
  auto expectSent = [&](const Bytes& expected) {
    ASSERT_FALSE(itc.sent.empty());
    const SentMessage& m = itc.sent.back();
    EXPECT_EQ(m.to, kService);
    EXPECT_EQ(m.from, ITC_OWN_MBOX);
    EXPECT_EQ(m.bytes, expected.vec()) << signalName(m.msgno());
  };
  // Every request starts like a received signal: number in host order, procRef, then a reference.
  // The establish request carries kClientRef there, and every later request carries kServerRef
  // from the confirm.
  auto header = [&](uint32_t no, size_t size, uint32_t connRef) {
    Bytes b(size);
    b.host32(0, no).be32(4, p).be32(8, connRef);
    return b;
  };

  // A 20-byte establish request with 1 at 12 and at 16; its log shows serverRef 4294967295 because
  // no confirm has supplied one yet.
  expectSent(header(CONNECTION_ESTABLISH_REQ, 20, kClientRef).be32(12, 1).be32(16, 1));
  EXPECT_TRUE(log::capture::contains(
      Level::DEBUG, "Sending TSI_UDP_CONNECTION_ESTABLISH_REQ (procRef=0, clientRef=168496141, serverRef=4294967295)"));

  driveTo(p, Stage::Connected);
  EXPECT_TRUE(log::capture::contains(Level::DEBUG, "Received TSI_UDP_CONNECTION_ESTABLISH_CFM (procRef=0, connRef=12648430)"));
  // A 32-byte associate request: requested MAC at 12 to 17, the packed PCEP at 20, then 10 at 24
  // and 0 at 28.
  Bytes assoc = header(PCEP_ASSOCIATE_REQ, 32, kServerRef).be32(20, packPcep(0x123456, 9)).be32(24, 10).be32(28, 0);
  for (size_t i = 0; i < 6; ++i) assoc.u8(12 + i, kRequestedMac[i]);
  expectSent(assoc);

  // Replays the establish confirm, now logged as unexpected and dropped, then sends the associate
  // confirm.
  driveTo(p, Stage::Associated);  // the earlier answers again: dropped as unexpected
  EXPECT_TRUE(log::capture::contains(Level::ERROR, "Unexpected TSI_UDP_CONNECTION_ESTABLISH_CFM (procRef=0, connRef=12648430)"));
  // A 524-byte register request carrying the 512 LDN bytes from create at 12 to 523, each i * 3 +
  // 1 cut to a byte, so index 85 gives 256, which becomes 0.
  Bytes reg = header(IP_ADDRESS_REGISTER_REQ, 524, kServerRef);
  for (size_t i = 0; i < 512; ++i) reg.u8(12 + i, static_cast<uint8_t>(i * 3 + 1));
  expectSent(reg);
  EXPECT_EQ(handler->session(p)->pcepRef, kPcepRef);
  EXPECT_EQ(handler->session(p)->confirmedMac, kConfirmedMac);

  receive(tsiSignal(IP_ADDRESS_REGISTER_CFM, p, kServerRef, 16).be32(12, kIpAddressRef));
  // Three sent so far (establish, associate, register): the register confirm alone does not start
  // the setup.
  EXPECT_EQ(itc.sent.size(), 3u);  // waits for the indication
  // 1999 ms leaves the 2 s indication wait one millisecond short, so no error yet.
  advance(milliseconds(1999));
  EXPECT_TRUE(results.empty());

  receive(indication(p));
  EXPECT_EQ(handler->session(p)->indicatedAddress.length, 4u);
  EXPECT_EQ(handler->session(p)->indicatedAddress.address[0], 192);
  const uint32_t key = sessionKey(p);
  Bytes setup = header(SESSION_SETUP_REQ, 72, kServerRef).be32(12, 1);
  setup.be32(16, key).be32(20, handler->session(p)->sessionSerial).be32(24, kIpAddressRef).be16(28, 0);
  setup.be32(32, 4).u8(36, 10).u8(37, 1).u8(38, 2).u8(39, 3).be32(52, kFamilyIpv4);
  // Then the two parameters from create, kPcepRef at both 60 and 64, and 0 at 68.
  setup.be16(56, kParam16).u8(58, kParam8).be32(60, kPcepRef).be32(64, kPcepRef).be32(68, 0);
  expectSent(setup);
  advance(seconds(5));  // the indication wait was cancelled
  EXPECT_TRUE(results.empty());

  // The failed list names key + 1, another session's key, and the set-up list holds 0xFFFF and the
  // key: the handler must find its own key among the set-up entries and ignore the failed entry.
  receive(setupCfm(p, {{key + 1, 0}}, {0xFFFF, key}));
  ASSERT_EQ(results.size(), 1u);
  EXPECT_TRUE(results[0].success);
  EXPECT_EQ(results[0].procRef, p);
  EXPECT_EQ(results[0].record.sessionHandle, kSessionHandle);
  EXPECT_EQ(results[0].record.tnSessionId, kTnSessionId);
  EXPECT_EQ(results[0].record.sessionState, kState);
  EXPECT_EQ(results[0].record.pcepRef, kPcepRef);
  EXPECT_EQ(results[0].record.confirmedMac, kConfirmedMac);
  // The log prints pcepRef and tnSessionId in decimal and the MAC as lower-case hex pairs.
  EXPECT_TRUE(log::capture::contains(Level::DEBUG,
                                     "TSI UDP Session setup cfm. Session parameters are, PCEP: 180150007, "
                                     "MAC: 02:00:5e:10:20:30, tnSessionId: 558065031"));
  // Thirty more seconds bring no second result.
  advance(seconds(30));  // the setup guard went with the result
  EXPECT_EQ(results.size(), 1u);

  // Teardown: release, 3 s, unregister, deassociate, close.
  handler->removeSession(p);
  // A 24-byte release request: 1 at 12 and 16, then the tnSessionId from the setup confirm at 20.
  expectSent(header(SESSION_RELEASE_REQ, 24, kServerRef).be32(12, 1).be32(16, 1).be32(20, kTnSessionId));
  receive(tsiSignal(SESSION_RELEASE_CFM, p));
  // The release confirm clears the session state, but the session stays for the pause.
  EXPECT_EQ(handler->session(p)->sessionState, 0);
  // Nothing after 2999 ms; the unregister waits for the full 3 s pause, which the next millisecond
  // completes.
  advance(milliseconds(2999));
  EXPECT_EQ(itc.sent.back().msgno(), SESSION_RELEASE_REQ);
  advance(milliseconds(1));
  expectSent(header(IP_ADDRESS_UNREGISTER_REQ, 16, kServerRef).be32(12, kIpAddressRef));
  // Each confirm clears what it undid (ipAddressRef back to kTsiNone, indicated address emptied)
  // and sends the next undo at once.
  receive(tsiSignal(IP_ADDRESS_UNREGISTER_CFM, p));
  EXPECT_EQ(handler->session(p)->ipAddressRef, kTsiNone);
  EXPECT_EQ(handler->session(p)->indicatedAddress.length, 0u);
  expectSent(header(PCEP_DEASSOCIATE_REQ, 16, kServerRef).be32(12, kPcepRef));
  receive(tsiSignal(PCEP_DEASSOCIATE_CFM, p));
  // The close is a 12-byte forward; no answer to it is awaited, so the session is erased once it
  // is sent.
  expectSent(header(CONNECTION_CLOSE_FWD, 12, kServerRef));
  EXPECT_EQ(handler->sessionCount(), 0u);
  EXPECT_TRUE(log::capture::contains(Level::DEBUG, "Removing TSI session (procRef=0, clientRef=168496141)"));
  EXPECT_EQ(results.size(), 1u);
  // Eight in all: establish, associate, register, setup, release, unregister, deassociate, close.
  EXPECT_EQ(itc.sent.size(), 8u);
}

TEST_F(TsiUdpHandlerTest, CountersStartAtZeroAndAdvanceTogether) {
  locateService();
  // procRef, sessionKey and sessionSerial all start at 0 and step by one per create, so session i
  // has i in all three.
  for (uint32_t i = 0; i < 3; ++i) {
    EXPECT_EQ(create(), i);
    EXPECT_EQ(handler->session(i)->sessionKey, i);
    EXPECT_EQ(handler->session(i)->sessionSerial, i);
  }
}

// --- failures: one error, then the walk back ---

TEST_F(TsiUdpHandlerTest, EveryFailureReportsOnceAndWalksTheSessionBack) {
  // Each row gives the stage to reach, the failure to inject, the single expected error text, the
  // reject reason it counts under and the names of the signals sent afterwards.
  struct Case {
    const char* name;
    Stage stage;
    std::function<void(TsiUdpHandlerTest&, uint32_t)> fail;
    std::string text;
    TsiReject reason;  // the one counter it adds to
    std::vector<std::string> walkBack;  // every signal sent after the failure, confirms answered
  };
  // Builds a 16-byte reject with the cause at 12; per the expected texts, cause 0 logs as Out of
  // resources, 1 as Parameter error and 4711 as Unknown.
  auto rej = [](uint32_t no, uint32_t cause) {
    return [no, cause](TsiUdpHandlerTest& t, uint32_t p) { t.receive(tsiSignal(no, p, kServerRef, 16).be32(12, cause)); };
  };
  // The walk back from a registered address: unregister, deassociate, then close, each one sent
  // after the previous confirm.
  const std::vector<std::string> fromRegistered = {"TSI_UDP_IP_ADDRESS_UNREGISTER_REQ", "TSI_UDP_PCEP_DEASSOCIATE_REQ",
                                                   "TSI_UDP_CONNECTION_CLOSE_FWD"};
  // Malformed rows: a failed count of 12 exceeds the 11 slots between 16 and 104; a set-up count
  // of 2 with one entry would run past the 128-byte end; a 20-byte associate confirm cannot hold
  // the MAC at 16 to 21; a 10-byte reject lacks the full connRef.
  const std::vector<Case> cases = {
      {"connection rejected", Stage::Created, rej(CONNECTION_ESTABLISH_REJ, 0),
       "Failed to establish connection to TSI UDP service: Out of resources (0)", TsiReject::ConnectionRejected, {}},
      {"association rejected", Stage::Connected, rej(PCEP_ASSOCIATE_REJ, 1),
       "Failed to associate PCEP: Parameter error (1)", TsiReject::AssociationRejected,
       {"TSI_UDP_CONNECTION_CLOSE_FWD"}},
      {"registration rejected", Stage::Associated, rej(IP_ADDRESS_REGISTER_REJ, 1),
       "Failed to register IP address: Parameter error (1)", TsiReject::RegistrationRejected,
       {"TSI_UDP_PCEP_DEASSOCIATE_REQ", "TSI_UDP_CONNECTION_CLOSE_FWD"}},
      {"registration rejected, odd cause", Stage::Associated, rej(IP_ADDRESS_REGISTER_REJ, 4711),
       "Failed to register IP address: Unknown (4711)", TsiReject::RegistrationRejected,
       {"TSI_UDP_PCEP_DEASSOCIATE_REQ", "TSI_UDP_CONNECTION_CLOSE_FWD"}},
      {"no indication", Stage::Registered,
       [](TsiUdpHandlerTest& t, uint32_t) { t.advance(seconds(2)); },
       "Failed to associate PCEP: Invalid LDN", TsiReject::NoRegistrationIndication, fromRegistered},
      {"session in the failed list", Stage::SetupSent,
       [](TsiUdpHandlerTest& t, uint32_t p) {
         // The key sits in the failed list with cause 0 next to an unrelated entry, and only 98 is
         // set up, so the session counts as failed.
         t.receive(setupCfm(p, {{99, 1}, {t.sessionKey(p), 0}}, {98}));
       },
       "Failed to setup TSI UDP session: Out of resources (0)", TsiReject::SessionSetupFailed, fromRegistered},
      {"session in neither list", Stage::SetupSent,
       [](TsiUdpHandlerTest& t, uint32_t p) { t.receive(setupCfm(p, {{99, 1}}, {98})); },
       "TSI UDP Session mismatch detected", TsiReject::SessionMismatch, fromRegistered},
      {"failed count beyond its slots", Stage::SetupSent,
       [](TsiUdpHandlerTest& t, uint32_t p) { t.receive(setupCfm(p, {}, {}).be32(12, 12)); },
       "Invalid TSI_UDP_SESSION_SETUP_CFM", TsiReject::InvalidAnswer, fromRegistered},
      {"set-up count past the end", Stage::SetupSent,
       [](TsiUdpHandlerTest& t, uint32_t p) { t.receive(setupCfm(p, {}, {t.sessionKey(p)}).be32(104, 2)); },
       "Invalid TSI_UDP_SESSION_SETUP_CFM", TsiReject::InvalidAnswer, fromRegistered},
      {"associate confirm too short", Stage::Connected,
       [](TsiUdpHandlerTest& t, uint32_t p) { t.receive(tsiSignal(PCEP_ASSOCIATE_CFM, p, kServerRef, 20)); },
       "Invalid TSI_UDP_PCEP_ASSOCIATE_CFM", TsiReject::InvalidAnswer, {"TSI_UDP_CONNECTION_CLOSE_FWD"}},
      {"reject without connRef", Stage::Created,
       [](TsiUdpHandlerTest& t, uint32_t p) { t.receive(tsiSignal(CONNECTION_ESTABLISH_REJ, p).resize(10)); },
       "Invalid TSI_UDP_CONNECTION_ESTABLISH_REJ", TsiReject::InvalidAnswer, {}},
      {"service silent after the association", Stage::Associated,
       [](TsiUdpHandlerTest& t, uint32_t) { t.advance(seconds(10)); },
       "TSI UDP service did not answer", TsiReject::ServiceDidNotAnswer,
       {"TSI_UDP_PCEP_DEASSOCIATE_REQ", "TSI_UDP_CONNECTION_CLOSE_FWD"}},
      // Silence on the connection request: see RemovalWhileConnectingWaitsForTheAnswer.
  };
  // One located service serves every case; each case creates a fresh session, so procRefs differ.
  locateService();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    results.clear();
    const uint32_t p = create();
    driveTo(p, c.stage);
    // Expected counters copy the current ones and add this case's reason and one walk back, so
    // earlier cases do not disturb the comparison.
    const size_t before = itc.sent.size();
    DiagHandlerCounters expected = counters;
    expected.rejected(c.reason);
    ++expected.sessionsWalkedBack;
    c.fail(*this, p);
    EXPECT_EQ(errors(), std::vector<std::string>{c.text});
    EXPECT_EQ(counters.setupsRejected, expected.setupsRejected);
    EXPECT_EQ(counters.sessionsWalkedBack, expected.sessionsWalkedBack);
    // Answer the walk back's requests until the session is gone.
    for (int guard = 0; guard < 5 && handler->session(p) != nullptr; ++guard) {
      // Answers whichever undo was sent last, for at most five rounds; confirms are what move the
      // walk back along, and the close needs none.
      const uint32_t last = itc.sent.back().msgno();
      if (last == IP_ADDRESS_UNREGISTER_REQ) receive(tsiSignal(IP_ADDRESS_UNREGISTER_CFM, p));
      if (last == PCEP_DEASSOCIATE_REQ) receive(tsiSignal(PCEP_DEASSOCIATE_CFM, p));
    }
    EXPECT_EQ(handler->session(p), nullptr);
    EXPECT_EQ(sentNames(before), c.walkBack);
    // A minute later there is still exactly one result, so no leftover timer reports again.
    advance(seconds(60));
    EXPECT_EQ(results.size(), 1u);
  }
}


TEST_F(TsiUdpHandlerTest, LateIndicationAfterTheTimeoutKeepsWalkingBack) {
  locateService();
  const uint32_t p = create();
  driveTo(p, Stage::Registered);
  // The 2 s indication wait expires: the error goes out and the unregister starts.
  advance(seconds(2));
  EXPECT_EQ(errors(), std::vector<std::string>{"Failed to associate PCEP: Invalid LDN"});
  EXPECT_EQ(itc.sent.back().msgno(), IP_ADDRESS_UNREGISTER_REQ);
  const size_t before = itc.sent.size();
  // A late indication must not restart the setup, so nothing is sent.
  receive(indication(p));
  EXPECT_EQ(itc.sent.size(), before);  // no SESSION_SETUP_REQ
  receive(tsiSignal(IP_ADDRESS_UNREGISTER_CFM, p));
  receive(tsiSignal(PCEP_DEASSOCIATE_CFM, p));
  EXPECT_EQ(sentNames(before), (std::vector<std::string>{"TSI_UDP_PCEP_DEASSOCIATE_REQ", "TSI_UDP_CONNECTION_CLOSE_FWD"}));
  EXPECT_EQ(handler->sessionCount(), 0u);
  EXPECT_EQ(results.size(), 1u);
}

TEST_F(TsiUdpHandlerTest, SetupAnswersDuringTheWalkBackAreRecordedAndUndone) {
  locateService();
  const uint32_t p = create();
  // The register request is still open, so the removal can only start with the deassociation.
  driveTo(p, Stage::Associated);  // REGISTER_REQ outstanding
  handler->removeSession(p);
  const size_t before = itc.sent.size();
  EXPECT_EQ(itc.sent.back().msgno(), PCEP_DEASSOCIATE_REQ);
  // The registration went through after all: no indication wait, no error.
  receive(tsiSignal(IP_ADDRESS_REGISTER_CFM, p, kServerRef, 16).be32(12, kIpAddressRef));
  // The register confirm above is recorded, so the address gets unregistered later; neither it nor
  // this indication starts a wait, an error or a setup request.
  receive(indication(p));
  advance(seconds(5));  // past the indication wait, within the answer bound
  EXPECT_EQ(itc.sent.size(), before);
  // Once the deassociation is confirmed, the recorded address is unregistered before the close.
  receive(tsiSignal(PCEP_DEASSOCIATE_CFM, p));
  receive(tsiSignal(IP_ADDRESS_UNREGISTER_CFM, p));
  EXPECT_EQ(sentNames(before),
            (std::vector<std::string>{"TSI_UDP_IP_ADDRESS_UNREGISTER_REQ", "TSI_UDP_CONNECTION_CLOSE_FWD"}));
  EXPECT_EQ(handler->sessionCount(), 0u);
  EXPECT_TRUE(results.empty());
}

TEST_F(TsiUdpHandlerTest, RemoveSessionUndoesFromTheHighestStage) {
  // For each highest stage reached: what removal sends at once and whether the session is erased
  // at that point.
  struct Case {
    Stage stage;
    std::vector<std::string> sent;  // right away
    bool erased;
  } cases[] = {
      {Stage::Created, {}, false},  // kept for the connection answer
      {Stage::Connected, {"TSI_UDP_CONNECTION_CLOSE_FWD"}, true},
      {Stage::Associated, {"TSI_UDP_PCEP_DEASSOCIATE_REQ"}, false},
      {Stage::Registered, {"TSI_UDP_IP_ADDRESS_UNREGISTER_REQ"}, false},
      {Stage::SetUp, {"TSI_UDP_SESSION_RELEASE_REQ"}, false},
  };
  locateService();
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.stage));
    const uint32_t p = create();
    driveTo(p, c.stage);
    results.clear();
    const size_t before = itc.sent.size();
    // Called twice; the second call must add nothing to what the first sent.
    handler->removeSession(p);
    handler->removeSession(p);  // a second call sends nothing more
    EXPECT_EQ(sentNames(before), c.sent);
    EXPECT_EQ(handler->session(p) == nullptr, c.erased);
    // Thirty seconds is past the setup guard, yet no callback fires after the removal.
    advance(seconds(30));
    EXPECT_TRUE(results.empty());  // removing disarms both callbacks
  }
  // An unknown procRef only logs at DEBUG.
  handler->removeSession(77);
  EXPECT_TRUE(log::capture::contains(Level::DEBUG, "TSI Session not found (procRef=77)"));
}

// The connection request is still unanswered when the session goes.  The
// controller already has its answer, so no callback runs any more; but a
// connection the service opens after all must still be closed.
TEST_F(TsiUdpHandlerTest, RemovalWhileConnectingWaitsForTheAnswer) {
  // Two ways a session leaves while its establish request is open: removeSession, which reports
  // nothing, or the setup guard's timeout, which reports one error.
  struct Removal {
    const char* name;
    std::function<void(TsiUdpHandlerTest&, uint32_t)> remove;
    std::vector<std::string> errors;
  };
  const Removal removals[] = {
      {"removeSession", [](TsiUdpHandlerTest& t, uint32_t p) { t.handler->removeSession(p); }, {}},
      {"setup guard", [](TsiUdpHandlerTest& t, uint32_t) { t.advance(seconds(10)); },
       {"TSI UDP service did not answer"}},
  };
  struct Answer {
    const char* name;
    std::function<Bytes(uint32_t)> signal;
    bool closes;
    std::string debug;  // followed by the procRef
    std::string error;  // ditto; empty: no ERROR line at all
  };
  // Answers arriving after the removal: a confirm leaves a connection to close with its serverRef,
  // a reject leaves none, and a 12-byte confirm is too short to name one.
  const Answer answers[] = {
      {"confirm", [](uint32_t p) { return tsiSignal(CONNECTION_ESTABLISH_CFM, p, kServerRef, 16); }, true,
       "Closing the connection of a removed TSI session (procRef=", ""},
      {"reject", [](uint32_t p) { return tsiSignal(CONNECTION_ESTABLISH_REJ, p, kServerRef, 16).be32(12, 1); },
       false, "Removed TSI session got no connection (procRef=", ""},
      // Unreadable, so nothing to close: as for a session not being removed.
      {"malformed confirm", [](uint32_t p) { return tsiSignal(CONNECTION_ESTABLISH_CFM, p, kServerRef, 12); },
       false, "Removed TSI session got no connection (procRef=",
       "Invalid TSI_UDP_CONNECTION_ESTABLISH_CFM of 12 bytes (procRef="},
  };
  locateService();
  for (const Removal& r : removals) {
    for (const Answer& a : answers) {
      SCOPED_TRACE(std::string(r.name) + ", " + a.name);
      results.clear();
      const uint32_t p = create();
      const std::string ref = std::to_string(p);
      ASSERT_EQ(itc.sent.back().msgno(), CONNECTION_ESTABLISH_REQ);
      const size_t before = itc.sent.size();
      r.remove(*this, p);
      handler->removeSession(p);  // nothing more to start
      // Nine seconds without an answer: nothing is sent and the session is kept, so kAnswerWait is
      // longer than that.
      advance(seconds(9));
      EXPECT_EQ(itc.sent.size(), before);
      ASSERT_NE(handler->session(p), nullptr);
      EXPECT_TRUE(log::capture::contains(Level::DEBUG, "TSI session removal waits for the connection answer (procRef=" +
                                                           ref + ", clientRef=168496141)"));
      EXPECT_EQ(errors(), r.errors);

      // Cleared so the ERROR check below sees only lines caused by the answer.
      log::capture::clear();
      receive(a.signal(p));
      std::vector<std::vector<uint8_t>> sent;
      for (size_t i = before; i < itc.sent.size(); ++i) sent.push_back(itc.sent[i].bytes);
      std::vector<std::vector<uint8_t>> expected;
      // A 12-byte close with the procRef and the serverRef from the confirm.
      if (a.closes) expected.push_back(Bytes(12).host32(0, CONNECTION_CLOSE_FWD).be32(4, p).be32(8, kServerRef).vec());
      EXPECT_EQ(sent, expected);
      EXPECT_EQ(handler->session(p), nullptr);
      EXPECT_TRUE(log::capture::contains(Level::DEBUG, a.debug + ref + (a.closes ? ", serverRef=12648430)" : ")")));
      EXPECT_TRUE(
          log::capture::contains(Level::DEBUG, "Removing TSI session (procRef=" + ref + ", clientRef=168496141)"));
      const std::vector<std::string> errorLines =
          a.error.empty() ? std::vector<std::string>{} : std::vector<std::string>{a.error + ref + ")"};
      EXPECT_EQ(log::capture::messages(Level::ERROR), errorLines);
      EXPECT_EQ(errors(), r.errors);  // still the one answer at most
      EXPECT_EQ(results.size(), r.errors.size());
    }
  }
  EXPECT_EQ(handler->sessionCount(), 0u);
  // Only what reached a controller counts as a reject: the answers after
  // the removal count nowhere.
  DiagHandlerCounters expected;
  // Only the setup-guard removal reports, once per answer row: three ServiceDidNotAnswer rejects,
  // and nothing from the answers.
  for (size_t i = 0; i < std::size(answers); ++i) expected.rejected(TsiReject::ServiceDidNotAnswer);
  EXPECT_EQ(counters.setupsRejected, expected.setupsRejected);
}

// A walk back waits for each answer at most kAnswerWait, the connection
// answer that a removal waits for included; then the session is forgotten,
// its connection closed at the service.  A connection confirmed only after
// that is closed at once, with the serverRef of the confirm.
TEST_F(TsiUdpHandlerTest, WalkBackForgetsASessionWhoseAnswerDoesNotComeAndClosesItsConnection) {
  // Logged in decimal as 219540062; because it differs from kServerRef, it shows which reference a
  // close carries.
  constexpr uint32_t kLateServerRef = 0x0D15EA5E;
  using Step = std::function<void(TsiUdpHandlerTest&, uint32_t)>;
  const Step remove = [](TsiUdpHandlerTest& t, uint32_t p) { t.handler->removeSession(p); };
  struct Case {
    const char* name;
    Stage stage;
    Step start;
    uint32_t request;  // the unanswered one
    uint32_t answer;   // to it, coming too late
  } cases[] = {
      {"connection, removed", Stage::Created, remove, CONNECTION_ESTABLISH_REQ, CONNECTION_ESTABLISH_CFM},
      {"connection, setup guard", Stage::Created, [](TsiUdpHandlerTest& t, uint32_t) { t.advance(seconds(10)); },
       CONNECTION_ESTABLISH_REQ, CONNECTION_ESTABLISH_CFM},
      {"release", Stage::SetUp, remove, SESSION_RELEASE_REQ, SESSION_RELEASE_CFM},
      {"release, confirm malformed",  Stage::SetUp,
       [](TsiUdpHandlerTest& t, uint32_t p) {
         // The 10-byte release confirm is dropped, so the release is still awaited and its wait
         // runs out like the others.
         t.handler->removeSession(p);
         t.receive(tsiSignal(SESSION_RELEASE_CFM, p).resize(10));
       },
       SESSION_RELEASE_REQ, SESSION_RELEASE_CFM},
      {"unregistration", Stage::Registered, remove, IP_ADDRESS_UNREGISTER_REQ, IP_ADDRESS_UNREGISTER_CFM},
      {"deassociation", Stage::Associated, remove, PCEP_DEASSOCIATE_REQ, PCEP_DEASSOCIATE_CFM},
  };
  locateService();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const uint32_t p = create();
    const std::string ref = std::to_string(p);
    // A session still connecting holds no connection until its confirm; every later stage has one
    // to close when forgotten.
    const bool connected = c.stage != Stage::Created;
    driveTo(p, c.stage);
    c.start(*this, p);
    // Taken after the start step, so the window holds only what forgetting sends.
    size_t before = itc.sent.size();
    log::capture::clear();
    // One millisecond short of kAnswerWait the session is kept; the next millisecond forgets it.
    advance(TsiUdpHandler::kAnswerWait - milliseconds(1));
    ASSERT_NE(handler->session(p), nullptr);
    ASSERT_EQ(itc.sent.size(), before);
    advance(milliseconds(1));
    EXPECT_EQ(handler->session(p), nullptr);
    EXPECT_EQ(log::capture::messages(Level::ERROR),
              std::vector<std::string>{std::string("TSI session forgotten: no answer to ") + signalName(c.request) +
                                       " (procRef=" + ref + ", clientRef=168496141)"});
    std::vector<std::vector<uint8_t>> closes;
    // A connected session's close uses kServerRef from its earlier confirm.
    if (connected) closes.push_back(Bytes(12).host32(0, CONNECTION_CLOSE_FWD).be32(4, p).be32(8, kServerRef).vec());
    std::vector<std::vector<uint8_t>> sent;
    for (size_t i = before; i < itc.sent.size(); ++i) sent.push_back(itc.sent[i].bytes);
    EXPECT_EQ(sent, closes) << "the connection it held, and only that, is closed";

    before = itc.sent.size();
    // The late answer names a forgotten procRef, so it is logged as an unknown session, with
    // connRef shown as 219540062.
    receive(tsiSignal(c.answer, p, kLateServerRef, 16));
    EXPECT_TRUE(log::capture::contains(Level::ERROR, "Unknown TSI session (procRef=" + ref + ", connRef=219540062)"));
    sent.clear();
    for (size_t i = before; i < itc.sent.size(); ++i) sent.push_back(itc.sent[i].bytes);
    closes.clear();
    // Only a session forgotten while connecting gets its late confirm closed, and the close uses
    // the confirm's own serverRef.
    if (!connected) {
      closes.push_back(Bytes(12).host32(0, CONNECTION_CLOSE_FWD).be32(4, p).be32(8, kLateServerRef).vec());
      EXPECT_TRUE(log::capture::contains(Level::DEBUG, "Closing the connection of a forgotten TSI session (procRef=" +
                                                           ref + ", serverRef=219540062)"));
    }
    EXPECT_EQ(sent, closes) << "a late connection is closed, nothing else goes";
  }
  EXPECT_EQ(handler->sessionCount(), 0u);
  // Forgetting reports nothing: the one error is the setup guard's.
  EXPECT_EQ(errors(), std::vector<std::string>{"TSI UDP service did not answer"});
  // One forgotten-unanswered count per case, six in all.
  EXPECT_EQ(counters.sessionsForgottenUnanswered, std::size(cases));
}

// Only a well-formed confirm of a procRef handed out and forgotten, from
// the service, names a connection to close.
TEST_F(TsiUdpHandlerTest, LateConnectionAnswersThatNameNoConnectionCloseNothing) {
  locateService();
  const uint32_t p = create();
  // Removed while connecting, then forgotten after kAnswerWait with no answer yet.
  handler->removeSession(p);
  advance(TsiUdpHandler::kAnswerWait);
  ASSERT_EQ(handler->session(p), nullptr);
  const size_t before = itc.sent.size();
  struct Case {
    const char* name;
    Bytes bytes;
    itc_mbox_id_t from;
  } cases[] = {
      {"reject", tsiSignal(CONNECTION_ESTABLISH_REJ, p, kServerRef, 16).be32(12, 1), kService},
      {"malformed confirm", tsiSignal(CONNECTION_ESTABLISH_CFM, p, kServerRef, 12), kService},
      {"confirm from another mailbox", tsiSignal(CONNECTION_ESTABLISH_CFM, p, kServerRef, 16), kStranger},
      {"confirm of a procRef never handed out", tsiSignal(CONNECTION_ESTABLISH_CFM, p + 1, kServerRef, 16), kService},
  };
  // None of these is a well-formed confirm from the service for p, so none may send a close.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    receive(c.bytes, c.from);
    EXPECT_EQ(itc.sent.size(), before);
  }
}

// Each answer of the walk back has a bound of its own: a slow service that
// does answer is walked all the way back.
TEST_F(TsiUdpHandlerTest, EachAnswerOfTheWalkBackHasItsOwnBound) {
  locateService();
  const uint32_t p = create();
  driveTo(p, Stage::SetUp);
  // Each wait stays 1 ms under kAnswerWait, yet the three waits together far exceed it; the
  // session survives only because each request starts a bound of its own.
  const milliseconds slow = TsiUdpHandler::kAnswerWait - milliseconds(1);
  handler->removeSession(p);
  advance(slow);
  receive(tsiSignal(SESSION_RELEASE_CFM, p));
  // The release pause runs out and the unregister goes, so stage reports Unregistering.
  advance(TsiUdpHandler::kReleasePause);
  EXPECT_EQ(handler->stage(p), TsiSessionStage::Unregistering);
  advance(slow);
  receive(tsiSignal(IP_ADDRESS_UNREGISTER_CFM, p));
  advance(slow);
  receive(tsiSignal(PCEP_DEASSOCIATE_CFM, p));
  EXPECT_EQ(handler->session(p), nullptr);
  EXPECT_EQ(itc.sent.back().msgno(), CONNECTION_CLOSE_FWD);
  // No ERROR line, because nothing was forgotten.
  EXPECT_TRUE(log::capture::messages(Level::ERROR).empty());
}

TEST_F(TsiUdpHandlerTest, StageFollowsTheSessionBothWays) {
  using Step = std::function<void(TsiUdpHandlerTest&, uint32_t)>;
  const Step nothing = [](TsiUdpHandlerTest&, uint32_t) {};
  const Step remove = [](TsiUdpHandlerTest& t, uint32_t p) { t.handler->removeSession(p); };
  struct Case {
    Stage stage;
    Step then;
    TsiSessionStage expected;
    const char* name;
  } cases[] = {
      {Stage::Created, nothing, TsiSessionStage::Connecting, "connecting"},
      {Stage::Connected, nothing, TsiSessionStage::Associating, "associating"},
      {Stage::Associated, nothing, TsiSessionStage::Registering, "registering"},
      {Stage::Registered, nothing, TsiSessionStage::WaitingForIndication, "waiting for the indication"},
      {Stage::SetupSent, nothing, TsiSessionStage::SettingUp, "setting up"},
      {Stage::SetUp, nothing, TsiSessionStage::SetUp, "set up"},
      {Stage::SetUp, remove, TsiSessionStage::Releasing, "releasing"},
      {Stage::SetUp,
       [](TsiUdpHandlerTest& t, uint32_t p) {
         t.handler->removeSession(p);
         t.receive(tsiSignal(SESSION_RELEASE_CFM, p));
       },
       TsiSessionStage::Pausing, "pausing"},
      {Stage::Registered, remove, TsiSessionStage::Unregistering, "unregistering"},
      {Stage::Associated, remove, TsiSessionStage::Deassociating, "deassociating"},
      {Stage::Created, remove, TsiSessionStage::Closing, "closing"},
  };
  locateService();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const uint32_t p = create();
    driveTo(p, c.stage);
    c.then(*this, p);
    // The stage and its printable name are both checked.
    EXPECT_EQ(handler->stage(p), c.expected);
    EXPECT_STREQ(stageName(handler->stage(p)), c.name);
  }
  // Not yet located: waiting to connect.
  handler = std::make_unique<TsiUdpHandler>(timers, counters);
  // The assignment destroyed the old handler; the new one is only subscribed, and its first
  // session already reports Connecting.
  init();
  EXPECT_EQ(handler->stage(create()), TsiSessionStage::Connecting);
}

// The located service's mailbox is watched.  When it goes, the setups still
// waiting get their one reject, every session is forgotten without a word
// to the dead mailbox, and the service is looked for again.
TEST_F(TsiUdpHandlerTest, LostServiceRejectsWaitingSetupsForgetsEverySessionAndIsFoundAgain) {
  locateService();
  // Locating also starts one monitor on the service mailbox; its notice is a 12-byte ITC_MONITOR
  // message.
  ASSERT_EQ(itc.monitors.size(), 1u);
  EXPECT_EQ(itc.monitors[0].watched, kService);
  const SentMessage notice = itc.snapshot(itc.monitors[0].msg);
  EXPECT_EQ(notice.bytes, Bytes(12).host32(0, ITC_MONITOR).vec());

  // rejected marks sessions whose setup still waits and was not removed: Registered, Created,
  // Associated. Set-up sessions already have their success, and removed ones have disarmed
  // callbacks.
  struct Session {
    Stage stage;
    bool removed;
    bool rejected;
  } const sessions[] = {
      {Stage::SetUp, false, false},  {Stage::Registered, false, true}, {Stage::Created, false, true},
      {Stage::SetUp, true, false},   {Stage::Created, true, false},    {Stage::Associated, false, true},
  };
  std::vector<uint32_t> refs;
  std::vector<std::string> expectedErrors;
  for (const Session& s : sessions) {
    const uint32_t p = create();
    driveTo(p, s.stage);
    if (s.removed) handler->removeSession(p);
    refs.push_back(p);
    if (s.rejected) expectedErrors.push_back("TSI UDP service lost");
  }
  // Drops the two set-up successes, so only the loss errors remain.
  results.clear();
  const size_t before = itc.sent.size();

  // Only the notice from the service's own mailbox counts.
  itc_msg* forged = itc.makeMessage(Bytes(12).host32(0, ITC_MONITOR), kStranger);
  // A monitor notice from kStranger is logged as unexpected and keeps every session.
  EXPECT_TRUE(handler->handleSignal(forged, kStranger, 12));
  itc.free(&forged);
  EXPECT_TRUE(log::capture::contains(Level::ERROR, "TSI_UDP_ITC_MONITOR from unexpected mailbox 16385"));
  EXPECT_EQ(handler->sessionCount(), refs.size());

  // The fake's notice for monitor 0, coming from kService.
  itc_msg* lost = itc.takeMonitorNotification(0);
  EXPECT_TRUE(handler->handleSignal(lost, kService, 12));
  itc.free(&lost);
  // All six sessions are forgotten, removed ones included; 16384 is kService.
  EXPECT_TRUE(log::capture::contains(Level::ERROR, "TSI UDP service lost (mailbox 16384): 6 sessions forgotten"));
  EXPECT_EQ(errors(), expectedErrors);
  EXPECT_EQ(counters.serviceLost, 1u);
  EXPECT_EQ(counters.sessionsForgottenServiceLost, 6u);
  EXPECT_EQ(counters.rejectedCount(TsiReject::ServiceLost), expectedErrors.size());
  for (const Result& r : results) EXPECT_TRUE(r.procRef == refs[1] || r.procRef == refs[2] || r.procRef == refs[5]);
  EXPECT_EQ(handler->sessionCount(), 0u);
  EXPECT_EQ(handler->serviceMailbox(), ITC_NO_MBOX);
  // Nothing goes to the dead mailbox, not even a close for connected sessions.
  EXPECT_EQ(itc.sent.size(), before);
  // A second subscribe, to find the service again.
  EXPECT_EQ(ns.subscribed, (std::vector<std::string>{"TSI_UDP_SERVICE_NAME", "TSI_UDP_SERVICE_NAME"}));

  // The dead instance's late answers (a connection among them), a second
  // notice and a release of a forgotten session change nothing.
  receive(tsiSignal(SESSION_RELEASE_CFM, refs[3]));
  // refs[3] was releasing and refs[4] connecting when removed; these answers now name forgotten
  // sessions.
  receive(tsiSignal(CONNECTION_ESTABLISH_CFM, refs[4], kServerRef, 16));
  itc_msg* again = itc.makeMessage(Bytes(12).host32(0, ITC_MONITOR), kService);
  handler->handleSignal(again, kService, 12);
  itc.free(&again);
  // refs[0] was set up before the loss and is now unknown.
  handler->removeSession(refs[0]);
  EXPECT_TRUE(log::capture::contains(Level::DEBUG, "TSI Session not found (procRef=" + std::to_string(refs[0]) + ")"));
  advance(seconds(60));
  EXPECT_EQ(itc.sent.size(), before);
  EXPECT_EQ(results.size(), expectedErrors.size());
  EXPECT_EQ(counters.serviceLost, 1u);
  // serviceFound stays 1 until the next instance is located.
  EXPECT_EQ(counters.serviceFound, 1u);

  // A setup meanwhile waits, and connects to the instance found next.
  const uint32_t waiting = create();
  // With no service, the new session waits without sending.
  EXPECT_EQ(itc.sent.size(), before);
  constexpr itc_mbox_id_t kNewService = 0x4002;
  itc.names["tsi_udp_service_2"] = kNewService;
  ns.announce(TsiUdpHandler::kServiceName, "tsi_udp_service_2");
  ASSERT_EQ(itc.locates.size(), 2u);
  EXPECT_EQ(itc.locates[1].name, "tsi_udp_service_2");
  itc_msg* found = itc.takeLocateReply(1, kNewService);
  handler->handleSignal(found, kNewService, 12);
  itc.free(&found);
  EXPECT_EQ(handler->serviceMailbox(), kNewService);
  EXPECT_EQ(handler->serviceName(), "tsi_udp_service_2");
  EXPECT_EQ(counters.serviceFound, 2u);
  // Exactly one new message: the waiting session's establish request to the new mailbox.
  ASSERT_EQ(itc.sent.size(), before + 1);
  EXPECT_EQ(itc.sent.back().msgno(), CONNECTION_ESTABLISH_REQ);
  EXPECT_EQ(itc.sent.back().to, kNewService);
  EXPECT_EQ(itc.sent.back().be32(4), waiting);
  // The new instance gets a monitor of its own.
  ASSERT_EQ(itc.monitors.size(), 2u);
  EXPECT_EQ(itc.monitors[1].watched, kNewService);
}

// Nothing was asked of the service, so there is nothing to wait for.
TEST_F(TsiUdpHandlerTest, SessionThatNeverReachedTheServiceIsErasedAtOnce) {
  struct Case {
    const char* name;
    std::function<void(TsiUdpHandlerTest&, uint32_t)> remove;
    std::vector<std::string> errors;
  } cases[] = {
      {"removeSession", [](TsiUdpHandlerTest& t, uint32_t p) { t.handler->removeSession(p); }, {}},
      {"setup guard", [](TsiUdpHandlerTest& t, uint32_t) { t.advance(seconds(10)); },
       {"TSI UDP service did not answer"}},
  };
  // Only subscribed: the service is not located during the loop.
  init();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    results.clear();
    const uint32_t p = create();
    // Nine seconds in, the setup guard has not fired yet.
    advance(seconds(9));
    EXPECT_TRUE(results.empty());
    // Either removal erases the session at once, since nothing was ever sent for it.
    c.remove(*this, p);
    EXPECT_EQ(errors(), c.errors);
    EXPECT_EQ(handler->session(p), nullptr);
  }
  // Located afterwards: nobody left to connect.
  ns.announce(TsiUdpHandler::kServiceName, kHuntpath);
  // The locate reply finds no session left to connect.
  itc_msg* msg = itc.takeLocateReply(0, kService);
  handler->handleSignal(msg, kService, 12);
  itc.free(&msg);
  EXPECT_EQ(handler->serviceMailbox(), kService);
  EXPECT_TRUE(itc.sent.empty());
}

TEST_F(TsiUdpHandlerTest, SignalsFromAnyOtherMailboxAreDropped) {
  init();
  const uint32_t p = create();
  // Not even located yet: nobody is the service.
  EXPECT_TRUE(receive(tsiSignal(CONNECTION_ESTABLISH_CFM, p, kServerRef, 16), kService));
  ns.announce(TsiUdpHandler::kServiceName, kHuntpath);
  itc_msg* msg = itc.takeLocateReply(0, kService);
  handler->handleSignal(msg, kService, 12);
  itc.free(&msg);
  const size_t before = itc.sent.size();
  // From kStranger both confirm and reject are dropped: the session stays unconnected and no
  // callback runs.
  EXPECT_TRUE(receive(tsiSignal(CONNECTION_ESTABLISH_CFM, p, kServerRef, 16), kStranger));
  EXPECT_TRUE(receive(tsiSignal(CONNECTION_ESTABLISH_REJ, p, kServerRef, 16), kStranger));
  EXPECT_EQ(itc.sent.size(), before);
  EXPECT_FALSE(handler->session(p)->connected());
  EXPECT_TRUE(results.empty());
  EXPECT_TRUE(log::capture::contains(Level::ERROR, "TSI UDP signal 27263809 from unexpected mailbox 16384"));
  EXPECT_TRUE(log::capture::contains(Level::ERROR, "TSI UDP signal 27263810 from unexpected mailbox 16385"));
}

TEST_F(TsiUdpHandlerTest, UnknownSessionsAndNumbersAreLoggedInThatOrder) {
  locateService();
  const uint32_t p = create();
  // Each row yields exactly one ERROR line. An unknown procRef is reported as an unknown session
  // before its number is checked; with a known procRef, an unknown number or SESSION_SETUP_REQ is
  // an unknown signal. A 7-byte signal cannot hold the procRef at 4 to 7. The last two numbers are
  // not taken as TSI signals, so receive returns false.
  struct Case {
    Bytes bytes;
    bool tsi;
    const char* error;
  } cases[] = {
      {tsiSignal(CONNECTION_ESTABLISH_CFM, 99, 5, 16), true, "Unknown TSI session (procRef=99, connRef=5)"},
      {tsiSignal(0x01A00360, 99, 5, 16), true, "Unknown TSI session (procRef=99, connRef=5)"},
      {tsiSignal(0x01A00360, p, 5, 16), true, "Unknown TSI UDP signal: 27263840 (procRef=0, connRef=5)"},
      {tsiSignal(SESSION_SETUP_REQ, p, 5, 72), true, "Unknown TSI UDP signal: 27263823 (procRef=0, connRef=5)"},
      {tsiSignal(CONNECTION_ESTABLISH_CFM, p, 5).resize(7), true, "Dropped TSI UDP signal 27263809 of 7 bytes: no procRef"},
      {Bytes(16).host32(0, 0x01A00381), false, "Unknown signal received, msgno=27263873"},
      {Bytes(8).host32(0, 0x0170802D), false, "Unknown signal received, msgno=24150061"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    log::capture::clear();
    EXPECT_EQ(receive(c.bytes), c.tsi);
    EXPECT_EQ(log::capture::messages(Level::ERROR), std::vector<std::string>{c.error});
  }
  // Only the establish request from create was sent.
  EXPECT_EQ(itc.sent.size(), 1u);
  EXPECT_TRUE(results.empty());
  EXPECT_FALSE(handler->session(p)->connected());
}

TEST_F(TsiUdpHandlerTest, AnswersNobodyWaitsForAreDropped) {
  locateService();
  const uint32_t p = create();
  // The session waits only for its connection confirm; each of these is dropped and changes no
  // field.
  const Bytes unexpected[] = {
      tsiSignal(PCEP_ASSOCIATE_CFM, p, kServerRef, 24),   // before the connection
      tsiSignal(IP_ADDRESS_REGISTER_IND, p, kServerRef, 40),
      tsiSignal(SESSION_RELEASE_CFM, p),                  // teardown answers while setting up
      tsiSignal(IP_ADDRESS_UNREGISTER_CFM, p),
      tsiSignal(PCEP_DEASSOCIATE_CFM, p),
      tsiSignal(PCEP_ASSOCIATE_CFM, p).resize(8),  // malformed and not awaited
  };
  for (const Bytes& b : unexpected) receive(b);
  EXPECT_EQ(itc.sent.size(), 1u);
  EXPECT_TRUE(results.empty());
  EXPECT_FALSE(handler->session(p)->connected());
  EXPECT_EQ(handler->session(p)->pcepRef, kTsiNone);
  EXPECT_EQ(handler->session(p)->indicatedAddress.length, 0u);
  EXPECT_TRUE(log::capture::contains(Level::ERROR, "Unexpected TSI_UDP_SESSION_RELEASE_CFM (procRef=0, connRef=12648430)"));
  EXPECT_TRUE(log::capture::contains(Level::ERROR, "Invalid TSI_UDP_PCEP_ASSOCIATE_CFM of 8 bytes (procRef=0)"));

  // A set-up session is not torn down behind the proxy's back.
  driveTo(p, Stage::SetUp);
  // Once set up, the session ignores a reject and an unrequested release confirm; five seconds
  // later nothing has been sent.
  const size_t before = itc.sent.size();
  receive(tsiSignal(CONNECTION_ESTABLISH_REJ, p, kServerRef, 16));
  receive(tsiSignal(SESSION_RELEASE_CFM, p));
  advance(seconds(5));
  EXPECT_EQ(itc.sent.size(), before);
  // The one result is the setup success from driveTo.
  EXPECT_EQ(results.size(), 1u);
  EXPECT_TRUE(handler->session(p)->setUp());
}

TEST_F(TsiUdpHandlerTest, DestroyingTheHandlerSendsNothingAndCancelsTimersAndTheWatch) {
  locateService();
  // a waits for its indication and b, after its release confirm, is in the release pause, so two
  // timers run when the handler goes.
  const uint32_t a = create();
  driveTo(a, Stage::Registered);
  const uint32_t b = create();
  driveTo(b, Stage::SetUp);
  handler->removeSession(b);
  receive(tsiSignal(SESSION_RELEASE_CFM, b));
  const size_t before = itc.sent.size();
  results.clear();
  // After destruction, the 60 s advance shows no timer of the handler fires; its monitor is
  // cancelled and nothing is sent to the service.
  handler.reset();
  advance(seconds(60));
  EXPECT_EQ(itc.sent.size(), before);
  EXPECT_TRUE(results.empty());
  ASSERT_EQ(itc.monitors.size(), 1u);
  EXPECT_EQ(itc.unmonitored, std::vector<itc_monitor_id_t>{itc.monitors[0].monitorId});
  EXPECT_EQ(itc.liveMessages(), 1u);  // the cancelled notice, still with the fake
}

}  // namespace
}  // namespace zun
