// The TSI service's model: a session walked the right way passes, and each
// kind of wrong request fails the run the moment it is sent.
#include "sim_tsi_model.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "TsiUdpSignals.h"
#include "zun/wire.h"

namespace zun {
namespace dsim {
namespace {

// The references the harness hands out while playing the service. Each is distinct, so a request
// carrying the wrong one cannot pass by chance.
constexpr itc_mbox_id_t kService = 0x10005;
constexpr uint32_t kProcRef = 5;
constexpr uint32_t kConnRef = 0xC1;
constexpr uint32_t kPcepRef = 0x53;
constexpr uint32_t kIpRef = 0xA1;
constexpr uint32_t kKey = 0x77;
constexpr uint32_t kTn = 0x51;
constexpr uint32_t kHandle = 0xE1;
constexpr uint64_t kMac = 0x020100000007ull;

// Zero-filled signal of the given size: signal number in host order at the start, procRef and the
// word at the connRef offset big-endian. For requests that word is the serverRef; for answers it
// is the connRef the service gives.
Bytes message(uint32_t no, size_t size, uint32_t procRef, uint32_t ref8) {
  Bytes b(size, 0);
  wire::storeHost32(b.data(), no);
  wire::storeBe32(b.data() + tsi::kProcRefOffset, procRef);
  wire::storeBe32(b.data() + tsi::kConnRefOffset, ref8);
  return b;
}

// Takes a copy, so the caller's bytes stay whole; used to cut answers short.
Bytes cut(Bytes b, size_t size) {
  b.resize(size);
  return b;
}

// A model with the daemon's side played by hand.
class Harness {
 public:
  // The model keeps references to peers and ctx; members build in declaration order, so both exist
  // before model.
  Harness() : ctx(UnitConfig()), model(ctx, peers) {}

  void send(Bytes b) { model.daemonSent(kService, b); }
  void take(Bytes b) { model.daemonTook(kService, b); }
  // An empty event t ahead is queued and one step runs it, moving the clock forward by t when
  // nothing earlier is queued.
  void advance(SimTime t) {
    ctx.world.at(ctx.world.now() + t, [] {});
    ctx.world.step(INT64_MAX);
  }

