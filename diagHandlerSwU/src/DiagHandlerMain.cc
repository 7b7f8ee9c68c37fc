// zun-diaghandler [--max-setups-per-controller N] [--max-sessions-per-controller N]
// No configuration file; runs until a stop signal.
#include <array>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "DaemonOptions.h"
#include "DiagHandlerStartup.h"
#include "FatalError.h"
#include "itc.h"
#include "qel/itc_wrapper.h"
#include "zun/ns_handler.h"
#include "zun/trace_proc.h"

int main(int argc, char** argv) {
  const zun::DaemonOptions options = zun::parseDaemonOptions(std::vector<std::string>(argv + 1, argv + argc));
  if (!options.ok) {
    std::fprintf(stderr, "zun-diaghandler: %s\n%s\n", options.error.c_str(), zun::kDaemonUsage);
    return 2;
  }
  // Before anything that can log.
  zunVmtUtilSetTraceProcField(zun::kTraceProcName);
  return zun::runGuarded([&options] {
    const std::array<uint8_t, ITC_SCHEME_PARAMS_SIZE> schemeParams{};
    const auto check = [](const std::runtime_error& e) { return zun::itcWorldCheck(e); };
    qel::ITC itc = zun::startupStepChecked("cannot join the ITC world", check, [&schemeParams] {
      return qel::ITC(zun::kItcMailboxCount, zun::kItcAllocScheme, schemeParams.data(), nullptr, zun::kItcFlags);
    });
    zun::serveDiagHandler(itc, zun::NsLibrary::platform(), options.settings);
  });
}
