/*
 * Drives one FruRiiClient against a FakeItc whose only peer is kServer, feeding it FruRii signals
 * with the number in host order and the payload big-endian, and reading back what it sent. The
 * fixture's client sends its connect request while the fixture is built, so each test starts with
 * one sent message. The subscribe helper records every creation together with how many signals had
 * been sent by then, which lets the tests see that a confirm precedes its callback.
 */
#include "FruRiiClient.h"

#include <gtest/gtest.h>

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
using testing::SentMessage;

constexpr itc_mbox_id_t kServer = 0x20001;
// Numbers of signals the client sends; kRcfm is also fed in once to show the client does not
// accept it.
constexpr uint32_t kConnReq = 0x01743100;
constexpr uint32_t kAnnounce = 0x01743103;
constexpr uint32_t kRcfm = 0x01743105;

// The connectionRef at offset 8 becomes the one every later request must carry.
Bytes connectCfm(uint32_t connectionRef) {
  return Bytes(16).host32(0, 0x01743101).be32(4, 0).be32(8, connectionRef);
}
// The reject cause goes at offset 12.
Bytes connectRej(uint32_t cause) { return Bytes(16).host32(0, 0x01743102).be32(12, cause); }
// Always on connection 42, so only a client confirmed with 42 accepts these requests.
Bytes createRreq(uint32_t procedureRef, const std::string& partType, const std::string& ldn) {
  return Bytes(180).host32(0, 0x01743104).be32(4, procedureRef).be32(8, 42).cstr(12, partType).cstr(44, ldn);
}
// Also on connection 42, with the representation identifier at offset 12.
Bytes deleteRfwd(uint32_t id) { return Bytes(16).host32(0, 0x01743106).be32(4, 0).be32(8, 42).be32(12, id); }

class FruRiiClientTest : public ::testing::Test {
 protected:
  FruRiiClientTest() { log::capture::clear(); }

  void feed(const Bytes& bytes) {
    // Every message comes from kServer and so passes the client's mailbox check.
    itc_msg* msg = itc.makeMessage(bytes, kServer);
    client.handle(msg, bytes.size());
    itc.free(&msg);
  }

  // Records creations and deletions of one part type, with the number of
  // signals sent so far at the time of the call.
  void subscribe(const std::string& partType) {
    client.subscribe(
        partType,
        [this, partType](const std::string& ldn) {
          // The sent count is read inside the callback, so it includes the confirm if that went
          // out first.
          events.push_back("created " + partType + " " + ldn + " after " + std::to_string(itc.sent.size()));
        },
        [this, partType](const std::string& ldn) { events.push_back("deleted " + partType + " " + ldn); });
  }

  std::vector<SentMessage> sentOf(uint32_t msgno) const {
    std::vector<SentMessage> out;
    for (const SentMessage& m : itc.sent) {
      if (m.msgno() == msgno) out.push_back(m);
    }
    return out;
  }

  FakeItc itc;
  // Declared after itc, so the fake exists when the constructor sends the connect request.
  FruRiiClient client{itc, kServer};
  std::vector<std::string> events;
};

// The constructor's message: 20 bytes, procedureRef and connectionRef 0, one protocol version, 1,
// all big-endian, and no confirm yet.
TEST_F(FruRiiClientTest, ConnectsAtOnceWithProcedureRefZero) {
  ASSERT_EQ(itc.sent.size(), 1u);
  const SentMessage& m = itc.sent[0];
  EXPECT_EQ(m.msgno(), kConnReq);
  EXPECT_EQ(m.to, kServer);
  EXPECT_EQ(m.size(), 20u);
  EXPECT_EQ(m.be32(4), 0u);   // procedureRef
  EXPECT_EQ(m.be32(8), 0u);   // connectionRef
  EXPECT_EQ(m.be32(12), 1u);  // one version
  EXPECT_EQ(m.be32(16), 1u);
  EXPECT_FALSE(client.connected());
}

