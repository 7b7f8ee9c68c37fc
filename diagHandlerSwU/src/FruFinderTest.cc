// The FRU finder with the real FruRii and USI clients, a recording locator
// and a small link handler.
#include "FruFinder.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "UsiClient.h"
#include "FakeServiceLocator.h"
#include "fake_itc.h"
#include "message_builder.h"
#include "zun/log_capture.h"

namespace zun {
namespace {

using log::Level;
using testing::Bytes;
using testing::FakeItc;
using testing::SentMessage;

// The finder's logs print this mailbox in decimal, which is why the expected texts say 256.
constexpr itc_mbox_id_t kFruRii = 0x100;
constexpr itc_mbox_id_t kUsi = 0x200;
// The connection confirmed by connectFruRii; requests and forwards built here carry it at offset 8
// unless a case passes another value to hit the connection check.
constexpr uint32_t kFruRiiConnection = 42;
// The USI connection confirmed by confirmUsi; the close request sent on deletion must carry it
// back at offset 8.
constexpr uint32_t kUsiConnection = 7;
constexpr uint32_t kFruRiiConnReq = 0x01743100;
constexpr uint32_t kAnnounce = 0x01743103;
constexpr uint32_t kUsiConnReq = 0x01742B00;
constexpr uint32_t kUsiCloseReq = 0x01742B04;

using testing::FakeLocator;

// Behaves like the remote service locator's link bookkeeping.
class FakeLinks : public LinkHandler {
 public:
  // Refuses only an address that is present and active; a deactivated one is accepted again and
  // set back to active, which lets the link test see a second "Initiating".
  bool addLink(const std::string& address) override {
    calls.push_back("add " + address);
    auto it = links.find(address);
    if (it != links.end() && it->second) return false;
    links[address] = true;
    return true;
  }
  // Fails for an address it does not hold.
  bool removeLink(const std::string& address) override {
    calls.push_back("remove " + address);
    return links.erase(address) != 0;
  }
  // Keeps the entry but marks it inactive; an unknown address fails, which the link test uses to
  // reach the finder's "Failed to deactivate" log.
  bool deactivateLink(const std::string& address) override {
    calls.push_back("deactivate " + address);
    auto it = links.find(address);
    if (it == links.end()) return false;
    it->second = false;
    return true;
  }
  // Both listings are empty; the tests watch the finder through calls and links only.
  std::vector<std::string> activeLinks() const override { return {}; }
  std::vector<std::string> inactiveLinks() const override { return {}; }

  std::map<std::string, bool> links;  // address -> active
  // Every call in order as "add", "remove" or "deactivate" plus the address, whatever its outcome;
  // tests clear it before the step they check.
  std::vector<std::string> calls;
};

class FruFinderTest : public ::testing::Test {
 protected:
  // itc, locator and links are declared before finder, so they exist when the finder is built here
  // and are destroyed after it. Building the finder already asks the locator for the FruRii
  // server.
  FruFinderTest() {
    log::capture::clear();
    finder = std::make_unique<FruFinder>(itc, locator, links, std::make_unique<UsiClient>(itc, locator));
  }

  void feed(const Bytes& bytes, itc_mbox_id_t from) {
    itc_msg* msg = itc.makeMessage(bytes, from);
    finder->handle(from, msg, bytes.size());
    EXPECT_NE(msg, nullptr);  // the caller keeps it
    // The fixture frees the message itself once handle has returned.
    itc.free(&msg);
  }

  // FruRii located at mbox and connected.
  void connectFruRii(itc_mbox_id_t mbox) {
    // Resolving the locate makes the finder create a FruRii client, which sends its connect
    // request to mbox; the confirm fed next carries connection 42 big-endian at offset 8, after
    // which the client announces ZunDiagnostics.
    locator.found("ORN_IW_FRURII", mbox);
    feed(Bytes(16).host32(0, 0x01743101).be32(8, kFruRiiConnection), mbox);
  }