  Bytes connect() {
    // The serverRef word 9 differs from kConnRef; the confirm's kConnRef is what every later
    // request must carry, as the serverRef case shows.
    Bytes b = message(tsi::CONNECTION_ESTABLISH_REQ, tsi::kConnEstReqSize, kProcRef, 9);
    wire::storeBe32(b.data() + tsi::kConnEstReqCountOffset, 1);
    wire::storeBe32(b.data() + tsi::kConnEstReqListOffset, 1);
    return b;
  }
  Bytes associate(uint32_t serverRef = kConnRef) {
    Bytes b = message(tsi::PCEP_ASSOCIATE_REQ, tsi::kAssocReqSize, kProcRef, serverRef);
    // The MAC is written most significant byte first: byte 0 is kMac >> 40, byte 5 is its low
    // byte.
    for (size_t i = 0; i < 6; ++i) b[tsi::kAssocReqMacOffset + i] = static_cast<uint8_t>(kMac >> (8 * (5 - i)));
    return b;
  }
  Bytes registerAddress() { return message(tsi::IP_ADDRESS_REGISTER_REQ, tsi::kRegReqSize, kProcRef, kConnRef); }
  // ipRef is a parameter so a test can set up with a reference the service never gave.
  Bytes setup(uint32_t ipRef = kIpRef) {
    Bytes b = message(tsi::SESSION_SETUP_REQ, tsi::kSetupReqSize, kProcRef, kConnRef);
    uint8_t* e = b.data() + tsi::kSetupReqEntriesOffset;
    wire::storeBe32(b.data() + tsi::kSetupReqCountOffset, 1);
    wire::storeBe32(e + tsi::kEntrySessionKey, kKey);
    wire::storeBe32(e + tsi::kEntryIpAddressRef, ipRef);
    wire::storeBe32(e + tsi::kEntryPcepRef1, kPcepRef);
    wire::storeBe32(e + tsi::kEntryPcepRef2, kPcepRef);
    return b;
  }
  Bytes release() {
    Bytes b = message(tsi::SESSION_RELEASE_REQ, tsi::kReleaseReqSize, kProcRef, kConnRef);
    // The release lists kTn, the tnSessionId that setupCfm hands out.
    wire::storeBe32(b.data() + tsi::kReleaseReqListOffset, kTn);
    return b;
  }
  Bytes unregisterAddress() {
    Bytes b = message(tsi::IP_ADDRESS_UNREGISTER_REQ, tsi::kUnregReqSize, kProcRef, kConnRef);
    wire::storeBe32(b.data() + tsi::kUnregReqIpAddressRefOffset, kIpRef);
    return b;
  }
  Bytes deassociate() {
    Bytes b = message(tsi::PCEP_DEASSOCIATE_REQ, tsi::kDeassocReqSize, kProcRef, kConnRef);
    wire::storeBe32(b.data() + tsi::kDeassocReqPcepRefOffset, kPcepRef);
    return b;
  }
  Bytes close() { return message(tsi::CONNECTION_CLOSE_FWD, tsi::kConnCloseFwdSize, kProcRef, kConnRef); }
  // Confirms carry their reference in the word at offset 12, e.g. kPcepRef for the association and
  // kIpRef for the registration. size is changed for answers of a fixed larger size.
  Bytes answer(uint32_t no, uint32_t word12 = 0, size_t size = 16) {
    Bytes b = message(no, size, kProcRef, kConnRef);
    wire::storeBe32(b.data() + 12, word12);
    return b;
  }
  Bytes setupCfm() {
    // Sized for exactly one entry, so raising the count to 2 makes it list more sessions than it
    // holds.
    Bytes b = message(tsi::SESSION_SETUP_CFM, tsi::kSetupCfmSetupOffset + tsi::kSetupCfmSetupEntrySize, kProcRef,
                      kConnRef);
    wire::storeBe32(b.data() + tsi::kSetupCfmSetupCountOffset, 1);
    uint8_t* e = b.data() + tsi::kSetupCfmSetupOffset;
    wire::storeBe32(e + tsi::kSetupCfmKey, kKey);
    wire::storeBe32(e + tsi::kSetupCfmTnSessionId, kTn);
    wire::storeBe32(e + tsi::kSetupCfmHandle, kHandle);
    wire::storeBe16(e + tsi::kSetupCfmState, 1);
    return b;
  }

  // The setup, stage by stage, until the session is set up.
  void setUp() {
    send(connect());
    take(answer(tsi::CONNECTION_ESTABLISH_CFM, 1));
    send(associate());
    take(answer(tsi::PCEP_ASSOCIATE_CFM, kPcepRef, tsi::kAssocCfmSize));
    send(registerAddress());
    // The setup is sent only after both the register confirm and its indication; a setup between
    // them fails.
    take(answer(tsi::IP_ADDRESS_REGISTER_CFM, kIpRef));
    take(answer(tsi::IP_ADDRESS_REGISTER_IND, 0, tsi::kRegIndSize));
    send(setup());
    take(setupCfm());
  }

