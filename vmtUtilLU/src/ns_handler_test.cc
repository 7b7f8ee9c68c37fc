/*
 * Tests NsHandler by giving it a RecordingNs library table and a FakeItc, then checking the libns
 * calls it makes, the names it keeps, the callbacks it runs and the log lines it writes. Tests
 * build raw name-server signals with Bytes and feed them through signal(), which also checks that
 * handleSignal leaves the message pointer alone so the fixture can free it. The subscription tests
 * follow a client reference from subscribe, to the response that binds it to a subscription id, to
 * the added indications for that id. The malformed-signal tests use a fixture whose TearDown
 * checks that one live subscription survives every dropped signal. The lookup tests build an ITC
 * block laid out as a chain of ns_lookup_entry records.
 */
#include "zun/ns_handler.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "fake_itc.h"
#include "message_builder.h"
#include "zun/log_capture.h"

namespace zun {
namespace {

using log::Level;
using testing::Bytes;
using testing::FakeItc;

// Mailbox id given to the handler. Every recorded libns call prints it as fff00000, and the
// expectations match that text.
constexpr uint32_t kOwn = 0xFFF00000;

// Records every libns call as one line and answers from its knobs.
struct RecordingNs {
  // One formatted line per libns call, in call order. Tests compare whole vectors, so the exact
  // text built in library() is part of every expectation.
  std::vector<std::string> calls;
  // A non-zero value makes the handler log the code as an error and leave the name out of
  // publishedNames, as the publish tests expect.
  std::map<std::string, int> publishCodes;    // absent: 0
  std::map<std::string, int> unpublishCodes;  // absent: 0
  // Head of the entry chain that lookup returns. The default nullptr makes both lookups see no
  // entries.
  ns_lookup_entry* lookupResult = nullptr;

  // Lowercase hex with no 0x and no padding, so kOwn prints as fff00000 and a max of 0xFFFFFFFF
  // prints as ffffffff.
  static std::string hex(uint32_t v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%x", static_cast<unsigned>(v));
    return buf;
  }
  static int code(const std::map<std::string, int>& codes, const char* name) {
    auto it = codes.find(name);
    return it == codes.end() ? 0 : it->second;
  }

  // The lambdas capture this, so this RecordingNs must outlive any handler using the table. The
  // fixture declares ns before handler, so handler is destroyed first.
  NsLibrary library() {
    NsLibrary lib;
    // Strings are quoted so that an empty extra or domain shows as ''.
    lib.publish = [this](const char* name, const char* extra, itc_mbox_id_t mbox, const char* domain) {
      calls.push_back(std::string("publish ") + name + " '" + extra + "' " + hex(mbox) + " '" + domain + "'");
      return code(publishCodes, name);
    };
    lib.unpublish = [this](const char* name, const char* extra, itc_mbox_id_t mbox, const char* domain) {
      calls.push_back(std::string("unpublish ") + name + " '" + extra + "' " + hex(mbox) + " '" + domain +
                      "'");
      return code(unpublishCodes, name);
    };
    // Always answers 0. The ref printed here is the client reference that a later subscribeRsp
    // must carry to bind a subscription id.
    lib.subscribe = [this](const char* name, const char* mode, uint64_t ref, itc_mbox_id_t mbox) {
      calls.push_back(std::string("subscribe ") + name + " " + mode + " " + std::to_string(ref) + " " +
                      hex(mbox));
      return 0;
    };
    lib.unsubscribe = [this](uint32_t id, itc_mbox_id_t mbox) {
      calls.push_back("unsubscribe " + std::to_string(id) + " " + hex(mbox));
      return 0;
    };
    // max and tmo are recorded so the lookup test can check that the handler asks for 0xffffffff
    // entries with 1000 as the timeout argument.
    lib.lookup = [this](const char* name, const char* domain, itc_mbox_id_t mbox, uint32_t max, int32_t tmo) {
      calls.push_back(std::string("lookup ") + name + " '" + domain + "' " + hex(mbox) + " " + hex(max) +
                      " " + std::to_string(tmo));
      return lookupResult;
    };
    return lib;
  }
};

// 16-byte NGNS_SUBSCRIBE_RSP: signal number at offset 0, subscription id at 4, and the client
// reference as a host-order 64-bit value at 8.
Bytes subscribeRsp(uint32_t subscriptionId, uint64_t clientRef) {
  return Bytes(16).host32(0, NGNS_SUBSCRIBE_RSP).host32(4, subscriptionId).host64(8, clientRef);
}

// An ADDED indication with the extra string right after the huntpath.
Bytes serviceAdded(uint32_t subscriptionId, const std::string& huntpath, const std::string& extra) {
  // Extra offset counted from the strings at byte 20. For huntpath "hp", pos is 3, so extra starts
  // at byte 23, and with extra "ex" the message is 26 bytes.
  const uint32_t pos = static_cast<uint32_t>(huntpath.size() + 1);
  // Bytes 8..11 and 16..19 stay zero; only the id at 4 and the extra position at 12 are set in the
  // header.
  return Bytes(20)
      .host32(0, NGNS_SERVICE_ADDED_IND)
      .host32(4, subscriptionId)
      .host32(12, pos)
      .cstr(20, huntpath)
      .cstr(20 + pos, extra);
}

// Joins with | so an empty extra shows as a trailing bar, for example "mbox-b|".
std::string show(const Ns::NsEntryS& e) { return e.huntpath + "|" + e.extra; }

std::vector<std::string> show(const std::vector<Ns::NsEntryS>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(show(e));
  return out;
}

class NsHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override { log::capture::clear(); }

