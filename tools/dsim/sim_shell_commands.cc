#include "sim_shell_commands.h"

namespace zun {
namespace dsim {

ShellCommand randomCommand(Random& r) {
  // Add and delete a unit that does not answer: deleting a real unit's
  // address would take its controllers away on purpose.
  static const std::vector<std::vector<std::string>> usual{
      {"tsi", "status"}, {"fru", "status"}, {"fru", "add", "unitZ"}, {"fru", "del", "unitZ"}};
  // Help, wrong counts, unknown options and subcommands, a name with a
  // slash: each answered with a message and a return value.
  static const std::vector<std::vector<std::string>> odd{
      {"tsi"},
      {"tsi", "-h"},
      {"tsi", "--help"},
      {"tsi", "status", "extra"},
      {"tsi", "--verbose"},
      {"tsi", "nosuch"},
      {"fru"},
      {"fru", "-h"},
      {"fru", "add"},
      {"fru", "add", "unit/Z"},
      {"fru", "delete", "unitZ"},
      {"fru", "status", "a", "b"},
      {"fru", "frob"},
      {"fru", "--bogus"},
  };
  // Not the daemon's: refused.
  static const std::vector<std::vector<std::string>> foreign{{"log", "status"}};
  ShellCommand c;
  c.args = {"bbts"};
  const uint64_t pick = r.below(20);
  const std::vector<std::string>* chosen = nullptr;
  if (pick < 16) {
    chosen = &usual[pick % usual.size()];
  } else if (pick < 19) {
    chosen = &odd[r.below(odd.size())];
  } else {
    chosen = &foreign[r.below(foreign.size())];
    c.refused = true;
  }
  c.args.insert(c.args.end(), chosen->begin(), chosen->end());
  return c;
}

}  // namespace dsim
}  // namespace zun
