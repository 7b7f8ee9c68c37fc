#include "zun/peers/trace_controller.h"

#include <algorithm>
#include <cstddef>

namespace zun {
namespace peers {

// Uses the same address-prefixed name for the mailbox and for the controller name sent in connect
// confirms, and leaves the service name empty.
TraceControllerConfig TraceControllerConfig::remote(const std::string& address) {
  TraceControllerConfig c;
  c.mailboxName = address + "/zun-tracecontroller";
  c.serviceName.clear();
  c.controllerName = address + "/zun-tracecontroller";
  return c;
}

// Fills a full-size setup request image at fixed offsets, with the LDN cut to kLdnSize. It then
// returns only the part after the sub-message header; TraceController::onCommand() puts a header
// back in front.
std::vector<uint8_t> TsiSetupRequest::payload() const {
  Image m(kSubMessageSignal, tc::kSetupReqSize);
  m.be32(12, sessionRef)
      .text(16, ldn.substr(0, tc::kLdnSize))
      .be16(528, ipVersion)
      .raw(530, ipAddress.data(), ipAddress.size())
      .be16(546, param16)
      .be16(548, param8)
      .be32(550, pcepNumber)
      .be16(554, pcepSubNumber)
      .raw(556, mac.data(), mac.size());
  // size picks how much of the body is sent, clamped between the header size and the full request
  // size. For example, size 0 gives an empty payload, and a size above kSetupReqSize gives the
  // whole body.
  const size_t end = std::max(kSubHeaderSize, std::min(size, tc::kSetupReqSize));
  return std::vector<uint8_t>(m.bytes().begin() + static_cast<std::ptrdiff_t>(kSubHeaderSize),
                              m.bytes().begin() + static_cast<std::ptrdiff_t>(end));
}

// Offsets count from the start of the stored message, header included, and fields are big-endian.
// A message shorter than a full confirm yields a default-constructed confirm instead of reading
// past the end.
TsiSetupConfirm TcResponse::confirm() const {
  TsiSetupConfirm c;
  if (bytes.size() < tc::kSetupCfmSize) return c;
  const uint8_t* p = bytes.data();
  c.sessionHandle = wire::loadBe32(p + 12);
  c.pcepNumber = wire::loadBe32(p + 16);
  c.pcepSubNumber = wire::loadBe16(p + 20);
  std::copy(p + 22, p + 28, c.mac.begin());
  c.word28 = wire::loadBe32(p + 28);
  c.word32 = wire::loadBe32(p + 32);
  return c;
}

// The 16-bit length at offset 12 is clipped to the bytes actually stored after the text offset, so
// a reject whose length field overstates its text cannot read past the end.
std::string TcResponse::rejectText() const {
  if (bytes.size() < tc::kRejTextOffset) return std::string();
  const size_t n = std::min<size_t>(wire::loadBe16(bytes.data() + 12), bytes.size() - tc::kRejTextOffset);
  return std::string(reinterpret_cast<const char*>(bytes.data() + tc::kRejTextOffset), n);
}

void TraceController::onSignal(itc_mbox_id_t from, const uint8_t* msg, size_t size) {
  if (wire::loadHost32(msg) != kSubMessageSignal || size < kSubHeaderSize) {
    malformed(label() + ": not a sub-message: signal " + hexWord(wire::loadHost32(msg)) + ", " + std::to_string(size) +
              " bytes");
    return;
  }
  const SubHeader h = subHeader(msg);
  // Connect requests are accepted only when addressed to the connect routine. Setup answers are
  // accepted only when addressed to any other routine. Every other combination is counted as
  // malformed.
  if (h.dest == tc::kConnectRoutine && h.no == tc::kConnectReq) {
    connectRequest(from, msg, size);
  } else if (h.dest != tc::kConnectRoutine && (h.no == tc::kSetupCfm || h.no == tc::kSetupRej)) {
    response(from, msg, size);
  } else {
    malformed(label() + ": unexpected sub-message " + std::to_string(h.no) + " at routine " + std::to_string(h.dest));
  }
}

// Each well-sized connect request is recorded, whether or not it gets answered. The confirm goes
// back to the requester's source routine and carries the configured reference at 12, the name
// length at 16 and the name bytes from 18.
void TraceController::connectRequest(itc_mbox_id_t from, const uint8_t* msg, size_t size) {
  if (size < tc::kConnectReqSize) {
    malformed(label() + ": connect request of " + std::to_string(size) + " bytes");
    return;
  }
  const SubHeader h = subHeader(msg);
  TcConnection c;
  c.mailbox = from;
  c.srcRoutine = h.src;
  c.destRoutine = h.dest;
  c.word = wire::loadBe32(msg + 12);
  c.size = static_cast<uint32_t>(size);
  connections_.push_back(c);
  if (!answerConnect_) return;
  const std::string& name = config_.controllerName;
  Image cfm = subMessage(h.src, tc::kConnectRoutine, tc::kConnectCfm, 18 + name.size());
  cfm.be32(12, config_.reference).be16(16, static_cast<uint16_t>(name.size())).text(18, name);
  send(cfm, from);
  event(EventCode::Connected, label() + ": connected by " + nameOf(from) + " (mailbox " + hexWord(from) +
                                  ", routine " + std::to_string(h.src) + ")");
}

// Checks the size first, so that confirm() and rejectText() later work on complete messages. Each
// accepted response is kept whole, header included, and reported as an event with its decoded
// fields.
void TraceController::response(itc_mbox_id_t from, const uint8_t* msg, size_t size) {
  const SubHeader h = subHeader(msg);
  if (h.no == tc::kSetupCfm && size < tc::kSetupCfmSize) {
    malformed(label() + ": setup confirm of " + std::to_string(size) + " bytes");
    return;
  }
  if (h.no == tc::kSetupRej &&
      (size < tc::kRejTextOffset || size < tc::kRejTextOffset + wire::loadBe16(msg + 12) + 1u)) {
    malformed(label() + ": setup reject of " + std::to_string(size) + " bytes");
    return;
  }
  TcResponse r;
  r.sender = from;
  r.bytes.assign(msg, msg + size);
  responses_.push_back(Response{from, r.bytes});
  if (r.isConfirm()) {
    const TsiSetupConfirm c = r.confirm();
    event(EventCode::SetupConfirmed, label() + ": setup confirmed: handle " + hexWord(c.sessionHandle) + ", PCEP " +
                                         std::to_string(c.pcepNumber) + "/" + std::to_string(c.pcepSubNumber) +
                                         ", MAC " + macText(c.mac.data()) + ", words " + std::to_string(c.word28) + "/" +
                                         std::to_string(c.word32) + ", from " + nameOf(from));
  } else {
    event(EventCode::SetupRejected, label() + ": setup rejected: " + r.rejectText());
  }
}

// ITC_NO_MBOX as the requested target means the most recent connection's mailbox. The result stays
// ITC_NO_MBOX when nothing has connected yet.
itc_mbox_id_t TraceController::target(uint32_t to) const {
  if (to != ITC_NO_MBOX) return to;
  return connections_.empty() ? ITC_NO_MBOX : connections_.back().mailbox;
}

// kOwnRoutine stands for the configured TSI routine. Any other value is used as given, cut to 16
// bits.
uint16_t TraceController::routine(uint32_t src) const {
  return src == tc::kOwnRoutine ? config_.tsiRoutine : static_cast<uint16_t>(src);
}

// Each case reads all of its arguments before checking args.ok(), so a short argument list is
// reported as BadArguments instead of acting on partial values.
ControlStatus TraceController::onCommand(uint32_t command, Unpacker& args, Packer& results) {
  switch (command) {
    case cmd::kTcSetAnswerConnect: {
      const uint32_t on = args.u32();
      if (!args.ok()) return ControlStatus::BadArguments;
      answerConnect_ = on != 0;
      return ControlStatus::Ok;
    }
    case cmd::kTcSendSetup: {
      const itc_mbox_id_t to = target(args.u32());
      const uint16_t src = routine(args.u32());
      const auto dest = static_cast<uint16_t>(args.u32());
      const std::vector<uint8_t> payload = args.bytes();
      if (!args.ok()) return ControlStatus::BadArguments;
      // A send with no explicit target before any connection has nowhere to go and is refused as
      // NotPossible.
      if (to == ITC_NO_MBOX) return ControlStatus::NotPossible;
      Image m = subMessage(dest, src, tc::kSetupReq, kSubHeaderSize + payload.size());
      m.raw(kSubHeaderSize, payload.data(), payload.size());
      send(m, to);
      return ControlStatus::Ok;
    }
    case cmd::kTcSendRelease: {
      const itc_mbox_id_t to = target(args.u32());
      const uint16_t src = routine(args.u32());
      const uint32_t sessionRef = args.u32();
      if (!args.ok()) return ControlStatus::BadArguments;
      if (to == ITC_NO_MBOX) return ControlStatus::NotPossible;
      // Release requests always go to the TSI proxy routine; only the source routine and the
      // session reference vary.
      Image m = subMessage(tc::kTsiProxyRoutine, src, tc::kReleaseReq, tc::kReleaseReqSize);
      m.be32(12, sessionRef);
      send(m, to);
      return ControlStatus::Ok;
    }
    case cmd::kTcSendDisconnect: {
      // Disconnects the most recent connection, addressed to the routine it connected from. The
      // connection stays in connections_, so later listings still show it.
      if (connections_.empty()) return ControlStatus::NotPossible;
      const TcConnection& c = connections_.back();
      send(subMessage(c.srcRoutine, tc::kConnectRoutine, tc::kDisconnect, kSubHeaderSize), c.mailbox);
      event(EventCode::Disconnected, label() + ": disconnect sent to mailbox " + hexWord(c.mailbox));
      return ControlStatus::Ok;
    }
    case cmd::kTcConnections:
      // Format: a count, then five u32 words per connection, in the order that
      // TraceControllerHandle::connections() reads them back.
      results.u32(static_cast<uint32_t>(connections_.size()));
      for (const TcConnection& c : connections_)
        results.u32(c.mailbox).u32(c.srcRoutine).u32(c.destRoutine).u32(c.word).u32(c.size);
      return ControlStatus::Ok;
    case cmd::kTcResponses:
      results.u32(static_cast<uint32_t>(responses_.size()));
      for (const Response& r : responses_) results.u32(r.sender).bytes(r.bytes);
      return ControlStatus::Ok;
    default:
      return ControlStatus::UnknownCommand;
  }
}

void TraceControllerHandle::setAnswerConnect(bool on) { control(cmd::kTcSetAnswerConnect, Packer().u32(on ? 1 : 0)); }

// A target of ITC_NO_MBOX leaves the choice to the peer, which uses its latest connection.
void TraceControllerHandle::sendSetup(const TsiSetupRequest& request, itc_mbox_id_t to) {
  control(cmd::kTcSendSetup,
          Packer().u32(to).u32(request.srcRoutine).u32(request.destRoutine).bytes(request.payload()));
}

void TraceControllerHandle::sendRelease(uint32_t sessionRef, itc_mbox_id_t to, uint16_t srcRoutine) {
  control(cmd::kTcSendRelease, Packer().u32(to).u32(srcRoutine).u32(sessionRef));
}

void TraceControllerHandle::sendDisconnect() { control(cmd::kTcSendDisconnect); }

std::vector<TcConnection> TraceControllerHandle::connections() {
  Unpacker r(control(cmd::kTcConnections));
  std::vector<TcConnection> all;
  // The loop stops at the first failed read, so a count larger than the data cannot make it spin.
  // Such a read ends in the throw below.
  for (uint32_t i = 0, n = r.u32(); i < n && r.ok(); ++i) {
    TcConnection c;
    c.mailbox = r.u32();
    c.srcRoutine = static_cast<uint16_t>(r.u32());
    c.destRoutine = static_cast<uint16_t>(r.u32());
    c.word = r.u32();
    c.size = r.u32();
    all.push_back(c);
  }
  if (!r.ok()) throw PeerError("trace controller: short connection list");
  return all;
}

std::vector<TcResponse> TraceControllerHandle::responses() {
  Unpacker r(control(cmd::kTcResponses));
  const uint32_t n = r.u32();
  std::vector<TcResponse> all;
  // Same count-then-records format as kTcResponses writes: a sender word, then the counted bytes.
  for (uint32_t i = 0; i < n && r.ok(); ++i) {
    TcResponse x;
    x.sender = r.u32();
    x.bytes = r.bytes();
    all.push_back(std::move(x));
  }
  if (!r.ok()) throw PeerError("trace controller: short response list");
  return all;
}

}  // namespace peers
}  // namespace zun
