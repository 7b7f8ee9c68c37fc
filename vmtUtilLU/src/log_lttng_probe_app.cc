// The application-provider half of the LTTng probe; compiled as an
// application source.
#include <string>

#include "zun/log.h"

void emitApplicationEvents() {
  ZUN_ERROR("app error");
  ZUN_INFO("app info %u", 5u);
  ZUN_DEBUG("app debug");
  const std::string whole = "runtime_error exception: " + std::string(300, 'b');
  ZUN_ERROR_TEXT(whole);
}
