// The TSI UDP service peer driven by a raw client (the test): a full setup
// and walk back byte by byte, each failure switch, silence, connections
// answered late, and requests it must not act on.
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
using test::sizeOf;

// Signal numbers, written out rather than taken from the peer's header.
constexpr uint32_t kConnReq = 0x01A00340, kConnCfm = 0x01A00341, kConnRej = 0x01A00342, kCloseFwd = 0x01A00343;
constexpr uint32_t kRegReq = 0x01A00344, kRegCfm = 0x01A00345, kRegRej = 0x01A00346, kRegInd = 0x01A00347;
constexpr uint32_t kUnregReq = 0x01A00348, kUnregCfm = 0x01A00349;
constexpr uint32_t kAssocReq = 0x01A0034A, kAssocCfm = 0x01A0034B, kAssocRej = 0x01A0034C;
constexpr uint32_t kDeassocReq = 0x01A0034D, kDeassocCfm = 0x01A0034E;
constexpr uint32_t kSetupReq = 0x01A0034F, kSetupCfm = 0x01A00350, kReleaseReq = 0x01A00351,
                   kReleaseCfm = 0x01A00352;

// A PCEP identifier packs the number above a 4-bit sub-number: (5 << 4) | 3 = 83.
constexpr uint32_t kPcep = (5u << 4) | 3u;
constexpr std::array<uint8_t, 6> kMac{{0x02, 0x11, 0x22, 0x33, 0x44, 0x55}};

// Reads the big-endian word at byte offset o of a received message.
uint32_t be32At(const Msg& m, size_t o) { return wire::loadBe32(bytesOf(m) + o); }

// The client's requests, as the daemon lays them out.
Image connReq(uint32_t procRef, uint32_t clientRef) {
  // 20 bytes: procRef at 4, clientRef at 8, a version count of 1 at 12 and the single version at
  // 16.
  Image m(kConnReq, 20);
  return m.be32(4, procRef).be32(8, clientRef).be32(12, 1).be32(16, 1);
}
Image assocReq(uint32_t procRef, uint32_t connRef, uint32_t pcep = kPcep) {
  Image m(kAssocReq, 32);
  // 32 bytes: MAC at 12..17, PCEP identifier at 20 and fixed words at 24 and 28.
  return m.be32(4, procRef).be32(8, connRef).raw(12, kMac.data(), 6).be32(20, pcep).be32(24, 10).be32(28, 0);
}
Image regReq(uint32_t procRef, uint32_t connRef) {
  // 524 bytes: the LDN text in the field that starts at 12.
  Image m(kRegReq, 524);
  return m.be32(4, procRef).be32(8, connRef).text(12, "ManagedElement=1,FieldReplaceableUnit=2");
}
Image setupReq(uint32_t procRef, uint32_t connRef, uint32_t key, uint32_t ipAddressRef, uint32_t pcepRef) {
  // 72 bytes: a header, an entry count of 1 at 12, and a single 56-byte entry. The entry holds the
  // session key at 16, the registration ref at 24, address length 4 at 32 with the address at 36,
  // and the PCEP ref at 60 and 64.
  Image m(kSetupReq, 72);
  m.be32(4, procRef).be32(8, connRef).be32(12, 1);
  const uint8_t ip[4] = {192, 0, 2, 9};
  // One 56-byte entry at 16.
  return m.be32(16, key).be32(20, 77).be32(24, ipAddressRef).be16(28, 0)
      .be32(32, 4).raw(36, ip, 4).be32(52, 0)
      .be16(56, 0x1234).u8(58, 0x56).be32(60, pcepRef).be32(64, pcepRef).be32(68, 0);
}
Image releaseReq(uint32_t procRef, uint32_t connRef, uint32_t tnSessionId) {
  // 24 bytes: the id count of 1 at 16, then tnSessionId at 20.
  Image m(kReleaseReq, 24);
  return m.be32(4, procRef).be32(8, connRef).be32(12, 1).be32(16, 1).be32(20, tnSessionId);
}
// The unregister and deassociate layout: 16 bytes with the ref being taken back at 12.
Image refReq(uint32_t signal, uint32_t procRef, uint32_t connRef, uint32_t ref) {
  Image m(signal, 16);
  return m.be32(4, procRef).be32(8, connRef).be32(12, ref);
}
// 12 bytes, header and connRef only; the service sends no answer to it.
Image closeFwd(uint32_t procRef, uint32_t connRef) {
  Image m(kCloseFwd, 12);
  return m.be32(4, procRef).be32(8, connRef);
}

