/*
 * Exposes the texts fixed in the generated build header as functions, and joins them into the
 * two-line version text, naming the caller's log backend rather than the build's.
 */
#include "zun/build_info.h"

#include "zun_build_info.h"

namespace zun::build {

const char* version() { return ZUN_BUILD_VERSION; }
const char* buildType() { return ZUN_BUILD_TYPE; }
const char* platform() { return ZUN_BUILD_PLATFORM; }
const char* logBackend() { return ZUN_BUILD_LOG_BACKEND; }

std::string versionText(const std::string& program, const std::string& backend) {
  return program + " " + version() + "\nbuild " + buildType() + ", platform " + platform() + ", log backend " +
         backend + "\n";
}

}  // namespace zun::build
