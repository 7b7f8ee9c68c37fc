// What an operator types, and what the daemon must answer: mostly the
// commands a unit's operator runs, now and then one mistyped, asked for
// help, or one the daemon does not serve, each form its parsers take.
#ifndef ZUN_DSIM_SIM_SHELL_COMMANDS_H
#define ZUN_DSIM_SIM_SHELL_COMMANDS_H

#include <cstdint>
#include <string>
#include <vector>

#include "sim_peers.h"
#include "sim_world.h"

namespace zun {
namespace dsim {

// The answer a command must get.
struct Expected {
  enum class Kind {
    kEnd,     // ended with returnValue, its prints making up output
    kReject,  // rejected with cause, nothing printed
    kNone,    // no answer at all
  };
  // How much of the output is known here.
  enum class Output {
    kExact,      // exactly text
    kElsewhere,  // a status, read whole and compared by the status checks
  };
  Kind kind = Kind::kEnd;
  uint8_t returnValue = 0;
  uint32_t cause = 0;
  Output output = Output::kExact;
  std::string text;

  static Expected end(uint8_t returnValue, std::string text);
  static Expected status();
  static Expected reject(uint32_t cause);
  static Expected none();
};

// Why the result is not the answer expected ("" when it is).
std::string answerMismatch(const Expected& expected, const Shell::Result& result);

// The usage texts of the leaf commands, as the operator reads them.
const std::string& fruUsage();
const std::string& tsiUsage();

// The link the shells add and delete: no unit answers for it.
constexpr const char* kOperatorLink = "unitZ";

struct ShellCommand {
  std::vector<std::string> args;  // "bbts" first
  Expected expected;
  // An add or delete of kOperatorLink: its answer depends on whether the
  // link is there (expected holds the answer when it is not).
  bool operatorLink = false;
};

ShellCommand randomCommand(Random& r);
// Every command randomCommand picks from, the operator's link not there.
std::vector<ShellCommand> everyCommand();
// The answer to an add or delete of a link, by whether the link is there
// (for an add: there and active).
Expected linkAnswer(const std::vector<std::string>& args, bool linkThere);
// Whether args add or delete a link by a name it may have; add set for an
// add.
bool isLinkCommand(const std::vector<std::string>& args, bool& add);
bool isOperatorLinkCommand(const std::vector<std::string>& args, bool& add);

}  // namespace dsim
}  // namespace zun

#endif  // ZUN_DSIM_SIM_SHELL_COMMANDS_H