// Types stored before the confirm are announced on it in sorted order, and a later type follows at
// once; each 52-byte announcement carries the confirmed connectionRef.
TEST_F(FruRiiClientTest, AnnouncesOnTheConfirmInPartTypeOrderThenAtOnce) {
  subscribe("ZunDiagnostics");
  subscribe("Another");
  EXPECT_TRUE(sentOf(kAnnounce).empty());

  feed(connectCfm(0x00ABCDEF));
  EXPECT_TRUE(client.connected());
  subscribe("Later");

  const std::vector<SentMessage> announced = sentOf(kAnnounce);
  ASSERT_EQ(announced.size(), 3u);
  const char* order[] = {"Another", "ZunDiagnostics", "Later"};
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(order[i]);
    const SentMessage& m = announced[i];
    const std::string partType = order[i];
    EXPECT_EQ(m.size(), 52u);
    EXPECT_EQ(m.to, kServer);
    EXPECT_EQ(m.be32(4), 0u);  // procedureRef
    EXPECT_EQ(m.be32(8), 0x00ABCDEFu);
    // Only the type and its NUL are compared, not the rest of the field.
    EXPECT_EQ(m.text(12, partType.size() + 1), partType + std::string(1, '\0'));
    EXPECT_EQ(m.be32(44), 1u);
    EXPECT_EQ(m.be32(48), 1u);
  }
}

TEST_F(FruRiiClientTest, SecondSubscriptionOfAPartTypeIsRefused) {
  subscribe("ZunDiagnostics");
  client.subscribe("ZunDiagnostics", [this](const std::string&) { events.push_back("second"); }, nullptr);
  // The first subscription stays: one announcement and one event. "after 3" counts the connect
  // request, the announcement and the confirm.
  EXPECT_TRUE(log::capture::contains(Level::ERROR, "Already subscribing for partType ZunDiagnostics"));
  feed(connectCfm(42));
  EXPECT_EQ(sentOf(kAnnounce).size(), 1u);
  feed(createRreq(5, "ZunDiagnostics", "fru1"));
  EXPECT_EQ(events, std::vector<std::string>{"created ZunDiagnostics fru1 after 3"});
}

TEST_F(FruRiiClientTest, PartTypeMustFitTheAnnouncement) {
  feed(connectCfm(1));
  // The field is 32 bytes, so 32 characters are refused with one error while 31 fit, their NUL at
  // offset 43.
  subscribe(std::string(32, 'x'));
  subscribe(std::string(31, 'y'));
  const std::vector<SentMessage> announced = sentOf(kAnnounce);
  ASSERT_EQ(announced.size(), 1u);
  EXPECT_EQ(announced[0].text(12, 32), std::string(31, 'y') + std::string(1, '\0'));
  EXPECT_EQ(log::capture::messages(Level::ERROR).size(), 1u);
}

TEST_F(FruRiiClientTest, ConfirmsEveryCreationBeforeTheCallbackWithGrowingIdentifiers) {
  subscribe("A");
  subscribe("ZunDiagnostics");
  feed(connectCfm(42));
  // After clearing, each event's count equals the number of confirms sent so far.
  itc.clearSent();

  feed(createRreq(100, "ZunDiagnostics", "fru1"));
  feed(createRreq(101, "A", "fruA"));
  feed(createRreq(102, "ZunDiagnostics", "fru2"));

  const std::vector<SentMessage> confirms = sentOf(kRcfm);
  ASSERT_EQ(confirms.size(), 3u);
  for (uint32_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(confirms[i].size(), 16u);
    EXPECT_EQ(confirms[i].to, kServer);
    EXPECT_EQ(confirms[i].be32(4), 100 + i);  // the request's procedureRef
    EXPECT_EQ(confirms[i].be32(8), 42u);      // the stored connectionRef
    // Identifiers run 0, 1, 2 across both types; each confirm echoes its request's procedureRef
    // 100 + i.
    EXPECT_EQ(confirms[i].be32(12), i);       // 0, 1, 2 across part types
  }
  // Each callback saw its own confirm already sent.
  EXPECT_EQ(events, (std::vector<std::string>{"created ZunDiagnostics fru1 after 1", "created A fruA after 2",
                                              "created ZunDiagnostics fru2 after 3"}));
}

TEST_F(FruRiiClientTest, CreationForAnUnknownPartTypeIsNotAnswered) {
  subscribe("ZunDiagnostics");
  feed(connectCfm(42));
  itc.clearSent();
  feed(createRreq(7, "Other", "fru9"));
  // A part type without NUL ends at its field: 32 characters, matching nothing.
  feed(Bytes(180).host32(0, 0x01743104).be32(8, 42).text(12, std::string(32, 'Z')).cstr(44, "fru8"));
  EXPECT_TRUE(itc.sent.empty());
  EXPECT_TRUE(events.empty());
  EXPECT_EQ(log::capture::messages(Level::ERROR),
            (std::vector<std::string>{"Received unexpected Fru create rreq for partType Other",
                                      "Received unexpected Fru create rreq for partType " + std::string(32, 'Z')}));
  // No identifier was used up.
  feed(createRreq(8, "ZunDiagnostics", "fru1"));
  ASSERT_EQ(sentOf(kRcfm).size(), 1u);
  // Two refused requests came first, yet the first answered one still gets identifier 0.
  EXPECT_EQ(sentOf(kRcfm)[0].be32(12), 0u);
}

