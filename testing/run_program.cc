/*
 * Starts programs in forked children that may enter a network namespace, add environment entries
 * and redirect output before execvp. Also runs one to its end with standard output and error
 * collected in temporary files. A child's exit status tells failed stages apart: 126 when the
 * namespace cannot be entered, 127 when exec fails.
 */
#include "zun/testing/run_program.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>

namespace zun::testing {

namespace {

std::string contents(std::FILE *f) {
  std::string text;
  // The child wrote through a duplicate of the same descriptor, which shares the file offset, so
  // the stream must go back to the start before reading.
  std::rewind(f);
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
  return text;
}

}  // namespace

ChildProcess startProgram(const std::vector<std::string> &argv, const std::vector<std::string> &extraEnv, int outFd,
                          int errFd, const std::string &netns) {
  // The mutable lambda owns copies of argv and extraEnv because putenv and execvp are handed
  // pointers into them; these must stay valid until exec.
  return ChildProcess::fork_run([args = argv, env = extraEnv, outFd, errFd, netns]() mutable {
    if (!netns.empty() && !enter_netns(netns)) return 126;
    for (std::string &e : env) putenv(e.data());  // putenv keeps the strings
    if (outFd >= 0) dup2(outFd, STDOUT_FILENO);
    if (errFd >= 0) dup2(errFd, STDERR_FILENO);
    std::vector<char *> cargv;
    for (std::string &a : args) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    execvp(cargv[0], cargv.data());
    std::fprintf(stderr, "exec %s failed: %s\n", cargv[0], std::strerror(errno));
    return 127;
  });
}

ProgramRun runToEnd(const std::vector<std::string> &argv, const std::vector<std::string> &extraEnv,
                    std::chrono::milliseconds bound, const std::string &netns) {
  std::unique_ptr<std::FILE, int (*)(std::FILE *)> out(std::tmpfile(), std::fclose);
  std::unique_ptr<std::FILE, int (*)(std::FILE *)> err(std::tmpfile(), std::fclose);
  if (!out || !err) throw std::runtime_error("tmpfile failed");
  ChildProcess child = startProgram(argv, extraEnv, fileno(out.get()), fileno(err.get()), netns);
  ProgramRun run;
  // On timeout the child is killed and the result comes back with ended false and both outputs
  // empty.
  if (!child.wait_for(bound)) {
    child.stop(SIGKILL, std::chrono::seconds(1));
    return run;
  }
  run.ended = true;
  run.exited = child.exited();
  run.exitCode = child.exit_code();
  run.termSignal = child.term_signal();
  run.out = contents(out.get());
  run.err = contents(err.get());
  return run;
}

}  // namespace zun::testing
