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

// How spawn() starts a program.
struct SpawnOptions {
  bool capture_stdout = false;   // read through read_line() and wait_for_line()
  bool feed_stdin = false;       // written through write_line()
  std::vector<std::string> env;  // "NAME=value" added to the environment
  std::string netns;             // a network namespace to enter first (a /proc/PID/ns/net path)
};

class ChildProcess {
 public:
  // Runs fn in a forked copy of this process; its return value is the exit
  // status (an escaping exception exits with 125).  Use no test assertions
  // inside: report through the exit status.
  static ChildProcess fork_run(const std::function<int()> &fn);
  // Starts argv[0] with the given arguments; with capture_stdout, its
  // standard output is readable through read_line().
  static ChildProcess spawn(const std::vector<std::string> &argv, bool capture_stdout = false);
  static ChildProcess spawn(const std::vector<std::string> &argv, const SpawnOptions &options);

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
  // no complete line came within timeout (0: none has arrived) or the output
  // ended.
  std::optional<std::string> read_line(std::chrono::milliseconds timeout);
  // Reads lines until one contains text, looking only past the lines that
  // earlier calls matched; false when none came within timeout.  Every line
  // read this way is kept for seen().
  bool wait_for_line(const std::string &text, std::chrono::milliseconds timeout);
  // The lines wait_for_line() read, for failure messages.
  std::string seen() const;
  // The line that wait_for_line() matched last.
  const std::string &matched() const;

  // Writes line and '\n' to the standard input fed by spawn(); closing ends it.
  bool write_line(const std::string &line);
  void close_stdin();

 private:
  void release();
  bool reap(int options);

  pid_t pid_ = -1;
  bool done_ = false;
  int status_ = 0;
  int out_fd_ = -1;
  int in_fd_ = -1;
  std::string out_buf_;
  std::vector<std::string> lines_;
  std::size_t next_line_ = 0;
};

// Enters the network namespace at path (a /proc/PID/ns/net file); for a
// child before it runs its program.  False when that is not possible.
bool enter_netns(const std::string &path);

}  // namespace zun::testing

#endif
