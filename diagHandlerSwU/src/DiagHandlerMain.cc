// zun-diaghandler: no arguments, no configuration; runs until a stop signal.
#include <array>
#include <cstdint>

#include "DiagHandlerStartup.h"
#include "FatalError.h"
#include "itc.h"
#include "qel/itc_wrapper.h"
#include "zun/ns_handler.h"
#include "zun/trace_proc.h"

int main() {
  // Before anything that can log.
  zunVmtUtilSetTraceProcField(zun::kTraceProcName);
  return zun::runGuarded([] {
    const std::array<uint8_t, ITC_SCHEME_PARAMS_SIZE> schemeParams{};
    const auto check = [](const std::runtime_error& e) { return zun::itcWorldCheck(e); };
    qel::ITC itc = zun::startupStepChecked("cannot join the ITC world", check, [&schemeParams] {
      return qel::ITC(zun::kItcMailboxCount, zun::kItcAllocScheme, schemeParams.data(), nullptr, zun::kItcFlags);
    });
    zun::serveDiagHandler(itc, zun::NsLibrary::platform());
  });
}
