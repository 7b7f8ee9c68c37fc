// The model of the remote units' zun-diagns side: what the daemon sends a
// remote name service (connect and subscribe requests to its routine 0,
// subscribe requests only once it confirmed the latest connect request
// sent it, unsubscribes
// of the ids it confirmed to the routines that confirmed them), and what each holds for the daemon once quiet, against the
// daemon's links.
#ifndef ZUN_DSIM_SIM_DIAG_NS_MODEL_H
#define ZUN_DSIM_SIM_DIAG_NS_MODEL_H

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>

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

  // The daemon sent bytes to a mailbox of a remote name service, or took
  // them from one.
  void daemonSent(itc_mbox_id_t to, const Bytes& bytes);
  void daemonTook(itc_mbox_id_t from, const Bytes& bytes);

 private:
  SimContext& ctx_;
  UnitPeers& peers_;
  // Subscription ids each name service instance confirmed to the daemon,
  // with the routine that confirmed each.
  std::map<std::pair<itc_mbox_id_t, uint64_t>, uint16_t> confirmed_;
  // The routine of the daemon's latest connect request to each instance,
  // and the instances that confirmed that one.
  std::map<itc_mbox_id_t, uint16_t> connecting_;
  std::set<itc_mbox_id_t> connected_;
};

}  // namespace dsim
}  // namespace zun

#endif  // ZUN_DSIM_SIM_DIAG_NS_MODEL_H
