// The model of the operator's side: shells run random commands through the
// daemon's command protocol, and every command must end, none rejected.
// Shells can be killed inside a command's exchange.
#ifndef ZUN_DSIM_SIM_SHELL_MODEL_H
#define ZUN_DSIM_SIM_SHELL_MODEL_H

#include <string>
#include <vector>

#include "sim_context.h"
#include "sim_unit_peers.h"

namespace zun {
namespace dsim {

class ShellModel {
 public:
  ShellModel(SimContext& ctx, UnitPeers& peers) : ctx_(ctx), peers_(peers), insideKills_(peers.shells.size()) {}

  // Runs the command on the shell unless it is busy or down.
  void run(size_t shell, const std::vector<std::string>& args, Shell::Done done);
  // The shell dies after `after` inside its next command, back after `back`.
  void killInsideNextCommand(size_t shell, SimTime after, SimTime back);
  // Every command ends in time; a random command on a random shell.
  void tick();
  // The shell whose mailboxes (any instance) carry this name; none when no
  // shell's do.
  Shell* byName(const std::string& name);
  // The daemon sent bytes to a mailbox of this shell (live or gone): the
  // answers of the command protocol, to the shell's routine, and to a live
  // instance only while it runs a command, its prints all from one routine.
  void daemonSent(Shell& shell, itc_mbox_id_t to, const Bytes& bytes);

 private:
  void killInsideCommand(size_t shell);

  SimContext& ctx_;
  UnitPeers& peers_;
  struct InsideKill {
    bool armed = false;
    SimTime after = 0;
    SimTime back = 0;
  };
  std::vector<InsideKill> insideKills_;
  // Per shell: the routine the running command's prints come from (0: none yet).
  std::vector<uint16_t> printRoutines_ = std::vector<uint16_t>(peers_.shells.size(), 0);
};

}  // namespace dsim
}  // namespace zun

#endif  // ZUN_DSIM_SIM_SHELL_MODEL_H
