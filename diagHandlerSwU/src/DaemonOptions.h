// The daemon's command line:
//
//   zun-diaghandler [--max-setups-per-controller N] [--max-sessions-per-controller N]
//
// N is a whole number from 1 up (decimal digits only; "--opt=N" works too).
// Anything else is a usage error, which main reports with exit status 2.
#ifndef ZUN_DAEMON_OPTIONS_H
#define ZUN_DAEMON_OPTIONS_H

#include <string>
#include <vector>

#include "ControllerLimits.h"

namespace zun {

// What the command line sets, carried to the application.
struct DiagHandlerSettings {
  ControllerLimits controllerLimits;
};

constexpr const char* kDaemonUsage =
    "usage: zun-diaghandler [--max-setups-per-controller N] [--max-sessions-per-controller N]";

struct DaemonOptions {
  bool ok = true;
  DiagHandlerSettings settings;
  std::string error;  // when !ok: what was wrong, in one line
};

// args: the arguments after the program name.
DaemonOptions parseDaemonOptions(const std::vector<std::string>& args);

}  // namespace zun

#endif  // ZUN_DAEMON_OPTIONS_H
