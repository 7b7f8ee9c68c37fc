#include "FruFinder.h"

#include <algorithm>
#include <iterator>
#include <utility>

#include "zun/log.h"
#include "zun/wire.h"
#include "zuntrace/FruRiiProxy.h"
#include "zuntrace/UsiProxy.h"

namespace zun {

namespace {

template <size_t N>
bool contains(const uint32_t (&list)[N], uint32_t no) {
  return std::find(std::begin(list), std::end(list), no) != std::end(list);
}

}  // namespace

FruFinder::FruFinder(qel::ITCInterface& itc, ServiceLocator& locator, LinkHandler& links,
                     std::unique_ptr<AbstractUsiClient> usi)
    : itc_(itc), links_(links), usi_(std::move(usi)) {
  locator.locate(zuntrace::frurii::kServiceName,
                 getKillableCallback<const std::string&, uint32_t, const std::string&, const std::string&>(
                     [this](const std::string&, uint32_t mbox, const std::string&, const std::string&) {
                       handleFruRiiLocated(mbox);
                     }));
}

std::vector<uint32_t> FruFinder::getSignals() {
  std::vector<uint32_t> signals(std::begin(zuntrace::usi::kReceivedSignals), std::end(zuntrace::usi::kReceivedSignals));
  signals.insert(signals.end(), std::begin(zuntrace::frurii::kReceivedSignals),
                 std::end(zuntrace::frurii::kReceivedSignals));
  return signals;
}

void FruFinder::handle(itc_mbox_id_t /*sender*/, itc_msg*& msg, size_t size) {
  if (msg == nullptr || size < sizeof(uint32_t)) {
    // GCOVR_EXCL_START: ITC hands over no message shorter than its number
    ZUN_ERROR("Dropped signal of %u bytes, too short for a message number", static_cast<unsigned>(size));
    return;
    // GCOVR_EXCL_STOP
  }
  const uint32_t no = wire::loadHost32(wire::bytes(msg));
  if (contains(zuntrace::usi::kReceivedSignals, no)) {
    usi_->handle(msg, size);
  } else if (contains(zuntrace::frurii::kReceivedSignals, no)) {
    if (!fruRii_) {
      ZUN_INFO("Received FruRii signal %u before the FruRii server was located", no);
      return;
    }
    fruRii_->handle(msg, size);
  } else {
    // GCOVR_EXCL_START: the main loop hands the finder only its own numbers
    ZUN_INFO("Received msg with unknown msg number: %u", no);
    // GCOVR_EXCL_STOP
  }
}

void FruFinder::handleFruRiiLocated(itc_mbox_id_t mbox) {
  ZUN_DEBUG("Found FruRii mbox: %u", static_cast<unsigned>(mbox));
  // The old client goes without a word to its server.
  fruRii_ = std::make_unique<FruRiiClient>(itc_, mbox);
  fruRii_->subscribe(
      kPartType, [this](const std::string& ldn) { handleFruCreated(ldn); },
      [this](const std::string& ldn) { handleFruDeleted(ldn); });
}

void FruFinder::handleFruCreated(const std::string& ldn) {
  ZUN_INFO("Fru created with ldn: %s", ldn.c_str());
  // A new FruRii client is told of every FRU anew; a FRU already followed
  // keeps its running unit-status subscription (a second one would never be
  // located: the name server reports a service once per subscription).  One
  // that its server refused has ended, and this is the FRU's new start.
  auto it = usiHandles_.find(ldn);
  if (it != usiHandles_.end() && usi_->subscribed(it->second)) {
    ZUN_DEBUG("Fru %s created again, keeping its unit status subscription", ldn.c_str());
    return;
  }
  usiHandles_[ldn] = usi_->subscribe(ldn, [this](UnitInfo info) { handleUnitInfo(info); });
}

void FruFinder::handleUnitInfo(const UnitInfo& info) {
  if (info.operational) {
    linkAddresses_[info.ldn] = info.addressPrefix;
    if (links_.addLink(info.addressPrefix)) {
      ZUN_DEBUG("Initiating connection %s", info.addressPrefix.c_str());
    } else {
      ZUN_DEBUG("Failed to initiate connection %s", info.addressPrefix.c_str());
    }
    return;
  }
  auto it = linkAddresses_.find(info.ldn);
  if (it == linkAddresses_.end()) return;  // never operational yet
  const std::string address = it->second;
  if (links_.deactivateLink(address)) {
    ZUN_DEBUG("Deactivating connection %s", address.c_str());
  } else {
    ZUN_DEBUG("Failed to deactivate connection %s", address.c_str());
  }
}

void FruFinder::handleFruDeleted(const std::string& ldn) {
  ZUN_DEBUG("Fru deleted with ldn: %s", ldn.c_str());
  auto link = linkAddresses_.find(ldn);
  if (link != linkAddresses_.end()) {
    const std::string address = link->second;
    linkAddresses_.erase(link);
    links_.removeLink(address);
  }
  auto usi = usiHandles_.find(ldn);
  if (usi != usiHandles_.end()) {
    const uint64_t handle = usi->second;
    usiHandles_.erase(usi);
    usi_->unsubscribe(handle);
  }
}

}  // namespace zun
