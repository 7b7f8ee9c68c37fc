// zun-diaghandler: runs until a stop signal.  Its command line takes only
// --help and --version (DaemonOptions.h); there is no configuration.
#include <array>
#include <cstdint>
#include <cstdio>

#include "DaemonOptions.h"
#include "DiagHandlerStartup.h"
#include "FatalError.h"
#include "itc.h"
#include "qel/itc_wrapper.h"
#include "zun/ns_handler.h"
#include "zun/trace_proc.h"

int main(int argc, char** argv) {
  // Before the ITC world: --help and --version work without one.
  const zun::DaemonOptions options = zun::parseDaemonOptions(argc, argv);
  if (options.action != zun::DaemonOptions::Action::kRun) {
    std::FILE* out = options.exitCode() == 0 ? stdout : stderr;
    std::fputs(options.text.c_str(), out);
    // A version nobody could read is no success.
    return std::fflush(out) == 0 ? options.exitCode() : 1;
  }
  // Before anything that can log.
  zunVmtUtilSetTraceProcField(zun::kTraceProcName);
  zun::logStart();
  return zun::runGuarded([] {
    const std::array<uint8_t, ITC_SCHEME_PARAMS_SIZE> schemeParams{};
    qel::ITC itc = zun::startupStep("cannot join the ITC world", zun::itcWorldCheck(), [&schemeParams] {
      return qel::ITC(zun::kItcMailboxCount, zun::kItcAllocScheme, schemeParams.data(), nullptr, zun::kItcFlags);
    });
    zun::serveDiagHandler(itc, zun::NsLibrary::platform());
  });
}
