// The FruRii server and USI server peers against a raw client (the test):
// connection, announcement and representations (big-endian), unit status
// connections and indications (host order), the reject switches, and
// requests they must not act on.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "peers_test_util.h"

namespace zun {
namespace peers {
namespace {

using test::bytesOf;
using test::Msg;
using test::sizeOf;

// Signal numbers the test sends and expects. The FruRii family and the USI family each number
// their signals consecutively from their connect request.
constexpr uint32_t kFruConnReq = 0x01743100, kFruConnCfm = 0x01743101, kFruConnRej = 0x01743102;
constexpr uint32_t kAnnounce = 0x01743103, kRreq = 0x01743104, kRcfm = 0x01743105, kRfwd = 0x01743106;
constexpr uint32_t kUsiConnReq = 0x01742B00, kUsiConnCfm = 0x01742B01, kUsiConnRej = 0x01742B02;
constexpr uint32_t kUnitInd = 0x01742B03, kCloseReq = 0x01742B04, kCloseCfm = 0x01742B05, kUnitInd2 = 0x01742B06;

// Reads a word at byte offset o. FruRii fields are read with be32At and USI fields with host32At.
uint32_t be32At(const Msg& m, size_t o) { return wire::loadBe32(bytesOf(m) + o); }
uint32_t host32At(const Msg& m, size_t o) { return wire::loadHost32(bytesOf(m) + o); }
// Reads text that starts at o and ends at the first NUL, but never past the end of the message.
// For example, in a 180-byte request with o at 44, at most 136 bytes are read, even if no
// terminator is present.
std::string textAt(const Msg& m, size_t o) {
  return std::string(reinterpret_cast<const char*>(bytesOf(m)) + o, wire::boundedStrlen(bytesOf(m) + o, sizeOf(m) - o));
}

// Builds a 20-byte connect request: the procedure reference at 4, a zero word at 8, a version
// count of 1 at 12 and that one version (1) at 16.
Image fruConnReq(uint32_t procRef) {
  Image m(kFruConnReq, 20);
  return m.be32(4, procRef).be32(8, 0).be32(12, 1).be32(16, 1);
}
// Builds a 52-byte announcement: the connection reference at 8, the part type in the field from 12
// up to 44, then a version count of 1 at 44 and version 1 at 48.
Image announce(uint32_t connRef, const std::string& partType) {
  Image m(kAnnounce, 52);
  return m.be32(4, 0).be32(8, connRef).text(12, partType).be32(44, 1).be32(48, 1);
}
// As the daemon lays it out: 27 + L bytes for one version.
Image usiConnReq(uint32_t procRef, const std::string& name, uint32_t version = 2) {
  // Field layout: version count at 12, the single version at 16, name length at 20, name from 24.
  // The server records the whole size, so "ldn-1" gives 32 bytes.
  Image m(kUsiConnReq, 27 + name.size());
  return m.host32(4, procRef).host32(8, 0).host32(12, 1).host32(16, version)
      .host32(20, static_cast<uint32_t>(name.size())).text(24, name);
}

// Holds the handle of one started FruRii server. start must run before connect or any other use of
// fru_.
class FruRiiTest : public test::PeersTest {
 protected:
  void start(const FruRiiServerConfig& config = FruRiiServerConfig()) { fru_ = peers_.startFruRiiServer(config); }

  // Connects with procedure reference 0x21 and returns the connection reference from word 8 of the
  // confirm. It returns 0 if no confirm came, and the EXPECT records that failure.
  uint32_t connect() {
    send(fruConnReq(0x21), fru_.mailbox());
    Msg cfm = receive(kFruConnCfm, fru_);
    EXPECT_TRUE(cfm != nullptr);
    return cfm ? be32At(cfm, 8) : 0;
  }

