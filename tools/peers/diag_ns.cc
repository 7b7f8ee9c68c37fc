/*
 * Acts as the diagnostics name-server peer. Each incoming signal must be the sub-message signal,
 * and the number in its sub-header selects connect, subscribe or unsubscribe handling. Connects
 * and subscriptions are recorded in state_ whether accepted or refused; the reject switches set
 * through onCommand decide whether a confirm or a reject with the chosen cause goes back. An
 * accepted subscription gets an indication for every configured service of its name, both when it
 * subscribes and whenever such a service is added later. DiagNsHandle packs commands for onCommand
 * and unpacks the state answer in the same field order.
 */
#include "zun/peers/diag_ns.h"

#include <algorithm>

namespace zun {
namespace peers {

void DiagNs::onSignal(itc_mbox_id_t from, const uint8_t* msg, size_t size) {
  // Anything that is not a sub-message, or is shorter than the sub-header, is reported as
  // malformed and dropped.
  if (wire::loadHost32(msg) != kSubMessageSignal || size < kSubHeaderSize) {
    malformed(label() + ": not a sub-message: signal " + hexWord(wire::loadHost32(msg)) + ", " + std::to_string(size) +
              " bytes");
    return;
  }
  switch (subHeader(msg).no) {
    case sdi::kConnectReq: connect(from, msg, size); break;
    case sdi::kSubscribeReq: subscribe(from, msg, size); break;
    case sdi::kUnsubscribeReq: unsubscribe(msg, size); break;
    default:
      malformed(label() + ": unexpected sub-message " + std::to_string(subHeader(msg).no));
  }
}

void DiagNs::connect(itc_mbox_id_t from, const uint8_t* msg, size_t size) {
  // The size must cover the fixed part plus the address length, a big-endian 16-bit value at 14;
  // the address itself starts at 16.
  if (size < sdi::kConnectReqSize || size < sdi::kConnectReqSize + wire::loadBe16(msg + 14)) {
    malformed(label() + ": connect request of " + std::to_string(size) + " bytes");
    return;
  }
  const SubHeader h = subHeader(msg);
  SdiConnect c;
  c.mailbox = from;
  c.srcRoutine = h.src;
  c.destRoutine = h.dest;
  c.version = wire::loadBe16(msg + 12);
  c.address.assign(reinterpret_cast<const char*>(msg + 16), wire::loadBe16(msg + 14));
  c.size = static_cast<uint32_t>(size);
  state_.connects.push_back(c);
  // The answer goes from the server routine back to the client's source routine. A confirm carries
  // 1 and 0 at 12 and 14; a reject carries 0 and the cause.
  Image answer = subMessage(h.src, sdi::kServerRoutine, rejectConnect_ ? sdi::kConnectRej : sdi::kConnectCfm,
                            sdi::kConnectAnswerSize);
  if (rejectConnect_) {
    answer.be16(12, 0).be16(14, static_cast<uint16_t>(connectCause_));
  } else {
    answer.be16(12, 1).be16(14, 0);
  }
  send(answer, from);
  if (!rejectConnect_)
    event(EventCode::Connected, label() + ": client " + hexWord(from) + " connected for \"" + c.address + "\"");
}

void DiagNs::subscribe(itc_mbox_id_t from, const uint8_t* msg, size_t size) {
  // The service name length is at 20 and the name starts at 22.
  if (size < sdi::kSubscribeReqSize || size < sdi::kSubscribeReqSize + wire::loadBe16(msg + 20)) {
    malformed(label() + ": subscribe request of " + std::to_string(size) + " bytes");
    return;
  }
  const SubHeader h = subHeader(msg);
  SdiSubscription s;
  s.service.assign(reinterpret_cast<const char*>(msg + 22), wire::loadBe16(msg + 20));
  s.mailbox = from;
  s.subscriberRoutine = h.src;
  s.word12 = wire::loadBe64(msg + 12);
  s.size = static_cast<uint32_t>(size);
  // A refused subscription is recorded without an id or own routine being set here.
  if (rejectSubscribe_) {
    Image rej = subMessage(h.src, sdi::kServerRoutine, sdi::kSubscribeRej, sdi::kSubscribeRejSize);
    rej.be16(12, static_cast<uint16_t>(subscribeCause_));
    state_.subscriptions.push_back(s);
    send(rej, from);
    return;
  }
  // The id and own routine come from how many subscriptions are already recorded, refused ones
  // included. For example, with two earlier entries the new one gets kFirstSubscriptionId + 2.
  const size_t n = state_.subscriptions.size();
  s.id = sdi::kFirstSubscriptionId + n;
  s.ownRoutine = static_cast<uint16_t>(sdi::kFirstSubscriptionRoutine + n);
  state_.subscriptions.push_back(s);
  // The confirm is sent from the subscription's own routine, which later indications also use as
  // their source.
  Image cfm = subMessage(h.src, s.ownRoutine, sdi::kSubscribeCfm, sdi::kSubscribeCfmSize);
  cfm.be64(12, s.id);
  send(cfm, from);
  event(EventCode::Subscribed, label() + ": subscription to \"" + s.service + "\" from " + hexWord(from));
  for (const ServiceEntry& e : config_.services)
    if (e.name == s.service) indicate(s, e);
}

void DiagNs::indicate(const SdiSubscription& s, const ServiceEntry& e) {
  // The size is the text offset, plus the huntpath and its NUL, plus the extra text and its NUL.
  // For example, "a/b" with an empty extra adds 5.
  Image ind = subMessage(s.subscriberRoutine, s.ownRoutine, sdi::kSubscribeInd,
                         sdi::kIndTextOffset + e.huntpath.size() + 1 + e.extra.size() + 1);
  ind.be64(12, s.id).be64(20, 0).be32(28, 0);
  ind.cstr(sdi::kIndTextOffset, e.huntpath).cstr(sdi::kIndTextOffset + e.huntpath.size() + 1, e.extra);
  send(ind, s.mailbox);
  event(EventCode::Info, label() + ": told " + hexWord(s.mailbox) + " of \"" + e.name + "\" at \"" + e.huntpath + "\"");
}

void DiagNs::unsubscribe(const uint8_t* msg, size_t size) {
  if (size < sdi::kUnsubscribeReqSize) {
    malformed(label() + ": unsubscribe request of " + std::to_string(size) + " bytes");
    return;
  }
  const uint64_t id = wire::loadBe64(msg + 12);
  for (SdiSubscription& s : state_.subscriptions) {
    // Id 0 never matches, and an id already unsubscribed does not match again; both cases fall
    // through to the unknown count.
    if (s.id != id || id == 0 || s.unsubscribed) continue;
    s.unsubscribed = true;
    // Records the destination routine the unsubscribe was addressed to.
    s.unsubscribedAt = subHeader(msg).dest;
    event(EventCode::Unsubscribed, label() + ": unsubscribed from \"" + s.service + "\"");
    return;
  }
  ++state_.unknownUnsubscribes;
}

ControlStatus DiagNs::onCommand(uint32_t command, Unpacker& args, Packer& results) {
  switch (command) {
    case cmd::kNsSetConnectReject:
    case cmd::kNsSetSubscribeReject: {
      const uint32_t on = args.u32();
      // The cause travels as a u32 and is cut back to int16 here. The handle widens it through
      // uint16, so -1 is sent as 0xFFFF and comes back as -1.
      const auto cause = static_cast<int16_t>(args.u32());
      if (!args.ok()) return ControlStatus::BadArguments;
      if (command == cmd::kNsSetConnectReject) {
        rejectConnect_ = on != 0;
        connectCause_ = cause;
      } else {
        rejectSubscribe_ = on != 0;
        subscribeCause_ = cause;
      }
      return ControlStatus::Ok;
    }
    case cmd::kNsAddService: {
      ServiceEntry e;
      e.name = args.text();
      e.huntpath = args.text();
      e.extra = args.text();
      if (!args.ok()) return ControlStatus::BadArguments;
      // An entry listed already is only reported again: its instance came back.
      const bool listed = std::any_of(config_.services.begin(), config_.services.end(), [&e](const ServiceEntry& s) {
        return s.name == e.name && s.huntpath == e.huntpath && s.extra == e.extra;
      });
      if (!listed) config_.services.push_back(e);
      // Only accepted, still-active subscriptions of that service name are told; id 0 skips
      // refused ones.
      for (const SdiSubscription& s : state_.subscriptions)
        if (s.id != 0 && !s.unsubscribed && s.service == e.name) indicate(s, e);
      return ControlStatus::Ok;
    }
    case cmd::kNsState:
      // Each count is followed by its entries, then the unknown-unsubscribe count.
      // DiagNsHandle::state reads the fields back in this exact order.
      results.u32(static_cast<uint32_t>(state_.connects.size()));
      for (const SdiConnect& c : state_.connects)
        results.u32(c.mailbox).u32(c.srcRoutine).u32(c.destRoutine).u32(c.version).text(c.address).u32(c.size);
      results.u32(static_cast<uint32_t>(state_.subscriptions.size()));
      for (const SdiSubscription& s : state_.subscriptions) {
        results.u64(s.id).text(s.service).u32(s.mailbox).u32(s.subscriberRoutine).u32(s.ownRoutine);
        results.u64(s.word12).u32(s.size).u32(s.unsubscribed ? 1 : 0).u32(s.unsubscribedAt);
      }
      results.u32(state_.unknownUnsubscribes);
      return ControlStatus::Ok;
    default:
      return ControlStatus::UnknownCommand;
  }
}

void DiagNsHandle::setConnectReject(bool on, int16_t cause) {
  control(cmd::kNsSetConnectReject, Packer().u32(on ? 1 : 0).u32(static_cast<uint16_t>(cause)));
}

void DiagNsHandle::setSubscribeReject(bool on, int16_t cause) {
  control(cmd::kNsSetSubscribeReject, Packer().u32(on ? 1 : 0).u32(static_cast<uint16_t>(cause)));
}

void DiagNsHandle::addService(const ServiceEntry& entry) {
  control(cmd::kNsAddService, Packer().text(entry.name).text(entry.huntpath).text(entry.extra));
}

DiagNsState DiagNsHandle::state() {
  Unpacker r(control(cmd::kNsState));
  DiagNsState s;
  // Each loop stops as soon as the reader fails. The final ok check then turns a short answer into
  // a PeerError.
  for (uint32_t i = 0, n = r.u32(); i < n && r.ok(); ++i) {
    SdiConnect c;
    c.mailbox = r.u32();
    c.srcRoutine = static_cast<uint16_t>(r.u32());
    c.destRoutine = static_cast<uint16_t>(r.u32());
    c.version = static_cast<uint16_t>(r.u32());
    c.address = r.text();
    c.size = r.u32();
    s.connects.push_back(c);
  }
  for (uint32_t i = 0, n = r.u32(); i < n && r.ok(); ++i) {
    SdiSubscription x;
    x.id = r.u64();
    x.service = r.text();
    x.mailbox = r.u32();
    x.subscriberRoutine = static_cast<uint16_t>(r.u32());
    x.ownRoutine = static_cast<uint16_t>(r.u32());
    x.word12 = r.u64();
    x.size = r.u32();
    x.unsubscribed = r.u32() != 0;
    x.unsubscribedAt = static_cast<uint16_t>(r.u32());
    s.subscriptions.push_back(x);
  }
  s.unknownUnsubscribes = r.u32();
  if (!r.ok()) throw PeerError("zun-diagns: short state");
  return s;
}

}  // namespace peers
}  // namespace zun
