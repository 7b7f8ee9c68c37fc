// A remote unit's zun-diagns that stalls: it takes connections and
// subscribe requests and tells of instances at once, but keeps its
// subscribe confirms (in one stall in two its connect confirms too),
// while the unit goes out of operation and back again and again.  Each
// time the daemon gives the unit's link up after its subscribe request went
// out, it keeps the subscription, given up before its confirm, waiting for
// the answer (at most 32 at once; past that one is forgotten).  Meanwhile the unit's controller is unpublished and published
// again, which the server tells every subscription it holds (the given-up
// ones among them, which pass nothing on), and a stranger forges the loss
// notices of the waiting ones (which only the service's death may end) and
// copies of the held confirms (which only the service may send).
// The stall ends with the held confirms sent at last, each given-up
// subscription then ended at the server, or, when more are held than the
// daemon keeps waiting, with the unit restarting the stalled service, whose
// death ends every wait.  Either way the server holds only the live link's
// subscription once quiet, as the remote name service's model checks.
#ifndef ZUN_DSIM_SIM_DIAG_NS_STALL_H
#define ZUN_DSIM_SIM_DIAG_NS_STALL_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "sim_context.h"
#include "sim_remote_links.h"
#include "sim_unit_peers.h"

namespace zun {
namespace dsim {

class DiagNsStall {
 public:
  DiagNsStall(SimContext& ctx, UnitPeers& peers, RemoteLinks& links) : ctx_(ctx), peers_(peers), links_(links) {}

  // Stalls the unit's name service and flaps the unit, as r draws; false
  // (nothing done) while a stall is on or the service is down or held up.
  // what tells what it does.
  bool start(size_t unit, Random& r, std::string* what);
  // A quiet point: a stall still on ends now, as it would have.
  void quiet();

  // The most held confirms sent at the end: with fewer than 32 waiting
  // here, other units' given-up subscriptions still find room.
  static constexpr size_t kReleaseAtMost = 16;

 private:
  // A step of the stall that started as epoch; nothing once it ended.
  bool current(uint64_t epoch) const { return unit_ >= 0 && epoch == epoch_; }
  // A stranger sends the loss notices of the waiting subscriptions and
  // copies of the confirms the service holds.
  void forge();
  void republishController(size_t unit, SimTime back);
  void end(bool quiet);

  SimContext& ctx_;
  UnitPeers& peers_;
  RemoteLinks& links_;
  int unit_ = -1;  // the stalled unit, -1: none
  itc_mbox_id_t stalled_ = ITC_NO_MBOX;
  uint64_t epoch_ = 0;
};

}  // namespace dsim
}  // namespace zun

#endif  // ZUN_DSIM_SIM_DIAG_NS_STALL_H