  FruRiiServerHandle fru_;
};

TEST_F(FruRiiTest, ConnectAnnounceCreateConfirmDelete) {
  start();
  // Once started, the server is registered exactly once under its name.
  EXPECT_EQ(1u, lookup("ORN_IW_FRURII").size());
  send(fruConnReq(0x21), fru_.mailbox());
  Msg cfm = receive(kFruConnCfm, fru_);
  ASSERT_TRUE(cfm);
  // The confirm is 16 bytes: the echoed procedure reference at 4 and the new connection reference
  // at 8.
  ASSERT_EQ(16u, sizeOf(cfm));
  EXPECT_EQ(0x21u, be32At(cfm, 4));
  const uint32_t connRef = be32At(cfm, 8);
  EXPECT_NE(0u, connRef);

  send(announce(connRef, "ZunDiagnostics"), fru_.mailbox());
  // The announcement goes first, so the server has a client of this part type to ask when the
  // representation is created.
  const uint32_t procRef = fru_.createRepresentation("ldn-7");
  Msg rreq = receive(kRreq, fru_);
  ASSERT_TRUE(rreq);
  // The request is 180 bytes: procedure reference at 4, connection reference at 8, part type field
  // from 12 to 44, LDN from 44, and fixed words at 172 and 176.
  ASSERT_EQ(180u, sizeOf(rreq));
  EXPECT_EQ(procRef, be32At(rreq, 4));
  EXPECT_EQ(connRef, be32At(rreq, 8));
  EXPECT_EQ("ZunDiagnostics", textAt(rreq, 12));
  // "ZunDiagnostics" is 14 bytes, so everything from 26 up to the LDN at 44 must be zero,
  // including the terminator.
  for (size_t i = 12 + 14; i < 44; ++i) ASSERT_EQ(0, bytesOf(rreq)[i]) << "partType padding at " << i;
  EXPECT_EQ("ldn-7", textAt(rreq, 44));
  EXPECT_EQ(1u, be32At(rreq, 172));
  EXPECT_EQ(0u, be32At(rreq, 176));

  // The confirm names the request by procedure and connection reference. Its representation id at
  // 12 is what the later forward must carry back.
  Image rcfm(kRcfm, 16);
  send(rcfm.be32(4, procRef).be32(8, connRef).be32(12, 0x0000CAFE), fru_.mailbox());
  // The delete happens only after the confirm; without the confirm the server refuses a delete
  // (see CommandsWithoutAnythingToActOn).
  fru_.deleteRepresentation("ldn-7");
  Msg rfwd = receive(kRfwd, fru_);
  ASSERT_TRUE(rfwd);
  ASSERT_EQ(16u, sizeOf(rfwd));
  EXPECT_EQ(connRef, be32At(rfwd, 8));
  EXPECT_EQ(0x0000CAFEu, be32At(rfwd, 12));

  // A deleted representation stays listed and keeps its confirmed id. Client and announcement
  // versions come from their requests.
  const FruRiiState s = fru_.state();
  ASSERT_EQ(1u, s.clients.size());
  EXPECT_EQ(peers_.mailbox(), s.clients[0].mailbox);
  EXPECT_EQ(std::vector<uint32_t>{1}, s.clients[0].versions);
  ASSERT_EQ(1u, s.announcements.size());
  EXPECT_EQ("ZunDiagnostics", s.announcements[0].partType);
  EXPECT_EQ(connRef, s.announcements[0].connectionRef);
  EXPECT_EQ(std::vector<uint32_t>{1}, s.announcements[0].versions);
  ASSERT_EQ(1u, s.representations.size());
  EXPECT_TRUE(s.representations[0].confirmed);
  EXPECT_EQ(0x0000CAFEu, s.representations[0].representationId);
  EXPECT_TRUE(s.representations[0].deleted);
  EXPECT_EQ(0u, fru_.malformedCount());
}

TEST_F(FruRiiTest, RejectsConnectionsWhenSwitched) {
  start();
  // With the switch on, the given cause returns in word 12 of a 16-byte reject, and the procedure
  // reference is echoed at 4.
  fru_.setConnectReject(true, 13);
  send(fruConnReq(0x33), fru_.mailbox());
  Msg rej = receive(kFruConnRej, fru_);
  ASSERT_TRUE(rej);
  ASSERT_EQ(16u, sizeOf(rej));
  EXPECT_EQ(0x33u, be32At(rej, 4));
  EXPECT_EQ(13u, be32At(rej, 12));
  // The refused client never becomes accepted, so creating a representation has nobody to send a
  // request to.
  std::vector<uint8_t> results;
  EXPECT_EQ(ControlStatus::NotPossible,
            fru_.tryControl(cmd::kFruCreate, Packer().text("ZunDiagnostics").text("ldn-1"), &results))
      << "a rejected client is nobody to ask";
}

TEST_F(FruRiiTest, CreatesConfiguredPartsOnAnnouncementOfTheirType) {
  FruRiiServerConfig config;
  // Pairs of part type and LDN. Announcing a type requests each LDN listed under it, in the order
  // of this list.
  config.autoCreate = {{"ZunDiagnostics", "ldn-A"}, {"OtherType", "ldn-B"}, {"ZunDiagnostics", "ldn-C"}};
  start(config);
  const uint32_t connRef = connect();
  send(announce(connRef, "ZunDiagnostics"), fru_.mailbox());
  Msg a = receive(kRreq, fru_);
  // ldn-A arrives before ldn-C, matching their order in the configuration; ldn-B belongs to
  // another type and is never requested.
  Msg c = receive(kRreq, fru_);
  ASSERT_TRUE(a && c);
  EXPECT_EQ("ldn-A", textAt(a, 44));
  EXPECT_EQ("ldn-C", textAt(c, 44));
  EXPECT_TRUE(quiet(fru_)) << "nothing for a type not announced";
}

// A server that has run long hands out connection reference 0 once its
// counter wraps; the client holding it is as connected as any other.
TEST_F(FruRiiTest, AsksTheClientWhoseConnectionReferenceWrappedToZero) {
  FruRiiServerConfig config;
  // The first connect gets 0xFFFFFFFE. The next value, 0xFFFFFFFF, is skipped, so the second
  // connect gets 0.
  config.firstConnectionRef = 0xFFFFFFFE;
  start(config);
  EXPECT_EQ(0xFFFFFFFEu, connect());
  EXPECT_EQ(0u, connect()) << "0xFFFFFFFF means none and is skipped";
  // No announcement is sent here, yet a request still goes out, addressed with reference 0.
  const uint32_t procRef = fru_.createRepresentation("ldn-9");
  Msg rreq = receive(kRreq, fru_);
  ASSERT_TRUE(rreq) << "the client that connected last holds reference 0";
  EXPECT_EQ(0u, be32At(rreq, 8));
  Image rcfm(kRcfm, 16);
  // A confirm with 0 in its connection word must match that connection.
  send(rcfm.be32(4, procRef).be32(8, 0).be32(12, 5), fru_.mailbox());
  fru_.deleteRepresentation("ldn-9");
  Msg rfwd = receive(kRfwd, fru_);
  ASSERT_TRUE(rfwd);
  EXPECT_EQ(5u, be32At(rfwd, 12));
  const FruRiiState s = fru_.state();
  // Clients are listed in connect order, so the wrapped one is at index 1.
  ASSERT_EQ(2u, s.clients.size());
  EXPECT_TRUE(s.clients[1].accepted);
  EXPECT_EQ(0u, s.clients[1].connectionRef);
}

TEST_F(FruRiiTest, CommandsWithoutAnythingToActOn) {
  start();
  std::vector<uint8_t> results;
  EXPECT_EQ(ControlStatus::NotPossible,
            fru_.tryControl(cmd::kFruCreate, Packer().text("ZunDiagnostics").text("ldn-1"), &results));
  // This connects without announcing anything. The create below sends a request that is never
  // confirmed, so a delete finds nothing it may delete.
  connect();
  fru_.createRepresentation("ldn-1");
  EXPECT_EQ(ControlStatus::NotPossible, fru_.tryControl(cmd::kFruDelete, Packer().text("ldn-1"), &results))
      << "not confirmed yet";
  // A delete with no LDN argument cannot be decoded.
  EXPECT_EQ(ControlStatus::BadArguments, fru_.tryControl(cmd::kFruDelete, Packer(), &results));
}

TEST_F(FruRiiTest, DropsWhatItCannotRead) {
  start();
  expectEachDropped(fru_, {
      {"connect request one byte short", Image(kFruConnReq, 19)},
      {"connect request listing more versions than it holds", Image(kFruConnReq, 20).be32(12, 2)},
      {"announcement one byte short", Image(kAnnounce, 51)},
      {"confirm one byte short", Image(kRcfm, 15)},
      {"confirm of a request never made", Image(kRcfm, 16).be32(4, 0x999)},
      {"a signal the server does not take", Image(kFruConnCfm, 16)},
  });
  const FruRiiState s = fru_.state();
  EXPECT_TRUE(s.clients.empty());
  EXPECT_TRUE(s.announcements.empty());
}

// Holds the handle of one USI server. config gives a configuration with only the instance name
// set; start must run with it before usi_ is used.
class UsiTest : public test::PeersTest {
 protected:
  void start(const UsiServerConfig& config) { usi_ = peers_.startUsiServer(config); }
  UsiServerConfig config(const std::string& ldn) {
    UsiServerConfig c;
    c.ldn = ldn;
    return c;
  }

