#include "zun/peers/tsi_service.h"

#include <vector>

#include "TsiUdpSignals.h"
#include "zun/peers/refs.h"

namespace zun {
namespace peers {

namespace {

namespace t = zun::tsi;

// Least size of each request (counted lists are checked on top).
size_t leastSize(uint32_t signal) {
  // Zero doubles as the mark of an unexpected signal. For requests with counted lists, the least
  // size is the offset where the list starts, so the count field is always present before it is
  // read.
  switch (signal) {
    case t::CONNECTION_ESTABLISH_REQ: return t::kConnEstReqListOffset;
    case t::CONNECTION_CLOSE_FWD: return t::kConnCloseFwdSize;
    case t::IP_ADDRESS_REGISTER_REQ: return t::kRegReqSize;
    case t::IP_ADDRESS_UNREGISTER_REQ: return t::kUnregReqSize;
    case t::PCEP_ASSOCIATE_REQ: return t::kAssocReqSize;
    case t::PCEP_DEASSOCIATE_REQ: return t::kDeassocReqSize;
    case t::SESSION_SETUP_REQ: return t::kSetupReqEntriesOffset;
    case t::SESSION_RELEASE_REQ: return t::kReleaseReqListOffset;
    default: return 0;
  }
}

// Does a list of count entries of entrySize bytes fit from offset on?
bool listFits(size_t size, size_t offset, uint32_t count, size_t entrySize) {
  // Dividing avoids the overflow that count * entrySize could cause. The caller's least-size check
  // ensures size >= offset. For example, 10 spare bytes hold 2 entries of 4 bytes, so a count of 3
  // fails.
  return count <= (size - offset) / entrySize;
}

}  // namespace

void TsiService::onSignal(itc_mbox_id_t from, const uint8_t* msg, size_t size) {
  const uint32_t signal = wire::loadHost32(msg);
  const size_t least = leastSize(signal);
  if (least == 0) {
    malformed("tsi: unexpected signal " + hexWord(signal) + " (" + std::to_string(size) + " bytes)");
    return;
  }
  if (size < least) {
    malformed(std::string("tsi: ") + t::signalName(signal) + " of " + std::to_string(size) + " bytes, at least " +
              std::to_string(least) + " expected");
    return;
  }
  switch (signal) {
    case t::CONNECTION_ESTABLISH_REQ: connect(from, msg, size); break;
    case t::PCEP_ASSOCIATE_REQ: associate(from, msg, size); break;
    case t::IP_ADDRESS_REGISTER_REQ: registerAddress(from, msg, size); break;
    case t::SESSION_SETUP_REQ: setup(from, msg, size); break;
    case t::SESSION_RELEASE_REQ: release(from, msg, size); break;
    case t::IP_ADDRESS_UNREGISTER_REQ: unregisterAddress(from, msg, size); break;
    case t::PCEP_DEASSOCIATE_REQ: deassociate(from, msg, size); break;
    case t::CONNECTION_CLOSE_FWD: close(msg, size); break;
    default: break;
  }
}

// Silences the given stage and every stage ordered after it. Each request dropped this way is
// counted as unanswered.
bool TsiService::silent(TsiStage stage) {
  if (silentFrom_ == TsiStage::None || stage < silentFrom_) return false;
  ++counters_.unanswered;
  return true;
}

// Counts each lookup of an unknown connection reference. The caller decides whether that leads to
// a reject or to an answer anyway.
TsiService::Connection* TsiService::connection(uint32_t connRef) {
  auto it = connections_.find(connRef);
  if (it != connections_.end()) return &it->second;
  ++counters_.unknownRefs;
  return nullptr;
}

// Header-only confirm: the request's procedure reference is echoed back next to the chosen
// connection reference.
void TsiService::answer(uint32_t signal, const uint8_t* request, uint32_t connRef, itc_mbox_id_t to) {
  Image m(signal, t::kHeaderSize);
  m.be32(t::kProcRefOffset, wire::loadBe32(request + t::kProcRefOffset)).be32(t::kConnRefOffset, connRef);
  send(m, to);
}

void TsiService::reject(uint32_t signal, const uint8_t* request, uint32_t connRef, uint32_t cause,
                        itc_mbox_id_t to) {
  Image m(signal, t::kWord12Size);
  m.be32(t::kProcRefOffset, wire::loadBe32(request + t::kProcRefOffset))
      .be32(t::kConnRefOffset, connRef)
      .be32(t::kWord12Offset, cause);
  send(m, to);
}

// The version list is checked before the silence and hold settings are applied, so a malformed
// request is never held or silently dropped. A held request keeps its own copy of the bytes, so
// answerHeld() can process it later.
void TsiService::connect(itc_mbox_id_t from, const uint8_t* msg, size_t size) {
  const uint32_t versions = wire::loadBe32(msg + t::kConnEstReqCountOffset);
  if (!listFits(size, t::kConnEstReqListOffset, versions, 4)) {
    malformed("tsi: CONNECTION_ESTABLISH_REQ lists " + std::to_string(versions) + " versions in " +
              std::to_string(size) + " bytes");
    return;
  }
  if (silent(TsiStage::Connect)) return;
  if (holdConnects_) {
    heldConnects_.push_back(ReceivedMessage{from, std::vector<uint8_t>(msg, msg + size)});
    return;
  }
  establish(from, msg);
}

// Runs both for direct and for held connects, so a reject configured between holding and answering
// still applies. A reject echoes the client's own reference, while a confirm carries a newly taken
// connection reference and the value 1 at word 12.
void TsiService::establish(itc_mbox_id_t from, const uint8_t* msg) {
  const uint32_t clientRef = wire::loadBe32(msg + t::kConnRefOffset);
  auto rej = rejects_.find(TsiStage::Connect);
  if (rej != rejects_.end()) {
    reject(t::CONNECTION_ESTABLISH_REJ, msg, clientRef, rej->second, from);
    return;
  }
  const uint32_t connRef = takeRef(nextConnRef_);
  connections_[connRef].clientRef = clientRef;
  Image m(t::CONNECTION_ESTABLISH_CFM, t::kWord12Size);
  m.be32(t::kProcRefOffset, wire::loadBe32(msg + t::kProcRefOffset))
      .be32(t::kConnRefOffset, connRef)
      .be32(t::kWord12Offset, 1);
  send(m, from);
  event(EventCode::StageHeld, "tsi: connection " + hexWord(connRef) + " established for clientRef " +
                                  std::to_string(clientRef));
}

void TsiService::associate(itc_mbox_id_t from, const uint8_t* msg, size_t size) {
  (void)size;
  // The silence check comes before the lookup, so silenced requests never add to the
  // unknown-reference count.
  if (silent(TsiStage::Associate)) return;
  const uint32_t connRef = wire::loadBe32(msg + t::kConnRefOffset);
  Connection* c = connection(connRef);
  auto rej = rejects_.find(TsiStage::Associate);
  // An unknown connection is rejected with cause 1, even when a configured cause exists.
  if (c == nullptr || rej != rejects_.end()) {
    reject(t::PCEP_ASSOCIATE_REJ, msg, connRef, c == nullptr ? 1 : rej->second, from);
    return;
  }
  // A configured associate answer replaces both the PCEP reference and the MAC. Otherwise both are
  // echoed from the request. The PCEP that is answered is the one recorded on the connection.
  const uint32_t pcep = pcepAnswer_ ? *pcepAnswer_ : wire::loadBe32(msg + t::kAssocReqPcepOffset);
  const uint8_t* mac = pcepAnswer_ ? macAnswer_.data() : msg + t::kAssocReqMacOffset;
  c->pceps.insert(pcep);
  Image m(t::PCEP_ASSOCIATE_CFM, 24);  // 22 bytes of fields, padded to a whole word
  m.be32(t::kProcRefOffset, wire::loadBe32(msg + t::kProcRefOffset))
      .be32(t::kConnRefOffset, connRef)
      .be32(t::kAssocCfmPcepRefOffset, pcep)
      .raw(t::kAssocCfmMacOffset, mac, t::kMacSize);
  send(m, from);
  event(EventCode::StageHeld, "tsi: PCEP " + std::to_string(t::pcepNumber(pcep)) + "/" +
                                  std::to_string(t::pcepSubNumber(pcep)) + " associated with MAC " + macText(mac) +
                                  " on connection " + hexWord(connRef));
}

// Each registration takes a new IP address reference on the connection and confirms it at word 12.
// The LDN is read up to its first NUL within kLdnSize bytes.
void TsiService::registerAddress(itc_mbox_id_t from, const uint8_t* msg, size_t size) {
  (void)size;
  if (silent(TsiStage::Register)) return;
  const uint32_t connRef = wire::loadBe32(msg + t::kConnRefOffset);
  Connection* c = connection(connRef);
  auto rej = rejects_.find(TsiStage::Register);
  if (c == nullptr || rej != rejects_.end()) {
    reject(t::IP_ADDRESS_REGISTER_REJ, msg, connRef, c == nullptr ? 1 : rej->second, from);
    return;
  }
  const uint32_t ipAddressRef = takeRef(nextIpAddressRef_);
  c->ipAddressRefs.insert(ipAddressRef);
  const uint32_t procRef = wire::loadBe32(msg + t::kProcRefOffset);
  Image cfm(t::IP_ADDRESS_REGISTER_CFM, t::kWord12Size);
  cfm.be32(t::kProcRefOffset, procRef).be32(t::kConnRefOffset, connRef).be32(t::kWord12Offset, ipAddressRef);
  send(cfm, from);
  const std::string ldn(reinterpret_cast<const char*>(msg + t::kRegReqLdnOffset),
                        wire::boundedStrlen(msg + t::kRegReqLdnOffset, t::kLdnSize));
  event(EventCode::StageHeld, "tsi: IP address " + hexWord(ipAddressRef) + " registered for LDN \"" + ldn + "\"");
  if (!registerInd_) return;
  const uint8_t address[4] = {192, 0, 2, static_cast<uint8_t>(ipAddressRef)};
  Image ind(t::IP_ADDRESS_REGISTER_IND, t::kRegIndSize);
  ind.be32(t::kProcRefOffset, procRef)
      .be32(t::kConnRefOffset, connRef)
      .be32(t::kWord12Offset, ipAddressRef)
      .be32(t::kRegIndAddressOffset + t::kIpLengthOffset, 4)
      .raw(t::kRegIndAddressOffset + t::kIpAddressOffset, address, sizeof address)
      .be32(t::kRegIndAddressOffset + t::kIpFamilyOffset, t::kFamilyIpv4);
  send(ind, from);
}

// The count is capped at the number of failed slots in the confirm, because every entry may fail.
// An entry can only be set up when its IP address reference and both PCEP references are held on
// that same connection.
void TsiService::setup(itc_mbox_id_t from, const uint8_t* msg, size_t size) {
  const uint32_t count = wire::loadBe32(msg + t::kSetupReqCountOffset);
  if (count > t::kSetupCfmFailedSlots || !listFits(size, t::kSetupReqEntriesOffset, count, t::kSetupReqEntrySize)) {
    malformed("tsi: SESSION_SETUP_REQ lists " + std::to_string(count) + " sessions in " + std::to_string(size) +
              " bytes");
    return;
  }
  if (silent(TsiStage::Setup)) return;
  const uint32_t connRef = wire::loadBe32(msg + t::kConnRefOffset);
  Connection* c = connection(connRef);

  struct SetUp {
    uint32_t key, tnSessionId, handle;
  };
  std::vector<std::pair<uint32_t, uint32_t>> failed;  // key, cause
  std::vector<SetUp> setUp;
  for (uint32_t i = 0; i < count; ++i) {
    const uint8_t* e = msg + t::kSetupReqEntriesOffset + i * t::kSetupReqEntrySize;
    const uint32_t key = wire::loadBe32(e + t::kEntrySessionKey);
    const bool held = c != nullptr && c->ipAddressRefs.count(wire::loadBe32(e + t::kEntryIpAddressRef)) &&
                      c->pceps.count(wire::loadBe32(e + t::kEntryPcepRef1)) &&
                      c->pceps.count(wire::loadBe32(e + t::kEntryPcepRef2));
    if (!held) {
      // With no connection, the single lookup already counted the unknown reference, so the
      // entries fail with cause 1 without counting again.
      if (c != nullptr) ++counters_.unknownRefs;
      failed.emplace_back(key, 1);
    } else if (outcome_ == TsiSetupOutcome::Failed) {
      failed.emplace_back(key, outcomeCause_);
    } else if (outcome_ == TsiSetupOutcome::Neither) {
      // Neither mode takes fresh ids but records no session, and it flips the key's top bit. For
      // example, key 5 is confirmed as 0x80000005, a key the client never sent.
      setUp.push_back(SetUp{key ^ 0x80000000u, takeRef(nextTnSessionId_), takeRef(nextSessionHandle_)});
    } else {
      const SetUp s{key, takeRef(nextTnSessionId_), takeRef(nextSessionHandle_)};
      c->tnSessionIds.insert(s.tnSessionId);
      setUp.push_back(s);
      event(EventCode::StageHeld, "tsi: session key " + std::to_string(key) + " set up as tnSessionId " +
                                      hexWord(s.tnSessionId) + ", handle " + hexWord(s.handle));
    }
  }

  // The failed slots sit at fixed places before the set-up list. The message grows only by the
  // set-up entries, and each of those is written with state 1.
  Image m(t::SESSION_SETUP_CFM, t::kSetupCfmSetupOffset + setUp.size() * t::kSetupCfmSetupEntrySize);
  m.be32(t::kProcRefOffset, wire::loadBe32(msg + t::kProcRefOffset))
      .be32(t::kConnRefOffset, connRef)
      .be32(t::kSetupCfmFailedCountOffset, static_cast<uint32_t>(failed.size()));
  for (size_t i = 0; i < failed.size(); ++i) {
    const size_t at = t::kSetupCfmFailedOffset + i * t::kSetupCfmFailedSlotSize;
    m.be32(at, failed[i].first).be32(at + 4, failed[i].second);
  }
  m.be32(t::kSetupCfmSetupCountOffset, static_cast<uint32_t>(setUp.size()));
  for (size_t i = 0; i < setUp.size(); ++i) {
    const size_t at = t::kSetupCfmSetupOffset + i * t::kSetupCfmSetupEntrySize;
    m.be32(at + t::kSetupCfmKey, setUp[i].key)
        .be32(at + t::kSetupCfmTnSessionId, setUp[i].tnSessionId)
        .be32(at + t::kSetupCfmHandle, setUp[i].handle)
        .be32(at + t::kSetupCfmUnused, 0)
        .be16(at + t::kSetupCfmState, 1);
  }
  send(m, from);
}

// Each listed session id not held on the connection counts as an unknown reference. The confirm is
// sent even when the connection itself is unknown.
void TsiService::release(itc_mbox_id_t from, const uint8_t* msg, size_t size) {
  const uint32_t count = wire::loadBe32(msg + t::kReleaseReqCountOffset);
  if (!listFits(size, t::kReleaseReqListOffset, count, 4)) {
    malformed("tsi: SESSION_RELEASE_REQ lists " + std::to_string(count) + " sessions in " + std::to_string(size) +
              " bytes");
    return;
  }
  if (silent(TsiStage::Release)) return;
  const uint32_t connRef = wire::loadBe32(msg + t::kConnRefOffset);
  if (Connection* c = connection(connRef)) {
    for (uint32_t i = 0; i < count; ++i) {
      const uint32_t id = wire::loadBe32(msg + t::kReleaseReqListOffset + 4 * i);
      if (c->tnSessionIds.erase(id) == 0) {
        ++counters_.unknownRefs;
      } else {
        event(EventCode::StageReleased, "tsi: session " + hexWord(id) + " released");
      }
    }
  }
  answer(t::SESSION_RELEASE_CFM, msg, connRef, from);
}

void TsiService::unregisterAddress(itc_mbox_id_t from, const uint8_t* msg, size_t size) {
  (void)size;
  if (silent(TsiStage::Unregister)) return;
  const uint32_t connRef = wire::loadBe32(msg + t::kConnRefOffset);
  if (Connection* c = connection(connRef)) {
    const uint32_t ref = wire::loadBe32(msg + t::kUnregReqIpAddressRefOffset);
    if (c->ipAddressRefs.erase(ref) == 0) {
      ++counters_.unknownRefs;
    } else {
      event(EventCode::StageReleased, "tsi: IP address " + hexWord(ref) + " unregistered");
    }
  }
  answer(t::IP_ADDRESS_UNREGISTER_CFM, msg, connRef, from);
}

void TsiService::deassociate(itc_mbox_id_t from, const uint8_t* msg, size_t size) {
  (void)size;
  if (silent(TsiStage::Deassociate)) return;
  const uint32_t connRef = wire::loadBe32(msg + t::kConnRefOffset);
  if (Connection* c = connection(connRef)) {
    const uint32_t pcep = wire::loadBe32(msg + t::kDeassocReqPcepRefOffset);
    auto it = c->pceps.find(pcep);
    if (it == c->pceps.end()) {
      ++counters_.unknownRefs;
    } else {
      c->pceps.erase(it);
      event(EventCode::StageReleased, "tsi: PCEP " + std::to_string(t::pcepNumber(pcep)) + "/" +
                                          std::to_string(t::pcepSubNumber(pcep)) + " deassociated");
    }
  }
  answer(t::PCEP_DEASSOCIATE_CFM, msg, connRef, from);
}

// Close forwards get no answer. Everything still held on the connection is counted as dropped and
// goes away together with the connection.
void TsiService::close(const uint8_t* msg, size_t size) {
  (void)size;
  ++counters_.closes;
  const uint32_t connRef = wire::loadBe32(msg + t::kConnRefOffset);
  auto it = connections_.find(connRef);
  if (it == connections_.end()) {
    ++counters_.unknownRefs;
    return;
  }
  const Connection& c = it->second;
  const size_t left = c.pceps.size() + c.ipAddressRefs.size() + c.tnSessionIds.size();
  counters_.droppedByClose += static_cast<uint32_t>(left);
  connections_.erase(it);
  // The total walks every connection: with tens of thousands held, as under
  // a soak's load, counting it for every close would make the service the
  // slowest party by far.
  if (!eventsWanted()) return;
  event(EventCode::StageReleased, "tsi: connection " + hexWord(connRef) + " closed" +
                                      (left ? ", dropping " + std::to_string(left) + " stages still held" : "") +
                                      "; " + std::to_string(status().heldStages()) + " stages held in all");
}

// Swapping empties the hold list before answering, and the count returned is the number answered,
// in arrival order.
uint32_t TsiService::answerHeld() {
  std::vector<ReceivedMessage> held;
  held.swap(heldConnects_);
  for (const ReceivedMessage& m : held) establish(m.sender, m.bytes.data());
  return static_cast<uint32_t>(held.size());
}

// The running counters are copied as they are. The four held counts are recomputed from the
// connection map on every call.
TsiServiceStatus TsiService::status() const {
  TsiServiceStatus s = counters_;
  s.connections = static_cast<uint32_t>(connections_.size());
  s.associations = s.registrations = s.sessions = 0;
  for (const auto& kv : connections_) {
    s.associations += static_cast<uint32_t>(kv.second.pceps.size());
    s.registrations += static_cast<uint32_t>(kv.second.ipAddressRefs.size());
    s.sessions += static_cast<uint32_t>(kv.second.tnSessionIds.size());
  }
  return s;
}

ControlStatus TsiService::onCommand(uint32_t command, Unpacker& args, Packer& results) {
  switch (command) {
    case cmd::kTsiSetReject: {
      const auto stage = static_cast<TsiStage>(args.u32());
      const uint32_t on = args.u32();
      const uint32_t cause = args.u32();
      // Rejects can be set only for the stages from Connect through Register. Turning one off
      // ignores the cause.
      if (!args.ok() || stage < TsiStage::Connect || stage > TsiStage::Register) return ControlStatus::BadArguments;
      if (on) {
        rejects_[stage] = cause;
      } else {
        rejects_.erase(stage);
      }
      return ControlStatus::Ok;
    }
    case cmd::kTsiSetRegisterInd: {
      const uint32_t on = args.u32();
      if (!args.ok()) return ControlStatus::BadArguments;
      registerInd_ = on != 0;
      return ControlStatus::Ok;
    }
    case cmd::kTsiSetSetupOutcome: {
      const auto outcome = static_cast<TsiSetupOutcome>(args.u32());
      const uint32_t cause = args.u32();
      if (!args.ok() || outcome > TsiSetupOutcome::Neither) return ControlStatus::BadArguments;
      outcome_ = outcome;
      outcomeCause_ = cause;
      return ControlStatus::Ok;
    }
    case cmd::kTsiSetSilentFrom: {
      const auto stage = static_cast<TsiStage>(args.u32());
      // Stages above Deassociate are refused.
      if (!args.ok() || stage > TsiStage::Deassociate) return ControlStatus::BadArguments;
      silentFrom_ = stage;
      return ControlStatus::Ok;
    }
    case cmd::kTsiSetAssociateAnswer: {
      const uint32_t on = args.u32();
      const uint32_t pcep = args.u32();
      const std::vector<uint8_t> mac = args.bytes();
      // A MAC of the exact answer size is required and copied even when the fixed answer is being
      // turned off.
      if (!args.ok() || mac.size() != macAnswer_.size()) return ControlStatus::BadArguments;
      if (on) {
        pcepAnswer_ = pcep;
      } else {
        pcepAnswer_.reset();
      }
      std::copy(mac.begin(), mac.end(), macAnswer_.begin());
      return ControlStatus::Ok;
    }
    case cmd::kTsiSetHoldConnects: {
      const uint32_t on = args.u32();
      if (!args.ok()) return ControlStatus::BadArguments;
      holdConnects_ = on != 0;
      return ControlStatus::Ok;
    }
    case cmd::kTsiAnswerHeld:
      results.u32(answerHeld());
      return ControlStatus::Ok;
    case cmd::kTsiStatus: {
      const TsiServiceStatus s = status();
      // Eight words in a fixed order, which TsiServiceHandle::status() reads back in the same
      // order.
      results.u32(s.connections).u32(s.associations).u32(s.registrations).u32(s.sessions);
      results.u32(s.unknownRefs).u32(s.droppedByClose).u32(s.closes).u32(s.unanswered);
      return ControlStatus::Ok;
    }
    default:
      return ControlStatus::UnknownCommand;
  }
}

void TsiServiceHandle::setFailure(TsiStage stage, uint32_t cause) {
  // Turns on the reject for that stage with the given cause.
  control(cmd::kTsiSetReject, Packer().u32(static_cast<uint32_t>(stage)).u32(1).u32(cause));
}

void TsiServiceHandle::clearFailure(TsiStage stage) {
  control(cmd::kTsiSetReject, Packer().u32(static_cast<uint32_t>(stage)).u32(0).u32(0));
}

void TsiServiceHandle::setRegisterIndication(bool on) { control(cmd::kTsiSetRegisterInd, Packer().u32(on ? 1 : 0)); }

void TsiServiceHandle::setSetupOutcome(TsiSetupOutcome outcome, uint32_t cause) {
  control(cmd::kTsiSetSetupOutcome, Packer().u32(static_cast<uint32_t>(outcome)).u32(cause));
}

void TsiServiceHandle::setSilentFrom(TsiStage stage) {
  control(cmd::kTsiSetSilentFrom, Packer().u32(static_cast<uint32_t>(stage)));
}

void TsiServiceHandle::setAssociateAnswer(uint32_t pcepRef, const std::array<uint8_t, 6>& mac) {
  // Always turns the fixed associate answer on.
  control(cmd::kTsiSetAssociateAnswer, Packer().u32(1).u32(pcepRef).bytes(mac.data(), mac.size()));
}

void TsiServiceHandle::setHoldConnects(bool on) { control(cmd::kTsiSetHoldConnects, Packer().u32(on ? 1 : 0)); }

uint32_t TsiServiceHandle::answerHeldConnects() {
  Unpacker r(control(cmd::kTsiAnswerHeld));
  const uint32_t answered = r.u32();
  if (!r.ok()) throw PeerError("tsi service: short answer to the held connections");
  return answered;
}

TsiServiceStatus TsiServiceHandle::status() {
  // Each field is read in the order that kTsiStatus writes it. A reply of fewer than eight words
  // fails the final check.
  Unpacker r(control(cmd::kTsiStatus));
  TsiServiceStatus s;
  s.connections = r.u32();
  s.associations = r.u32();
  s.registrations = r.u32();
  s.sessions = r.u32();
  s.unknownRefs = r.u32();
  s.droppedByClose = r.u32();
  s.closes = r.u32();
  s.unanswered = r.u32();
  if (!r.ok()) throw PeerError("tsi service: short status");
  return s;
}

}  // namespace peers
}  // namespace zun