class TsiServiceTest : public test::PeersTest {
 protected:
  void SetUp() override { tsi_ = peers_.startTsiService(); }

  // Sends a request and returns the answer with signal `answer`; checks the
  // head every answer carries.
  Msg ask(const Image& request, uint32_t answer, size_t size, uint32_t connRef) {
    send(request, tsi_.mailbox());
    Msg m = receive(answer, tsi_);
    if (!m) {
      ADD_FAILURE() << "no answer 0x" << std::hex << answer;
      return m;
    }
    EXPECT_EQ(size, sizeOf(m));
    EXPECT_EQ(wire::loadBe32(request.bytes().data() + 4), be32At(m, 4)) << "procRef echoed";
    EXPECT_EQ(connRef, be32At(m, 8));
    return m;
  }

  // Connects and returns the connRef handed out.
  uint32_t connect(uint32_t procRef) {
    send(connReq(procRef, 3), tsi_.mailbox());
    Msg m = receive(kConnCfm, tsi_);
    EXPECT_TRUE(m != nullptr);
    return m ? be32At(m, 8) : 0;
  }
  // Takes both the confirm and the indication, so the indication cannot be picked up by a later
  // receive.
  uint32_t registerAddress(uint32_t procRef, uint32_t connRef) {
    Msg cfm = ask(regReq(procRef, connRef), kRegCfm, 16, connRef);
    Msg ind = receive(kRegInd, tsi_);
    EXPECT_TRUE(ind != nullptr);
    return cfm ? be32At(cfm, 12) : 0;
  }

  TsiServiceHandle tsi_;
};

TEST_F(TsiServiceTest, PublishesItsMailboxAsTheService) {
  const auto instances = lookup("TSI_UDP_SERVICE_NAME");
  ASSERT_EQ(1u, instances.size());
  // The instance name is the mailbox name: itc_locate resolves it to the service's mailbox.
  EXPECT_EQ("tsi-udp-service", instances[0].first);
  EXPECT_EQ("", instances[0].second);
  EXPECT_EQ(tsi_.mailbox(), itc_locate(instances[0].first.c_str()));
}

