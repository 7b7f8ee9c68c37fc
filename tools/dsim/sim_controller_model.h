// The model of the Trace Controllers' side: each controller sets a session
// up and releases it every few seconds, and its model checks what the
// daemon tells it: one connection per controller instance, every setup
// answered once, a confirmed session held at the TSI service until its
// release.
#ifndef ZUN_DSIM_SIM_CONTROLLER_MODEL_H
#define ZUN_DSIM_SIM_CONTROLLER_MODEL_H

#include <string>

#include "sim_context.h"
#include "sim_tsi_model.h"
#include "sim_unit_peers.h"

namespace zun {
namespace dsim {

class ControllerModel {
 public:
  ControllerModel(SimContext& ctx, UnitPeers& peers, TsiModel& tsi) : ctx_(ctx), peers_(peers), tsi_(tsi) {}

  // A new instance of the controller, published where the daemon looks.
  void restart(Controller& c);
  // The controller's next step: a setup, a release, or a check of the
  // answer it waits for.
  void tick(Controller& c);
  // The controller disconnects, goes after gone and comes back after back;
  // false when it cannot disconnect now.
  bool leaveCleanly(Controller& c, SimTime gone, SimTime back);
  // The controller dies now (a fault): its own setup is answered no more.
  void killed(Controller& c);

  // The controller whose mailboxes (any instance) carry this name; none
  // when no controller's do.
  Controller* byMailboxName(const std::string& name);
  // The daemon took a message of this controller's, or sent one to a
  // mailbox of it (live or gone): a connect request to routine 8, or the
  // answer to the setup it asked for, from routine 0 to its requesting
  // routine, with that setup's references, within the setup guard.
  void daemonTook(Controller& c, itc_mbox_id_t from, const Bytes& bytes);
  void daemonSent(Controller& c, itc_mbox_id_t to, const Bytes& bytes);

 private:
  void watch(Controller& c);
  void checkSessionsHeld();
  void checkAnswer(Controller& c, const Bytes& bytes);
  void checkConfirm(Controller& c, const Bytes& bytes);
  void checkReplacedWalkedBack(Controller& c);
  // live: the answer to the instance's own outstanding setup.
  void checkReject(Controller& c, const Bytes& bytes, bool live);

  SimContext& ctx_;
  UnitPeers& peers_;
  TsiModel& tsi_;
};

}  // namespace dsim
}  // namespace zun

#endif  // ZUN_DSIM_SIM_CONTROLLER_MODEL_H