  // A create request of the full 180 bytes: number in host order, procedureRef and connection
  // big-endian at 4 and 8, part type at 12 and ldn at 44.
  static Bytes createRreq(const std::string& ldn, uint32_t procedureRef = 1, uint32_t connection = kFruRiiConnection) {
    return Bytes(180)
        .host32(0, 0x01743104)
        .be32(4, procedureRef)
        .be32(8, connection)
        .cstr(12, "ZunDiagnostics")
        .cstr(44, ldn);
  }
  // The representation identifier goes at offset 12; a client's first created FRU gets 0, so
  // deleteRfwd(0) names fru1, or fru2 once a fresh client has created it.
  static Bytes deleteRfwd(uint32_t representation, uint32_t connection = kFruRiiConnection) {
    return Bytes(16).host32(0, 0x01743106).be32(8, connection).be32(12, representation);
  }

  // A FRU created and its USI server located; returns the connect request's procedureRef.
  uint32_t createFru(const std::string& ldn, uint32_t rreqProcedureRef = 1, itc_mbox_id_t fruRii = kFruRii) {
    // The create makes the finder locate the FRU's USI server; resolving that locate sends the USI
    // connect request, whose procedureRef is read in host order because USI signals are not
    // swapped.
    feed(createRreq(ldn, rreqProcedureRef), fruRii);
    locator.found("ORN_IW_USI:" + ldn, kUsi);
    const SentMessage& req = itc.sent.back();
    EXPECT_EQ(req.msgno(), kUsiConnReq);
    return req.host32(4);
  }
  void confirmUsi(uint32_t procedureRef) {
    // A USI connect confirm for procedureRef with connection 7 at offset 8.
    feed(Bytes(12).host32(0, 0x01742B01).host32(4, procedureRef).host32(8, kUsiConnection), kUsi);
  }

  void unitInfo(uint32_t procedureRef, bool operational, const std::string& prefix) {
    // Operational state goes at 16 as 1 or 0, and the address prefix is written from offset 84,
    // after the fixed part of the indication.
    feed(Bytes(84)
             .host32(0, 0x01742B03)
             .host32(4, procedureRef)
             .host32(8, kUsiConnection)
             .host32(16, operational ? 1 : 0)
             .cstr(84, prefix),
         kUsi);
  }

  std::vector<SentMessage> sentOf(uint32_t msgno) const {
    std::vector<SentMessage> out;
    for (const SentMessage& m : itc.sent) {
      if (m.msgno() == msgno) out.push_back(m);
    }
    return out;
  }

