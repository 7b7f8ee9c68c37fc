#include "sim_tsi_model.h"

#include <vector>

#include "zun/peers/tsi_service.h"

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

}  // namespace dsim
}  // namespace zun
