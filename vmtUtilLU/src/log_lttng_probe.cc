// Emits a known set of events through both providers, for the LTTng session
// test (log_lttng_test.sh).  Prints its pid.
#include <cstdio>
#include <string>

#include "zun/log.h"

void emitApplicationEvents();  // log_lttng_probe_app.cc

int main() {
  ZUN_DEBUG("before proc is set");
  zunVmtUtilSetTraceProcField("zun_diaghandler");
  ZUN_ERROR("error %d", 42);
  ZUN_INFO("info %s", "text");
  ZUN_DEBUG("%s", std::string(300, 'a').c_str());
  ZUN_CMD_START(7, "bbts fru status");
  ZUN_CMD_END(7, 1);
  emitApplicationEvents();
  std::printf("%d\n", static_cast<int>(getpid()));
  return 0;
}
