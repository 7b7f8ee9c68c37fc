// Quiet points: every half hour of simulated time the faults stop,
// everything comes back and the controllers release their sessions; a
// little later the daemon must hold nothing more than at the first quiet
// point, and agree with the world on what is left.
#ifndef ZUN_DSIM_SIM_QUIET_H
#define ZUN_DSIM_SIM_QUIET_H

#include <functional>
#include <optional>
#include <string>

#include "sim_context.h"
#include "sim_diag_ns_model.h"
#include "sim_faults.h"
#include "sim_itc.h"
#include "sim_remote_links.h"
#include "sim_shell_model.h"
#include "sim_tsi_model.h"
#include "sim_unit_peers.h"
#include "zun/routine_table.h"
#include "zun/timer_service.h"

namespace zun {
namespace dsim {

// What the quiet checks read of the daemon itself.
struct DaemonParts {
  RoutineTable& table;
  TimerService& timers;
  SimItc& itc;
};

class QuietPoints {
 public:
  struct Parts {
    ShellModel& shells;
    TsiModel& tsi;
    DiagNsModel& diagNs;
    FaultSchedule& faults;
    RemoteLinks& links;
  };
  // startAll brings every peer back.
  QuietPoints(SimContext& ctx, UnitPeers& peers, Parts parts, DaemonParts daemon, std::function<void()> startAll)
      : ctx_(ctx), peers_(peers), parts_(parts), daemon_(daemon), startAll_(std::move(startAll)) {}

  // The first quiet point, config.quietEvery in.
  void start();

 private:
  void quietPoint();
  void check();
  void checkTsiStatus(const std::string& out);

  SimContext& ctx_;
  UnitPeers& peers_;
  Parts parts_;
  DaemonParts daemon_;
  std::function<void()> startAll_;
  struct Baseline {
    size_t routines = 0;
    size_t timers = 0;
    size_t monitors = 0;
    size_t subscriptions = 0;
  };
  std::optional<Baseline> baseline_;
  std::string baselineRoutines_;
};

}  // namespace dsim
}  // namespace zun

#endif  // ZUN_DSIM_SIM_QUIET_H