TEST_F(TsiServiceTest, FullSetupAndWalkBack) {
  // Connection: a fresh connRef, the word at 12 is 1.
  send(connReq(7, 3), tsi_.mailbox());
  Msg conn = receive(kConnCfm, tsi_);
  ASSERT_TRUE(conn);
  ASSERT_EQ(16u, sizeOf(conn));
  EXPECT_EQ(7u, be32At(conn, 4));
  const uint32_t connRef = be32At(conn, 8);
  EXPECT_EQ(1u, be32At(conn, 12));

  // Association: the requested PCEP identifier and MAC come back.
  Msg assoc = ask(assocReq(7, connRef), kAssocCfm, 24, connRef);
  ASSERT_TRUE(assoc);
  EXPECT_EQ(kPcep, be32At(assoc, 12));
  EXPECT_EQ(std::vector<uint8_t>(kMac.begin(), kMac.end()),
            std::vector<uint8_t>(bytesOf(assoc) + 16, bytesOf(assoc) + 22));

  // Registration: confirm with a fresh ref, then the indication with an IPv4 address.
  Msg reg = ask(regReq(7, connRef), kRegCfm, 16, connRef);
  ASSERT_TRUE(reg);
  const uint32_t ipAddressRef = be32At(reg, 12);
  EXPECT_NE(connRef, ipAddressRef);
  Msg ind = receive(kRegInd, tsi_);
  ASSERT_TRUE(ind);
  // The indication is 40 bytes: address length at 16, the address from 20, and the family word at
  // 36, where 0 means IPv4.
  ASSERT_EQ(40u, sizeOf(ind));
  EXPECT_EQ(7u, be32At(ind, 4));
  EXPECT_EQ(connRef, be32At(ind, 8));
  EXPECT_EQ(4u, be32At(ind, 16)) << "address length";
  EXPECT_EQ(192u, bytesOf(ind)[20]);
  EXPECT_EQ(0u, be32At(ind, 36)) << "family IPv4";

  // Session setup: our key in the set-up list, nothing failed.
  Msg setup = ask(setupReq(7, connRef, 0x0B0C0D0E, ipAddressRef, kPcep), kSetupCfm, 108 + 20, connRef);
  ASSERT_TRUE(setup);
  EXPECT_EQ(0u, be32At(setup, 12)) << "failed count";
  for (size_t slot = 16; slot < 104; slot += 4) EXPECT_EQ(0u, be32At(setup, slot)) << "failed slot byte " << slot;
  EXPECT_EQ(1u, be32At(setup, 104)) << "set-up count";
  EXPECT_EQ(0x0B0C0D0Eu, be32At(setup, 108)) << "sessionKey";
  const uint32_t tnSessionId = be32At(setup, 112);
  EXPECT_NE(0xFFFFFFFFu, be32At(setup, 116)) << "sessionHandle";
  EXPECT_EQ(1u, wire::loadBe16(bytesOf(setup) + 124)) << "session state";

  TsiServiceStatus held = tsi_.status();
  EXPECT_EQ(1u, held.connections);
  EXPECT_EQ(1u, held.associations);
  EXPECT_EQ(1u, held.registrations);
  EXPECT_EQ(1u, held.sessions);
  // heldStages sums the four counts held: 1 + 1 + 1 + 1 = 4.
  EXPECT_EQ(4u, held.heldStages());

  // Walk back: release, unregister, deassociate, close.
  ask(releaseReq(8, connRef, tnSessionId), kReleaseCfm, 12, connRef);
  ask(refReq(kUnregReq, 9, connRef, ipAddressRef), kUnregCfm, 12, connRef);
  ask(refReq(kDeassocReq, 10, connRef, kPcep), kDeassocCfm, 12, connRef);
  send(closeFwd(11, connRef), tsi_.mailbox());
  EXPECT_TRUE(quiet(tsi_)) << "the close is not answered";

  const TsiServiceStatus after = tsi_.status();
  EXPECT_EQ(0u, after.heldStages());
  EXPECT_EQ(0u, after.droppedByClose);
  EXPECT_EQ(0u, after.unknownRefs);
  EXPECT_EQ(1u, after.closes);
  EXPECT_EQ(0u, tsi_.malformedCount());

  // Everything the client sent is on record, as it was sent.
  const std::vector<ReceivedMessage> got = tsi_.received();
  // One record per request sent: connect, associate, register, setup, release, unregister,
  // deassociate and close.
  ASSERT_EQ(8u, got.size());
  EXPECT_EQ(connReq(7, 3).bytes(), got[0].bytes);
  EXPECT_EQ(peers_.mailbox(), got[0].sender);
  EXPECT_EQ(kCloseFwd, got[7].signal());
}

