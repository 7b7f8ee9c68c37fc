// An application source: logs through the application's provider.
#include "zun/log.h"

void logFromApplicationSource(const char* text) { ZUN_INFO("%s", text); }
