/*
 * Builds the argv that starts the daemon: the whitespace-separated words of ZUN_DAEMON_COMMAND
 * when it is set and non-empty, else the single ZUN_DAEMON_PATH macro.
 */
#include "zun/testing/daemon_command.h"

#include <cstdlib>
#include <sstream>

namespace zun::testing {

namespace {

const char* fromEnvironment() {
  const char* command = std::getenv("ZUN_DAEMON_COMMAND");
  return command != nullptr && *command != '\0' ? command : nullptr;
}

}  // namespace

std::vector<std::string> daemonCommand() {
  const char* command = fromEnvironment();
  if (command == nullptr) return {ZUN_DAEMON_PATH};
  std::vector<std::string> argv;
  std::istringstream words(command);
  // No quoting is honoured: "a 'b c'" gives the three words a, 'b and c'.
  for (std::string w; words >> w;) argv.push_back(w);
  return argv;
}

bool daemonFromEnvironment() { return fromEnvironment() != nullptr; }

}  // namespace zun::testing
