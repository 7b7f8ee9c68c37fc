// What an operator types: mostly the commands a unit's operator runs, now
// and then one mistyped, asked for help, or one the daemon does not serve.
#ifndef ZUN_DSIM_SIM_SHELL_COMMANDS_H
#define ZUN_DSIM_SIM_SHELL_COMMANDS_H

#include <string>
#include <vector>

#include "sim_world.h"

namespace zun {
namespace dsim {

struct ShellCommand {
  std::vector<std::string> args;  // "bbts" first
  bool refused = false;           // the daemon serves no such command
};

ShellCommand randomCommand(Random& r);

}  // namespace dsim
}  // namespace zun

#endif  // ZUN_DSIM_SIM_SHELL_COMMANDS_H
