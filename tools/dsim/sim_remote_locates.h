// The remote instances the daemon looks for: through a link it locates a
// remote unit's instance only when that unit's name service told it of the
// instance being added, once per telling.  An instance told removed (a
// controller gone or unpublished) is never looked for on that account: the
// daemon would connect to it again, or leave a locate waiting for a
// mailbox that may never come.  An indication without a hunt path tells
// of no instance, and the unit's address alone ("unitB/") is never
// located.  A subscription the daemon asked a name service instance for
// again (from another routine) was given up: what that instance tells the
// older one is never looked for.  Checked as each locate is asked for.
#ifndef ZUN_DSIM_SIM_REMOTE_LOCATES_H
#define ZUN_DSIM_SIM_REMOTE_LOCATES_H

#include <cstdint>
#include <map>
#include <string>

#include "sim_context.h"
#include "sim_unit_peers.h"

namespace zun {
namespace dsim {

class RemoteLocates {
 public:
  RemoteLocates(SimContext& ctx, UnitPeers& peers) : ctx_(ctx), peers_(peers) {}

  // The daemon's taps: messages it takes and sends, names it locates.
  void daemonTook(itc_mbox_id_t from, const Bytes& b);
  void daemonSent(itc_mbox_id_t to, const Bytes& b);
  void daemonLocates(const std::string& name);

 private:
  // The unit whose name service has (or had) this mailbox, or -1.
  int unitOf(itc_mbox_id_t mbox);

  SimContext& ctx_;
  UnitPeers& peers_;
  std::map<itc_mbox_id_t, int> nameServices_;  // every instance seen alive, by mailbox
  // The routine of the daemon's latest subscribe request to each instance.
  std::map<itc_mbox_id_t, uint16_t> latest_;
  // By the name the daemon would locate (the unit's address, "/", the
  // instance's hunt path): times told added, and whether ever told of.
  struct Told {
    uint64_t added = 0;
    uint64_t removed = 0;
    uint64_t located = 0;
    uint64_t givenUp = 0;  // told added to a given-up subscription
  };
  std::map<std::string, Told> told_;
};

}  // namespace dsim
}  // namespace zun

#endif  // ZUN_DSIM_SIM_REMOTE_LOCATES_H
