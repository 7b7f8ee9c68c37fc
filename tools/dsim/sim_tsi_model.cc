#include "sim_tsi_model.h"

#include <vector>

#include "TsiUdpSignals.h"
#include "zun/peers/tsi_service.h"
#include "zun/wire.h"

namespace zun {
namespace dsim {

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

uint64_t macNumber(const uint8_t* mac) {
  uint64_t n = 0;
  for (size_t i = 0; i < 6; ++i) n = n << 8 | mac[i];
  return n;
}

void TsiModel::daemonSent(const Bytes& b) {
  if (b.size() < tsi::kHeaderSize) return;
  const uint32_t no = wire::loadHost32(b.data());
  const uint32_t procRef = wire::loadBe32(b.data() + tsi::kProcRefOffset);
  if (no == tsi::PCEP_ASSOCIATE_REQ && b.size() >= tsi::kAssocReqSize) {
    procRefOfMac_[macNumber(b.data() + tsi::kAssocReqMacOffset)] = procRef;
  } else if (no == tsi::SESSION_SETUP_REQ && b.size() >= tsi::kSetupReqSize) {
    keyOfProcRef_[procRef] = wire::loadBe32(b.data() + tsi::kSetupReqEntriesOffset + tsi::kEntrySessionKey);
  }
}

void TsiModel::daemonTook(const Bytes& b) {
  if (b.size() < tsi::kSetupCfmMinSize || wire::loadHost32(b.data()) != tsi::SESSION_SETUP_CFM) return;
  const uint32_t count = wire::loadBe32(b.data() + tsi::kSetupCfmSetupCountOffset);
  for (uint32_t i = 0; i < count; ++i) {
    const size_t at = tsi::kSetupCfmSetupOffset + i * tsi::kSetupCfmSetupEntrySize;
    if (at + tsi::kSetupCfmSetupEntrySize > b.size()) return;
    // The first answer counts; a copy or a stale one says the same.
    handleOfKey_.emplace(wire::loadBe32(b.data() + at + tsi::kSetupCfmKey),
                         wire::loadBe32(b.data() + at + tsi::kSetupCfmHandle));
  }
}

std::optional<uint32_t> TsiModel::handleForMac(uint64_t mac) const {
  auto p = procRefOfMac_.find(mac);
  if (p == procRefOfMac_.end()) return std::nullopt;
  auto k = keyOfProcRef_.find(p->second);
  if (k == keyOfProcRef_.end()) return std::nullopt;
  auto h = handleOfKey_.find(k->second);
  if (h == handleOfKey_.end()) return std::nullopt;
  return h->second;
}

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
