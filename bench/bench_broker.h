// Process helpers of the stand-in benchmarks: children that die with the
// bench, and a broker for the bench's private world.  Included by exactly
// one source of each bench program; ZUN_BROKER_PATH names the broker.
#ifndef ZUN_BENCH_BROKER_H
#define ZUN_BENCH_BROKER_H

#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <string>

namespace {

pid_t fork_child() {
  pid_t pid = fork();
  if (pid == 0) prctl(PR_SET_PDEATHSIG, SIGKILL);
  return pid;
}

// The broker of the private world, stopped at exit.
pid_t start_broker(const std::string &world) {
  int out[2];
  if (pipe(out) != 0) return -1;
  pid_t pid = fork_child();
  if (pid == 0) {
    dup2(out[1], STDOUT_FILENO);
    close(out[0]);
    execl(ZUN_BROKER_PATH, ZUN_BROKER_PATH, "--world", world.c_str(), static_cast<char *>(nullptr));
    _exit(127);
  }
  close(out[1]);
  char line[128] = {};
  std::size_t got = 0;
  pollfd p{out[0], POLLIN, 0};
  while (got < sizeof line - 1 && std::strchr(line, '\n') == nullptr && poll(&p, 1, 10000) == 1) {
    ssize_t n = read(out[0], line + got, sizeof line - 1 - got);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  close(out[0]);
  if (std::strncmp(line, "zun-itc-broker ready", 20) != 0) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return -1;
  }
  return pid;
}

}  // namespace

#endif  // ZUN_BENCH_BROKER_H
