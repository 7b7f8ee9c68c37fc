// The model of the remote units' zun-diagns side: what each remote name
// service holds for the daemon, against the daemon's links.
#ifndef ZUN_DSIM_SIM_DIAG_NS_MODEL_H
#define ZUN_DSIM_SIM_DIAG_NS_MODEL_H

#include <string>

#include "sim_context.h"
#include "sim_unit_peers.h"

namespace zun {
namespace dsim {

class DiagNsModel {
 public:
  DiagNsModel(SimContext& ctx, UnitPeers& peers) : ctx_(ctx), peers_(peers) {}

  // Once quiet: every remote name service holds exactly the subscriptions
  // of the daemon's live link to it, as `bbts fru status` lists the links.
  void checkQuietSubscriptions(const std::string& fruStatus);

 private:
  SimContext& ctx_;
  UnitPeers& peers_;
};

}  // namespace dsim
}  // namespace zun

#endif  // ZUN_DSIM_SIM_DIAG_NS_MODEL_H