  FakeItc itc;
  FakeLocator locator;
  FakeLinks links;
  std::unique_ptr<FruFinder> finder;
};

TEST_F(FruFinderTest, WantsUsiThenFruRiiSignals) {
  // The finder's receive list must hold exactly these USI numbers followed by these FruRii
  // numbers, in this order.
  EXPECT_EQ(FruFinder::getSignals(),
            (std::vector<uint32_t>{0x01742B05, 0x01742B01, 0x01742B02, 0x01742B03, 0x01742B06, 0x01743101, 0x01743102,
                                   0x01743104, 0x01743106}));
}

TEST_F(FruFinderTest, LocatesFruRiiAndSubscribesToZunDiagnostics) {
  EXPECT_EQ(locator.located, std::vector<std::string>{"ORN_IW_FRURII"});
  // No client exists until a FruRii mailbox is found.
  EXPECT_EQ(finder->fruRiiClient(), nullptr);
  connectFruRii(kFruRii);
  EXPECT_TRUE(log::capture::contains(Level::DEBUG, "Found FruRii mbox: 256"));
  ASSERT_EQ(sentOf(kFruRiiConnReq).size(), 1u);
  EXPECT_EQ(sentOf(kFruRiiConnReq)[0].to, kFruRii);
  ASSERT_EQ(sentOf(kAnnounce).size(), 1u);
  // Exactly one connect request and one announcement reach the located mailbox; only the part type
  // and its NUL at offset 12 are compared.
  EXPECT_EQ(sentOf(kAnnounce)[0].text(12, 15), std::string("ZunDiagnostics\0", 15));
}

TEST_F(FruFinderTest, CreatedFruGetsAUsiSubscription) {
  connectFruRii(kFruRii);
  createFru("fru1");
  EXPECT_TRUE(log::capture::contains(Level::INFO, "Fru created with ldn: fru1"));
  // The USI server is located under a name built from the ldn.
  EXPECT_EQ(locator.located.back(), "ORN_IW_USI:fru1");
}

TEST_F(FruFinderTest, LinkFollowsTheUnitStatus) {
  connectFruRii(kFruRii);
  const uint32_t proc = createFru("fru1");
  confirmUsi(proc);

  // One indication and what it must cause: the single link call made, if any, and the debug line
  // logged.
  struct Step {
    bool operational;
    const char* prefix;
    const char* call;  // nullptr: no link call
    // nullptr when no debug text is checked for the step.
    const char* debug;
  } steps[] = {
      {false, "p1", nullptr, nullptr},  // not operational before ever operational: ignored
      {true, "p1", "add p1", "Initiating connection p1"},
      {true, "p1", "add p1", "Failed to initiate connection p1"},
      {false, "ignored", "deactivate p1", "Deactivating connection p1"},
      {true, "p1", "add p1", "Initiating connection p1"},
  };
  // The rows act on one unit in order: the third is refused since p1 is still active, the fourth
  // deactivates p1 although it names another prefix, and the fifth is accepted since p1 is
  // inactive by then.
  for (const Step& s : steps) {
    SCOPED_TRACE(s.debug ? s.debug : "ignored");
    links.calls.clear();
    log::capture::clear();
    unitInfo(proc, s.operational, s.prefix);
    EXPECT_EQ(links.calls, s.call ? std::vector<std::string>{s.call} : std::vector<std::string>{});
    if (s.debug) {
      EXPECT_TRUE(log::capture::contains(Level::DEBUG, s.debug));
    }
  }

  links.links.clear();  // the link handler forgot it
  log::capture::clear();
  // With the entry gone deactivateLink fails; the finder still names p1, the prefix it stored when
  // adding, not the empty one sent here.
  unitInfo(proc, false, "");
  EXPECT_TRUE(log::capture::contains(Level::DEBUG, "Failed to deactivate connection p1"));
}

TEST_F(FruFinderTest, DeletionRemovesTheLinkAndEndsTheUsiSubscription) {
  connectFruRii(kFruRii);
  const uint32_t proc = createFru("fru1");
  confirmUsi(proc);
  unitInfo(proc, true, "p1");
  links.calls.clear();

  // Identifier 0 is fru1; its deletion removes p1 and sends one USI close request to kUsi carrying
  // connection 7.
  feed(deleteRfwd(0), kFruRii);
  EXPECT_TRUE(log::capture::contains(Level::DEBUG, "Fru deleted with ldn: fru1"));
  EXPECT_EQ(links.calls, std::vector<std::string>{"remove p1"});
  const std::vector<SentMessage> closes = sentOf(kUsiCloseReq);
  ASSERT_EQ(closes.size(), 1u);
  EXPECT_EQ(closes[0].to, kUsi);
  EXPECT_EQ(closes[0].host32(8), 7u);

  // The unit is forgotten: a late indication changes nothing.
  links.calls.clear();
  unitInfo(proc, true, "p1");
  EXPECT_TRUE(links.calls.empty());
}

TEST_F(FruFinderTest, DeletionBeforeOperationalRemovesNoLink) {
  connectFruRii(kFruRii);
  feed(createRreq("fru1"), kFruRii);
  feed(deleteRfwd(0), kFruRii);
  // With no USI confirm no link was ever added, so there is nothing to remove.
  EXPECT_TRUE(links.calls.empty());
  // Still locating: the USI subscription ends with its locate.
  EXPECT_EQ(locator.cancelled, std::vector<std::string>{"ORN_IW_USI:fru1"});
}

TEST_F(FruFinderTest, SecondFruRiiLocationMakesAFreshClient) {
  connectFruRii(kFruRii);
  createFru("fru1");
  // Kept only to compare addresses: the second location must install another client.
  FruRiiClient* first = finder->fruRiiClient();
  itc.clearSent();

  connectFruRii(kFruRii + 1);
  EXPECT_NE(finder->fruRiiClient(), first);
  const std::vector<SentMessage> connects = sentOf(kFruRiiConnReq);
  ASSERT_EQ(connects.size(), 1u);
  EXPECT_EQ(connects[0].to, kFruRii + 1);
  EXPECT_EQ(connects[0].be32(4), 0u);  // a new client's first procedure
  ASSERT_EQ(sentOf(kAnnounce).size(), 1u);
  EXPECT_EQ(sentOf(kAnnounce)[0].to, kFruRii + 1);

  // The fresh client knows nothing of the old representations.
  log::capture::clear();
  // Identifier 0 was handed out by the old client; the fresh one knows none yet and logs the
  // forward as unexpected.
  feed(deleteRfwd(0), kFruRii + 1);
  EXPECT_TRUE(log::capture::contains(Level::ERROR, "Received unexpected Fru delete rfwd with representationIdentifier 0"));
}

TEST_F(FruFinderTest, FruReportedAgainKeepsItsUsiSubscription) {
  connectFruRii(kFruRii);
  const uint32_t proc = createFru("fru1");
  confirmUsi(proc);
  itc.clearSent();

  connectFruRii(kFruRii + 1);  // the new client hears of fru1 again
  // The new client confirms fru1 under its own identifier, but the finder already follows fru1, so
  // no locate, USI connect or close is sent and the old procedureRef still drives the link.
  feed(createRreq("fru1", 5), kFruRii + 1);
  EXPECT_TRUE(sentOf(kUsiConnReq).empty());
  EXPECT_TRUE(sentOf(kUsiCloseReq).empty());
  EXPECT_EQ(locator.located, (std::vector<std::string>{"ORN_IW_FRURII", "ORN_IW_USI:fru1"}));

  // The running subscription still reports.
  unitInfo(proc, true, "unitA");
  EXPECT_EQ(links.calls, std::vector<std::string>{"add unitA"});
}

// A unit status server that refused the daemon is asked again when the FRU
// is reported anew, here by a restarted FruRii server.
TEST_F(FruFinderTest, FruReportedAgainAfterItsUsiRefusedIsFollowedAfresh) {
  connectFruRii(kFruRii);
  const uint32_t proc = createFru("fru1");
  // A USI connect reject for proc with a cause at offset 12; after it a new report of fru1 starts
  // a second locate of its USI server.
  feed(Bytes(16).host32(0, 0x01742B02).host32(4, proc).host32(12, 3), kUsi);  // refused
  itc.clearSent();

  connectFruRii(kFruRii + 1);
  feed(createRreq("fru1", 5), kFruRii + 1);
  EXPECT_EQ(locator.located,
            (std::vector<std::string>{"ORN_IW_FRURII", "ORN_IW_USI:fru1", "ORN_IW_USI:fru1"}));
  locator.found("ORN_IW_USI:fru1", kUsi);
  const std::vector<SentMessage> connects = sentOf(kUsiConnReq);
  ASSERT_EQ(connects.size(), 1u);
  const uint32_t again = connects[0].host32(4);
  // The new connect request uses another procedureRef, and that new one is what reaches the link
  // handler.
  EXPECT_NE(again, proc);
  confirmUsi(again);
  unitInfo(again, true, "unitA");
  EXPECT_EQ(links.calls, std::vector<std::string>{"add unitA"});
}

TEST_F(FruFinderTest, FruDeletedAndCreatedAgainIsLocatedAfresh) {
  connectFruRii(kFruRii);
  const uint32_t proc = createFru("fru1");
  confirmUsi(proc);
  feed(deleteRfwd(0), kFruRii);
  // Deletion cancels the USI locate even though it was resolved and connected; the next create
  // locates again and connects with a new procedureRef.
  EXPECT_EQ(locator.cancelled, std::vector<std::string>{"ORN_IW_USI:fru1"}) << "the connected one too";

  const uint32_t again = createFru("fru1", 2);
  EXPECT_NE(again, proc);
  confirmUsi(again);
  unitInfo(again, true, "unitA");
  EXPECT_EQ(links.calls, std::vector<std::string>{"add unitA"});
}

TEST_F(FruFinderTest, FrusComeAndGoOnlyThroughTheServerAndConnectionOfTheClient) {
  connectFruRii(kFruRii);
  // fru1 lives on the first client and fru2 on the second, each with its own prefix, so the final
  // deletion shows which FRU identifier 0 names.
  confirmUsi(createFru("fru1"));
  unitInfo(0, true, "p1");
  connectFruRii(kFruRii + 1);
  const uint32_t proc = createFru("fru2", 3, kFruRii + 1);  // representation 0 of the new client
  confirmUsi(proc);
  unitInfo(proc, true, "p2");
  links.calls.clear();
  const size_t located = locator.located.size();
  itc.clearSent();
  log::capture::clear();

  struct Case {
    const char* name;
    Bytes bytes;
    itc_mbox_id_t from;
    const char* error;
  } cases[] = {
      {"old server deletes", deleteRfwd(0), kFruRii, "FruRii signal 24391942 from unexpected mailbox 256"},
      {"stranger deletes", deleteRfwd(0), 0x999, "FruRii signal 24391942 from unexpected mailbox 2457"},
      {"stranger creates", createRreq("fru3"), 0x999, "FruRii signal 24391940 from unexpected mailbox 2457"},
      {"server deletes on another connection", deleteRfwd(0, 41), kFruRii + 1,
       "Dropped ORN_IW_FRURII_DELETE_FRU_PART_REPRESENTATION_RFWD of connectionRef 41: ours is 42"},
      {"server creates on another connection", createRreq("fru3", 4, 0), kFruRii + 1,
       "Dropped ORN_IW_FRURII_CREATE_FRU_PART_REPRESENTATION_RREQ of connectionRef 0: ours is 42"},
  };
  // The first three cases fail the mailbox check of the current client, whose server is kFruRii +
  // 1; the last two come from that server but carry connection 41 or 0 instead of 42. None may
  // call the link handler, send a signal or locate.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    feed(c.bytes, c.from);
    EXPECT_TRUE(log::capture::contains(Level::ERROR, c.error));
  }
  EXPECT_TRUE(links.calls.empty());
  EXPECT_TRUE(itc.sent.empty());
  EXPECT_EQ(locator.located.size(), located);

