// The Trace Controller peer against a raw daemon side (the test): connect
// request and confirm, setup and release requests with defaults and with
// every field set, confirms and rejects kept byte for byte, disconnect, a
// controller of a remote unit, and its death seen through ITC.
#include <signal.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "peers_test_util.h"

namespace zun {
namespace peers {
namespace {

using test::bytesOf;
using test::Msg;
using test::kSub;
using test::sizeOf;
using test::subMsg;

constexpr uint16_t kDaemonRoutine = 1190;  // the daemon's connection routine, as the test plays it

// Builds the connect request: 16 bytes to routine 8, message number 0, with word 2 at 12. The
// controller sends its confirm, and later its disconnect, back to the source routine given here.
Image connectReq(uint16_t src = kDaemonRoutine) { return subMsg(8, src, 0, 16).be32(12, 2); }

// The three big-endian header fields every sub-message has: destination routine at 4, source
// routine at 6 and message number at 8.
struct Head {
  uint16_t dest, src, no;
};
Head head(const Msg& m) {
  return Head{wire::loadBe16(bytesOf(m) + 4), wire::loadBe16(bytesOf(m) + 6), wire::loadBe16(bytesOf(m) + 8)};
}

// Each test gets a freshly started controller and plays the daemon from peers_.mailbox().
class TraceControllerTest : public test::PeersTest {
 protected:
  void SetUp() override { tc_ = peers_.startTraceController(); }

  // Sends the default connect request and returns the first sub-message that comes back; the
  // result is empty if none arrives.
  Msg connect() {
    send(connectReq(), tc_.mailbox());
    return receive(kSub, tc_);
  }

