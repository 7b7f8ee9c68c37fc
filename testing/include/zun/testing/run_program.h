// Running a program from a test: started with extra environment and its
// standard output and error sent where the test wants them, or run to its
// end with both captured whole (a pipe read by lines would hide a missing
// final newline).
#ifndef ZUN_TESTING_RUN_PROGRAM_H
#define ZUN_TESTING_RUN_PROGRAM_H

#include <chrono>
#include <string>
#include <vector>

#include "zun/testing/child_process.h"

namespace zun::testing {

// Starts argv[0] (searched in PATH) with "NAME=value" entries of extraEnv
// added to the environment; outFd and errFd, when not -1, become its
// standard output and error; netns, when given, is the network namespace it
// runs in (see enter_netns).
ChildProcess startProgram(const std::vector<std::string> &argv, const std::vector<std::string> &extraEnv = {},
                          int outFd = -1, int errFd = -1, const std::string &netns = std::string());

struct ProgramRun {
  bool ended = false;  // false: still running after the bound, then killed
  bool exited = false;
  int exitCode = -1;  // -1 unless exited
  int termSignal = 0;
  std::string out;
  std::string err;
};

// Runs argv to its end, at most bound long.
ProgramRun runToEnd(const std::vector<std::string> &argv, const std::vector<std::string> &extraEnv,
                    std::chrono::milliseconds bound, const std::string &netns = std::string());

}  // namespace zun::testing

#endif
