// Every message the daemon sends, and every one it takes, handed to the
// model of the peer at the other end, found by the mailbox's name (alive or
// gone: ids are never reused).  A message to a mailbox no model owns fails
// the run at the moment it is sent.
#ifndef ZUN_DSIM_SIM_SEND_CHECK_H
#define ZUN_DSIM_SIM_SEND_CHECK_H

#include <string>
#include <unordered_map>

#include "sim_context.h"
#include "sim_controller_model.h"
#include "sim_diag_ns_model.h"
#include "sim_fru_model.h"
#include "sim_shell_model.h"
#include "sim_tsi_model.h"
#include "sim_unconnected_controller.h"
#include "sim_unit_peers.h"

namespace zun {
namespace dsim {

class SendCheck {
 public:
  struct Models {
    ControllerModel& controllers;
    TsiModel& tsi;
    ShellModel& shells;
    FruModel& fru;
    DiagNsModel& diagNs;
    UnconnectedController& unconnected;
  };
  SendCheck(SimContext& ctx, UnitPeers& peers, Models models) : ctx_(ctx), peers_(peers), models_(models) {}

  void daemonSent(itc_mbox_id_t to, const Bytes& bytes);
  void daemonTook(itc_mbox_id_t from, const Bytes& bytes);

 private:
  // The peer a mailbox belongs to, found once by its name (ids are never
  // reused, names never change).
  struct Route {
    enum class Kind { None, Controller, Shell, Tsi, FruRii, Usi, DiagNs, Unconnected } kind = Kind::None;
    Controller* controller = nullptr;
    Shell* shell = nullptr;
  };
  const Route& routeOf(itc_mbox_id_t mbox);
  bool isUsiName(const std::string& name) const;
  bool isDiagNsName(const std::string& name) const;

  SimContext& ctx_;
  UnitPeers& peers_;
  Models models_;
  std::unordered_map<itc_mbox_id_t, Route> routes_;  // looked up only, never walked
};

}  // namespace dsim
}  // namespace zun

#endif  // ZUN_DSIM_SIM_SEND_CHECK_H