  TraceControllerHandle tc_;
};

TEST_F(TraceControllerTest, PublishesTheControllerService) {
  const auto instances = lookup("zun-tracecontroller");
  ASSERT_EQ(1u, instances.size());
  EXPECT_EQ("zun-tracecontroller", instances[0].first);
  // The single instance has an empty second field.
  EXPECT_EQ("", instances[0].second);
}

TEST_F(TraceControllerTest, AnswersAConnectRequestWithReferenceAndName) {
  Msg cfm = connect();
  ASSERT_TRUE(cfm);
  const std::string name = "zun-tracecontroller";
  // The confirm is 18 + 19 = 37 bytes: a 16-bit name length at 16, then the name at 18 with no
  // terminator counted.
  ASSERT_EQ(18 + name.size(), sizeOf(cfm));
  const Head h = head(cfm);
  EXPECT_EQ(kDaemonRoutine, h.dest);
  EXPECT_EQ(8, h.src);
  EXPECT_EQ(1, h.no);
  EXPECT_EQ(0x7C000001u, wire::loadBe32(bytesOf(cfm) + 12));
  EXPECT_EQ(name.size(), wire::loadBe16(bytesOf(cfm) + 16));
  EXPECT_EQ(name, std::string(reinterpret_cast<const char*>(bytesOf(cfm)) + 18, name.size()));

  // The controller records the request as it arrived: sender mailbox, source routine 1190,
  // destination routine 8, the word at 12 and the size.
  const std::vector<TcConnection> c = tc_.connections();
  ASSERT_EQ(1u, c.size());
  EXPECT_EQ(peers_.mailbox(), c[0].mailbox);
  EXPECT_EQ(kDaemonRoutine, c[0].srcRoutine);
  EXPECT_EQ(8, c[0].destRoutine);
  EXPECT_EQ(2u, c[0].word);
  EXPECT_EQ(16u, c[0].size);
}

TEST_F(TraceControllerTest, CanLeaveTheConnectRequestUnanswered) {
  // With answering off, the request is still recorded as a connection but nothing is sent back.
  tc_.setAnswerConnect(false);
  send(connectReq(), tc_.mailbox());
  EXPECT_TRUE(quiet(tc_));
  EXPECT_EQ(1u, tc_.connections().size()) << "recorded all the same";
}

TEST_F(TraceControllerTest, SetupRequestWithDefaults) {
  ASSERT_TRUE(connect());
  tc_.sendSetup();
  Msg req = receive(kSub, tc_);
  ASSERT_TRUE(req);
  // Default setup layout, 562 bytes: sessionRef at 12, LDN in 512 bytes at 16..527, IP version at
  // 528, 16 address bytes at 530..545, 16-bit fields at 546 and 548, PCEP number at 550,
  // sub-number at 554, MAC at 556..561.
  ASSERT_EQ(562u, sizeOf(req));
  const Head h = head(req);
  // The setup goes from routine 9 to routine 0 with message number 0, unlike the connect confirm,
  // which uses routine 8.
  EXPECT_EQ(0, h.dest);
  EXPECT_EQ(9, h.src);
  EXPECT_EQ(0, h.no);
  const uint8_t* p = bytesOf(req);
  EXPECT_EQ(1u, wire::loadBe32(p + 12)) << "sessionRef";
  const std::string ldn = "ManagedElement=1,Equipment=1,FieldReplaceableUnit=1";
  EXPECT_EQ(ldn, std::string(reinterpret_cast<const char*>(p) + 16));
  // The LDN field must be zero-filled after the text. The ASSERT stops at the first byte that is
  // not zero.
  for (size_t i = 16 + ldn.size(); i < 528; ++i) ASSERT_EQ(0, p[i]) << "LDN padding at " << i;
  EXPECT_EQ(4, wire::loadBe16(p + 528)) << "IPv4";
  // An IPv4 address fills the first 4 of the 16 address bytes. The check also covers the two zero
  // bytes after it.
  EXPECT_EQ((std::vector<uint8_t>{192, 0, 2, 100, 0, 0}), std::vector<uint8_t>(p + 530, p + 536));
  EXPECT_EQ(0x1234, wire::loadBe16(p + 546));
  EXPECT_EQ(0x0056, wire::loadBe16(p + 548));
  EXPECT_EQ(5u, wire::loadBe32(p + 550)) << "PCEP number";
  EXPECT_EQ(3, wire::loadBe16(p + 554)) << "PCEP sub-number";
  EXPECT_EQ((std::vector<uint8_t>{0x02, 0x00, 0x5E, 0x10, 0x20, 0x30}), std::vector<uint8_t>(p + 556, p + 562));
}

TEST_F(TraceControllerTest, EverySetupFieldCanBeSet) {
  // No connect first: the request names its receiver itself.
  TsiSetupRequest r;
  r.sessionRef = 0xA1B2C3D4;
  // 512 bytes fill offsets 16..527 exactly, so no NUL follows. The check therefore compares a
  // fixed length instead of a C string.
  r.ldn = std::string(512, 'L');  // fills the field, no terminator
  r.ipVersion = 6;
  // The address bytes run from 0xF0 to 0xFF, so the first lands at 530 and the last at 545.
  for (size_t i = 0; i < 16; ++i) r.ipAddress[i] = static_cast<uint8_t>(0xF0 + i);
  r.param16 = 0xBEEF;
  r.param8 = 0x00FE;
  r.pcepNumber = 0x01020304;
  r.pcepSubNumber = 15;
  r.mac = {{1, 2, 3, 4, 5, 6}};
  r.srcRoutine = 321;
  r.destRoutine = 5;
  tc_.sendSetup(r, peers_.mailbox());
  Msg req = receive(kSub, tc_);
  ASSERT_TRUE(req);
  ASSERT_EQ(562u, sizeOf(req));
  const uint8_t* p = bytesOf(req);
  EXPECT_EQ(5, head(req).dest);
  EXPECT_EQ(321, head(req).src);
  EXPECT_EQ(0xA1B2C3D4u, wire::loadBe32(p + 12));
  EXPECT_EQ(std::string(512, 'L'), std::string(reinterpret_cast<const char*>(p) + 16, 512));
  EXPECT_EQ(6, wire::loadBe16(p + 528));
  EXPECT_EQ(0xF0, p[530]);
  EXPECT_EQ(0xFF, p[545]);
  EXPECT_EQ(0xBEEF, wire::loadBe16(p + 546));
  EXPECT_EQ(0x00FE, wire::loadBe16(p + 548));
  EXPECT_EQ(0x01020304u, wire::loadBe32(p + 550));
  EXPECT_EQ(15, wire::loadBe16(p + 554));
  EXPECT_EQ((std::vector<uint8_t>{1, 2, 3, 4, 5, 6}), std::vector<uint8_t>(p + 556, p + 562));

  // A size below the layout cuts the request short.
  r.size = 100;
  tc_.sendSetup(r, peers_.mailbox());
  Msg cut = receive(kSub, tc_);
  ASSERT_TRUE(cut);
  EXPECT_EQ(100u, sizeOf(cut));
  EXPECT_EQ(0xA1B2C3D4u, wire::loadBe32(bytesOf(cut) + 12));
}

TEST_F(TraceControllerTest, ReleaseAndDisconnect) {
  ASSERT_TRUE(connect());
  // The release is 16 bytes, from routine 9 to routine 0, message number 3, with the given id at
  // 12.
  tc_.sendRelease(42);
  Msg rel = receive(kSub, tc_);
  ASSERT_TRUE(rel);
  ASSERT_EQ(16u, sizeOf(rel));
  EXPECT_EQ(0, head(rel).dest);
  EXPECT_EQ(9, head(rel).src);
  EXPECT_EQ(3, head(rel).no);
  EXPECT_EQ(42u, wire::loadBe32(bytesOf(rel) + 12));

  // The disconnect is a bare 12-byte header: routine 8 back to the source routine of the connect
  // request, message number 2.
  tc_.sendDisconnect();
  Msg disc = receive(kSub, tc_);
  ASSERT_TRUE(disc);
  EXPECT_EQ(12u, sizeOf(disc));
  EXPECT_EQ(kDaemonRoutine, head(disc).dest) << "to the routine that connected";
  EXPECT_EQ(8, head(disc).src);
  EXPECT_EQ(2, head(disc).no);
}

TEST_F(TraceControllerTest, NothingToSendToBeforeAConnectRequest) {
  std::vector<uint8_t> results;
  // Before any connect request there is no known receiver. The control command reports
  // NotPossible, both typed senders throw PeerError, and nothing is sent.
  EXPECT_EQ(ControlStatus::NotPossible, tc_.tryControl(cmd::kTcSendDisconnect, Packer(), &results));
  EXPECT_THROW(tc_.sendSetup(), PeerError);
  EXPECT_THROW(tc_.sendRelease(1), PeerError);
  EXPECT_TRUE(quiet(tc_));
}

TEST_F(TraceControllerTest, KeepsConfirmsAndRejectsByteForByte) {
  ASSERT_TRUE(connect());
  // The confirm goes to routine 9 as message number 1, 36 bytes long. Its two trailing words at 28
  // and 32 appear in the parsed confirm as word28 and word32.
  Image cfm = subMsg(9, 0, 1, 36);
  const uint8_t mac[6] = {0x02, 0x7A, 0x3C, 0x00, 0x01, 0x04};
  cfm.be32(12, 0x00E00001).be32(16, 5).be16(20, 3).raw(22, mac, 6).be32(28, 770).be32(32, 10);
  const std::string text = "Failed to register IP address: Parameter error (1)";
  // The reject is message number 2: a 16-bit text length at 12, then the text at 14, in a message
  // of text length + 16 bytes.
  Image rej = subMsg(9, 0, 2, text.size() + 16);
  rej.be16(12, static_cast<uint16_t>(text.size())).cstr(14, text);
  send(cfm, tc_.mailbox());
  send(rej, tc_.mailbox());

  // Each response keeps its raw bytes and sender. confirm() and rejectText() parse those kept
  // bytes, and rejectText reads the text by its length field.
  const std::vector<TcResponse> got = tc_.responses();
  ASSERT_EQ(2u, got.size());
  EXPECT_EQ(cfm.bytes(), got[0].bytes);
  EXPECT_EQ(peers_.mailbox(), got[0].sender);
  ASSERT_TRUE(got[0].isConfirm());
  const TsiSetupConfirm c = got[0].confirm();
  EXPECT_EQ(0x00E00001u, c.sessionHandle);
  EXPECT_EQ(5u, c.pcepNumber);
  EXPECT_EQ(3, c.pcepSubNumber);
  EXPECT_EQ(0x7A, c.mac[1]);
  EXPECT_EQ(770u, c.word28);
  EXPECT_EQ(10u, c.word32);
  EXPECT_EQ(rej.bytes(), got[1].bytes);
  EXPECT_FALSE(got[1].isConfirm());
  EXPECT_EQ(text, got[1].rejectText());
  // Neither message counts as malformed; only images the controller cannot read are counted.
  EXPECT_EQ(0u, tc_.malformedCount());
}

TEST_F(TraceControllerTest, DropsWhatItCannotRead) {
  // Each labelled image is sent on its own. Among them: a 15-byte connect against the 16 it needs,
  // a 35-byte confirm against 36, and an 11-byte image that cannot hold the 12-byte header.
  expectEachDropped(tc_, {
      {"connect request one byte short", subMsg(8, 1, 0, 15)},
      {"setup confirm one byte short", subMsg(9, 0, 1, 35)},
      {"setup reject whose text runs past the end", subMsg(9, 0, 2, 20).be16(12, 6)},
      {"setup reject without a length", subMsg(9, 0, 2, 13)},
      {"unknown sub-message at the connect routine", subMsg(8, 1, 4, 16)},
      {"sub-message header cut short", Image(kSub, 11)},
      {"a signal that is no sub-message", Image(0x01A00341, 16)},
  });
  // None of the dropped images leaves a connection or response behind.
  EXPECT_TRUE(tc_.connections().empty());
  EXPECT_TRUE(tc_.responses().empty());
}

TEST_F(TraceControllerTest, RemoteControllerOwnsItsLinkNameAndPublishesNothing) {
  // The remote controller is registered under a "unitA/" link name and can be found directly by
  // it, but it adds no service instance.
  TraceControllerHandle remote = peers_.startRemoteTraceController("unitA");
  EXPECT_EQ("unitA/zun-tracecontroller", remote.name());
  EXPECT_EQ(remote.mailbox(), itc_locate("unitA/zun-tracecontroller"));
  EXPECT_EQ(1u, lookup("zun-tracecontroller").size()) << "only the local controller";

  send(connectReq(), remote.mailbox());
  Msg cfm = receive(kSub, remote);
  ASSERT_TRUE(cfm);
  const std::string name = "unitA/zun-tracecontroller";
  // The confirm's name runs from 18 to the end of the message, and is the full link name.
  EXPECT_EQ(name, std::string(reinterpret_cast<const char*>(bytesOf(cfm)) + 18, sizeOf(cfm) - 18));
}

TEST_F(TraceControllerTest, ItsDeathIsSeenThroughTheMonitor) {
  // The note message is given to itc_monitor in advance. When the controller's mailbox dies, the
  // note comes back with the dead mailbox as its sender.
  itc_msg* note = itc_alloc(8, 0x00DEAD01);
  itc_monitor(tc_.mailbox(), &note);
  tc_.kill(SIGKILL);
  // The receive filter is a count followed by that many signal numbers; here it selects only the
  // note.
  const uint32_t filter[] = {1, 0x00DEAD01};
  Msg fired(itc_receive(filter, test::kLongWaitMs, ITC_ANY_SENDER));
  ASSERT_TRUE(fired);
  EXPECT_EQ(tc_.mailbox(), itc_sender(fired.get()));
  // After the kill, both the mailbox name and the published service are gone.
  EXPECT_EQ(ITC_NO_MBOX, itc_locate("zun-tracecontroller"));
  EXPECT_TRUE(lookup("zun-tracecontroller").empty());
}

}  // namespace
}  // namespace peers
}  // namespace zun
