// --help and --version of a program, answered before it does anything else:
// no ITC world is joined, no file is read.
//
//   if (auto code = zun::build::answerInfoOption(argc, argv, "zun-diagns", kHelp)) return *code;
#ifndef ZUN_INFO_OPTION_H
#define ZUN_INFO_OPTION_H

#include <cstdio>
#include <optional>
#include <string>

#include "zun/build_info.h"

namespace zun::build {

// When the first argument is -h or --help, writes help; when it is
// --version, the version text of program with its log backend
// (versionText); either to out.
// Returns the exit status then: 0, or 1 when out could not be written.
// Any other command line is the program's own: nullopt.
std::optional<int> answerInfoOption(int argc, const char* const argv[], const std::string& program,
                                    const std::string& help, std::FILE* out = stdout,
                                    const std::string& backend = logBackend());

}  // namespace zun::build

#endif  // ZUN_INFO_OPTION_H
