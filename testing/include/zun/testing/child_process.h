// A child process for integration tests: a forked function or a program.
// The child is killed (SIGKILL) and reaped when the object goes, so a failed
// test leaves nothing running; it also dies with the test process.
#ifndef ZUN_TESTING_CHILD_PROCESS_H
#define ZUN_TESTING_CHILD_PROCESS_H

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace zun::testing {

class ChildProcess {
 public:
  // Runs fn in a forked copy of this process; its return value is the exit
  // status (an escaping exception exits with 125).  Use no test assertions
  // inside: report through the exit status.
  static ChildProcess fork_run(const std::function<int()> &fn);
  // Starts argv[0] with the given arguments; with capture_stdout, its
  // standard output is readable through read_line().
  static ChildProcess spawn(const std::vector<std::string> &argv, bool capture_stdout = false);

  ChildProcess() = default;
  ChildProcess(ChildProcess &&other) noexcept;
  ChildProcess &operator=(ChildProcess &&other) noexcept;
  ~ChildProcess();

  pid_t pid() const { return pid_; }
  bool running();
  bool kill(int sig);
  // Waits for the end; false when it still runs after timeout.
  bool wait_for(std::chrono::milliseconds timeout);
  // kill(sig), then wait; SIGKILL when it has not ended after timeout.
  void stop(int sig, std::chrono::milliseconds timeout);

  // After the end:
  bool exited() const;   // by exit(); exit_code() tells the status
  int exit_code() const;  // -1 unless exited()
  bool signaled() const;
  int term_signal() const;  // 0 unless signaled()

  // One line of the captured standard output without its '\n'; nothing when
  // no complete line came within timeout or the output ended.
  std::optional<std::string> read_line(std::chrono::milliseconds timeout);

 private:
  void release();
  bool reap(int options);

  pid_t pid_ = -1;
  bool done_ = false;
  int status_ = 0;
  int out_fd_ = -1;
  std::string out_buf_;
};

}  // namespace zun::testing

#endif
