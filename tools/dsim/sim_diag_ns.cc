/*
 * Runs a real zun-diagns server on a simulated mailbox, with hooks on its traffic. deliver passes
 * incoming messages to the server unless a refusal answers them first. send, which the server uses
 * as its transport, holds, delays or passes on confirms. nsSubscribe and nsUnsubscribe forward to
 * the world's name server under this mailbox. start and kill bound one instance: kill drops the
 * server and clears refusal and holding, but keeps the confirm delay and the first id.
 */
#include "sim_diag_ns.h"

#include "zun/diagns/sdi.h"
#include "zun/wire.h"

namespace zun {
namespace dsim {

SimDiagNs::SimDiagNs(SimWorld& world, std::string address, Log log)
    : SimMailbox(world), address_(std::move(address)), label_("zun-diagns " + address_), log_(std::move(log)) {}

SimDiagNs::~SimDiagNs() { kill(); }

bool SimDiagNs::start() {
  // Starting a running instance does nothing and returns true. The first id is set before any
  // message reaches the new server.
  if (server_) return true;
  if (!open(address_ + "/zun-diagns")) return false;
  server_ = std::make_unique<diagns::DiagNsServer>(log_, diagns::Limits(), *this);
  server_->setNextId(firstId_);
  return true;
}

void SimDiagNs::kill() {
  if (!server_) return;
  // The world ends its name-server subscriptions and fires its clients'
  // monitors of it.
  close();
  server_.reset();
  refusal_ = {0, 0};
  holding_ = false;
  holdingConnects_ = false;
  heldConfirms_.clear();
}

std::vector<Bytes> SimDiagNs::heldConfirmImages() const {
  std::vector<Bytes> out;
  // Only the bytes are copied, not their destinations.
  for (const auto& c : heldConfirms_) out.push_back(c.first);
  return out;
}

void SimDiagNs::releaseConfirms() {
  // Both flags are cleared before resending because send checks holding_; otherwise each confirm
  // would be held again. The swap empties the list first.
  holding_ = false;
  holdingConnects_ = false;
  std::vector<std::pair<Bytes, itc_mbox_id_t>> held;
  held.swap(heldConfirms_);
  for (const auto& c : held) send(c.first, c.second);
}

std::vector<std::pair<itc_mbox_id_t, std::string>> SimDiagNs::held() const {
  if (!server_) return {};
  return server_->held();
}

void SimDiagNs::deliver(itc_mbox_id_t from, itc_mbox_id_t to, const Bytes& bytes) {
  // Nothing is handled while down, and messages for another mailbox are dropped.
  if (!server_ || to != mailbox()) return;
  // A connect refusal answers only connect requests, and any other refusal answers only subscribe
  // requests, matched by the number at offset 8. Other messages reach the server.
  if (refusal_.first != 0 && bytes.size() >= sdi::kSubHeaderSize &&
      wire::loadHost32(bytes.data()) == sdi::kSubMessageSignal &&
      wire::loadBe16(bytes.data() + 8) == (refusal_.first == sdi::kConnectRej ? sdi::kConnectReq : sdi::kSubscribeReq)) {
    // The answer's layout is the server's: the cause where it puts it.
    const bool connect = refusal_.first == sdi::kConnectRej;
    // The reply is zero-filled. Its destination routine is the request's source routine (offset
    // 6), so it reaches the requester. The cause goes at 14 in a connect answer and at 12 in a
    // subscribe reject, with a negative cause stored as its 16-bit two's complement.
    Bytes rej(connect ? sdi::kConnectAnswerSize : sdi::kSubscribeRejSize, 0);
    wire::storeHost32(rej.data(), sdi::kSubMessageSignal);
    wire::storeBe16(rej.data() + 4, wire::loadBe16(bytes.data() + 6));
    wire::storeBe16(rej.data() + 6, sdi::kServerRoutine);
    wire::storeBe16(rej.data() + 8, refusal_.first);
    wire::storeBe16(rej.data() + (connect ? 14 : 12), static_cast<uint16_t>(refusal_.second));
    log_(std::string("refused a ") + (connect ? "connection" : "subscription") + " with cause " +
         std::to_string(refusal_.second));
    send(rej, from);
    return;
  }
  server_->handle(from, bytes.data(), bytes.size());
}

void SimDiagNs::send(const std::vector<uint8_t>& b, itc_mbox_id_t to) {
  // Nothing leaves once the mailbox is closed.
  if (mailbox() == ITC_NO_MBOX) return;
  const bool subMessage = b.size() >= sdi::kSubHeaderSize && wire::loadHost32(b.data()) == sdi::kSubMessageSignal;
  const uint16_t no = subMessage ? wire::loadBe16(b.data() + 8) : 0;
  const bool confirm = subMessage && no == sdi::kSubscribeCfm;
  // While holding, subscribe confirms are always kept, but connect confirms only with
  // holdingConnects_. Everything else goes out at once, ahead of them.
  if (holding_ && (confirm || (holdingConnects_ && subMessage && no == sdi::kConnectCfm))) {
    heldConfirms_.emplace_back(b, to);
    return;
  }
  if (confirm && delay_.second > 0) {
    // Past the fault hook: only late, never lost.
    world().sendPlain(mailbox(), to, b, world().random().between(delay_.first, delay_.second));
    return;
  }
  SimMailbox::send(b, to);
}

void SimDiagNs::nsSubscribe(const std::string& service, uint64_t clientRef) {
  // The subscription carries this unit's address as its scope.
  world().subscribe(service, clientRef, mailbox(), address_);
}

void SimDiagNs::nsUnsubscribe(uint32_t subscriptionId) { world().unsubscribe(subscriptionId, mailbox()); }

}  // namespace dsim
}  // namespace zun
