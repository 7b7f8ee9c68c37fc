/*
 * Speaks to one FruRii server through a FruRiiProxy, which converts each received signal and calls
 * one of the four handlers wired in the constructor. The constructor sends the connect request.
 * subscribe stores created and deleted callbacks per part type and announces the type once the
 * connection is confirmed. handle passes on only signals from the server's mailbox, and create
 * requests and delete forwards must also carry the confirmed connection. Each accepted creation
 * gets the next representation identifier, is stored with its ldn under its part type and is
 * confirmed before the created callback runs; a delete forward runs the deleted callback and then
 * forgets the identifier.
 */
#include "FruRiiClient.h"

#include <utility>

#include "zun/expected_sender.h"
#include "zun/log.h"
#include "zun/wire.h"

namespace zun {

namespace fr = zuntrace::frurii;

// The four handlers capture this, so the proxy reaches them only through this object; it calls
// them from receive, never while it is being built here.
FruRiiClient::FruRiiClient(qel::ITCInterface& itc, itc_mbox_id_t serverMbox)
    : proxy_([this](fr::ConnEstablishCfm* m, size_t s) { handleConnectCfm(m, s); },
             [this](fr::ConnEstablishRej* m, size_t s) { handleConnectRej(m, s); },
             [this](fr::CreateFruPartRepresentationRreq* m, size_t s) { handleCreateRreq(m, s); },
             [this](fr::DeleteFruPartRepresentationRfwd* m, size_t s) { handleDeleteRfwd(m, s); }, itc, serverMbox) {
  // The connect request offers one protocol version, 1, with procedureRef 0 and connectionRef 0;
  // the proxy puts these words on the wire big-endian, making a 20-byte message.
  fr::ConnEstablishReq* req = proxy_.alloc<fr::ConnEstablishReq>();
  fr::setHead(req, procedureRef_++, 0);
  zuntrace::set32(req, offsetof(fr::ConnEstablishReq, noOfProtocolVersions), 1);
  zuntrace::set32(req, offsetof(fr::ConnEstablishReq, protocolVersions), 1);
  // send takes the message and clears req, so the pointer is not used after this.
  proxy_.send(req);
}

void FruRiiClient::subscribe(const std::string& partType, Callback created, Callback deleted) {
  if (subscriptions_.count(partType) != 0) {
    // GCOVR_EXCL_START: the finder subscribes once, for one part type that fits
    ZUN_ERROR("Already subscribing for partType %s", partType.c_str());
    return;
  }
  // The announcement's field holds 31 characters and the NUL.
  if (partType.size() >= fr::kPartTypeSize) {
    // With the 32-byte field, a 31-character type is accepted and a 32-character one is refused
    // here with one error.
    ZUN_ERROR("Cannot subscribe for partType %s: longer than %u characters", partType.c_str(),
              static_cast<unsigned>(fr::kPartTypeSize - 1));
    return;
    // GCOVR_EXCL_STOP
  }
  subscriptions_[partType] = Subscription{std::move(created), std::move(deleted), {}};
  // Types stored before the confirm are announced together by handleConnectCfm; after the confirm
  // a new type goes out here at once. After a reject connected_ stays false, so the type is stored
  // but not announced.
  if (connected_) announce(partType);
}

void FruRiiClient::handle(itc_msg* msg, size_t size) {
  // Only the server this client connected to may create or delete FRUs: a
  // late signal of a server located before must not reach this client's
  // representations.
  if (size >= sizeof(uint32_t) &&
      !fromExpected(proxy_.sender(msg), proxy_.serverMbox(), "FruRii signal %u",
                    static_cast<unsigned>(wire::loadHost32(wire::bytes(msg))))) {
    return;
  }
  // A signal of fewer than four bytes skips the mailbox check and reaches the proxy, which logs it
  // as too short for a message number.
  proxy_.receive(msg, size);
}

template <class T>
bool FruRiiClient::ofOurConnection(const T* msg) const {
  // A request arriving before the confirm is refused even when its connectionRef equals the
  // initial stored value of 0.
  if (connected_ && fr::connectionRef(msg) == connectionRef_) return true;
  ZUN_ERROR("Dropped %s of connectionRef %u: ours is %u%s", T::kName, fr::connectionRef(msg), connectionRef_,
            connected_ ? "" : ", not confirmed yet");
  return false;
}

void FruRiiClient::announce(const std::string& partType) {
  fr::AnnounceFruPartCapabilityFwd* fwd = proxy_.alloc<fr::AnnounceFruPartCapabilityFwd>();
  // The part type goes into its fixed field with its terminating NUL; subscribe has already
  // refused types that leave no room for it.
  zuntrace::storeText(zuntrace::msgBytes(fwd) + offsetof(fr::AnnounceFruPartCapabilityFwd, partType),
                      fr::kPartTypeSize, partType);
  // Announcements carry procedureRef 0 and the confirmed connectionRef and declare one supported
  // information version, 1, giving a 52-byte message.
  fr::setHead(fwd, 0, connectionRef_);
  zuntrace::set32(fwd, offsetof(fr::AnnounceFruPartCapabilityFwd, noOfSupportedInformationVersions), 1);
  zuntrace::set32(fwd, offsetof(fr::AnnounceFruPartCapabilityFwd, supportedInformationVersions), 1);
  proxy_.send(fwd);
}

void FruRiiClient::handleConnectCfm(fr::ConnEstablishCfm* msg, size_t /*size*/) {
  connectionRef_ = fr::connectionRef(msg);
  connected_ = true;
  // std::map walks its keys in sorted order, so "Another" is announced before "ZunDiagnostics"
  // whatever order they were subscribed in.
  for (const auto& entry : subscriptions_) announce(entry.first);
}

void FruRiiClient::handleConnectRej(fr::ConnEstablishRej* msg, size_t /*size*/) {
  // Nothing is retried: the client stays unconnected and its subscriptions stay unannounced.
  ZUN_INFO("Reject cause %u", zuntrace::get32(msg, offsetof(fr::ConnEstablishRej, rejectCause)));
}

void FruRiiClient::handleCreateRreq(fr::CreateFruPartRepresentationRreq* msg, size_t /*size*/) {
  if (!ofOurConnection(msg)) return;
  // Both texts lie inside the checked fixed size; a missing NUL ends them at
  // the field's end.
  const uint8_t* p = zuntrace::msgBytes(msg);
  const std::string partType =
      zuntrace::boundedText(p + offsetof(fr::CreateFruPartRepresentationRreq, partType), fr::kPartTypeSize);
  const std::string ldn = zuntrace::boundedText(p + offsetof(fr::CreateFruPartRepresentationRreq, ldn), fr::kLdnSize);

  auto it = subscriptions_.find(partType);
  // An unsubscribed part type gets no confirm and uses up no identifier, so the next accepted
  // request still gets the next unused number.
  if (it == subscriptions_.end()) {
    ZUN_ERROR("Received unexpected Fru create rreq for partType %s", partType.c_str());
    return;
  }
  // One counter serves all part types: requests for ZunDiagnostics, A and ZunDiagnostics get 0, 1
  // and 2.
  const uint32_t id = representationIdentifier_++;
  it->second.representations[id] = ldn;

  fr::CreateFruPartRepresentationRcfm* cfm = proxy_.alloc<fr::CreateFruPartRepresentationRcfm>();
  // The confirm echoes the request's own procedureRef and carries this client's connectionRef.
  fr::setHead(cfm, fr::procedureRef(msg), connectionRef_);
  zuntrace::set32(cfm, offsetof(fr::CreateFruPartRepresentationRcfm, representationIdentifier), id);
  // Sent before the callback, so anything the callback triggers goes out after the confirm.
  proxy_.send(cfm);

  // A copy: the callback may subscribe and so change the map.
  const Callback created = it->second.created;
  if (created) created(ldn);
}

void FruRiiClient::handleDeleteRfwd(fr::DeleteFruPartRepresentationRfwd* msg, size_t /*size*/) {
  if (!ofOurConnection(msg)) return;
  const uint32_t id = zuntrace::get32(msg, offsetof(fr::DeleteFruPartRepresentationRfwd, representationIdentifier));
  // An identifier is handed out once, so at most one subscription's map holds it.
  for (auto& entry : subscriptions_) {
    auto rep = entry.second.representations.find(id);
    if (rep == entry.second.representations.end()) continue;
    // Copied before the callback, which may change subscriptions_ and so invalidate entry and rep.
    const std::string partType = entry.first;
    const std::string ldn = rep->second;
    const Callback deleted = entry.second.deleted;
    // The identifier is still stored while the callback runs, so a nested delivery of the same
    // forward finds it and reports the ldn again.
    if (deleted) deleted(ldn);
    // Looked up again: the callback may have changed the maps.
    auto sub = subscriptions_.find(partType);
    if (sub != subscriptions_.end()) sub->second.representations.erase(id);
    return;
  }
  // Reached for an identifier never handed out by this client or already deleted.
  ZUN_ERROR("Received unexpected Fru delete rfwd with representationIdentifier %u", id);
}

}  // namespace zun