  void signal(const Bytes& bytes) { signal(bytes, bytes.size()); }
  // size may be smaller than the buffer, to mimic what the main loop reports. The size-smaller
  // case in the bad-signal tests relies on the handler going by this value.
  void signal(const Bytes& bytes, size_t size) {
    itc_msg* msg = itc.makeMessage(bytes, 0x777);
    itc_msg* const original = msg;
    handler->handleSignal(msg, size);
    EXPECT_EQ(msg, original) << "the handler neither frees nor keeps the message";
    itc.free(&msg);
  }

  // Subscribes service, collecting what its callback gets into seen[service].
  void subscribeRecording(const std::string& service) {
    // service is captured by value, so each entry lands in seen under the name it was subscribed
    // with.
    handler->subscribe(service, [this, service](Ns::NsEntryS e) { seen[service].push_back(show(e)); });
  }

  FakeItc itc;
  RecordingNs ns;
  // Held in a unique_ptr so a test can destroy it mid-test with reset() and watch the unpublish
  // calls made during destruction.
  std::unique_ptr<NsHandler> handler = std::make_unique<NsHandler>(kOwn, itc, ns.library());
  // Callback output per service name, filled by subscribeRecording.
  std::map<std::string, std::vector<std::string>> seen;
};

// These three numbers are the signals the main loop must route to handleSignal. Construction alone
// makes no libns call.
TEST_F(NsHandlerTest, ConstructionCallsNothingAndListsTheThreeSignals) {
  EXPECT_TRUE(ns.calls.empty());
  EXPECT_EQ(handler->getSignals(), (std::vector<uint32_t>{0x01900000, 0x01900001, 0x01900002}));
}

// --- publishing ---

TEST_F(NsHandlerTest, PublishPassesTheFixedArgumentsAndRecordsOnlySuccesses) {
  // Only "bad" fails, with code 3. The error line names that code, and publishedNames lists only
  // svc.
  ns.publishCodes["bad"] = 3;
  handler->publish("svc");
  handler->publish("bad");
  EXPECT_EQ(ns.calls, (std::vector<std::string>{"publish svc '' fff00000 ''", "publish bad '' fff00000 ''"}));
  EXPECT_EQ(handler->publishedNames(), (std::vector<std::string>{"svc"}));
  EXPECT_EQ(log::capture::messages(Level::ERROR),
            (std::vector<std::string>{"Nameserver publish failed with code 3\n"}));
}

// a is published twice. One unpublish call drops both copies, and the logged failure code -2 does
// not keep them.
TEST_F(NsHandlerTest, UnpublishRemovesEveryCopyEvenWhenItFails) {
  ns.unpublishCodes["a"] = -2;
  handler->publish("a");
  handler->publish("b");
  handler->publish("a");
  ns.calls.clear();
  handler->unpublish("a");
  EXPECT_EQ(ns.calls, (std::vector<std::string>{"unpublish a '' fff00000 ''"}));
  EXPECT_EQ(handler->publishedNames(), (std::vector<std::string>{"b"}));
  EXPECT_EQ(log::capture::messages(Level::ERROR),
            (std::vector<std::string>{"Nameserver unpublish failed with code -2\n"}));
}

// The expected unpublishes are a, b, a. The failed publish and the already unpublished "gone" are
// absent, and the duplicate a is unpublished once per successful publish.
TEST_F(NsHandlerTest, DestructionUnpublishesOncePerSuccessfulPublishInOrder) {
  ns.publishCodes["failed"] = 1;
  handler->publish("a");
  handler->publish("b");
  handler->publish("failed");
  handler->publish("a");
  handler->publish("gone");
  handler->unpublish("gone");
  handler->subscribe("svc", [](Ns::NsEntryS) {});
  // Subscription id 4 for reference 0 makes svc active before destruction, yet no unsubscribe call
  // is expected.
  signal(subscribeRsp(4, 0));
  ns.calls.clear();
  handler.reset();
  // Subscriptions are left to the name server.
  EXPECT_EQ(ns.calls, (std::vector<std::string>{"unpublish a '' fff00000 ''", "unpublish b '' fff00000 ''",
                                                "unpublish a '' fff00000 ''"}));
}

// --- subscribing ---

TEST_F(NsHandlerTest, ClientReferencesCountUpAndAreNeverReused) {
  // References go 0, 1, 2 even though the first a was dropped before any response. The mode is
  // legacy in each call.
  handler->subscribe("a", [](Ns::NsEntryS) {});
  // Unsubscribing while the response is pending makes no libns call, so only the three subscribes
  // appear.
  handler->unsubscribe("a");
  handler->subscribe("a", [](Ns::NsEntryS) {});
  handler->subscribe("b", [](Ns::NsEntryS) {});
  EXPECT_EQ(ns.calls,
            (std::vector<std::string>{"subscribe a legacy 0 fff00000", "subscribe a legacy 1 fff00000",
                                      "subscribe b legacy 2 fff00000"}));
  EXPECT_TRUE(log::capture::contains(Level::DEBUG, "Subscribing on service a in nameserver"));
}

TEST_F(NsHandlerTest, SecondSubscribeIsDroppedAndTheFirstCallbackStays) {
  subscribeRecording("svc");
  bool secondCalled = false;
  // Same name again: no second subscribe call is made, and this callback is never stored.
  handler->subscribe("svc", [&](Ns::NsEntryS) { secondCalled = true; });
  EXPECT_EQ(ns.calls, (std::vector<std::string>{"subscribe svc legacy 0 fff00000"}));
  signal(subscribeRsp(7, 0));
  signal(serviceAdded(7, "hp", "x"));
  EXPECT_EQ(seen["svc"], (std::vector<std::string>{"hp|x"}));
  EXPECT_FALSE(secondCalled);
}

// Responses arrive out of order. Reference 1 (b) gets id 20 first, then reference 0 (a) gets id
// 10, and indications are routed by id rather than by arrival order.
TEST_F(NsHandlerTest, EachAddedIndicationCallsTheCallbackWithItsOwnStrings) {
  subscribeRecording("a");
  subscribeRecording("b");
  signal(subscribeRsp(20, 1));
  signal(subscribeRsp(10, 0));
  signal(serviceAdded(10, "mbox-1", "one"));
  signal(serviceAdded(20, "mbox-b", ""));
  signal(serviceAdded(10, "mbox-2", "two"));
  // extra need not follow the huntpath directly
  signal(Bytes(40)
             .host32(0, NGNS_SERVICE_ADDED_IND)
             .host32(4, 10)
             .host32(12, 12)
             .cstr(20, "far")
             .cstr(32, "away"));
  // The hand-built indication has position 12, so its extra starts at byte 32, past the zero bytes
  // after "far".
  EXPECT_EQ(seen["a"], (std::vector<std::string>{"mbox-1|one", "mbox-2|two", "far|away"}));
  EXPECT_EQ(seen["b"], (std::vector<std::string>{"mbox-b|"}));
  EXPECT_TRUE(log::capture::contains(Level::DEBUG, "Received NGNS_SUBSCRIBE_RSP"));
  EXPECT_TRUE(log::capture::contains(Level::DEBUG, "Received NGNS_SERVICE_ADDED_IND"));
}

// Unsubscribing before the response only forgets the name locally. The response with id 42 then
// matches no wanted reference and is ended at once with ns_unsubscribe, and later indications for
// 42 are ignored.
TEST_F(NsHandlerTest, UnsubscribeWhilePendingEndsTheSubscriptionWhenTheResponseComes) {
  subscribeRecording("svc");
  EXPECT_EQ(handler->subscribedServices(), std::vector<std::string>{"svc"});
  handler->unsubscribe("svc");
  EXPECT_TRUE(handler->subscribedServices().empty());
  EXPECT_EQ(ns.calls.size(), 1u) << "no ns_unsubscribe while pending";
  EXPECT_FALSE(log::capture::contains(Level::DEBUG, "Unsubscribing on service svc in nameserver"));
  signal(subscribeRsp(42, 0));
  EXPECT_EQ(ns.calls.back(), "unsubscribe 42 fff00000");
  EXPECT_TRUE(log::capture::contains(Level::DEBUG, "Received subscribe response for unwanted subscription"));
  signal(serviceAdded(42, "hp", "x"));
  EXPECT_TRUE(log::capture::contains(Level::DEBUG, "Received service added for unknown subscription"));
  EXPECT_TRUE(seen.empty());
}

TEST_F(NsHandlerTest, UnsubscribeOfAnActiveSubscriptionEndsItAtTheNameServer) {
  subscribeRecording("svc");
  subscribeRecording("other");
  signal(subscribeRsp(5, 0));
  signal(subscribeRsp(6, 1));
  // The list comes back in name order, not in subscribe order.
  EXPECT_EQ(handler->subscribedServices(), (std::vector<std::string>{"other", "svc"}));
  handler->unsubscribe("svc");
  EXPECT_EQ(handler->subscribedServices(), std::vector<std::string>{"other"});
  EXPECT_EQ(ns.calls.back(), "unsubscribe 5 fff00000");
  EXPECT_TRUE(log::capture::contains(Level::DEBUG, "Unsubscribing on service svc in nameserver"));
  // Indications for the ended id 5 reach no callback, while id 6 still reaches "other".
  signal(serviceAdded(5, "hp", "x"));
  signal(serviceAdded(6, "hp", "y"));
  EXPECT_EQ(seen["svc"].size(), 0u);
  EXPECT_EQ(seen["other"], (std::vector<std::string>{"hp|y"}));
  // A name that was never subscribed: nothing.
  const size_t calls = ns.calls.size();
  // Nothing is recorded for "never", so unsubscribe makes no libns call.
  handler->unsubscribe("never");
  EXPECT_EQ(ns.calls.size(), calls);
}

TEST_F(NsHandlerTest, ResponsesAndIndicationsThatMatchNothingAreDropped) {
  // Reference 123 was never handed out, so the response is ended at the name server right away.
  signal(subscribeRsp(9, 123));
  EXPECT_EQ(ns.calls, (std::vector<std::string>{"unsubscribe 9 fff00000"}));
  subscribeRecording("svc");
  signal(subscribeRsp(1, 0));
  signal(subscribeRsp(2, 0));  // the same reference again: no longer pending
  EXPECT_EQ(ns.calls.back(), "unsubscribe 2 fff00000");
  signal(serviceAdded(1, "hp", "x"));
  // Only the first response bound reference 0, so id 1 still delivers.
  EXPECT_EQ(seen["svc"].size(), 1u);
}

// Each of these signals is only logged at debug level. That covers a removed indication, one too
// short to hold an id, and a number outside the three from getSignals. There is no libns call, no
// callback and no error.
TEST_F(NsHandlerTest, RemovedAndUnknownSignalsAreOnlyLogged) {
  subscribeRecording("svc");
  signal(subscribeRsp(1, 0));
  ns.calls.clear();
  signal(Bytes(28).host32(0, NGNS_SERVICE_REMOVED_IND).host32(4, 1).cstr(20, "hp"));
  signal(Bytes(4).host32(0, NGNS_SERVICE_REMOVED_IND));
  signal(Bytes(8).host32(0, 0x01900003));
  EXPECT_EQ(log::capture::messages(Level::DEBUG).back(), "Received unhandled signal");
  EXPECT_TRUE(log::capture::contains(Level::DEBUG, "Received NGNS_SERVICE_REMOVED_IND"));
  EXPECT_TRUE(ns.calls.empty());
  EXPECT_TRUE(seen.empty());
  EXPECT_TRUE(log::capture::messages(Level::ERROR).empty());
}

TEST_F(NsHandlerTest, CallbackMaySubscribeAndUnsubscribeFromInside) {
  // State kept in the callback's own captures and used after the reentrant
  // calls: a callback destroyed while it runs is a use after free.
  std::vector<std::string>* nextSeen = &seen["next"];
  handler->subscribe(
      "svc", [h = handler.get(), out = &seen["svc"], nextSeen, next = std::string("next")](Ns::NsEntryS e) {
        h->unsubscribe("svc");  // destroys the stored callback while it runs
        h->subscribe(next, [nextSeen](Ns::NsEntryS n) { nextSeen->push_back(show(n)); });
        out->push_back(show(e));
      });
  // Binds id 1 to svc before the indication that runs the reentrant callback.
  signal(subscribeRsp(1, 0));
  signal(serviceAdded(1, "hp", "x"));
  EXPECT_EQ(seen["svc"], (std::vector<std::string>{"hp|x"}));
  // The inner subscribe got reference 1, so the reentrant call went through while the first
  // callback was running.
  EXPECT_EQ(ns.calls.back(), "subscribe next legacy 1 fff00000");
  // svc was unsubscribed inside its callback, so a second indication for id 1 is not delivered.
  signal(serviceAdded(1, "hp", "again"));
  EXPECT_EQ(seen["svc"].size(), 1u);
  // Reference 1 binds id 2 to "next", whose callback was added from inside the first one.
  signal(subscribeRsp(2, 1));
  signal(serviceAdded(2, "n", "e"));
  EXPECT_EQ(*nextSeen, (std::vector<std::string>{"n|e"}));
}

// --- malformed signals ---

struct BadSignal {
  // Label for SCOPED_TRACE, so a failing case names itself.
  const char* name;
  Bytes bytes;
  size_t size;  // as the main loop reports it
  // The one ERROR line the handler must write for this case, compared exactly.
  std::string error;
};

// Each test starts with svc active under id 1 and an empty call record and log, so any call or
// callback seen afterwards comes from the bad signal.
class NsHandlerBadSignalTest : public NsHandlerTest {
 protected:
  void SetUp() override {
    NsHandlerTest::SetUp();
    subscribeRecording("svc");
    signal(subscribeRsp(1, 0));
    ns.calls.clear();
    log::capture::clear();
  }

