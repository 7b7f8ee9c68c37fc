#include "sim_diag_ns.h"

#include "zun/diagns/sdi.h"
#include "zun/wire.h"

namespace zun {
namespace dsim {

SimDiagNs::SimDiagNs(SimWorld& world, std::string address, Log log)
    : world_(world), address_(std::move(address)), label_("zun-diagns " + address_), log_(std::move(log)) {}

SimDiagNs::~SimDiagNs() { kill(); }

bool SimDiagNs::start() {
  if (server_) return true;
  const itc_mbox_id_t mbox = world_.create(address_ + "/zun-diagns", this);
  if (mbox == ITC_NO_MBOX) return false;
  mbox_ = mbox;
  server_ = std::make_unique<diagns::DiagNsServer>(log_, diagns::Limits(), *this);
  return true;
}

void SimDiagNs::kill() {
  if (!server_) return;
  // The world ends its name-server subscriptions and fires its clients'
  // monitors of it.
  world_.remove(mbox_);
  mbox_ = ITC_NO_MBOX;
  server_.reset();
}

std::vector<std::pair<itc_mbox_id_t, std::string>> SimDiagNs::held() const {
  if (!server_) return {};
  return server_->held();
}

void SimDiagNs::deliver(itc_mbox_id_t from, itc_mbox_id_t to, const Bytes& bytes) {
  if (!server_ || to != mbox_) return;
  server_->handle(from, bytes.data(), bytes.size());
}

void SimDiagNs::send(const std::vector<uint8_t>& b, itc_mbox_id_t to) {
  if (mbox_ == ITC_NO_MBOX) return;
  const bool confirm = b.size() >= sdi::kSubHeaderSize && wire::loadHost32(b.data()) == sdi::kSubMessageSignal &&
                       wire::loadBe16(b.data() + 8) == sdi::kSubscribeCfm;
  if (confirm && delay_.second > 0) {
    // Past the fault hook: only late, never lost.
    world_.sendPlain(mbox_, to, b, world_.random().between(delay_.first, delay_.second));
    return;
  }
  world_.send(mbox_, to, b);
}

bool SimDiagNs::getName(itc_mbox_id_t mbox, std::string* name) { return world_.nameOf(mbox, name); }

void SimDiagNs::monitor(itc_mbox_id_t who, uint32_t msg) {
  Bytes b(4);
  wire::storeHost32(b.data(), msg);
  world_.monitor(mbox_, who, std::move(b));
}

void SimDiagNs::nsSubscribe(const std::string& service, uint64_t clientRef) {
  world_.subscribe(service, clientRef, mbox_, address_);
}

void SimDiagNs::nsUnsubscribe(uint32_t subscriptionId) { world_.unsubscribe(subscriptionId, mbox_); }

}  // namespace dsim
}  // namespace zun
