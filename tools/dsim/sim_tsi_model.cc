/*
 * Checks the daemon's side of the TSI protocol. daemonSent reads each request the daemon sends a
 * TSI service, and daemonTook reads each answer it takes from the current one. Both work on a
 * Session kept per procRef, which holds the references the service gave and how far the session
 * got: connection, PCEP association, address registration, session setup, and then the walk back
 * through release, unregister, deassociate and close. A request that breaks the order is reported
 * through ctx_.fail. Side maps from MAC to procRef, procRef to session key and key to handle let
 * callers find a session by MAC until forgetMac drops them.
 */
#include "sim_tsi_model.h"

#include <vector>

#include "TsiUdpSignals.h"
#include "zun/peers/peer.h"
#include "zun/peers/tsi_service.h"
#include "zun/wire.h"

namespace zun {
namespace dsim {

// Asks the service for its counts with kTsiStatus and reads four words in this order; a status
// other than Ok gives a default TsiStages.
TsiStages TsiModel::held() const {
  std::vector<uint8_t> raw;
  TsiStages s;
  if (peers_.tsi->command(peers::cmd::kTsiStatus, peers::Packer(), &raw) != peers::ControlStatus::Ok) return s;
  peers::Unpacker st(raw.data(), raw.size());
  s.connections = st.u32();
  s.associations = st.u32();
  s.registrations = st.u32();
  s.sessions = st.u32();
  return s;
}

// Folds six bytes big-endian into the low 48 bits: bytes 00 11 22 33 44 55 give 0x001122334455.
uint64_t macNumber(const uint8_t* mac) {
  uint64_t n = 0;
  for (size_t i = 0; i < 6; ++i) n = n << 8 | mac[i];
  return n;
}

namespace {

// The main loop's wait adds at most a millisecond's tick to every timer.
constexpr SimTime kTick = kMs;
// How long a setup waits for the registration's indication after the register confirm; checked
// against registeredAt.
constexpr SimTime kIndicationWait = 2 * kSecond;
// The pause the daemon keeps between a release's confirm and its next request.
constexpr SimTime kReleasePause = 3 * kSecond;
// How long a walk back waits for an answer before the session is closed anyway.
constexpr SimTime kAnswerWait = 10 * kSecond;

// The eight signals the daemon may send; confirms, rejects and indications are not among them.
bool isRequest(uint32_t no) {
  switch (no) {
    case tsi::CONNECTION_ESTABLISH_REQ:
    case tsi::CONNECTION_CLOSE_FWD:
    case tsi::IP_ADDRESS_REGISTER_REQ:
    case tsi::IP_ADDRESS_UNREGISTER_REQ:
    case tsi::PCEP_ASSOCIATE_REQ:
    case tsi::PCEP_DEASSOCIATE_REQ:
    case tsi::SESSION_SETUP_REQ:
    case tsi::SESSION_RELEASE_REQ:
      return true;
    default:
      return false;
  }
}

// Does answer no answer request awaited?
bool answers(uint32_t awaited, uint32_t no) {
  // Whether answer no settles what awaited stands for. IP_ADDRESS_REGISTER_IND as awaited means
  // the register confirm came and its indication is due. Zero, or any value not listed, matches no
  // answer.
  switch (awaited) {
    case tsi::CONNECTION_ESTABLISH_REQ:
      return no == tsi::CONNECTION_ESTABLISH_CFM || no == tsi::CONNECTION_ESTABLISH_REJ;
    case tsi::PCEP_ASSOCIATE_REQ:
      return no == tsi::PCEP_ASSOCIATE_CFM || no == tsi::PCEP_ASSOCIATE_REJ;
    case tsi::IP_ADDRESS_REGISTER_REQ:
      return no == tsi::IP_ADDRESS_REGISTER_CFM || no == tsi::IP_ADDRESS_REGISTER_REJ;
    case tsi::IP_ADDRESS_REGISTER_IND:
      return no == tsi::IP_ADDRESS_REGISTER_IND;
    case tsi::SESSION_SETUP_REQ:
      return no == tsi::SESSION_SETUP_CFM;
    case tsi::SESSION_RELEASE_REQ:
      return no == tsi::SESSION_RELEASE_CFM;
    case tsi::IP_ADDRESS_UNREGISTER_REQ:
      return no == tsi::IP_ADDRESS_UNREGISTER_CFM;
    case tsi::PCEP_DEASSOCIATE_REQ:
      return no == tsi::PCEP_DEASSOCIATE_CFM;
    default:
      return false;
  }
}

// Only called once isRequest holds, so the default case is the release request's size.
size_t requestSize(uint32_t no) {
  switch (no) {
    case tsi::CONNECTION_ESTABLISH_REQ: return tsi::kConnEstReqSize;
    case tsi::CONNECTION_CLOSE_FWD: return tsi::kConnCloseFwdSize;
    case tsi::IP_ADDRESS_REGISTER_REQ: return tsi::kRegReqSize;
    case tsi::IP_ADDRESS_UNREGISTER_REQ: return tsi::kUnregReqSize;
    case tsi::PCEP_ASSOCIATE_REQ: return tsi::kAssocReqSize;
    case tsi::PCEP_DEASSOCIATE_REQ: return tsi::kDeassocReqSize;
    case tsi::SESSION_SETUP_REQ: return tsi::kSetupReqSize;
    default: return tsi::kReleaseReqSize;
  }
}

std::string hex(uint32_t v) { return peers::hexWord(v); }

// One bit per signal, counted from kFirstSignal modulo 32: kFirstSignal + 3 gives 8. Session::sent
// collects these bits to catch a request sent twice.
uint32_t bit(uint32_t no) { return 1u << ((no - tsi::kFirstSignal) & 31); }

}  // namespace

// The signal number is read in host order and the fields after it big-endian. A message under four
// bytes reads as 0, which isRequest rejects.
void TsiModel::daemonSent(itc_mbox_id_t to, const Bytes& b) {
  const uint32_t no = b.size() >= 4 ? wire::loadHost32(b.data()) : 0;
  if (!isRequest(no) || b.size() != requestSize(no)) {
    ctx_.fail("the daemon sends the TSI service only its eight requests, each of its size: mailbox " +
              std::to_string(to) + " is sent " + (b.size() >= 4 ? hex(no) : std::string("a runt")) + " of " +
              std::to_string(b.size()) + " bytes");
    return;
  }
  // The two maps are filled before checkRequest runs, so they hold even for a request that then
  // fails its check.
  const uint32_t procRef = wire::loadBe32(b.data() + tsi::kProcRefOffset);
  if (no == tsi::PCEP_ASSOCIATE_REQ) {
    procRefOfMac_[macNumber(b.data() + tsi::kAssocReqMacOffset)] = procRef;
  } else if (no == tsi::SESSION_SETUP_REQ) {
    keyOfProcRef_[procRef] = wire::loadBe32(b.data() + tsi::kSetupReqEntriesOffset + tsi::kEntrySessionKey);
  }
  checkRequest(to, no, procRef, b);
}

// Checks one request against its session and moves the session's stage along.
void TsiModel::checkRequest(itc_mbox_id_t to, uint32_t no, uint32_t procRef, const Bytes& b) {
  // The daemon forgets every session of an instance that goes, and asks the
  // next one only once it knows: nothing goes to the last one after that.
  if (to != service_) {
    sessions_.clear();
    service_ = to;
  }
  // A connection request must open a new procRef and list exactly one entry of value 1. It starts
  // the sent bits afresh and awaits the confirm.
  auto it = sessions_.find(procRef);
  auto session = [procRef] { return "procRef " + std::to_string(procRef); };
  if (no == tsi::CONNECTION_ESTABLISH_REQ) {
    if (it != sessions_.end()) {
      ctx_.fail("a TSI session connects once: " + session() + " asks again");
      return;
    }
    if (wire::loadBe32(b.data() + tsi::kConnEstReqCountOffset) != 1 ||
        wire::loadBe32(b.data() + tsi::kConnEstReqListOffset) != 1) {
      ctx_.fail("a connection request lists one entry of value 1: " + session());
      return;
    }
    Session& s = sessions_[procRef];
    s.awaitedSetup = no;
    s.sent = bit(no);
    return;
  }
  // A close for a session already erased passes only if it repeats the serverRef recorded when
  // that session closed.
  if (it == sessions_.end() && no == tsi::CONNECTION_CLOSE_FWD) {
    auto closed = closed_.find(procRef);
    if (closed != closed_.end() && closed->second == wire::loadBe32(b.data() + tsi::kConnRefOffset)) return;
  }
  if (it == sessions_.end()) {
    ctx_.fail("every TSI request is of a session the daemon connected to the service it asks: " + session() + " sends " +
              tsi::signalName(no) + " to mailbox " + std::to_string(to) + " and never connected there");
    return;
  }
  Session& s = it->second;
  const std::string wrong = wrongRequest(s, no, b);
  if (!wrong.empty()) {
    ctx_.fail("every TSI request carries its session's references and follows the stages it reached: " + session() +
              " sends " + tsi::signalName(no) + " " + wrong);
    return;
  }
  // The bit is set only after the checks pass, so the same request sent again fails as "a second
  // time".
  s.sent |= bit(no);
  switch (no) {
    case tsi::PCEP_ASSOCIATE_REQ:
    case tsi::IP_ADDRESS_REGISTER_REQ:
      s.awaitedSetup = no;
      break;
    case tsi::SESSION_SETUP_REQ:
      s.awaitedSetup = no;
      s.sessionKey = wire::loadBe32(b.data() + tsi::kSetupReqEntriesOffset + tsi::kEntrySessionKey);
      break;
    case tsi::CONNECTION_CLOSE_FWD:
      // Keeps the serverRef for a repeated close, and keeps closed_ to at most 1024 entries by
      // dropping its first.
      closed_[procRef] = s.serverRef;
      if (closed_.size() > 1024) closed_.erase(closed_.begin());
      sessions_.erase(it);
      break;
    // Release, unregister and deassociate. Recording the awaited answer and the time lets a later
    // close check the wait in wrongRequest.
    default:  // a request of the walk back
      s.removing = true;
      s.awaitedTeardown = no;
      s.lastTeardownAt = ctx_.world.now();
      break;
  }
}

// A stage is held from the moment its reference arrives until its undo is confirmed.
bool TsiModel::holdsStages(const Session& s) {
  return (s.pcepRef != kNone && !s.deassociated) || (s.ipAddressRef != kNone && !s.unregistered) ||
         (s.tnSessionId != kNone && !s.released);
}

// Returns an empty string when the request fits; otherwise it returns a phrase that completes the
// failure text. It checks the confirmed connection, the serverRef and repeats first, then the
// pause, then the stage rules of each signal. It takes s non-const because it sets pauseKept.
std::string TsiModel::wrongRequest(Session& s, uint32_t no, const Bytes& b) const {
  const SimTime now = ctx_.world.now();
  if (s.serverRef == kNone) return "before its connection was confirmed";
  const uint32_t serverRef = wire::loadBe32(b.data() + tsi::kConnRefOffset);
  if (serverRef != s.serverRef) return "with serverRef " + hex(serverRef) + " where the service gave " + hex(s.serverRef);
  if ((s.sent & bit(no)) != 0) return "a second time";
  const bool setUpHeld = s.tnSessionId != kNone && !s.released;
  const bool registrationHeld = s.ipAddressRef != kNone && !s.unregistered;
  const bool associationHeld = s.pcepRef != kNone && !s.deassociated;
  // The first request after a release's confirm waits the pause, no more.
  if (s.released && !s.pauseKept && no != tsi::SESSION_RELEASE_REQ) {
    // For example, with a release confirm at 10 s, a request at 13.0005 s is paused 3.0005 s:
    // inside [3 s, 3.001 s], so it passes and pauseKept stops later checks. A request at 12.9 s
    // fails. The release request itself is exempt.
    const SimTime paused = now - s.releasedAt;
    if (paused < kReleasePause || paused > kReleasePause + kTick)
      return "after a pause of " + spanText(paused) + " from its release's confirm, not 3 s";
    s.pauseKept = true;
  }
  switch (no) {
    case tsi::PCEP_ASSOCIATE_REQ:
      if (s.removing) return "while it is walked back";
      return "";
    case tsi::IP_ADDRESS_REGISTER_REQ:
      if (s.pcepRef == kNone) return "before its PCEP association was confirmed";
      if (s.removing) return "while it is walked back";
      return "";
    case tsi::SESSION_SETUP_REQ: {
      // The setup needs the indication to have come, which cleared awaitedSetup from IND, and a
      // register reference.
      if (s.awaitedSetup == tsi::IP_ADDRESS_REGISTER_IND || s.ipAddressRef == kNone)
        return "before its registration was indicated";
      if (s.removing) return "while it is walked back";
      // An indication later than its wait finds the setup already given up.
      if (s.registeredAt >= 0 && now - s.registeredAt > kIndicationWait + kTick)
        return spanText(now - s.registeredAt) + " after its register confirm, past the indication's wait of 2 s";
      const uint8_t* e = b.data() + tsi::kSetupReqEntriesOffset;
      if (wire::loadBe32(b.data() + tsi::kSetupReqCountOffset) != 1) return "with more than one entry";
      if (wire::loadBe32(e + tsi::kEntryIpAddressRef) != s.ipAddressRef)
        return "with ipAddressRef " + hex(wire::loadBe32(e + tsi::kEntryIpAddressRef)) + " where the service gave " +
               hex(s.ipAddressRef);
      // Both PCEP slots of the entry must carry the one association's pcepRef.
      if (wire::loadBe32(e + tsi::kEntryPcepRef1) != s.pcepRef || wire::loadBe32(e + tsi::kEntryPcepRef2) != s.pcepRef)
        return "with pcepRefs " + hex(wire::loadBe32(e + tsi::kEntryPcepRef1)) + "/" +
               hex(wire::loadBe32(e + tsi::kEntryPcepRef2)) + " where the service gave " + hex(s.pcepRef);
      return "";
    }
    case tsi::SESSION_RELEASE_REQ: {
      // The walk back runs release, then unregister, then deassociate; each needs the stages above
      // it undone.
      if (!setUpHeld) return "with no session set up";
      const uint32_t id = wire::loadBe32(b.data() + tsi::kReleaseReqListOffset);
      if (id != s.tnSessionId) return "for tnSessionId " + hex(id) + " where the service gave " + hex(s.tnSessionId);
      return "";
    }
    case tsi::IP_ADDRESS_UNREGISTER_REQ: {
      if (setUpHeld) return "while its session is still set up";
      if (!registrationHeld) return "with no address registered";
      const uint32_t ref = wire::loadBe32(b.data() + tsi::kUnregReqIpAddressRefOffset);
      if (ref != s.ipAddressRef) return "for ipAddressRef " + hex(ref) + " where the service gave " + hex(s.ipAddressRef);
      return "";
    }
    case tsi::PCEP_DEASSOCIATE_REQ: {
      if (setUpHeld || registrationHeld) return "while a higher stage is still held";
      if (!associationHeld) return "with no PCEP associated";
      const uint32_t ref = wire::loadBe32(b.data() + tsi::kDeassocReqPcepRefOffset);
      if (ref != s.pcepRef) return "for pcepRef " + hex(ref) + " where the service gave " + hex(s.pcepRef);
      return "";
    }
    case tsi::CONNECTION_CLOSE_FWD: {
      // Closing with nothing held is fine. Otherwise it is allowed only while a walk back answer
      // is still awaited and the answer wait has just run out: between 10 s and 10.001 s after the
      // walk back's last request.
      if (!holdsStages(s)) return "";
      // Given up: the walk back's answer did not come within its wait.
      const SimTime waited = now - s.lastTeardownAt;
      if (s.awaitedTeardown != 0 && waited >= kAnswerWait && waited <= kAnswerWait + kTick) return "";
      return "while stages are still held, " + spanText(waited) + " after the walk back's last request";
    }
    default:
      return "";
  }
}

namespace {

// Whether answer no of b's size is whole, as the protocol lays it out: the
// daemon reads nothing of one that is not.
bool readable(uint32_t no, const Bytes& b) {
  // Error answers need only the word at kWord12. A setup confirm is whole when its failed count
  // fits the fixed slots and its set-up count fits in the bytes after kSetupCfmSetupOffset.
  switch (no) {
    case tsi::CONNECTION_ESTABLISH_CFM:
    case tsi::CONNECTION_ESTABLISH_REJ:
    case tsi::IP_ADDRESS_REGISTER_CFM:
    case tsi::IP_ADDRESS_REGISTER_REJ:
    case tsi::PCEP_ASSOCIATE_REJ:
      return b.size() >= tsi::kWord12Size;
    case tsi::IP_ADDRESS_REGISTER_IND:
      return b.size() >= tsi::kRegIndSize;
    case tsi::PCEP_ASSOCIATE_CFM:
      return b.size() >= tsi::kAssocCfmSize;
    case tsi::SESSION_SETUP_CFM: {
      if (b.size() < tsi::kSetupCfmMinSize) return false;
      const uint32_t failed = wire::loadBe32(b.data() + tsi::kSetupCfmFailedCountOffset);
      const uint32_t setUp = wire::loadBe32(b.data() + tsi::kSetupCfmSetupCountOffset);
      return failed <= tsi::kSetupCfmFailedSlots &&
             setUp <= (b.size() - tsi::kSetupCfmSetupOffset) / tsi::kSetupCfmSetupEntrySize;
    }
    default:
      return b.size() >= tsi::kHeaderSize;
  }
}

}  // namespace

void TsiModel::daemonTook(itc_mbox_id_t from, const Bytes& b) {
  // Answers from any other mailbox than the last one asked are ignored, as are answers shorter
  // than kConnRefOffset.
  if (from != service_ || b.size() < tsi::kConnRefOffset) return;
  const uint32_t no = wire::loadHost32(b.data());
  const bool whole = readable(no, b);
  if (no == tsi::SESSION_SETUP_CFM && whole) {
    // Handles are recorded from every whole setup confirm of the current service, even one for a
    // session not tracked, and emplace keeps the first handle seen per key.
    const uint32_t count = wire::loadBe32(b.data() + tsi::kSetupCfmSetupCountOffset);
    for (uint32_t i = 0; i < count; ++i) {
      const size_t at = tsi::kSetupCfmSetupOffset + i * tsi::kSetupCfmSetupEntrySize;
      if (at + tsi::kSetupCfmSetupEntrySize > b.size()) break;
      // The first answer counts; a copy or a stale one says the same.
      handleOfKey_.emplace(wire::loadBe32(b.data() + at + tsi::kSetupCfmKey),
                           wire::loadBe32(b.data() + at + tsi::kSetupCfmHandle));
    }
  }
  auto it = sessions_.find(wire::loadBe32(b.data() + tsi::kProcRefOffset));
  if (it == sessions_.end()) return;
  // Only an awaited setup answer is cleared; an awaited teardown answer stays set, so a close
  // still needs the full answer wait.
  if (!whole) {
    // A setup that waits for this answer fails and is walked back; a walk
    // back waits on for its answer's bound.
    if (answers(it->second.awaitedSetup, no)) it->second.awaitedSetup = 0;
    return;
  }
  took(it->second, no, b);
}

// Applies a whole answer: a teardown answer is matched first, then a setup answer. Any other
// answer changes nothing.
void TsiModel::took(Session& s, uint32_t no, const Bytes& b) {
  if (answers(s.awaitedTeardown, no)) {
    s.awaitedTeardown = 0;
    if (no == tsi::SESSION_RELEASE_CFM) {
      s.released = true;
      s.releasedAt = ctx_.world.now();
    }
    if (no == tsi::IP_ADDRESS_UNREGISTER_CFM) s.unregistered = true;
    if (no == tsi::PCEP_DEASSOCIATE_CFM) s.deassociated = true;
    return;
  }
  if (!answers(s.awaitedSetup, no)) return;  // the daemon drops it too
  s.awaitedSetup = 0;
  switch (no) {
    case tsi::CONNECTION_ESTABLISH_CFM:
      s.serverRef = wire::loadBe32(b.data() + tsi::kConnRefOffset);
      break;
    case tsi::PCEP_ASSOCIATE_CFM:
      if (b.size() >= tsi::kAssocCfmSize) s.pcepRef = wire::loadBe32(b.data() + tsi::kAssocCfmPcepRefOffset);
      break;
    case tsi::IP_ADDRESS_REGISTER_CFM:
      if (b.size() < tsi::kWord12Size) break;
      s.ipAddressRef = wire::loadBe32(b.data() + tsi::kWord12Offset);
      if (!s.removing) {
        // Once the address is registered, the session waits for its indication and starts the
        // clock of the indication's wait. A session being walked back waits for no indication.
        s.awaitedSetup = tsi::IP_ADDRESS_REGISTER_IND;
        s.registeredAt = ctx_.world.now();
      }
      break;
    case tsi::SESSION_SETUP_CFM: {
      const uint32_t count = wire::loadBe32(b.data() + tsi::kSetupCfmSetupCountOffset);
      for (uint32_t i = 0; i < count; ++i) {
        const size_t at = tsi::kSetupCfmSetupOffset + i * tsi::kSetupCfmSetupEntrySize;
        if (at + tsi::kSetupCfmSetupEntrySize > b.size()) break;
        // The tnSessionId is taken from the entry with the session's key and a nonzero state; the
        // last such entry wins.
        if (wire::loadBe32(b.data() + at + tsi::kSetupCfmKey) == s.sessionKey &&
            wire::loadBe16(b.data() + at + tsi::kSetupCfmState) != 0)
          s.tnSessionId = wire::loadBe32(b.data() + at + tsi::kSetupCfmTnSessionId);
      }
      break;
    }
    default:
      break;
  }
}

// Goes from MAC to procRef to the live session. It gives nothing once the session is erased or if
// no register confirm came.
std::optional<SimTime> TsiModel::registeredAt(uint64_t mac) const {
  auto p = procRefOfMac_.find(mac);
  if (p == procRefOfMac_.end()) return std::nullopt;
  auto it = sessions_.find(p->second);
  if (it == sessions_.end() || it->second.registeredAt < 0) return std::nullopt;
  return it->second.registeredAt;
}

// Follows MAC to procRef, procRef to session key, and key to handle; a gap at any step gives
// nothing.
std::optional<uint32_t> TsiModel::handleForMac(uint64_t mac) const {
  auto p = procRefOfMac_.find(mac);
  if (p == procRefOfMac_.end()) return std::nullopt;
  auto k = keyOfProcRef_.find(p->second);
  if (k == keyOfProcRef_.end()) return std::nullopt;
  auto h = handleOfKey_.find(k->second);
  if (h == handleOfKey_.end()) return std::nullopt;
  return h->second;
}

std::optional<uint32_t> TsiModel::procRefForMac(uint64_t mac) const {
  auto p = procRefOfMac_.find(mac);
  if (p == procRefOfMac_.end()) return std::nullopt;
  return p->second;
}

// An unknown procRef counts as gone, so this is true for sessions never seen too.
bool TsiModel::walkedBackOrGone(uint32_t procRef) const {
  auto it = sessions_.find(procRef);
  return it == sessions_.end() || it->second.removing;
}

// Drops the MAC's entries from all three lookup maps; the session and closed_ are left as they
// are.
void TsiModel::forgetMac(uint64_t mac) {
  auto p = procRefOfMac_.find(mac);
  if (p == procRefOfMac_.end()) return;
  auto k = keyOfProcRef_.find(p->second);
  if (k != keyOfProcRef_.end()) {
    handleOfKey_.erase(k->second);
    keyOfProcRef_.erase(k);
  }
  procRefOfMac_.erase(p);
}

}  // namespace dsim
}  // namespace zun