TEST_F(FruRiiClientTest, LdnWithoutNulEndsAtItsField) {
  subscribe("ZunDiagnostics");
  feed(connectCfm(42));
  // The ldn field runs 128 bytes from offset 44; filled without a NUL it yields all 128
  // characters.
  feed(Bytes(180).host32(0, 0x01743104).be32(8, 42).cstr(12, "ZunDiagnostics").text(44, std::string(128, 'L')));
  EXPECT_EQ(events, std::vector<std::string>{"created ZunDiagnostics " + std::string(128, 'L') + " after 3"});
}

TEST_F(FruRiiClientTest, DeletionReportsTheStoredLdnOnce) {
  subscribe("A");
  subscribe("ZunDiagnostics");
  feed(connectCfm(42));
  feed(createRreq(1, "ZunDiagnostics", "fru1"));
  feed(createRreq(2, "A", "fruA"));
  events.clear();
  itc.clearSent();

  // Identifier 1 is fruA, the second creation, and 0 is fru1.
  feed(deleteRfwd(1));
  feed(deleteRfwd(0));
  EXPECT_EQ(events, (std::vector<std::string>{"deleted A fruA", "deleted ZunDiagnostics fru1"}));
  // Once deleted, an identifier is as unknown as one never handed out, and each such forward logs
  // one error.
  feed(deleteRfwd(1));
  feed(deleteRfwd(7));
  EXPECT_EQ(events.size(), 2u);
  EXPECT_EQ(log::capture::messages(Level::ERROR),
            (std::vector<std::string>{"Received unexpected Fru delete rfwd with representationIdentifier 1",
                                      "Received unexpected Fru delete rfwd with representationIdentifier 7"}));
  EXPECT_TRUE(itc.sent.empty());  // a deletion is not answered
}

TEST_F(FruRiiClientTest, DeletedCallbackRunsBeforeTheIdentifierIsForgotten) {
  bool nested = false;
  // The callback feeds the same forward once more from inside itself; the identifier is erased
  // only after the callback returns, so the nested call finds it too, and the outer erase of an
  // identifier already erased logs nothing.
  client.subscribe("ZunDiagnostics", nullptr, [&](const std::string& ldn) {
    events.push_back("deleted " + ldn);
    // Still known from inside the callback: the same forward reaches it again.
    if (!nested) {
      nested = true;
      feed(deleteRfwd(0));
    }
  });
  feed(connectCfm(42));
  feed(createRreq(1, "ZunDiagnostics", "fru1"));
  feed(deleteRfwd(0));
  EXPECT_EQ(events, (std::vector<std::string>{"deleted fru1", "deleted fru1"}));
  EXPECT_TRUE(log::capture::messages(Level::ERROR).empty());
}

// After a reject nothing more is sent: the later subscription is stored but not announced.
TEST_F(FruRiiClientTest, RejectLeavesTheClientUnconnectedForGood) {
  subscribe("ZunDiagnostics");
  feed(connectRej(5));
  subscribe("Later");
  EXPECT_FALSE(client.connected());
  EXPECT_EQ(log::capture::messages(Level::INFO), std::vector<std::string>{"Reject cause 5"});
  EXPECT_EQ(itc.sent.size(), 1u);  // the connect request only
}

TEST_F(FruRiiClientTest, SignalsNotInTheListAreUnhandled) {
  // 0x01743100 is a number the client only sends and 0x01743105 one it does not receive; the proxy
  // logs each by its decimal number and the client stays unconfirmed.
  feed(Bytes(20).host32(0, 0x01743100));
  feed(Bytes(16).host32(0, 0x01743105));
  EXPECT_EQ(log::capture::messages(Level::ERROR),
            (std::vector<std::string>{"Unhandled signal with msgno 24391936", "Unhandled signal with msgno 24391941"}));
  EXPECT_FALSE(client.connected());
}

}  // namespace
}  // namespace zun
