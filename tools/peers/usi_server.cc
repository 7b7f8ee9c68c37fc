/*
 * Plays the server side of a unit status protocol. It answers connection-establish requests with a
 * confirm, or with a configured reject, answers close requests, and sends unit-info indications to
 * the newest open accepted connection. With a followed mailbox configured, followed() alternates
 * between locating and monitoring that mailbox, and each change of its presence sets the reported
 * operational state and sends a report. A control channel lets UsiServerHandle toggle rejection,
 * push arbitrary unit info and read back every recorded connection; the handle packs and unpacks
 * fields in the same order onCommand uses.
 */
#include "zun/peers/usi_server.h"

#include "zun/peers/refs.h"

namespace zun {
namespace peers {

UsiServer::UsiServer(const UsiServerConfig& config)
    : config_(config), nextConnectionRef_(config.firstConnectionRef) {
  // Empty names default to ones built from the ldn; for example, ldn "fru1" gives the mailbox name
  // "usi-server:fru1".
  if (config_.mailboxName.empty()) config_.mailboxName = "usi-server:" + config_.ldn;
  if (config_.serviceName.empty()) config_.serviceName = "ORN_IW_USI:" + config_.ldn;
}

void UsiServer::onReady() {
  // Passing exists as false issues the first asynchronous locate of followMailbox.
  if (!config_.followMailbox.empty()) followed(ITC_NO_MBOX, false);
}

// Each found or gone signal arms the opposite watch: monitor for disappearance once found, locate
// again once gone. The event and the report happen only on a transition, so a repeated signal just
// re-arms.
void UsiServer::followed(itc_mbox_id_t mbox, bool exists) {
  const bool changed = exists != followedExists_;
  followedExists_ = exists;
  if (exists) {
    transport().monitor(mbox, usi::kFollowedGone);
  } else {
    transport().locateAsync(config_.followMailbox, usi::kFollowedFound);
  }
  if (!changed) return;
  event(EventCode::Info, "usi " + config_.ldn + ": \"" + config_.followMailbox + "\" " + (exists ? "exists" : "is gone"));
  report(current());
}

UnitInfo UsiServer::current() const {
  UnitInfo info = config_.report;
  // Reports 1 while the followed mailbox exists and 0 otherwise; without followMailbox the
  // configured state is reported unchanged.
  if (!config_.followMailbox.empty()) info.operationalState = followedExists_ ? 1 : 0;
  return info;
}

void UsiServer::onSignal(itc_mbox_id_t from, const uint8_t* msg, size_t size) {
  switch (wire::loadHost32(msg)) {
    case usi::kConnEstablishReq: connect(from, msg, size); break;
    case usi::kConnCloseReq: close(from, msg, size); break;
    case usi::kFollowedFound:
    case usi::kFollowedGone:
      // Without a follow configuration these signals are ignored rather than counted as malformed.
      if (!config_.followMailbox.empty()) followed(from, wire::loadHost32(msg) == usi::kFollowedFound);
      break;
    default:
      malformed("usi " + config_.ldn + ": unexpected signal " + hexWord(wire::loadHost32(msg)) + " (" +
                std::to_string(size) + " bytes)");
  }
}

void UsiServer::connect(itc_mbox_id_t from, const uint8_t* msg, size_t size) {
  UsiConnection c;
  wire::Reader r(msg, size);
  // Skips the signal number. The request holds procedureRef at 4, connectionRef at 8, a version
  // count at 12, then the versions, a name length and the name.
  r.seek(4);
  c.procedureRef = r.host32();
  r.host32();  // connectionRef, 0 in a request
  const uint32_t n = r.host32();
  // Stops as soon as r.ok() turns false.
  for (uint32_t i = 0; i < n && r.ok(); ++i) c.versions.push_back(r.host32());
  const uint32_t length = r.host32();
  c.serverInstanceName = r.text(length);
  // A short request is only counted as malformed: nothing is recorded and no answer is sent.
  if (!r.ok()) {
    malformed("usi " + config_.ldn + ": CONN_ESTABLISH_REQ of " + std::to_string(size) + " bytes");
    return;
  }
  c.mailbox = from;
  c.size = static_cast<uint32_t>(size);
  // Rejected requests are still recorded, with accepted left false, so report() never chooses
  // them. The reject carries 0 at offset 8 and the cause at 12.
  Image answer(reject_ ? usi::kConnEstablishRej : usi::kConnEstablishCfm, reject_ ? usi::kRejSize : usi::kHeadSize);
  answer.host32(4, c.procedureRef);
  if (reject_) {
    answer.host32(8, 0).host32(12, rejectCause_);
  } else {
    c.connectionRef = takeRef(nextConnectionRef_);
    c.accepted = true;
    answer.host32(8, c.connectionRef);
  }
  state_.connections.push_back(c);
  send(answer, from);
  // A rejected connect raises no Connected event and sends no report.
  if (reject_) return;
  event(EventCode::Connected, "usi " + config_.ldn + ": client " + hexWord(from) + " connected as " +
                                  hexWord(c.connectionRef));
  if (config_.reportOnConnect) report(current());
}

void UsiServer::close(itc_mbox_id_t from, const uint8_t* msg, size_t size) {
  // Only the header is read: procedureRef at 4 and connectionRef at 8.
  if (size < usi::kHeadSize) {
    malformed("usi " + config_.ldn + ": CONN_CLOSE_REQ of " + std::to_string(size) + " bytes");
    return;
  }
  // Counted before the reference is matched; an unknown reference is still confirmed.
  ++state_.closeRequests;
  const uint32_t connectionRef = wire::loadHost32(msg + 8);
  // Closes every accepted connection with that reference, since duplicates are possible.
  for (UsiConnection& c : state_.connections)
    if (c.accepted && c.connectionRef == connectionRef) c.closed = true;
  Image cfm(usi::kConnCloseCfm, usi::kHeadSize);
  cfm.host32(4, wire::loadHost32(msg + 4)).host32(8, connectionRef);
  send(cfm, from);
  event(EventCode::Disconnected, "usi " + config_.ldn + ": connection " + hexWord(connectionRef) + " closed");
}

bool UsiServer::report(const UnitInfo& info) {
  const UsiConnection* c = nullptr;
  // Scans newest first and stops at the first accepted connection that is not closed.
  for (auto it = state_.connections.rbegin(); it != state_.connections.rend() && c == nullptr; ++it)
    if (it->accepted && !it->closed) c = &*it;
  // With no open connection nothing is sent, and the caller gets false.
  if (c == nullptr) return false;
  Image m(info.ind2 ? usi::kUnitInfoUpdateInd2 : usi::kUnitInfoUpdateInd,
          usi::kAddressPrefixOffset + info.addressPrefix.size() + 1);
  m.host32(4, c->procedureRef)
      .host32(8, c->connectionRef)
      .host32(usi::kAvailabilityOffset, info.availabilityStatus)
      .host32(usi::kOperationalStateOffset, info.operationalState)
      .cstr(usi::kAddressPrefixOffset, info.addressPrefix);
  send(m, c->mailbox);
  event(EventCode::Info, "usi " + config_.ldn + ": unit reported " +
                             (info.operationalState ? "operational" : "not operational") + " at \"" +
                             info.addressPrefix + "\"");
  return true;
}

ControlStatus UsiServer::onCommand(uint32_t command, Unpacker& args, Packer& results) {
  switch (command) {
    case cmd::kUsiSetConnectReject: {
      const uint32_t on = args.u32();
      const uint32_t cause = args.u32();
      // Both values are read before the check, so a short argument list changes neither setting.
      if (!args.ok()) return ControlStatus::BadArguments;
      reject_ = on != 0;
      rejectCause_ = cause;
      return ControlStatus::Ok;
    }
    case cmd::kUsiSendUnitInfo: {
      UnitInfo info;
      info.operationalState = args.u32();
      info.availabilityStatus = args.u32();
      info.addressPrefix = args.text();
      info.ind2 = args.u32() != 0;
      if (!args.ok()) return ControlStatus::BadArguments;
      // NotPossible means no open accepted connection exists.
      return report(info) ? ControlStatus::Ok : ControlStatus::NotPossible;
    }
    case cmd::kUsiState:
      // Writes a count, then each connection's fields in the order state() reads them, then the
      // close-request total.
      results.u32(static_cast<uint32_t>(state_.connections.size()));
      for (const UsiConnection& c : state_.connections) {
        results.u32(c.mailbox).u32(c.procedureRef).u32(c.connectionRef);
        results.u32(static_cast<uint32_t>(c.versions.size()));
        for (uint32_t v : c.versions) results.u32(v);
        results.text(c.serverInstanceName).u32(c.size).u32(c.closed ? 1 : 0).u32(c.accepted ? 1 : 0);
      }
      results.u32(state_.closeRequests);
      return ControlStatus::Ok;
    default:
      return ControlStatus::UnknownCommand;
  }
}

void UsiServerHandle::setConnectReject(bool on, uint32_t cause) {
  control(cmd::kUsiSetConnectReject, Packer().u32(on ? 1 : 0).u32(cause));
}

void UsiServerHandle::sendUnitInfo(const UnitInfo& info) {
  control(cmd::kUsiSendUnitInfo, Packer()
                                     .u32(info.operationalState)
                                     .u32(info.availabilityStatus)
                                     .text(info.addressPrefix)
                                     .u32(info.ind2 ? 1 : 0));
}

UsiState UsiServerHandle::state() {
  Unpacker r(control(cmd::kUsiState));
  UsiState s;
  // The count n is read once, in the loop's initializer.
  for (uint32_t i = 0, n = r.u32(); i < n && r.ok(); ++i) {
    UsiConnection c;
    c.mailbox = r.u32();
    c.procedureRef = r.u32();
    c.connectionRef = r.u32();
    for (uint32_t j = 0, m = r.u32(); j < m && r.ok(); ++j) c.versions.push_back(r.u32());
    c.serverInstanceName = r.text();
    c.size = r.u32();
    c.closed = r.u32() != 0;
    c.accepted = r.u32() != 0;
    s.connections.push_back(c);
  }
  s.closeRequests = r.u32();
  // A reply that ran short anywhere throws rather than returning partial state.
  if (!r.ok()) throw PeerError("usi server: short state");
  return s;
}

}  // namespace peers
}  // namespace zun
