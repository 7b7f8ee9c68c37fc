// The remote units' side of the simulated unit: links cut and restored
// (everything behind a link goes and comes back under new ids), and units
// reported in and out of operation by their unit status servers.
#ifndef ZUN_DSIM_SIM_REMOTE_LINKS_H
#define ZUN_DSIM_SIM_REMOTE_LINKS_H

#include <cstddef>

#include "sim_context.h"
#include "sim_controller_model.h"
#include "sim_unit_peers.h"

namespace zun {
namespace dsim {

class RemoteLinks {
 public:
  RemoteLinks(SimContext& ctx, UnitPeers& peers, ControllerModel& controllers)
      : ctx_(ctx), peers_(peers), controllers_(controllers) {}

  void linkDown(RemoteUnit& u);
  void linkUp(RemoteUnit& u);
  // The unit's status server reports it (not) operational: operational only
  // while its link is up.
  void setUnitOperational(size_t unit, bool operational);
  // The unit's status server reports it as on says, whatever its link.
  void reportUnit(size_t unit, bool on);

 private:
  SimContext& ctx_;
  UnitPeers& peers_;
  ControllerModel& controllers_;
};

}  // namespace dsim
}  // namespace zun

#endif  // ZUN_DSIM_SIM_REMOTE_LINKS_H
