/*
 * Plays the server side of the FruRii protocol inside a peer: onSignal routes client connects,
 * part-type announcements and create confirms to their handlers, and onCommand serves the
 * controlling test. Clients, announcements and representations accumulate in state_ and are never
 * removed. create and remove always address the last accepted client that client() finds. A create
 * records an unconfirmed representation under a fresh procedureRef, and only an RCFM echoing that
 * ref confirms it, which remove then requires. FruRiiServerHandle is the test side: it packs the
 * same commands and decodes the state dump in exactly the field order onCommand writes.
 */
#include "zun/peers/frurii_server.h"

#include "zun/peers/refs.h"

namespace zun {
namespace peers {

namespace {

std::string fixedText(const uint8_t* p, size_t max) {
  return std::string(reinterpret_cast<const char*>(p), wire::boundedStrlen(p, max));
}

// Reads n big-endian words from offset; false when they do not fit.
bool counted(const uint8_t* msg, size_t size, size_t countOffset, std::vector<uint32_t>* out) {
  const uint32_t n = wire::loadBe32(msg + countOffset);
  const size_t first = countOffset + 4;
  // Dividing the room instead of multiplying n by 4 keeps a huge n from overflowing. Example: size
  // 20, countOffset 12 gives first 16 and room for (20-16)/4 = 1 word, so n = 2 fails. Callers
  // check their minimum size first, so size - first cannot underflow.
  if (n > (size - first) / 4) return false;
  for (uint32_t i = 0; i < n; ++i) out->push_back(wire::loadBe32(msg + first + 4 * i));
  return true;
}

void packWords(Packer& p, const std::vector<uint32_t>& v) {
  p.u32(static_cast<uint32_t>(v.size()));
  for (uint32_t w : v) p.u32(w);
}

std::vector<uint32_t> unpackWords(Unpacker& r) {
  std::vector<uint32_t> v;
  const uint32_t n = r.u32();
  // Stops at the first short read and leaves the sticky failure in r for the caller to detect.
  for (uint32_t i = 0; i < n && r.ok(); ++i) v.push_back(r.u32());
  return v;
}

}  // namespace

void FruRiiServer::onSignal(itc_mbox_id_t from, const uint8_t* msg, size_t size) {
  // The signal number is the one field read in host order; every other field is big-endian.
  switch (wire::loadHost32(msg)) {
    case frurii::kConnEstablishReq: connect(from, msg, size); break;
    case frurii::kAnnounceFwd: announce(from, msg, size); break;
    case frurii::kCreateRcfm: confirm(msg, size); break;
    default:
      malformed("frurii: unexpected signal " + hexWord(wire::loadHost32(msg)) + " (" + std::to_string(size) +
                " bytes)");
  }
}

const FruRiiClientRecord* FruRiiServer::client() const {
  // Walking backwards finds the most recently accepted client. Rejected records stay in the list
  // with accepted false and are skipped.
  for (auto it = state_.clients.rbegin(); it != state_.clients.rend(); ++it)
    if (it->accepted) return &*it;
  return nullptr;
}

void FruRiiServer::connect(itc_mbox_id_t from, const uint8_t* msg, size_t size) {
  FruRiiClientRecord c;
  // The minimum size of 20 guarantees 16 bytes before the count is trusted.
  if (size < frurii::kConnEstablishReqSize || !counted(msg, size, 12, &c.versions)) {
    malformed("frurii: CONN_ESTABLISH_REQ of " + std::to_string(size) + " bytes");
    return;
  }
  c.mailbox = from;
  c.procedureRef = wire::loadBe32(msg + 4);
  // Both answers are 16 bytes. A reject carries connectionRef 0 and the cause at 12; a confirm
  // carries the fresh ref and 1.
  Image answer(reject_ ? frurii::kConnEstablishRej : frurii::kConnEstablishCfm, frurii::kAnswerSize);
  answer.be32(4, c.procedureRef);
  if (reject_) {
    answer.be32(8, 0).be32(12, rejectCause_);
  } else {
    // The counter advances only on accept, so rejected clients consume no refs.
    c.connectionRef = takeRef(nextConnectionRef_);
    c.accepted = true;
    answer.be32(8, c.connectionRef).be32(12, 1);
  }
  // Rejected attempts are recorded too, so the state dump shows them.
  state_.clients.push_back(c);
  send(answer, from);
  if (!reject_) {
    event(EventCode::Connected, "frurii: client " + hexWord(from) + " connected as " + hexWord(c.connectionRef));
  }
}

void FruRiiServer::announce(itc_mbox_id_t from, const uint8_t* msg, size_t size) {
  FruRiiAnnouncement a;
  if (size < frurii::kAnnounceSize || !counted(msg, size, 44, &a.versions)) {
    malformed("frurii: ANNOUNCE_FRU_PART_CAPABILITY_FWD of " + std::to_string(size) + " bytes");
    return;
  }
  a.mailbox = from;
  a.procedureRef = wire::loadBe32(msg + 4);
  a.connectionRef = wire::loadBe32(msg + 8);
  a.partType = fixedText(msg + 12, frurii::kPartTypeSize);
  state_.announcements.push_back(a);
  event(EventCode::Announced, "frurii: part type \"" + a.partType + "\" announced");
  // Every matching autoCreate entry is created, once per announcement, so a repeated announcement
  // creates again. Without an accepted client, create returns false and nothing happens.
  for (const FruPart& p : config_.autoCreate) {
    uint32_t procedureRef = 0;
    if (p.partType == a.partType) create(p.partType, p.ldn, &procedureRef);
  }
}

void FruRiiServer::confirm(const uint8_t* msg, size_t size) {
  if (size < frurii::kRcfmSize) {
    malformed("frurii: CREATE_FRU_PART_REPRESENTATION_RCFM of " + std::to_string(size) + " bytes");
    return;
  }
  const uint32_t procedureRef = wire::loadBe32(msg + 4);
  // Takes the first unconfirmed representation with this ref, so a second RCFM for the same ref
  // finds nothing and counts as malformed.
  for (FruRepresentation& r : state_.representations) {
    if (r.procedureRef != procedureRef || r.confirmed) continue;
    r.confirmed = true;
    r.representationId = wire::loadBe32(msg + 12);
    event(EventCode::Represented, "frurii: FRU \"" + r.ldn + "\" represented as " + hexWord(r.representationId));
    return;
  }
  malformed("frurii: RCFM for unknown procedureRef " + hexWord(procedureRef));
}

bool FruRiiServer::create(const std::string& partType, const std::string& ldn, uint32_t* procedureRef) {
  const FruRiiClientRecord* c = client();
  if (c == nullptr) return false;
  FruRepresentation r;
  r.partType = partType;
  r.ldn = ldn;
  r.procedureRef = takeRef(nextProcedureRef_);
  Image m(frurii::kCreateRreq, frurii::kCreateRreqSize);
  // substr leaves room for a NUL in the zero-filled image. partType fills at most 31 of bytes
  // 12..43, and ldn at most 127 of bytes 44..171.
  m.be32(4, r.procedureRef)
      .be32(8, c->connectionRef)
      .text(12, partType.substr(0, frurii::kPartTypeSize - 1))
      .text(44, ldn.substr(0, frurii::kLdnSize - 1))
      .be32(172, 1)
      .be32(176, 0);
  send(m, c->mailbox);
  // Recorded unconfirmed; confirm() matches the RCFM against this procedureRef.
  state_.representations.push_back(r);
  *procedureRef = r.procedureRef;
  return true;
}

bool FruRiiServer::remove(const std::string& ldn) {
  const FruRiiClientRecord* c = client();
  if (c == nullptr) return false;
  for (FruRepresentation& r : state_.representations) {
    // Only the first confirmed, not yet deleted representation with this ldn is deleted. It is
    // marked at once, since no answer to the RFWD is awaited.
    if (r.ldn != ldn || !r.confirmed || r.deleted) continue;
    r.deleted = true;
    Image m(frurii::kDeleteRfwd, frurii::kRfwdSize);
    // The delete uses a fresh procedureRef that is stored nowhere.
    m.be32(4, takeRef(nextProcedureRef_)).be32(8, c->connectionRef).be32(12, r.representationId);
    send(m, c->mailbox);
    event(EventCode::Info, "frurii: FRU \"" + ldn + "\" deleted");
    return true;
  }
  return false;
}

ControlStatus FruRiiServer::onCommand(uint32_t command, Unpacker& args, Packer& results) {
  switch (command) {
    case cmd::kFruSetConnectReject: {
      const uint32_t on = args.u32();
      const uint32_t cause = args.u32();
      // Checked once after both reads, because a short read fails the Unpacker for good.
      if (!args.ok()) return ControlStatus::BadArguments;
      reject_ = on != 0;
      rejectCause_ = cause;
      return ControlStatus::Ok;
    }
    case cmd::kFruCreate: {
      const std::string partType = args.text();
      const std::string ldn = args.text();
      if (!args.ok()) return ControlStatus::BadArguments;
      uint32_t procedureRef = 0;
      if (!create(partType, ldn, &procedureRef)) return ControlStatus::NotPossible;
      results.u32(procedureRef);
      return ControlStatus::Ok;
    }
    case cmd::kFruDelete: {
      const std::string ldn = args.text();
      if (!args.ok()) return ControlStatus::BadArguments;
      return remove(ldn) ? ControlStatus::Ok : ControlStatus::NotPossible;
    }
    // Each list is a count followed by its records. state() must read these fields in exactly this
    // order.
    case cmd::kFruState:
      results.u32(static_cast<uint32_t>(state_.clients.size()));
      for (const FruRiiClientRecord& c : state_.clients) {
        results.u32(c.mailbox).u32(c.procedureRef).u32(c.connectionRef).u32(c.accepted ? 1 : 0);
        packWords(results, c.versions);
      }
      results.u32(static_cast<uint32_t>(state_.announcements.size()));
      for (const FruRiiAnnouncement& a : state_.announcements) {
        results.u32(a.mailbox).u32(a.procedureRef).u32(a.connectionRef).text(a.partType);
        packWords(results, a.versions);
      }
      results.u32(static_cast<uint32_t>(state_.representations.size()));
      for (const FruRepresentation& r : state_.representations) {
        results.text(r.partType).text(r.ldn).u32(r.procedureRef);
        results.u32(r.confirmed ? 1 : 0).u32(r.representationId).u32(r.deleted ? 1 : 0);
      }
      return ControlStatus::Ok;
    default:
      return ControlStatus::UnknownCommand;
  }
}

void FruRiiServerHandle::setConnectReject(bool on, uint32_t cause) {
  control(cmd::kFruSetConnectReject, Packer().u32(on ? 1 : 0).u32(cause));
}

uint32_t FruRiiServerHandle::createRepresentation(const std::string& ldn, const std::string& partType) {
  // partType is packed before ldn to match the order onCommand reads, even though the parameters
  // come ldn first.
  Unpacker r(control(cmd::kFruCreate, Packer().text(partType).text(ldn)));
  return r.u32();
}

void FruRiiServerHandle::deleteRepresentation(const std::string& ldn) { control(cmd::kFruDelete, Packer().text(ldn)); }

FruRiiState FruRiiServerHandle::state() {
  Unpacker r(control(cmd::kFruState));
  FruRiiState s;
  // n is read once; the loop ends early if the reply runs short.
  for (uint32_t i = 0, n = r.u32(); i < n && r.ok(); ++i) {
    FruRiiClientRecord c;
    c.mailbox = r.u32();
    c.procedureRef = r.u32();
    c.connectionRef = r.u32();
    c.accepted = r.u32() != 0;
    c.versions = unpackWords(r);
    s.clients.push_back(c);
  }
  for (uint32_t i = 0, n = r.u32(); i < n && r.ok(); ++i) {
    FruRiiAnnouncement a;
    a.mailbox = r.u32();
    a.procedureRef = r.u32();
    a.connectionRef = r.u32();
    a.partType = r.text();
    a.versions = unpackWords(r);
    s.announcements.push_back(a);
  }
  for (uint32_t i = 0, n = r.u32(); i < n && r.ok(); ++i) {
    FruRepresentation x;
    x.partType = r.text();
    x.ldn = r.text();
    x.procedureRef = r.u32();
    x.confirmed = r.u32() != 0;
    x.representationId = r.u32();
    x.deleted = r.u32() != 0;
    s.representations.push_back(x);
  }
  // One check at the end suffices because any short read above left the reader failed.
  if (!r.ok()) throw PeerError("frurii server: short state");
  return s;
}

}  // namespace peers
}  // namespace zun