  // Identifier 0 of the current client is fru2, so only p2 is removed.
  feed(deleteRfwd(0), kFruRii + 1);
  EXPECT_EQ(links.calls, std::vector<std::string>{"remove p2"});
}

TEST_F(FruFinderTest, SignalsWithoutAReceiver) {
  // A connect confirm before any FruRii location is only logged; 0x01743105 is not a number the
  // finder receives, and two bytes cannot hold a message number, so nothing is sent.
  feed(Bytes(16).host32(0, 0x01743101), kFruRii);
  feed(Bytes(16).host32(0, 0x01743105), kFruRii);
  EXPECT_EQ(log::capture::messages(Level::INFO),
            (std::vector<std::string>{"Received FruRii signal 24391937 before the FruRii server was located",
                                      "Received msg with unknown msg number: 24391941"}));
  feed(Bytes{0x01, 0x02}, kFruRii);
  EXPECT_EQ(log::capture::messages(Level::ERROR),
            std::vector<std::string>{"Dropped signal of 2 bytes, too short for a message number"});
  EXPECT_TRUE(itc.sent.empty());
}

TEST_F(FruFinderTest, LocationAfterTheFinderIsGoneDoesNothing) {
  finder.reset();
  // The finder is already destroyed when the locate resolves; no connect request may follow.
  locator.found("ORN_IW_FRURII", kFruRii);
  EXPECT_TRUE(itc.sent.empty());
}

}  // namespace
}  // namespace zun
