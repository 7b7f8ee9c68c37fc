/*
 * Turns the daemon's argument vector into a DaemonOptions value: the action to take, the text to
 * print and the per-controller bounds. parseDaemonOptions walks the arguments left to right. Help
 * and version return at once, and each bound option is found in kCountOptions and written through
 * its member pointer into the settings. The first bad argument returns through usageError, so it
 * alone decides the message and nothing after it is looked at. A bound given twice keeps its last
 * value.
 */
#include "DaemonOptions.h"

#include <cstdint>

#include "zun/build_info.h"

namespace zun {

namespace {

constexpr const char* kProgram = "zun-diaghandler";
constexpr const char* kUsage =
    "Usage: zun-diaghandler [-h | --help | --version]\n"
    "                       [--max-setups-per-controller N] [--max-sessions-per-controller N]\n";

DaemonOptions usageError(const std::string& problem) {
  DaemonOptions o;
  o.action = DaemonOptions::Action::kUsageError;
  // For "help" this gives "zun-diaghandler: unexpected argument 'help'\n", then the two usage
  // lines, then the line pointing at --help.
  o.text = std::string(kProgram) + ": " + problem + "\n" + kUsage + "Try 'zun-diaghandler --help' for more information.\n";
  return o;
}

DaemonOptions printAndExit(const std::string& text) {
  DaemonOptions o;
  o.action = DaemonOptions::Action::kPrintAndExit;
  o.text = text;
  return o;
}

// Decimal digits only, 1 to 2^32 - 1: no sign, no blanks, no other base.
bool parseCount(const std::string& text, uint32_t& value) {
  // Ten digits are enough for 4294967295, and the cap keeps v far below 2^64 so the loop cannot
  // overflow; leading zeros count, so "0000000001" is taken but "00000000001" is refused.
  if (text.empty() || text.size() > 10) return false;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  // "4294967296" parses to 2^32 and is refused here, as is any run of zeros.
  if (v == 0 || v > UINT32_MAX) return false;
  // The target is written only on success.
  value = static_cast<uint32_t>(v);
  return true;
}

struct CountOption {
  const char* name;
  // A pointer to a ControllerLimits member lets one parsing path fill either bound.
  uint32_t ControllerLimits::*field;
};

constexpr CountOption kCountOptions[] = {
    {"--max-setups-per-controller", &ControllerLimits::setupsInFlight},
    {"--max-sessions-per-controller", &ControllerLimits::sessionsHeld},
};

}  // namespace

std::string daemonHelp() {
  // Read from a default-built ControllerLimits, so the help shows the same values the parser
  // starts from.
  const ControllerLimits defaults;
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
         "      --max-setups-per-controller N\n"
         "                 setups one Trace Controller may have waiting for their result\n"
         "                 (default " + std::to_string(defaults.setupsInFlight) + "); one more is rejected with\n"
         "                 \"Too many setups in flight\"\n"
         "      --max-sessions-per-controller N\n"
         "                 sessions one Trace Controller may hold set up (default " +
         std::to_string(defaults.sessionsHeld) + ");\n"
         "                 one more is rejected with \"Too many sessions held\"\n"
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
  DaemonOptions options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Checked before anything else of this argument, so only the arguments before it must be
    // valid.
    if (arg == "-h" || arg == "--help") return printAndExit(daemonHelp());
    if (arg == "--version") return printAndExit(build::versionText(kProgram));
    // Without '=' find gives npos and name is the whole argument; "--version=1" yields
    // "--version", which is no bound option and so is reported whole as unknown.
    const std::string name = arg.substr(0, arg.find('='));
    const CountOption* option = nullptr;
    for (const CountOption& o : kCountOptions) {
      if (name == o.name) option = &o;
    }
    if (option == nullptr) {
      // "--" is an unknown option, while "-" and "" fail the size test and count as unexpected
      // arguments.
      if (arg.size() > 1 && arg[0] == '-') return usageError("unknown option '" + arg + "'");
      return usageError("unexpected argument '" + arg + "'");
    }
    std::string value;
    // A name shorter than the argument means an '=' was present; "--opt=" gives an empty value,
    // which parseCount refuses.
    if (name.size() < arg.size()) {
      value = arg.substr(name.size() + 1);
    } else if (i + 1 < argc) {
      // The next argument is taken as the value whatever it holds, so "--max-setups-per-controller
      // --help" fails on "--help".
      value = argv[++i];
    } else {
      return usageError(name + " needs a number");
    }
    if (!parseCount(value, options.settings.controllerLimits.*(option->field))) {
      return usageError(name + " needs a whole number from 1 to 4294967295, not '" + value + "'");
    }
  }
  // Reached only without error: kRun, empty text, defaults for any bound not given.
  return options;
}

}  // namespace zun
