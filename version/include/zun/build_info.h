// What this build is, for --version, the daemon's first log line and its
// status.  The texts are fixed at build time (version/CMakeLists.txt).
#ifndef ZUN_BUILD_INFO_H
#define ZUN_BUILD_INFO_H

#include <string>

namespace zun::build {

// The project's version, followed by the source revision in parentheses
// when built from a git checkout: "0.1" or "0.1 (f2b40c2-dirty)".
const char* version();
// The CMake build type: "RelWithDebInfo", "MinSizeRel", ...
const char* buildType();
// What the programs were built against: "stand-in" or "unit".
const char* platform();
// Where the log calls go: "lttng" or "none".
const char* logBackend();

// What --version prints, two lines:
//   zun-cmd 0.1 (f2b40c2)
//   build RelWithDebInfo, platform stand-in, log backend lttng
// A program that logs elsewhere than the build's backend names its own.
std::string versionText(const std::string& program, const std::string& backend = logBackend());

}  // namespace zun::build

#endif  // ZUN_BUILD_INFO_H
