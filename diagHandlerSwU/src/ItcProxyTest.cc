// The signal proxy template through its two instances: FruRii (big-endian
// payload) and USI (host order).
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "fake_itc.h"
#include "message_builder.h"
#include "zun/log_capture.h"
#include "zuntrace/FruRiiProxy.h"
#include "zuntrace/UsiProxy.h"

namespace zun {
namespace {

using log::Level;
using testing::Bytes;
using testing::FakeItc;
using testing::SentMessage;
namespace fr = zuntrace::frurii;
namespace us = zuntrace::usi;

// The proxies' server mailbox: a send with no explicit destination goes here.
constexpr itc_mbox_id_t kServer = 0x20001;
// Sender of every received message and explicit destination of some sends; the proxies handle
// messages from it although it is not their server.
constexpr itc_mbox_id_t kPeer = 0x30003;

// Delivers bytes to a proxy as a received message of exactly their size.
template <class Proxy>
SentMessage receive(FakeItc& itc, Proxy& proxy, const Bytes& bytes) {
  // The message is exactly bytes.size() long, so size checks see the real length.
  itc_msg* msg = itc.makeMessage(bytes, kPeer);
  proxy.receive(msg, bytes.size());
  // Taken after receive because the proxy converts the payload in place; the message is freed
  // here, not by the proxy.
  SentMessage after = itc.snapshot(msg);
  itc.free(&msg);
  return after;
}

// --- FruRii ---------------------------------------------------------------

class FruRiiProxyTest : public ::testing::Test {
 protected:
  void SetUp() override { log::capture::clear(); }

