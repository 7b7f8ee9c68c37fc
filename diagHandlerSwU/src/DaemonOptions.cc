#include "DaemonOptions.h"

#include <cstdint>

namespace zun {

namespace {

// Decimal digits only, 1 to 2^32 - 1: no sign, no blanks, no other base.
bool parseCount(const std::string& text, uint32_t& value) {
  if (text.empty() || text.size() > 10) return false;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  if (v == 0 || v > UINT32_MAX) return false;
  value = static_cast<uint32_t>(v);
  return true;
}

struct CountOption {
  const char* name;
  uint32_t ControllerLimits::*field;
};

constexpr CountOption kCountOptions[] = {
    {"--max-setups-per-controller", &ControllerLimits::setupsInFlight},
    {"--max-sessions-per-controller", &ControllerLimits::sessionsHeld},
};

DaemonOptions failed(const std::string& error) {
  DaemonOptions o;
  o.ok = false;
  o.error = error;
  return o;
}

}  // namespace

DaemonOptions parseDaemonOptions(const std::vector<std::string>& args) {
  DaemonOptions options;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    const std::string name = arg.substr(0, arg.find('='));
    const CountOption* option = nullptr;
    for (const CountOption& o : kCountOptions) {
      if (name == o.name) option = &o;
    }
    if (option == nullptr) return failed("unknown argument \"" + arg + "\"");
    std::string value;
    if (name.size() < arg.size()) {
      value = arg.substr(name.size() + 1);
    } else if (i + 1 < args.size()) {
      value = args[++i];
    } else {
      return failed(name + " needs a number");
    }
    if (!parseCount(value, options.settings.controllerLimits.*(option->field))) {
      return failed(name + " needs a whole number from 1 to 4294967295, not \"" + value + "\"");
    }
  }
  return options;
}

}  // namespace zun