TEST_F(TsiServiceTest, RejectsAChosenStageWithItsCause) {
  struct Case {
    TsiStage stage;
    uint32_t cause;
    uint32_t rejectSignal;
    // A rejected stage is not held, so only the stages before it remain.
    uint32_t heldAfter;  // the stages before the rejected one
  } cases[] = {
      {TsiStage::Connect, 0, kConnRej, 0},
      {TsiStage::Associate, 1, kAssocRej, 1},
      {TsiStage::Register, 7, kRegRej, 2},
  };
  uint32_t procRef = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.stage));
    tsi_.setFailure(c.stage, c.cause);
    ++procRef;
    Image request = connReq(procRef, 3);
    uint32_t connRef = 3;  // a rejected connection names the clientRef
    if (c.stage != TsiStage::Connect) {
      connRef = connect(procRef);
      request = assocReq(procRef, connRef);
    }
    if (c.stage == TsiStage::Register) {
      ask(assocReq(procRef, connRef), kAssocCfm, 24, connRef);
      request = regReq(procRef, connRef);
    }
    // Every reject is 16 bytes with the cause at 12. A connect reject echoes the clientRef at 8,
    // since no connRef exists yet.
    Msg rej = ask(request, c.rejectSignal, 16, connRef);
    ASSERT_TRUE(rej);
    EXPECT_EQ(c.cause, be32At(rej, 12));
    EXPECT_TRUE(quiet(tsi_)) << "no confirm or indication after the reject";
    EXPECT_EQ(c.heldAfter, tsi_.heldStages());

    // Walk back what was held, and the switch off again lets the stage through.
    if (c.stage == TsiStage::Register) ask(refReq(kDeassocReq, procRef, connRef, kPcep), kDeassocCfm, 12, connRef);
    if (c.stage != TsiStage::Connect) send(closeFwd(procRef, connRef), tsi_.mailbox());
    tsi_.clearFailure(c.stage);
    const uint32_t again = connect(procRef);
    send(closeFwd(procRef, again), tsi_.mailbox());
    EXPECT_EQ(0u, tsi_.heldStages());
  }
  // Everything was walked back before each close, so no close dropped anything.
  EXPECT_EQ(0u, tsi_.status().droppedByClose);
}

TEST_F(TsiServiceTest, RegisterIndicationCanBeWithheld) {
  // With the indication withheld, the registration is still confirmed and held. Re-enabling it
  // gives the next registration both messages.
  tsi_.setRegisterIndication(false);
  const uint32_t connRef = connect(1);
  ask(assocReq(1, connRef), kAssocCfm, 24, connRef);
  ask(regReq(1, connRef), kRegCfm, 16, connRef);
  EXPECT_TRUE(quiet(tsi_)) << "no IP_ADDRESS_REGISTER_IND";
  EXPECT_EQ(3u, tsi_.heldStages()) << "the registration itself is held";

  tsi_.setRegisterIndication(true);
  registerAddress(2, connRef);
}

TEST_F(TsiServiceTest, SetupOutcomeSwitch) {
  struct Case {
    TsiSetupOutcome outcome;
    uint32_t cause;
    uint32_t failed, setUp;
    bool ourKeySetUp;
  } cases[] = {
      {TsiSetupOutcome::Failed, 0, 1, 0, false},
      {TsiSetupOutcome::Failed, 5, 1, 0, false},
      {TsiSetupOutcome::Neither, 0, 0, 1, false},
      {TsiSetupOutcome::SetUp, 0, 0, 1, true},
  };
  const uint32_t connRef = connect(1);
  ask(assocReq(1, connRef), kAssocCfm, 24, connRef);
  const uint32_t ipAddressRef = registerAddress(1, connRef);
  uint32_t key = 40;
  for (const Case& c : cases) {
    // Outcome times 100 plus cause tells the two Failed cases apart in a failure trace.
    SCOPED_TRACE(static_cast<int>(c.outcome) * 100 + static_cast<int>(c.cause));
    tsi_.setSetupOutcome(c.outcome, c.cause);
    ++key;
    // The expected size follows the set-up count: 108 for none, 128 for one.
    Msg cfm = ask(setupReq(2, connRef, key, ipAddressRef, kPcep), kSetupCfm, 108 + 20 * c.setUp, connRef);
    ASSERT_TRUE(cfm);
    EXPECT_EQ(c.failed, be32At(cfm, 12));
    if (c.failed) {
      EXPECT_EQ(key, be32At(cfm, 16));
      EXPECT_EQ(c.cause, be32At(cfm, 20));
    }
    EXPECT_EQ(c.setUp, be32At(cfm, 104));
    if (c.setUp) {
      EXPECT_EQ(c.ourKeySetUp, be32At(cfm, 108) == key);
    }
    // Only a session set up under our key is held, so the count stays 0 until the SetUp case.
    EXPECT_EQ(c.ourKeySetUp ? 1u : 0u, tsi_.status().sessions);
  }
}