  // A dropped signal must log exactly one error line, call nothing in libns and reach no callback.
  void expectDropped(const BadSignal& c) {
    SCOPED_TRACE(c.name);
    log::capture::clear();
    signal(c.bytes, c.size);
    EXPECT_EQ(log::capture::messages(Level::ERROR), (std::vector<std::string>{c.error}));
    EXPECT_TRUE(ns.calls.empty());
    EXPECT_TRUE(seen.empty());
  }

  // Afterwards the subscription still works.
  void TearDown() override {
    // One good indication for id 1 must still arrive after all the dropped ones.
    signal(serviceAdded(1, "hp", "x"));
    EXPECT_EQ(seen["svc"], (std::vector<std::string>{"hp|x"}));
  }
};

TEST_F(NsHandlerBadSignalTest, EveryTruncationIsDroppedUnread) {
  // Messages cut at every length; the copy is exactly that long, so a read
  // past it would hit the allocator's guard.
  const Bytes rsp = subscribeRsp(2, 0);
  // Cuts start at 4 bytes, so the signal number is always readable and the error names the signal.
  for (size_t n = 4; n < rsp.size(); ++n) {
    expectDropped({"subscribe response", Bytes(rsp).resize(n), n,
                   "Dropped NGNS_SUBSCRIBE_RSP of " + std::to_string(n) + " bytes: shorter than 16 bytes"});
  }
  // huntpath "hp" at 20..22, extra "ex" at 23..25
  const Bytes added = serviceAdded(1, "hp", "ex");
  ASSERT_EQ(added.size(), 26u);
  for (size_t n = 4; n < added.size(); ++n) {
    const std::string prefix = "Dropped NGNS_SERVICE_ADDED_IND of " + std::to_string(n) + " bytes: ";
    // For the 26-byte message: below 20 the header is cut. At 20..22 the huntpath loses its NUL at
    // 22. At 23, position 3 lands exactly on the end. At 24 and 25 the extra loses its NUL at 25.
    const std::string why = n < 20    ? "shorter than 20 bytes"
                            : n < 23  ? "huntpath not terminated"
                            : n == 23 ? "extra position 3 past the end"
                                      : "extra not terminated";
    expectDropped({"service added", Bytes(added).resize(n), n, prefix + why});
  }
}

TEST_F(NsHandlerBadSignalTest, BadStringsAndPositionsAreDroppedUnread) {
  // Header-only 20-byte ADDED indication for id 1 with the given extra position. Cases append
  // terminated strings with cstr or unterminated ones with text.
  const auto added = [](uint32_t pos) {
    return Bytes(20).host32(0, NGNS_SERVICE_ADDED_IND).host32(4, 1).host32(12, pos);
  };
  // Position 6 gives offset 26, equal to the reported size, and counts as past the end. The last
  // case reports 24 bytes, which hides the extra's NUL at byte 25 even though the buffer holds it.
  const BadSignal cases[] = {
      {"no signal number", Bytes(4).host32(0, NGNS_SUBSCRIBE_RSP), 3,
       "Dropped name-server signal of 3 bytes: no signal number"},
      {"empty", Bytes(4), 0, "Dropped name-server signal of 0 bytes: no signal number"},
      {"huntpath without NUL", added(0).text(20, "abcdef"), 26,
       "Dropped NGNS_SERVICE_ADDED_IND of 26 bytes: huntpath not terminated"},
      {"extra without NUL", added(3).cstr(20, "hp").text(23, "abc"), 26,
       "Dropped NGNS_SERVICE_ADDED_IND of 26 bytes: extra not terminated"},
      {"extra position at the end", added(6).cstr(20, "hp").cstr(23, "ab"), 26,
       "Dropped NGNS_SERVICE_ADDED_IND of 26 bytes: extra position 6 past the end"},
      {"extra position far past the end", added(1000).cstr(20, "hp").cstr(23, "ab"), 26,
       "Dropped NGNS_SERVICE_ADDED_IND of 26 bytes: extra position 1000 past the end"},
      {"extra position at the top of u32", added(0xFFFFFFFF).cstr(20, "hp").cstr(23, "ab"), 26,
       "Dropped NGNS_SERVICE_ADDED_IND of 26 bytes: extra position 4294967295 past the end"},
      // 20 + position wraps to 0 in a 32-bit size_t
      {"extra position that wraps", added(0xFFFFFFEC).cstr(20, "hp").cstr(23, "ab"), 26,
       "Dropped NGNS_SERVICE_ADDED_IND of 26 bytes: extra position 4294967276 past the end"},
      {"size smaller than the buffer", serviceAdded(1, "hp", "ex"), 24,
       "Dropped NGNS_SERVICE_ADDED_IND of 24 bytes: extra not terminated"},
  };
  for (const BadSignal& c : cases) expectDropped(c);
}

TEST_F(NsHandlerBadSignalTest, ExtraMayShareTheHuntpathBytes) {
  // Odd but inside the message: read, not rejected.
  signal(Bytes(20).host32(0, NGNS_SERVICE_ADDED_IND).host32(4, 1).host32(12, 1).cstr(20, "hp"));
  EXPECT_EQ(seen["svc"], (std::vector<std::string>{"hp|p"}));
  EXPECT_TRUE(log::capture::messages(Level::ERROR).empty());
  // Cleared so the TearDown check for exactly one "hp|x" still holds.
  seen.clear();
}

// --- lookup ---

// A lookup result as the client library lays it out: one ITC allocation,
// entries back to back on 8-byte boundaries.
struct Chain {
  // ITC allocation holding every entry. The handler frees it after lookup reads it.
  itc_msg* block = nullptr;
  // Pointers into block, one per entry, in chain order.
  std::vector<ns_lookup_entry*> entries;
};

// Each entry takes NS_LOOKUP_STRINGS_OFFSET plus both strings with their NULs, rounded up to a
// multiple of 8. With a 24-byte offset, "h0" and "e0" give 24+3+3=30, rounded to 32.
Chain buildChain(FakeItc& itc, const std::vector<Ns::NsEntryS>& list) {
  std::vector<size_t> offsets;
  size_t total = 0;
  for (const auto& e : list) {
    offsets.push_back(total);
    // (x + 7) / 8 * 8 rounds up to the next multiple of 8, for example 30 to 32 and 32 to 32.
    total += (NS_LOOKUP_STRINGS_OFFSET + e.huntpath.size() + 1 + e.extra.size() + 1 + 7) / 8 * 8;
  }
  Chain chain;
  chain.block = itc.alloc(total, 0);
  uint8_t* base = wire::bytes(chain.block);
  for (size_t i = 0; i < list.size(); ++i) {
    auto* entry = reinterpret_cast<ns_lookup_entry*>(base + offsets[i]);
    chain.entries.push_back(entry);
    // Zeroes the link. Only the last entry keeps it zero, which ends the chain.
    entry->link.next_slot = 0;
    // Extra offset relative to strings, directly after the huntpath's NUL.
    entry->extra_pos = static_cast<uint32_t>(list[i].huntpath.size() + 1);
    std::memcpy(entry->strings, list[i].huntpath.c_str(), list[i].huntpath.size() + 1);
    std::memcpy(entry->strings + entry->extra_pos, list[i].extra.c_str(), list[i].extra.size() + 1);
  }
  // Links are written after every entry exists, each one pointing at the entry that follows it in
  // the block.
  for (size_t i = 0; i + 1 < list.size(); ++i) chain.entries[i]->link.next = chain.entries[i + 1];
  return chain;
}

TEST_F(NsHandlerTest, LookupReadsTheChainInOrderAndFreesItOnce) {
  Chain chain = buildChain(itc, {{"a", "1"}, {"remote/b", ""}, {"c", "extra text"}});
  ns.lookupResult = chain.entries[0];
  // The entries come back in chain order, and an empty extra survives as "remote/b|".
  EXPECT_EQ(show(handler->lookup("svc")), (std::vector<std::string>{"a|1", "remote/b|", "c|extra text"}));
  // The domain is empty, the max is 0xffffffff and the timeout argument is 1000.
  EXPECT_EQ(ns.calls, (std::vector<std::string>{"lookup svc '' fff00000 ffffffff 1000"}));
  // The whole block is freed once, not once per entry, leaving no live ITC message.
  EXPECT_EQ(itc.freeCalls, 1u);
  EXPECT_EQ(itc.liveMessages(), 0u);
}

TEST_F(NsHandlerTest, EmptyLookupFreesNothing) {
  // With lookupResult null both lookups are empty, and there is nothing to free.
  EXPECT_TRUE(handler->lookup("svc").empty());
  EXPECT_TRUE(handler->lookupLocal("svc").empty());
  EXPECT_EQ(itc.freeCalls, 0u);
}

TEST_F(NsHandlerTest, LookupLocalDropsEveryHuntpathWithASlashAndKeepsTheOrder) {
  Chain chain = buildChain(
      itc, {{"/lead", "1"}, {"a", "2"}, {"mid/dle", "3"}, {"b", "4/"}, {"trail/", "5"}, {"c", "6"}});
  ns.lookupResult = chain.entries[0];
  // A '/' anywhere in the huntpath drops the entry, whether leading, middle or trailing. A '/' in
  // extra does not.
  EXPECT_EQ(show(handler->lookupLocal("svc")), (std::vector<std::string>{"a|2", "b|4/", "c|6"}));
  EXPECT_EQ(itc.freeCalls, 1u);
}

// Each case spoils one link or string of a three-entry, 96-byte block. The handler keeps the
// entries read before the fault, logs one error with that count, and still frees the block once.
TEST_F(NsHandlerTest, MalformedLookupResultKeepsTheEntriesBeforeTheFault) {
  struct Case {
    const char* name;
    std::function<void(Chain&)> spoil;
    size_t kept;
  } cases[] = {
      {"next points past the block",
       [](Chain& c) {
         // Adding 4096 puts entry 1's next beyond the 96-byte block, so only entries 0 and 1
         // survive.
         c.entries[1]->link.next =
             reinterpret_cast<ns_lookup_entry*>(reinterpret_cast<uintptr_t>(c.entries[2]) + 4096);
       },
       2},
      {"next points before the block",
       [](Chain& c) {
         // Subtracting 64 lands before the block start, so only entry 0 is kept.
         c.entries[0]->link.next =
             reinterpret_cast<ns_lookup_entry*>(reinterpret_cast<uintptr_t>(c.entries[0]) - 64);
       },
       1},
      {"last entry too short for its header",
       [](Chain& c) {
         // entries[2] plus 16 is offset 80, which leaves 16 bytes, fewer than the 24-byte header,
         // so the third entry is rejected.
         c.entries[1]->link.next =
             reinterpret_cast<ns_lookup_entry*>(reinterpret_cast<uintptr_t>(c.entries[2]) + 16);
       },
       2},
      {"extra position past the block", [](Chain& c) { c.entries[2]->extra_pos = 0xFFFFFFF0; }, 2},
      {"huntpath runs to the end of the block",
       [](Chain& c) {
         // end is the end of the 96-byte block. Filling from entry 2's strings up to it removes
         // the huntpath's NUL.
         uint8_t* end = wire::bytes(c.block) + 3 * 32;
         for (char* p = c.entries[2]->strings; reinterpret_cast<uint8_t*>(p) < end; ++p) *p = 'x';
       },
       2},
      {"loop back to the first entry", [](Chain& c) { c.entries[2]->link.next = c.entries[0]; }, 3},
  };
  // In the loop-back case all three entries are read before the repeat of entry 0 is seen, so 3
  // are kept.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log::capture::clear();
    // Every entry takes 32 bytes: 24 + "hN\0" + "eN\0".
    Chain chain = buildChain(itc, {{"h0", "e0"}, {"h1", "e1"}, {"h2", "e2"}});
    // Three entries of 32 bytes each, as the offsets in the spoiling cases assume.
    ASSERT_EQ(itc.size(chain.block), 96u);
    c.spoil(chain);
    ns.lookupResult = chain.entries[0];
    const size_t freesBefore = itc.freeCalls;
    EXPECT_EQ(handler->lookup("svc").size(), c.kept);
    EXPECT_EQ(log::capture::messages(Level::ERROR),
              (std::vector<std::string>{"Malformed lookup result for service svc: kept the first " +
                                        std::to_string(c.kept) + " entries"}));
    // Exactly one more free per case, whatever the fault.
    EXPECT_EQ(itc.freeCalls, freesBefore + 1);
    EXPECT_EQ(itc.liveMessages(), 0u);
  }
}

}  // namespace
}  // namespace zun
