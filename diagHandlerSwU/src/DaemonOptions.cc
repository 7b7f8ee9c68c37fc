#include "DaemonOptions.h"

#include "zun/build_info.h"

namespace zun {

namespace {

constexpr const char* kProgram = "zun-diaghandler";
constexpr const char* kUsage = "Usage: zun-diaghandler [-h | --help | --version]\n";

DaemonOptions usageError(const std::string& problem) {
  return {DaemonOptions::Action::kUsageError, std::string(kProgram) + ": " + problem + "\n" + kUsage +
                                                  "Try 'zun-diaghandler --help' for more information.\n"};
}

}  // namespace

std::string daemonHelp() {
  return std::string(kUsage) +
         "\n"
         "The diagnostics handler of the radio baseband unit.  It finds the Trace\n"
         "Controllers of its own unit and of remote units, sets up and releases their\n"
         "UDP trace sessions through the TSI UDP service, and serves the operator's\n"
         "bbts fru and bbts tsi commands.  It publishes itself as \"zun-diaghandler\"\n"
         "and runs until SIGTERM, SIGINT, SIGHUP, SIGQUIT or SIGABRT.\n"
         "\n"
         "Options:\n"
         "  -h, --help     show this help and exit\n"
         "      --version  show the version and the build and exit\n"
         "\n"
         "Environment:\n"
         "  ZUN_ITC_WORLD  the stand-in's ITC world to join (\"default\" when unset)\n"
         "  NOTIFY_SOCKET  where to tell systemd of readiness and feed its watchdog\n"
         "\n"
         "Exit status: 0 after a stop signal, 1 after a fatal error (also written to\n"
         "standard error), 2 for a wrong argument.\n"
         "\n"
         "See zun-diaghandler(8).\n";
}

DaemonOptions parseDaemonOptions(int argc, const char* const argv[]) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "-h" || arg == "--help") return {DaemonOptions::Action::kPrintAndExit, daemonHelp()};
    if (arg == "--version") return {DaemonOptions::Action::kPrintAndExit, build::versionText(kProgram)};
    if (arg.size() > 1 && arg[0] == '-') return usageError("unknown option '" + arg + "'");
    return usageError("unexpected argument '" + arg + "'");
  }
  return {};
}

}  // namespace zun