TEST_F(TsiServiceTest, SilenceFromAChosenStageOn) {
  // Connect: nothing is answered at all.
  tsi_.setSilentFrom(TsiStage::Connect);
  send(connReq(1, 3), tsi_.mailbox());
  EXPECT_TRUE(quiet(tsi_));
  EXPECT_EQ(0u, tsi_.heldStages());

  // Register: the stages before it are answered, it and every later one not.
  tsi_.setSilentFrom(TsiStage::Register);
  const uint32_t connRef = connect(2);
  ask(assocReq(2, connRef), kAssocCfm, 24, connRef);
  send(regReq(2, connRef), tsi_.mailbox());
  send(refReq(kUnregReq, 2, connRef, 1), tsi_.mailbox());
  EXPECT_TRUE(quiet(tsi_));
  TsiServiceStatus s = tsi_.status();
  EXPECT_EQ(0u, s.registrations) << "an unanswered request changes nothing";
  // Three requests went unanswered: the first connect, the register and the unregister. An
  // unanswered register creates no registration.
  EXPECT_EQ(3u, s.unanswered);

  // Deassociate (the last stage): only the last step of the walk back is left unanswered.
  tsi_.setSilentFrom(TsiStage::Deassociate);
  ask(refReq(kUnregReq, 3, connRef, 1), kUnregCfm, 12, connRef);
  send(refReq(kDeassocReq, 3, connRef, kPcep), tsi_.mailbox());
  EXPECT_TRUE(quiet(tsi_));
  // No registration was ever made, so only the connection and the association are held.
  EXPECT_EQ(2u, tsi_.heldStages()) << "connection and association";

  tsi_.setSilentFrom(TsiStage::None);
  ask(refReq(kDeassocReq, 4, connRef, kPcep), kDeassocCfm, 12, connRef);
  EXPECT_EQ(1u, tsi_.heldStages());
}

TEST_F(TsiServiceTest, HeldConnectionRequestsAreAnsweredOnCommand) {
  tsi_.setHoldConnects(true);
  send(connReq(1, 3), tsi_.mailbox());
  send(connReq(2, 4), tsi_.mailbox());
  EXPECT_TRUE(quiet(tsi_));
  EXPECT_EQ(0u, tsi_.heldStages()) << "no connection before its answer";

  // Held on: a request that comes later waits for the next command.
  EXPECT_EQ(2u, tsi_.answerHeldConnects());
  for (uint32_t procRef : {1u, 2u}) {
    Msg cfm = receive(kConnCfm, tsi_);
    ASSERT_TRUE(cfm);
    EXPECT_EQ(procRef, be32At(cfm, 4));
  }
  EXPECT_EQ(2u, tsi_.heldStages());
  send(connReq(3, 5), tsi_.mailbox());
  EXPECT_TRUE(quiet(tsi_));

  tsi_.setHoldConnects(false);
  // With holding off, the new request is answered straight away, ahead of the one still waiting;
  // the next command then answers that one.
  ask(connReq(4, 6), kConnCfm, 16, 0x00C00003);
  EXPECT_EQ(1u, tsi_.answerHeldConnects());
  EXPECT_TRUE(receive(kConnCfm, tsi_));
  EXPECT_EQ(0u, tsi_.answerHeldConnects());
  // All four answered requests are held connections.
  EXPECT_EQ(4u, tsi_.heldStages());
}

TEST_F(TsiServiceTest, AssociationAnswerCanDifferFromTheRequest) {
  const std::array<uint8_t, 6> mac{{0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F}};
  // The configured identifier and MAC replace those in the request. Deassociating by the answered
  // identifier counts as a known ref.
  tsi_.setAssociateAnswer((9u << 4) | 1u, mac);
  const uint32_t connRef = connect(1);
  Msg cfm = ask(assocReq(1, connRef), kAssocCfm, 24, connRef);
  ASSERT_TRUE(cfm);
  EXPECT_EQ((9u << 4) | 1u, be32At(cfm, 12));
  EXPECT_EQ(0x0A, bytesOf(cfm)[16]);
  EXPECT_EQ(0x0F, bytesOf(cfm)[21]);
  // The answered identifier is the one held and taken back.
  ask(refReq(kDeassocReq, 2, connRef, (9u << 4) | 1u), kDeassocCfm, 12, connRef);
  EXPECT_EQ(0u, tsi_.status().unknownRefs);
}