  UsiServerHandle usi_;
};

TEST_F(UsiTest, ConnectReportAndClose) {
  start(config("ldn-1"));
  // The registration name is "ORN_IW_USI:" followed by the LDN, and locating that name gives the
  // server's own mailbox.
  const auto instances = lookup("ORN_IW_USI:ldn-1");
  ASSERT_EQ(1u, instances.size());
  EXPECT_EQ(usi_.mailbox(), itc_locate(instances[0].first.c_str()));

  send(usiConnReq(9, "ldn-1"), usi_.mailbox());
  Msg cfm = receive(kUsiConnCfm, usi_);
  ASSERT_TRUE(cfm);
  // The confirm is 12 bytes, in host order: procedure reference at 4 and connection reference at
  // 8.
  ASSERT_EQ(12u, sizeOf(cfm));
  EXPECT_EQ(9u, host32At(cfm, 4));
  const uint32_t connRef = host32At(cfm, 8);
  EXPECT_NE(0u, connRef);

  // Each UnitInfo gives availability, operational state, address prefix and a flag. The case whose
  // flag is true expects the other indication signal.
  struct Case {
    UnitInfo info;
    uint32_t signal;
  } cases[] = {
      {{1, 0x20, "unitA", false}, kUnitInd},
      {{0, 0, "", true}, kUnitInd2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.info.addressPrefix);
    usi_.sendUnitInfo(c.info);
    Msg ind = receive(c.signal, usi_);
    ASSERT_TRUE(ind);
    // The size is 84 plus the prefix plus its NUL: 90 bytes for "unitA" and 85 for the empty
    // prefix.
    ASSERT_EQ(84 + c.info.addressPrefix.size() + 1, sizeOf(ind));
    EXPECT_EQ(9u, host32At(ind, 4)) << "procedureRef of the connect request";
    EXPECT_EQ(connRef, host32At(ind, 8));
    EXPECT_EQ(c.info.availabilityStatus, host32At(ind, 12));
    EXPECT_EQ(c.info.operationalState, host32At(ind, 16));
    EXPECT_EQ(c.info.addressPrefix, textAt(ind, 84));
    EXPECT_EQ(0, bytesOf(ind)[sizeOf(ind) - 1]);
  }

  // The close request is 12 bytes and names the connection in word 8.
  Image close(kCloseReq, 12);
  send(close.host32(4, 0).host32(8, connRef), usi_.mailbox());
  Msg closed = receive(kCloseCfm, usi_);
  ASSERT_TRUE(closed);
  EXPECT_EQ(12u, sizeOf(closed));
  EXPECT_EQ(connRef, host32At(closed, 8));

  // A closed connection stays listed. Its size is 27 + 5 because the name "ldn-1" is 5 bytes.
  const UsiState s = usi_.state();
  ASSERT_EQ(1u, s.connections.size());
  EXPECT_EQ(std::vector<uint32_t>{2}, s.connections[0].versions);
  EXPECT_EQ("ldn-1", s.connections[0].serverInstanceName);
  EXPECT_EQ(27u + 5u, s.connections[0].size);
  EXPECT_TRUE(s.connections[0].closed);
  EXPECT_EQ(1u, s.closeRequests);
  std::vector<uint8_t> results;
  // With the only connection closed, there is nobody left to send unit information to.
  EXPECT_EQ(ControlStatus::NotPossible,
            usi_.tryControl(cmd::kUsiSendUnitInfo, Packer().u32(1).u32(0).text("x").u32(0), &results))
      << "nobody connected any more";
}

TEST_F(UsiTest, ReportsOnEveryConnectionWhenConfigured) {
  UsiServerConfig c = config("ldn-2");
  // Each new connection gets an unsolicited indication right after its confirm. With the default
  // report, word 16 is 1.
  c.reportOnConnect = true;
  c.report.addressPrefix = "10.1.2.3";
  start(c);
  for (uint32_t procRef : {4u, 5u}) {
    send(usiConnReq(procRef, "ldn-2"), usi_.mailbox());
    ASSERT_TRUE(receive(kUsiConnCfm, usi_));
    Msg ind = receive(kUnitInd, usi_);
    ASSERT_TRUE(ind);
    EXPECT_EQ(procRef, host32At(ind, 4));
    EXPECT_EQ(1u, host32At(ind, 16));
    EXPECT_EQ("10.1.2.3", textAt(ind, 84));
  }
}

TEST_F(UsiTest, FollowsTheLinkToItsUnit) {
  UsiServerConfig c = config("ldn-5");
  c.reportOnConnect = true;
  c.report.addressPrefix = "unitB";
  // The server watches the mailbox with this name. While the mailbox is absent, word 16 reports 0;
  // while it exists, it reports 1.
  c.followMailbox = "zun-itc-link:unitB";
  start(c);
  send(usiConnReq(7, "ldn-5"), usi_.mailbox());
  ASSERT_TRUE(receive(kUsiConnCfm, usi_));
  Msg before = receive(kUnitInd, usi_);
  ASSERT_TRUE(before);
  EXPECT_EQ(0u, host32At(before, 16)) << "operational before the link is up";

  // The link end's mailbox stands for the link: it comes up twice and goes.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    // The child creates the watched mailbox and pauses, so the mailbox lives until the child is
    // killed. If setup fails the child exits 1, and the awaited indication never comes.
    zun::testing::ChildProcess link = zun::testing::ChildProcess::fork_run([] {
      if (itc_init(1, 0, nullptr, nullptr, 0) != 0 || itc_create_mailbox("zun-itc-link:unitB", 0) == ITC_NO_MBOX)
        return 1;
      pause();
      return 0;
    });
    Msg up = receive(kUnitInd, usi_);
    ASSERT_TRUE(up);
    EXPECT_EQ(7u, host32At(up, 4));
    EXPECT_EQ(1u, host32At(up, 16));
    EXPECT_EQ("unitB", textAt(up, 84));
    // Killing the child removes its mailbox, and the server then reports 0 for the same unit. The
    // second round shows the mailbox is watched again after it goes away.
    link.stop(SIGKILL, std::chrono::seconds(5));
    Msg down = receive(kUnitInd, usi_);
    ASSERT_TRUE(down);
    EXPECT_EQ(0u, host32At(down, 16));
    EXPECT_EQ("unitB", textAt(down, 84));
  }
}

// Reference 0 comes once the counter wraps: the unit is reported on that
// connection, and it is closed like any other.
TEST_F(UsiTest, ReportsAndClosesOnAConnectionReferenceWrappedToZero) {
  UsiServerConfig c = config("ldn-6");
  c.firstConnectionRef = 0xFFFFFFFF;  // means none: the counter goes on from 0
  c.reportOnConnect = true;
  c.report.operationalState = 1;
  c.report.addressPrefix = "unitC";
  start(c);
  send(usiConnReq(3, "ldn-6"), usi_.mailbox());
  Msg cfm = receive(kUsiConnCfm, usi_);
  ASSERT_TRUE(cfm);
  EXPECT_EQ(0u, host32At(cfm, 8));
  Msg ind = receive(kUnitInd, usi_);
  ASSERT_TRUE(ind) << "reported unasked on the new connection";
  EXPECT_EQ(3u, host32At(ind, 4));
  EXPECT_EQ(0u, host32At(ind, 8));
  EXPECT_EQ("unitC", textAt(ind, 84));

  Image close(kCloseReq, 12);
  // A close naming connection reference 0 must match the wrapped connection.
  send(close.host32(4, 0).host32(8, 0), usi_.mailbox());
  ASSERT_TRUE(receive(kCloseCfm, usi_));
  const UsiState s = usi_.state();
  ASSERT_EQ(1u, s.connections.size());
  EXPECT_TRUE(s.connections[0].accepted);
  EXPECT_TRUE(s.connections[0].closed);
}

TEST_F(UsiTest, RejectsConnectionsWhenSwitched) {
  start(config("ldn-3"));
  // The reject is 16 bytes in host order, with the echoed procedure reference at 4 and cause 4 at
  // 12.
  usi_.setConnectReject(true, 4);
  send(usiConnReq(6, "ldn-3"), usi_.mailbox());
  Msg rej = receive(kUsiConnRej, usi_);
  ASSERT_TRUE(rej);
  ASSERT_EQ(16u, sizeOf(rej));
  EXPECT_EQ(6u, host32At(rej, 4));
  EXPECT_EQ(4u, host32At(rej, 12));
  const UsiState s = usi_.state();
  // A refused connection is still recorded, with accepted false.
  ASSERT_EQ(1u, s.connections.size());
  EXPECT_FALSE(s.connections[0].accepted);
  std::vector<uint8_t> results;
  EXPECT_EQ(ControlStatus::NotPossible,
            usi_.tryControl(cmd::kUsiSendUnitInfo, Packer().u32(1).u32(0).text("x").u32(0), &results))
      << "nothing reported on a refused connection";
}

TEST_F(UsiTest, DropsWhatItCannotRead) {
  start(config("ldn-4"));
  expectEachDropped(usi_, {
      {"connect request cut before its name", usiConnReq(1, "ldn-4").host32(20, 40)},
      {"connect request listing more versions than it holds", usiConnReq(1, "ldn-4").host32(12, 9)},
      {"connect request without a version count", Image(kUsiConnReq, 12)},
      {"close request one byte short", Image(kCloseReq, 11)},
      {"a signal the server does not take", Image(kUnitInd, 90)},
  });
  EXPECT_TRUE(usi_.state().connections.empty());
}

}  // namespace
}  // namespace peers
}  // namespace zun