  UnitPeers peers;
  SimContext ctx;
  TsiModel model;
};

TEST(TsiModelTest, ASessionSetUpAndWalkedBackInOrderPasses) {
  Harness h;
  h.setUp();
  EXPECT_EQ(h.model.handleForMac(kMac), kHandle);
  h.send(h.release());
  h.take(h.answer(tsi::SESSION_RELEASE_CFM));
  // The walk back runs in order: release, unregister, deassociate, close.
  h.advance(3 * kSecond + 400);  // the pause, and the loop's tick
  h.send(h.unregisterAddress());
  h.take(h.answer(tsi::IP_ADDRESS_UNREGISTER_CFM));
  h.send(h.deassociate());
  h.take(h.answer(tsi::PCEP_DEASSOCIATE_CFM));
  h.send(h.close());
  EXPECT_FALSE(h.ctx.failed()) << h.ctx.report.failure;
}

TEST(TsiModelTest, AWalkBackGivenUpAfterItsAnswerWaitMayCloseWithStagesHeld) {
  Harness h;
  h.setUp();
  h.send(h.release());
  // 700 past the 10 s release wait, so the close with every stage still held is allowed.
  h.advance(10 * kSecond + 700);  // no answer within 10 s
  h.send(h.close());
  EXPECT_FALSE(h.ctx.failed()) << h.ctx.report.failure;
}

TEST(TsiModelTest, AnswersToAnotherRequestAreNotTaken) {
  Harness h;
  h.send(h.connect());
  h.take(h.answer(tsi::CONNECTION_ESTABLISH_CFM, 1));
  h.send(h.associate());
  // A stale register confirm: the session waits for its association.
  h.take(h.answer(tsi::IP_ADDRESS_REGISTER_CFM, kIpRef));
  // Deassociation alone is right here because the stale register confirm gave the session no
  // registration.
  h.take(h.answer(tsi::PCEP_ASSOCIATE_CFM, kPcepRef, tsi::kAssocCfmSize));
  h.send(h.deassociate());  // the highest stage reached is the association
  EXPECT_FALSE(h.ctx.failed()) << h.ctx.report.failure;
}

// An answer cut short is read by nobody: the setup waiting for it fails and
// is walked back from what was reached before it.
TEST(TsiModelTest, ACutAnswerEndsTheSetupWithoutItsStage) {
  struct Case {
    const char* name;
    // reach runs up to the request whose answer is cut; walkBack undoes only the stages reached
    // before it.
    std::function<void(Harness&)> reach;  // up to the cut answer's request
    Bytes cut;
    std::function<void(Harness&)> walkBack;
  };
  const std::vector<Case> cases = {
      {"association confirm",
       [](Harness& t) {
         t.send(t.connect());
         t.take(t.answer(tsi::CONNECTION_ESTABLISH_CFM, 1));
         t.send(t.associate());
       },
       message(tsi::PCEP_ASSOCIATE_CFM, tsi::kAssocCfmSize - 1, kProcRef, kConnRef),
       [](Harness& t) { t.send(t.close()); }},
      {"register confirm cut inside its header",
       [](Harness& t) {
         t.send(t.connect());
         t.take(t.answer(tsi::CONNECTION_ESTABLISH_CFM, 1));
         t.send(t.associate());
         t.take(t.answer(tsi::PCEP_ASSOCIATE_CFM, kPcepRef, tsi::kAssocCfmSize));
         t.send(t.registerAddress());
       },
       cut(message(tsi::IP_ADDRESS_REGISTER_CFM, tsi::kWord12Size, kProcRef, kConnRef), 10),
       [](Harness& t) {
         t.send(t.deassociate());
         t.take(t.answer(tsi::PCEP_DEASSOCIATE_CFM));
         t.send(t.close());
       }},
      {"setup confirm listing more sessions than it holds",
       [](Harness& t) {
         t.send(t.connect());
         t.take(t.answer(tsi::CONNECTION_ESTABLISH_CFM, 1));
         t.send(t.associate());
         t.take(t.answer(tsi::PCEP_ASSOCIATE_CFM, kPcepRef, tsi::kAssocCfmSize));
         t.send(t.registerAddress());
         t.take(t.answer(tsi::IP_ADDRESS_REGISTER_CFM, kIpRef));
         t.take(t.answer(tsi::IP_ADDRESS_REGISTER_IND, 0, tsi::kRegIndSize));
         t.send(t.setup());
       },
       [] {
         // A throwaway harness serves only to build the confirm bytes. With no session set up, the
         // walk back starts at unregister, with no release.
         Harness h;
         Bytes b = h.setupCfm();
         wire::storeBe32(b.data() + tsi::kSetupCfmSetupCountOffset, 2);
         return b;
       }(),
       [](Harness& t) {
         t.send(t.unregisterAddress());
         t.take(t.answer(tsi::IP_ADDRESS_UNREGISTER_CFM));
         t.send(t.deassociate());
         t.take(t.answer(tsi::PCEP_DEASSOCIATE_CFM));
         t.send(t.close());
       }},
  };
  for (const Case& c : cases) {
    Harness t;
    c.reach(t);
    t.take(c.cut);
    c.walkBack(t);
    EXPECT_FALSE(t.ctx.failed()) << c.name << ": " << t.ctx.report.failure;
    // No setup confirm was taken, so no handle is known for the MAC.
    EXPECT_EQ(t.model.handleForMac(kMac), std::nullopt) << c.name;
  }
}

// A cut answer of the walk back leaves its wait to its bound.
TEST(TsiModelTest, ACutWalkBackAnswerIsNotTaken) {
  Harness h;
  h.setUp();
  h.send(h.release());
  // Nine bytes are too short to be taken, so the session still waits for its release answer.
  h.take(cut(h.answer(tsi::SESSION_RELEASE_CFM), 9));
  h.advance(3 * kSecond + 400);
  h.send(h.unregisterAddress());  // as if released: wrong
  EXPECT_TRUE(h.ctx.failed());
}

TEST(TsiModelTest, EachWrongRequestFailsAsItIsSent) {
  struct Case {
    const char* name;
    std::function<void(Harness&)> run;
  };
  const std::vector<Case> cases = {
      {"a request before the connection is confirmed",
       [](Harness& t) {
         t.send(t.connect());
         t.send(t.associate());
       }},
      {"another session's serverRef",
       [](Harness& t) {
         t.send(t.connect());
         t.take(t.answer(tsi::CONNECTION_ESTABLISH_CFM, 1));
         t.send(t.associate(kConnRef + 1));
       }},
      {"a second connect",
       [](Harness& t) {
         t.send(t.connect());
         t.send(t.connect());
       }},
      {"a session never connected", [](Harness& t) { t.send(t.close()); }},
      {"a setup before the indication",
       [](Harness& t) {
         t.send(t.connect());
         t.take(t.answer(tsi::CONNECTION_ESTABLISH_CFM, 1));
         t.send(t.associate());
         t.take(t.answer(tsi::PCEP_ASSOCIATE_CFM, kPcepRef, tsi::kAssocCfmSize));
         t.send(t.registerAddress());
         t.take(t.answer(tsi::IP_ADDRESS_REGISTER_CFM, kIpRef));
         t.send(t.setup());
       }},
      {"a setup with another ipAddressRef",
       [](Harness& t) {
         t.send(t.connect());
         t.take(t.answer(tsi::CONNECTION_ESTABLISH_CFM, 1));
         t.send(t.associate());
         t.take(t.answer(tsi::PCEP_ASSOCIATE_CFM, kPcepRef, tsi::kAssocCfmSize));
         t.send(t.registerAddress());
         t.take(t.answer(tsi::IP_ADDRESS_REGISTER_CFM, kIpRef));
         t.take(t.answer(tsi::IP_ADDRESS_REGISTER_IND, 0, tsi::kRegIndSize));
         t.send(t.setup(kIpRef + 1));
       }},
      {"an unregister while the session is set up",
       [](Harness& t) {
         t.setUp();
         t.send(t.unregisterAddress());
       }},
      {"an unregister before the pause is over",
       [](Harness& t) {
         t.setUp();
         t.send(t.release());
         t.take(t.answer(tsi::SESSION_RELEASE_CFM));
         // Two seconds after the release confirm falls short of the 3 s pause.
         t.advance(2 * kSecond);
         t.send(t.unregisterAddress());
       }},
      {"an unregister long after the pause",
       [](Harness& t) {
         t.setUp();
         t.send(t.release());
         t.take(t.answer(tsi::SESSION_RELEASE_CFM));
         // Thirty seconds after the confirm also fails, although the pause has long passed.
         t.advance(30 * kSecond);
         t.send(t.unregisterAddress());
       }},
      {"a deassociation skipping the registration",
       [](Harness& t) {
         t.setUp();
         t.send(t.release());
         t.take(t.answer(tsi::SESSION_RELEASE_CFM));
         // The registration is still held, so deassociating breaks the order from the highest
         // stage down.
         t.advance(3 * kSecond);
         t.send(t.deassociate());
       }},
      {"a close with stages held",
       [](Harness& t) {
         t.setUp();
         t.send(t.close());
       }},
      {"a close before the walk back's answer wait is over",
       [](Harness& t) {
         t.setUp();
         t.send(t.release());
         // Five seconds is inside the 10 s wait for the release answer, so closing with stages
         // held fails.
         t.advance(5 * kSecond);
         t.send(t.close());
       }},
      {"a runt", [](Harness& t) { t.send(Bytes(8, 0)); }},
  };
  // Each case starts from a fresh harness and must have failed by the end of its own run, with no
  // later check.
  for (const Case& c : cases) {
    Harness t;
    c.run(t);
    EXPECT_TRUE(t.ctx.failed()) << c.name;
  }
}

}  // namespace
}  // namespace dsim
}  // namespace zun
