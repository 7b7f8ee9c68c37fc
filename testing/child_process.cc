#include "zun/testing/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <exception>
#include <stdexcept>
#include <thread>

namespace zun::testing {

namespace {

// The child dies with the test process, even when that is killed.
void die_with_parent(pid_t parent) {
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() != parent) _exit(124);
}

}  // namespace

ChildProcess ChildProcess::fork_run(const std::function<int()> &fn) {
  std::fflush(nullptr);  // no buffered output written twice
  const pid_t parent = getpid();
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    die_with_parent(parent);
    int rc = 125;
    try {
      rc = fn();
    } catch (const std::exception &e) {
      std::fprintf(stderr, "child %d: %s\n", static_cast<int>(getpid()), e.what());
    } catch (...) {
    }
    std::fflush(nullptr);
    _exit(rc);  // not exit(): the parent's atexit handlers are not ours
  }
  ChildProcess c;
  c.pid_ = pid;
  return c;
}

ChildProcess ChildProcess::spawn(const std::vector<std::string> &argv, bool capture_stdout) {
  SpawnOptions options;
  options.capture_stdout = capture_stdout;
  return spawn(argv, options);
}

ChildProcess ChildProcess::spawn(const std::vector<std::string> &argv, const SpawnOptions &options) {
  if (argv.empty()) throw std::invalid_argument("spawn: empty argv");
  int out[2] = {-1, -1};
  int in[2] = {-1, -1};
  if (options.capture_stdout && pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  if (options.feed_stdin && pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  // A child that ended must not take the test with it on the next write.
  if (options.feed_stdin) signal(SIGPIPE, SIG_IGN);
  std::vector<char *> args;
  for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> env = options.env;  // putenv keeps the strings
  std::fflush(nullptr);
  const pid_t parent = getpid();
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    die_with_parent(parent);
    if (options.capture_stdout) dup2(out[1], STDOUT_FILENO);
    if (options.feed_stdin) dup2(in[0], STDIN_FILENO);
    for (std::string &e : env) putenv(e.data());
    if (!options.netns.empty() && !enter_netns(options.netns)) _exit(126);
    execv(args[0], args.data());
    std::fprintf(stderr, "exec %s failed\n", args[0]);
    _exit(127);
  }
  ChildProcess c;
  c.pid_ = pid;
  if (options.capture_stdout) {
    close(out[1]);
    c.out_fd_ = out[0];
  }
  if (options.feed_stdin) {
    close(in[0]);
    c.in_fd_ = in[1];
  }
  return c;
}

bool enter_netns(const std::string &path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = setns(fd, CLONE_NEWNET) == 0;
  close(fd);
  return ok;
}

ChildProcess::ChildProcess(ChildProcess &&other) noexcept { *this = std::move(other); }

ChildProcess &ChildProcess::operator=(ChildProcess &&other) noexcept {
  if (this != &other) {
    release();
    pid_ = other.pid_;
    done_ = other.done_;
    status_ = other.status_;
    out_fd_ = other.out_fd_;
    in_fd_ = other.in_fd_;
    out_buf_ = std::move(other.out_buf_);
    lines_ = std::move(other.lines_);
    next_line_ = other.next_line_;
    other.pid_ = -1;
    other.out_fd_ = -1;
    other.in_fd_ = -1;
  }
  return *this;
}

ChildProcess::~ChildProcess() { release(); }

void ChildProcess::release() {
  if (pid_ > 0 && !done_) {
    ::kill(pid_, SIGKILL);
    reap(0);
  }
  if (out_fd_ >= 0) close(out_fd_);
  close_stdin();
  pid_ = -1;
  out_fd_ = -1;
}

bool ChildProcess::reap(int options) {
  if (done_) return true;
  if (pid_ <= 0) return false;
  for (;;) {
    pid_t r = waitpid(pid_, &status_, options);
    if (r == pid_) {
      done_ = true;
      return true;
    }
    if (r < 0 && errno == EINTR) continue;
    return false;
  }
}

bool ChildProcess::running() { return pid_ > 0 && !reap(WNOHANG); }

bool ChildProcess::kill(int sig) { return running() && ::kill(pid_, sig) == 0; }

bool ChildProcess::wait_for(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!reap(WNOHANG)) {
    if (pid_ <= 0 || std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

void ChildProcess::stop(int sig, std::chrono::milliseconds timeout) {
  if (!running()) return;
  ::kill(pid_, sig);
  if (!wait_for(timeout)) {
    ::kill(pid_, SIGKILL);
    reap(0);
  }
}

bool ChildProcess::exited() const { return done_ && WIFEXITED(status_); }
int ChildProcess::exit_code() const { return exited() ? WEXITSTATUS(status_) : -1; }
bool ChildProcess::signaled() const { return done_ && WIFSIGNALED(status_); }
int ChildProcess::term_signal() const { return signaled() ? WTERMSIG(status_) : 0; }

std::optional<std::string> ChildProcess::read_line(std::chrono::milliseconds timeout) {
  if (out_fd_ < 0) return std::nullopt;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto nl = out_buf_.find('\n');
    if (nl != std::string::npos) {
      std::string line = out_buf_.substr(0, nl);
      out_buf_.erase(0, nl + 1);
      return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // A timeout of 0 still takes what has arrived.
    if (left.count() < 0) left = std::chrono::milliseconds(0);
    pollfd p{out_fd_, POLLIN, 0};
    int r = poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return std::nullopt;
    char buf[256];
    ssize_t n = read(out_fd_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    out_buf_.append(buf, static_cast<std::size_t>(n));
  }
}

bool ChildProcess::wait_for_line(const std::string &text, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    for (; next_line_ < lines_.size(); ++next_line_) {
      if (lines_[next_line_].find(text) != std::string::npos) {
        ++next_line_;
        return true;
      }
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    auto line = read_line(left);
    if (!line) return false;
    lines_.push_back(std::move(*line));
  }
}

std::string ChildProcess::seen() const {
  std::string all;
  for (const std::string &l : lines_) all += l + "\n";
  return all;
}

const std::string &ChildProcess::matched() const {
  static const std::string kNone;
  return next_line_ > 0 ? lines_[next_line_ - 1] : kNone;
}

bool ChildProcess::write_line(const std::string &line) {
  if (in_fd_ < 0) return false;
  const std::string text = line + "\n";
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = write(in_fd_, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

void ChildProcess::close_stdin() {
  if (in_fd_ >= 0) close(in_fd_);
  in_fd_ = -1;
}

}  // namespace zun::testing
