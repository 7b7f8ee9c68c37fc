// zun-diaghandler: runs until a stop signal.  Its command line takes
// --help, --version and the bounds on what one Trace Controller may have
// (DaemonOptions.h); there is no configuration file.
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
  return zun::runGuarded([&options] {
    const std::array<uint8_t, ITC_SCHEME_PARAMS_SIZE> schemeParams{};
    const auto check = [](const std::runtime_error& e) { return zun::itcWorldCheck(e); };
    qel::ITC itc = zun::startupStepChecked("cannot join the ITC world", check, [&schemeParams] {
      return qel::ITC(zun::kItcMailboxCount, zun::kItcAllocScheme, schemeParams.data(), nullptr, zun::kItcFlags);
    });
    zun::serveDiagHandler(itc, zun::NsLibrary::platform(), options.settings);
  });
}
