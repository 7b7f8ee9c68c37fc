// Every message the daemon sends, and every one it takes, handed to the
// model of the peer at the other end, found by the mailbox's name (alive or
// gone: ids are never reused).  A message to a mailbox no model owns fails
// the run at the moment it is sent.
#ifndef ZUN_DSIM_SIM_SEND_CHECK_H
#define ZUN_DSIM_SIM_SEND_CHECK_H

#include "sim_context.h"
#include "sim_controller_model.h"
#include "sim_shell_model.h"
#include "sim_tsi_model.h"
#include "sim_unit_peers.h"

namespace zun {
namespace dsim {

class SendCheck {
 public:
  SendCheck(SimContext& ctx, UnitPeers& peers, ControllerModel& controllers, TsiModel& tsi, ShellModel& shells)
      : ctx_(ctx), peers_(peers), controllers_(controllers), tsi_(tsi), shells_(shells) {}

  void daemonSent(itc_mbox_id_t to, const Bytes& bytes);
  void daemonTook(itc_mbox_id_t from, const Bytes& bytes);

 private:
  // A mailbox of the unit's services that no model checks yet.
  bool isServiceName(const std::string& name) const;

  SimContext& ctx_;
  UnitPeers& peers_;
  ControllerModel& controllers_;
  TsiModel& tsi_;
  ShellModel& shells_;
};

}  // namespace dsim
}  // namespace zun

#endif  // ZUN_DSIM_SIM_SEND_CHECK_H
