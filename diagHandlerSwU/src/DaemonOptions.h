// The daemon's command line.  The daemon is configured by nothing else; what
// it takes is asked before it joins the ITC world, so --help and --version
// work on a machine without one.
//
//   zun-diaghandler [-h | --help | --version]
//                   [--max-setups-per-controller N] [--max-sessions-per-controller N]
//
// --help or --version (the first of them given) prints and exits 0.  N is a
// whole number from 1 up (decimal digits only; "--opt=N" works too).  Any
// other argument is a usage error: a message, the usage line and exit 2.
#ifndef ZUN_DAEMON_OPTIONS_H
#define ZUN_DAEMON_OPTIONS_H

#include <string>

#include "ControllerLimits.h"

namespace zun {

// What the command line sets, carried to the application.
struct DiagHandlerSettings {
  ControllerLimits controllerLimits;
};

struct DaemonOptions {
  enum class Action {
    kRun,           // start the daemon with settings
    kPrintAndExit,  // print text to standard output, exit 0
    kUsageError,    // print text to standard error, exit 2
  };
  Action action = Action::kRun;
  std::string text;
  DiagHandlerSettings settings;

  // 0, or 2 for a usage error; meaningless for kRun.
  int exitCode() const { return action == Action::kUsageError ? 2 : 0; }
};

// argv[0] is the program's name, as main() gets it.
DaemonOptions parseDaemonOptions(int argc, const char* const argv[]);

// What --help prints.
std::string daemonHelp();

}  // namespace zun

#endif  // ZUN_DAEMON_OPTIONS_H