  FakeItc itc;
  std::vector<std::string> calls;
  // Each handler records what it saw, so a test can tell which one ran and with which converted
  // values.
  zuntrace::FruRiiProxy proxy{
      [this](fr::ConnEstablishCfm* m, size_t s) {
        calls.push_back("cfm conn=" + std::to_string(fr::connectionRef(m)) + " size=" + std::to_string(s));
      },
      [this](fr::ConnEstablishRej* m, size_t) {
        calls.push_back("rej cause=" + std::to_string(zuntrace::get32(m, offsetof(fr::ConnEstablishRej, rejectCause))));
      },
      [this](fr::CreateFruPartRepresentationRreq* m, size_t) {
        // word176 is the last word of the 180-byte request, showing the conversion reaches the end
        // of the message; 0x01020304 reads back as 16909060.
        calls.push_back("rreq proc=" + std::to_string(fr::procedureRef(m)) + " word176=" +
                        std::to_string(zuntrace::get32(m, offsetof(fr::CreateFruPartRepresentationRreq, word176))));
      },
      [this](fr::DeleteFruPartRepresentationRfwd* m, size_t) {
        calls.push_back("rfwd id=" + std::to_string(zuntrace::get32(
                                         m, offsetof(fr::DeleteFruPartRepresentationRfwd, representationIdentifier))));
      },
      itc, kServer};
};

// Each send writes its number in host order and its other words big-endian, goes from ITC_OWN_MBOX
// to kServer and logs one debug line.
TEST_F(FruRiiProxyTest, SendsEverySignalLoggedInHostOrderAndBigEndianOnTheWire) {
  struct Case {
    const char* name;
    std::function<void()> send;
    uint32_t msgno;
    size_t size;
    std::vector<std::pair<size_t, uint32_t>> be32;  // offset, value on the wire
    std::string log;
  } cases[] = {
      {"connect request",
       [this] {
         fr::ConnEstablishReq* m = proxy.alloc<fr::ConnEstablishReq>();
         fr::setHead(m, 7, 0);
         zuntrace::set32(m, 12, 1);
         zuntrace::set32(m, 16, 1);
         proxy.send(m);
         // send takes the message and clears the pointer.
         EXPECT_EQ(m, nullptr);
       },
       0x01743100,
       20,
       {{4, 7}, {8, 0}, {12, 1}, {16, 1}},
       "Sent signal ORN_IW_FRURII_CONN_ESTABLISH_REQ, connectionRef 0, procedureRef 7"},
      {"announcement",
       [this] {
         fr::AnnounceFruPartCapabilityFwd* m = proxy.alloc<fr::AnnounceFruPartCapabilityFwd>();
         fr::setHead(m, 0, 0x01020304);
         zuntrace::storeText(zuntrace::msgBytes(m) + 12, 32, "ZunDiagnostics");
         zuntrace::set32(m, 44, 1);
         zuntrace::set32(m, 48, 1);
         proxy.send(m);
       },
       0x01743103,
       52,
       {{4, 0}, {8, 0x01020304}, {44, 1}, {48, 1}},
       "Sent signal ORN_IW_FRURII_ANNOUNCE_FRU_PART_CAPABILITY_FWD, connectionRef 16909060, procedureRef 0, "
       "partType ZunDiagnostics, supportedInformationVersions[0] 1"},
      {"representation confirm",
       [this] {
         fr::CreateFruPartRepresentationRcfm* m = proxy.alloc<fr::CreateFruPartRepresentationRcfm>();
         fr::setHead(m, 9, 5);
         zuntrace::set32(m, 12, 0xA0B0C0D0);
         proxy.send(m);
       },
       0x01743105,
       16,
       {{4, 9}, {8, 5}, {12, 0xA0B0C0D0}},
       "Sent signal ORN_IW_FRURII_CREATE_FRU_PART_REPRESENTATION_RCFM, connectionRef 5, procedureRef 9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    itc.clearSent();
    log::capture::clear();
    c.send();
    ASSERT_EQ(itc.sent.size(), 1u);
    const SentMessage& m = itc.sent[0];
    EXPECT_EQ(m.msgno(), c.msgno);  // host order
    EXPECT_EQ(m.size(), c.size);
    EXPECT_EQ(m.to, kServer);
    EXPECT_EQ(m.from, ITC_OWN_MBOX);
    // Text bytes are not listed: they go out as written.
    for (const auto& field : c.be32) EXPECT_EQ(m.be32(field.first), field.second) << "offset " << field.first;
    EXPECT_EQ(log::capture::messages(Level::DEBUG), std::vector<std::string>{c.log});
  }
  EXPECT_EQ(itc.sent.back().size(), 16u);
  // No message is left allocated once the sends have handed theirs to the fake.
  EXPECT_EQ(itc.liveMessages(), 0u);
}

TEST_F(FruRiiProxyTest, AnnouncementKeepsTextAndSwapsEveryCountedEntry) {
  // The extra 4 bytes hold a second version entry, making 52 + 4 = 56 bytes; the count 2 at offset
  // 44 makes both entries at 48 and 52 go out big-endian while the text stays as written, and
  // kPeer replaces kServer as destination.
  fr::AnnounceFruPartCapabilityFwd* m = proxy.alloc<fr::AnnounceFruPartCapabilityFwd>(4);
  zuntrace::storeText(zuntrace::msgBytes(m) + 12, 32, "ZunDiagnostics");
  zuntrace::set32(m, 44, 2);
  zuntrace::set32(m, 48, 0x11);
  zuntrace::set32(m, 52, 0x22);
  proxy.send(m, kPeer);
  ASSERT_EQ(itc.sent.size(), 1u);
  const SentMessage& s = itc.sent[0];
  EXPECT_EQ(s.to, kPeer);
  EXPECT_EQ(s.size(), 56u);
  EXPECT_EQ(s.text(12, 15), std::string("ZunDiagnostics\0", 15));
  EXPECT_EQ(s.be32(44), 2u);
  EXPECT_EQ(s.be32(48), 0x11u);
  EXPECT_EQ(s.be32(52), 0x22u);
}

TEST_F(FruRiiProxyTest, CountPastTheMessageSwapsOnlyWhatIsThere) {
  fr::ConnEstablishReq* m = proxy.alloc<fr::ConnEstablishReq>();
  // The count claims 1000 entries but the 20-byte message holds only the one at 16; that entry and
  // the count are converted and the send still succeeds.
  zuntrace::set32(m, 12, 1000);
  zuntrace::set32(m, 16, 1);
  proxy.send(m);
  ASSERT_EQ(itc.sent.size(), 1u);
  EXPECT_EQ(itc.sent[0].be32(12), 1000u);
  EXPECT_EQ(itc.sent[0].be32(16), 1u);
}

// Each received signal reaches its own handler with host-order values and logs one debug line; for
// the confirm, 0x11223344 sent big-endian arrives as 287454020.
TEST_F(FruRiiProxyTest, ReceivesEverySignalConvertedThenLogged) {
  struct Case {
    const char* name;
    Bytes bytes;
    std::string call;
    std::string log;
  } cases[] = {
      {"connect confirm", Bytes(16).host32(0, 0x01743101).be32(4, 1).be32(8, 0x11223344).be32(12, 2),
       "cfm conn=287454020 size=16",
       "Received signal ORN_IW_FRURII_CONN_ESTABLISH_CFM, connectionRef 287454020, procedureRef 1"},
      {"connect reject", Bytes(16).host32(0, 0x01743102).be32(4, 2).be32(8, 0).be32(12, 77), "rej cause=77",
       "Received signal ORN_IW_FRURII_CONN_ESTABLISH_REJ, connectionRef 0, procedureRef 2"},
      {"create request",
       Bytes(180)
           .host32(0, 0x01743104)
           .be32(4, 0x0100)
           .be32(8, 3)
           .cstr(12, "ZunDiagnostics")
           .cstr(44, "ManagedElement=1,Fru=2")
           .be32(172, 5)
           .be32(176, 0x01020304),
       "rreq proc=256 word176=16909060",
       "Received signal ORN_IW_FRURII_CREATE_FRU_PART_REPRESENTATION_RREQ, connectionRef 3, procedureRef 256, "
       "partType: ZunDiagnostics, ldn: ManagedElement=1,Fru=2"},
      {"delete forward", Bytes(16).host32(0, 0x01743106).be32(4, 4).be32(8, 3).be32(12, 0x00010000), "rfwd id=65536",
       "Received signal ORN_IW_FRURII_DELETE_FRU_PART_REPRESENTATION_RFWD, connectionRef 3, procedureRef 4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    calls.clear();
    log::capture::clear();
    const SentMessage after = receive(itc, proxy, c.bytes);
    EXPECT_EQ(calls, std::vector<std::string>{c.call});
    EXPECT_EQ(log::capture::messages(Level::DEBUG), std::vector<std::string>{c.log});
    // The caller's buffer holds host order afterwards; the number is untouched.
    const SentMessage before{c.bytes.vec(), 0, 0};
    EXPECT_EQ(after.host32(0), before.host32(0));
    // procedureRef and connectionRef, big-endian on arrival, now read in host order, while the
    // number at 0 is as it was.
    EXPECT_EQ(after.host32(4), before.be32(4));
    EXPECT_EQ(after.host32(8), before.be32(8));
  }
}

TEST_F(FruRiiProxyTest, TextsWithoutNulStopAtTheirFieldEnd) {
  Bytes b(180);
  // A 32-character part type and a 128-character ldn, neither NUL-terminated, each stop at their
  // field's end.
  b.host32(0, 0x01743104).text(12, std::string(32, 'P')).text(44, std::string(128, 'L'));
  receive(itc, proxy, b);
  ASSERT_EQ(calls.size(), 1u);
  const std::string expected = "Received signal ORN_IW_FRURII_CREATE_FRU_PART_REPRESENTATION_RREQ, connectionRef 0, "
                               "procedureRef 0, partType: " +
                               std::string(32, 'P') + ", ldn: " + std::string(128, 'L');
  // The debug line is cut after 255 characters, which this long ldn exceeds.
  EXPECT_EQ(log::capture::messages(Level::DEBUG), std::vector<std::string>{expected.substr(0, 255)});
}

TEST_F(FruRiiProxyTest, UnknownNumberYieldsOneErrorAndNoCall) {
  struct Case {
    uint32_t msgno;
    const char* text;
  } cases[] = {
      {0x01743100, "Unhandled signal with msgno 24391936"},   // a number the client only sends
      {0x01742B01, "Unhandled signal with msgno 24390401"},   // a USI number
      {0x81743101, "Unhandled signal with msgno -2123091711"},  // printed signed
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    log::capture::clear();
    // 180 bytes, so the rejection comes from the number and not from the size.
    const Bytes b = Bytes(180).host32(0, c.msgno).be32(4, 1);
    const SentMessage after = receive(itc, proxy, b);
    EXPECT_EQ(log::capture::messages(Level::ERROR), std::vector<std::string>{c.text});
    // The buffer is not converted, so it reads back byte for byte.
    EXPECT_EQ(after.bytes, b.vec());  // left unchanged
  }
  EXPECT_TRUE(calls.empty());
}

// A signal shorter than its minimum, 16 or 180 bytes, is dropped with its name and minimum and
// left unconverted.
TEST_F(FruRiiProxyTest, ShortSignalsAreDroppedUnconverted) {
  struct Case {
    uint32_t msgno;
    size_t size;
    const char* text;
  } cases[] = {
      {0x01743101, 15, "Dropped signal ORN_IW_FRURII_CONN_ESTABLISH_CFM of 15 bytes, shorter than 16"},
      {0x01743102, 4, "Dropped signal ORN_IW_FRURII_CONN_ESTABLISH_REJ of 4 bytes, shorter than 16"},
      {0x01743104, 179, "Dropped signal ORN_IW_FRURII_CREATE_FRU_PART_REPRESENTATION_RREQ of 179 bytes, shorter than 180"},
      {0x01743106, 12, "Dropped signal ORN_IW_FRURII_DELETE_FRU_PART_REPRESENTATION_RFWD of 12 bytes, shorter than 16"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    log::capture::clear();
    Bytes b(c.size);
    b.host32(0, c.msgno);
    // The 4-byte case has room only for the number, so procedureRef is written when there is space
    // for it.
    if (c.size >= 8) b.be32(4, 1);
    const SentMessage after = receive(itc, proxy, b);
    EXPECT_EQ(log::capture::messages(Level::ERROR), std::vector<std::string>{c.text});
    EXPECT_EQ(after.bytes, b.vec());
  }
  log::capture::clear();
  // Three bytes cannot hold a four-byte number, so the drop message names no signal.
  receive(itc, proxy, Bytes{0x01, 0x31, 0x74});
  EXPECT_EQ(log::capture::messages(Level::ERROR),
            std::vector<std::string>{"Dropped signal of 3 bytes, too short for a message number"});
  EXPECT_TRUE(calls.empty());
}

TEST_F(FruRiiProxyTest, EmptyHandlerThrowsBadFunctionCall) {
  // With empty handlers, dispatching throws std::bad_function_call out of receive, and the message
  // is still the caller's to free.
  zuntrace::FruRiiProxy bare{nullptr, nullptr, nullptr, nullptr, itc, kServer};
  itc_msg* msg = itc.makeMessage(Bytes(16).host32(0, 0x01743106), kPeer);
  EXPECT_THROW(bare.receive(msg, 16), std::bad_function_call);
  itc.free(&msg);
}

TEST_F(FruRiiProxyTest, SenderAndAllocationFailureComeFromItc) {
  itc_msg* msg = itc.makeMessage(Bytes(16).host32(0, 0x01743101), kPeer);
  // sender gives the mailbox the message came from.
  EXPECT_EQ(proxy.sender(msg), kPeer);
  itc.free(&msg);
  itc.failAlloc = true;
  // With failAlloc set the fake's allocation fails, and alloc throws qel::ITCException.
  EXPECT_THROW(proxy.alloc<fr::ConnEstablishReq>(), qel::ITCException);
}

// --- USI ----------------------------------------------------------------------

class UsiProxyTest : public ::testing::Test {
 protected:
  void SetUp() override { log::capture::clear(); }

  // The proxy's indication handler calls through this member; the address prefix is read with the
  // message size as its bound.
  std::function<void(us::UnitInfoUpdateInd*, size_t)> onInd = [this](us::UnitInfoUpdateInd* m, size_t s) {
    calls.push_back("ind " + us::addressPrefix(m, s) + " state=" +
                    std::to_string(zuntrace::get32(m, offsetof(us::UnitInfoUpdateInd, operationalState))));
  };

  FakeItc itc;
  std::vector<std::string> calls;
  // ITC_NO_MBOX as server, so every send in these tests names kPeer explicitly.
  zuntrace::UsiProxy proxy{
      [this](us::ConnCloseCfm*, size_t) { calls.push_back("close cfm"); },
      [this](us::ConnEstablishCfm* m, size_t) { calls.push_back("cfm conn=" + std::to_string(us::connectionRef(m))); },
      [this](us::ConnEstablishRej* m, size_t) {
        calls.push_back("rej cause=" + std::to_string(zuntrace::get32(m, offsetof(us::ConnEstablishRej, rejectCause))));
      },
      [this](us::UnitInfoUpdateInd* m, size_t s) { onInd(m, s); },
      [this](us::UnitInfoUpdateInd2* m, size_t s) { calls.push_back("ind2 " + us::addressPrefix(m, s)); },
      itc, ITC_NO_MBOX};
};

// The connect request is laid out from a description: count at 12, versions from 16, then the
// name's length and its bytes, all host order. Its size is 27 plus 4 per version beyond the first
// plus the name length; three versions and 16 characters give 27 + 8 + 16 = 51 bytes, the name
// running from 32 to 48 with three zero bytes after it.
TEST_F(UsiProxyTest, ConnectRequestIsLaidOutFromItsDescriptionInHostOrder) {
  struct Case {
    const char* name;
    std::vector<uint32_t> versions;
    std::string instance;
    size_t size;
  } cases[] = {
      {"one version", {2}, "ldn=1", 27 + 5},
      {"three versions", {2, 3, 4}, "ManagedElement=1", 27 + 8 + 16},
      {"empty name", {2}, "", 27},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    itc.clearSent();
    log::capture::clear();
    us::ConnEstablishReqDesc desc;
    desc.procedureRef = 0x01020304;
    desc.connectionRef = 0;
    desc.serverInstanceName = c.instance;
    desc.protocolVersions = c.versions;
    proxy.send(desc, kPeer);
    ASSERT_EQ(itc.sent.size(), 1u);
    const SentMessage& m = itc.sent[0];
    EXPECT_EQ(m.to, kPeer);
    EXPECT_EQ(m.from, ITC_OWN_MBOX);
    EXPECT_EQ(m.size(), c.size);
    EXPECT_EQ(m.msgno(), 0x01742B00u);
    EXPECT_EQ(m.host32(4), 0x01020304u);
    EXPECT_EQ(m.host32(8), 0u);
    EXPECT_EQ(m.host32(12), c.versions.size());
    for (size_t i = 0; i < c.versions.size(); ++i) EXPECT_EQ(m.host32(16 + 4 * i), c.versions[i]);
    // With one version the length sits at 20 and the name starts at 24.
    const size_t lengthAt = 16 + 4 * c.versions.size();
    EXPECT_EQ(m.host32(lengthAt), c.instance.size());
    EXPECT_EQ(m.text(lengthAt + 4, c.instance.size()), c.instance);
    // The padding after the name is clear.
    for (size_t i = lengthAt + 4 + c.instance.size(); i < m.size(); ++i) EXPECT_EQ(m.bytes[i], 0) << i;
    EXPECT_EQ(log::capture::messages(Level::DEBUG),
              std::vector<std::string>{
                  "Sent signal ORN_IW_USI_CONN_ESTABLISH_REQ, connectionRef 0, procedureRef 16909060, "
                  "serverInstanceName " +
                  c.instance});
  }
}

TEST_F(UsiProxyTest, CloseRequestGoesInHostOrder) {
  // The close request is 12 bytes in host order; 0x0A0B0C0D is logged as 168496141.
  us::ConnCloseReq* m = proxy.alloc<us::ConnCloseReq>();
  us::setHead(m, 0, 0x0A0B0C0D);
  proxy.send(m, kPeer);
  ASSERT_EQ(itc.sent.size(), 1u);
  EXPECT_EQ(itc.sent[0].size(), 12u);
  EXPECT_EQ(itc.sent[0].msgno(), 0x01742B04u);
  EXPECT_EQ(itc.sent[0].host32(8), 0x0A0B0C0Du);
  EXPECT_EQ(itc.sent[0].to, kPeer);
  EXPECT_TRUE(log::capture::contains(Level::DEBUG,
                                     "Sent signal ORN_IW_USI_CONN_CLOSE_REQ, connectionRef 168496141, procedureRef 0"));
}

// availabilityStatus at 12, operationalState at 16 and the address prefix from 84, all in host
// order.
Bytes unitInfo(uint32_t msgno, uint32_t proc, uint32_t conn, uint32_t avail, uint32_t state, const std::string& prefix) {
  Bytes b(84);
  b.host32(0, msgno).host32(4, proc).host32(8, conn).host32(12, avail).host32(16, state).cstr(84, prefix);
  return b;
}

// USI signals arrive in host order, so each handler gets the values as written and the buffer
// stays unchanged; availabilityStatus is logged in hexadecimal.
TEST_F(UsiProxyTest, ReceivesEverySignalInHostOrder) {
  struct Case {
    const char* name;
    Bytes bytes;
    std::string call;
    std::string log;
  } cases[] = {
      {"close confirm", Bytes(12).host32(0, 0x01742B05).host32(4, 0).host32(8, 6), "close cfm",
       "Received signal ORN_IW_USI_CONN_CLOSE_CFM, connectionRef 6, procedureRef 0"},
      {"connect confirm", Bytes(12).host32(0, 0x01742B01).host32(4, 3).host32(8, 0x01020304), "cfm conn=16909060",
       "Received signal ORN_IW_USI_CONN_ESTABLISH_CFM, connectionRef 16909060, procedureRef 3"},
      {"connect reject", Bytes(16).host32(0, 0x01742B02).host32(4, 3).host32(12, 9), "rej cause=9",
       "Received signal ORN_IW_USI_CONN_ESTABLISH_REJ, connectionRef 0, procedureRef 3"},
      {"unit info", unitInfo(0x01742B03, 1, 2, 0x10, 1, "10.0.0.1"), "ind 10.0.0.1 state=1",
       "Received signal ORN_IW_USI_UNIT_INFO_UPDATE_IND, connectionRef 2, procedureRef 1, addressPrefix 10.0.0.1, "
       "operationalState 1, availabilityStatus 0x10"},
      {"unit info 2", unitInfo(0x01742B06, 1, 2, 0xABC, 0, "x"), "ind2 x",
       "Received signal ORN_IW_USI_UNIT_INFO_UPDATE_IND2, connectionRef 2, procedureRef 1, addressPrefix x, "
       "operationalState 0, availabilityStatus 0xabc"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    calls.clear();
    log::capture::clear();
    const SentMessage after = receive(itc, proxy, c.bytes);
    EXPECT_EQ(calls, std::vector<std::string>{c.call});
    EXPECT_EQ(log::capture::messages(Level::DEBUG), std::vector<std::string>{c.log});
    EXPECT_EQ(after.bytes, c.bytes.vec());  // host order: nothing to convert
  }
}

TEST_F(UsiProxyTest, AddressPrefixWithoutNulEndsAtTheMessageEnd) {
  // The empty prefix's NUL is cut off by resize(84), and "abc" is written without one, so the
  // prefix ends where the 87-byte message ends.
  Bytes b = unitInfo(0x01742B03, 1, 2, 0, 1, "");
  b.resize(84).text(84, "abc");
  receive(itc, proxy, b);
  EXPECT_EQ(calls, std::vector<std::string>{"ind abc state=1"});
}

// Either unit indication needs at least 85 bytes, one past its fixed part; the reject needs 16 and
// the confirm 12.
TEST_F(UsiProxyTest, ShortSignalsAreDropped) {
  struct Case {
    Bytes bytes;
    const char* text;
  } cases[] = {
      {Bytes(84).host32(0, 0x01742B03), "Dropped signal ORN_IW_USI_UNIT_INFO_UPDATE_IND of 84 bytes, shorter than 85"},
      {Bytes(20).host32(0, 0x01742B06), "Dropped signal ORN_IW_USI_UNIT_INFO_UPDATE_IND2 of 20 bytes, shorter than 85"},
      {Bytes(12).host32(0, 0x01742B02), "Dropped signal ORN_IW_USI_CONN_ESTABLISH_REJ of 12 bytes, shorter than 16"},
      {Bytes(8).host32(0, 0x01742B01), "Dropped signal ORN_IW_USI_CONN_ESTABLISH_CFM of 8 bytes, shorter than 12"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    log::capture::clear();
    receive(itc, proxy, c.bytes);
    EXPECT_EQ(log::capture::messages(Level::ERROR), std::vector<std::string>{c.text});
  }
  EXPECT_TRUE(calls.empty());
}

TEST_F(UsiProxyTest, NumbersItDoesNotReceiveAreUnhandled) {
  // 0x01742B04, the close request the proxy only sends, and a FruRii number are each logged as
  // unhandled, with no handler called.
  receive(itc, proxy, Bytes(16).host32(0, 0x01742B04));
  receive(itc, proxy, Bytes(16).host32(0, 0x01743101));
  EXPECT_EQ(log::capture::messages(Level::ERROR),
            (std::vector<std::string>{"Unhandled signal with msgno 24390404", "Unhandled signal with msgno 24391937"}));
  EXPECT_TRUE(calls.empty());
}

}  // namespace
}  // namespace zun
