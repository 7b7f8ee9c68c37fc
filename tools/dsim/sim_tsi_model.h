// The model of the TSI UDP service's side: what the service holds, as the
// checks compare it with what the daemon and its controllers were told.
#ifndef ZUN_DSIM_SIM_TSI_MODEL_H
#define ZUN_DSIM_SIM_TSI_MODEL_H

#include <cstdint>

#include "sim_context.h"
#include "sim_unit_peers.h"

namespace zun {
namespace dsim {

// The stages the service holds, by kind.
struct TsiStages {
  uint32_t connections = 0;
  uint32_t associations = 0;
  uint32_t registrations = 0;
  uint32_t sessions = 0;
  uint32_t total() const { return connections + associations + registrations + sessions; }
};

class TsiModel {
 public:
  explicit TsiModel(UnitPeers& peers) : peers_(peers) {}

  // What the live instance holds now; nothing while it is down.
  TsiStages held() const;

 private:
  UnitPeers& peers_;
};

}  // namespace dsim
}  // namespace zun

#endif  // ZUN_DSIM_SIM_TSI_MODEL_H