TEST_F(TsiServiceTest, ReferencesNeverHandedOut) {
  const uint32_t unknown = 0x5EEEEEE5;
  // A connRef never handed out gets a reject with cause 1 for both associate and register.
  Msg rej = ask(assocReq(1, unknown), kAssocRej, 16, unknown);
  ASSERT_TRUE(rej);
  EXPECT_EQ(1u, be32At(rej, 12)) << "Parameter error";
  rej = ask(regReq(1, unknown), kRegRej, 16, unknown);
  ASSERT_TRUE(rej);
  EXPECT_EQ(1u, be32At(rej, 12));

  // A session naming a registration and a PCEP its connection does not hold fails.
  const uint32_t connRef = connect(2);
  // A setup that names a registration and PCEP the connection does not hold fails its key with
  // cause 1, giving a 108-byte confirm with no session.
  Msg cfm = ask(setupReq(2, connRef, 99, 0x1234, kPcep), kSetupCfm, 108, connRef);
  ASSERT_TRUE(cfm);
  EXPECT_EQ(1u, be32At(cfm, 12));
  EXPECT_EQ(99u, be32At(cfm, 16));
  EXPECT_EQ(1u, be32At(cfm, 20));
  EXPECT_EQ(0u, be32At(cfm, 104));

  // Teardowns are confirmed anyway.
  ask(releaseReq(3, connRef, 0x42), kReleaseCfm, 12, connRef);
  ask(refReq(kUnregReq, 3, connRef, 0x42), kUnregCfm, 12, connRef);
  send(closeFwd(3, unknown), tsi_.mailbox());
  EXPECT_TRUE(quiet(tsi_));
  // Each of the six requests here named a ref that was never handed out. Only the connection from
  // connect(2) is held.
  EXPECT_EQ(6u, tsi_.status().unknownRefs);
  EXPECT_EQ(1u, tsi_.heldStages()) << "only the connection";
}

TEST_F(TsiServiceTest, CloseDropsWhatIsStillHeld) {
  const uint32_t connRef = connect(1);
  ask(assocReq(1, connRef), kAssocCfm, 24, connRef);
  const uint32_t ipAddressRef = registerAddress(1, connRef);
  ask(setupReq(1, connRef, 5, ipAddressRef, kPcep), kSetupCfm, 128, connRef);
  send(closeFwd(1, connRef), tsi_.mailbox());
  const TsiServiceStatus s = tsi_.status();
  EXPECT_EQ(0u, s.heldStages());
  // The close drops the association, registration and session: three items. The connection itself
  // is ended, not counted as dropped.
  EXPECT_EQ(3u, s.droppedByClose);
}

TEST_F(TsiServiceTest, MalformedRequestsAreCountedAndNotAnswered) {
  // The connect cases need 16 bytes plus 4 per listed version. Setup needs 16 plus 56 per entry,
  // and at most 11 entries, the failed slots a confirm has. Release needs 20 plus 4 per listed id.
  expectEachDropped(tsi_, {
      {"connect short of its list", Image(kConnReq, 16).be32(12, 1)},
      {"connect listing more versions than it holds", Image(kConnReq, 20).be32(12, 2)},
      {"connect below its count", Image(kConnReq, 15)},
      {"associate one byte short", Image(kAssocReq, 31)},
      {"register one byte short", Image(kRegReq, 523)},
      {"unregister one byte short", Image(kUnregReq, 15)},
      {"deassociate one byte short", Image(kDeassocReq, 15)},
      {"close one byte short", Image(kCloseFwd, 11)},
      {"setup one entry byte short", Image(kSetupReq, 71).be32(12, 1)},
      {"setup with more entries than a confirm can fail", Image(kSetupReq, 16 + 12 * 56).be32(12, 12)},
      {"release listing more ids than it holds", Image(kReleaseReq, 24).be32(16, 2)},
      {"a confirm sent to the service", Image(kConnCfm, 16)},
      {"a foreign signal", Image(0x1234, 8)},
  });
  // No dropped request leaves anything held.
  EXPECT_EQ(0u, tsi_.heldStages());
}

}  // namespace
}  // namespace peers
}  // namespace zun
