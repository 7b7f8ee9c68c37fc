// Round trip of one message between two processes: through the ITC stand-in
// and through a raw AF_UNIX datagram ping-pong, with the same message sizes,
// once with the scheduler free to place both processes and once with both
// pinned to one core.  Prints the stand-in/raw ratio of each case.
//
// Starts its own broker in a private world; ZUN_BROKER_PATH names it.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include "itc.h"
#include "ratio_reporter.h"

#include "bench_broker.h"

namespace {

// These are the echo protocol's message numbers; the peer sends kReady once its mailbox exists.
constexpr uint32_t kPing = 0x10;
constexpr uint32_t kStop = 0x11;
constexpr uint32_t kReady = 0x12;

// Both variants increment it, so each repetition gets a mailbox name or socket address that no
// earlier peer still holds.
int g_run = 0;  // makes names unique per benchmark run

// Both processes on CPU 0 while alive; the forked peer inherits it.
class Affinity {
 public:
  // The current mask is always saved but restored only when it was changed.
  explicit Affinity(bool pin) : pinned_(pin) {
    sched_getaffinity(0, sizeof saved_, &saved_);
    if (pin) {
      cpu_set_t one;
      CPU_ZERO(&one);
      CPU_SET(0, &one);
      sched_setaffinity(0, sizeof one, &one);
    }
  }
  ~Affinity() {
    if (pinned_) sched_setaffinity(0, sizeof saved_, &saved_);
  }

 private:
  bool pinned_;
  cpu_set_t saved_;
};


// ---------------------------------------------------------------------------

void itc_roundtrip(benchmark::State &state, int64_t msg_size, bool pinned) {
  const auto size = static_cast<std::size_t>(msg_size);
  // This is created before the fork, so the child inherits the single-CPU mask, and destroyed on
  // return, after the child is reaped.
  Affinity affinity(pinned);
  const std::string echo_name = "echo-" + std::to_string(++g_run);
  pid_t pid = fork_child();
  if (pid == 0) {
    // If the child fails here it exits without sending kReady, and the parent's timed receive
    // below reports the failure.
    if (itc_init(0, 0, nullptr, nullptr, 0) != 0) _exit(1);
    if (itc_create_mailbox(echo_name.c_str(), 0) == ITC_NO_MBOX) _exit(1);
    itc_msg *ready = itc_alloc(4, kReady);
    // The ready message goes to the "bench" mailbox that main creates, and the parent takes the
    // echo's id from its sender instead of locating it by name.
    itc_send(&ready, itc_locate("bench"), ITC_OWN_MBOX);
    for (;;) {
      itc_msg *m = itc_receive(nullptr, ITC_WAIT_FOREVER, ITC_ANY_SENDER);
      if (m == nullptr) continue;
      if (m->msgno == kStop) break;
      // The same message is sent back, so the reply is as large as the request.
      itc_send(&m, itc_sender(m), ITC_OWN_MBOX);
    }
    itc_exit();
    _exit(0);
  }
  // Waits at most 10000 for kReady; the echo is the only expected sender.
  itc_msg *ready = itc_receive(nullptr, 10000, ITC_ANY_SENDER);
  if (ready == nullptr) {
    state.SkipWithError("echo peer did not start");
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return;
  }
  const itc_mbox_id_t echo = itc_sender(ready);
  itc_free(&ready);

  // Allocation and free are inside each iteration, so their cost is part of the measured round
  // trip.
  for (auto _ : state) {
    itc_msg *m = itc_alloc(size, kPing);
    itc_send(&m, echo, ITC_OWN_MBOX);
    itc_msg *back = itc_receive(nullptr, ITC_WAIT_FOREVER, ITC_ANY_SENDER);
    benchmark::DoNotOptimize(back);
    itc_free(&back);
  }
  itc_msg *stop = itc_alloc(4, kStop);
  itc_send(&stop, echo, ITC_OWN_MBOX);
  waitpid(pid, nullptr, 0);
}

// ---------------------------------------------------------------------------

sockaddr_un raw_address(const std::string &name, socklen_t *len) {
  // This builds an abstract-namespace address: sun_path[0] stays zero from value-initialization,
  // and the length covers the name without a terminator, so no file is created and nothing has to
  // be removed. The name must fit in sun_path after that leading byte.
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::memcpy(a.sun_path + 1, name.data(), name.size());
  *len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  return a;
}

void raw_roundtrip(benchmark::State &state, int64_t msg_size, bool pinned) {
  const auto size = static_cast<std::size_t>(msg_size);
  Affinity affinity(pinned);
  // The pid and the run number keep names apart across processes and repetitions.
  const std::string base = "zun-bench/" + std::to_string(getpid()) + "/" + std::to_string(++g_run);
  socklen_t plen, clen;
  sockaddr_un paddr = raw_address(base + "/ping", &plen);
  sockaddr_un caddr = raw_address(base + "/pong", &clen);
  // Both ends are bound before the fork, so each side's target address exists before any datagram
  // is sent.
  int pfd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  int cfd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (bind(pfd, reinterpret_cast<sockaddr *>(&paddr), plen) != 0 ||
      bind(cfd, reinterpret_cast<sockaddr *>(&caddr), clen) != 0) {
    state.SkipWithError("bind failed");
    close(pfd);
    close(cfd);
    return;
  }
  pid_t pid = fork_child();
  if (pid == 0) {
    close(pfd);
    char buf[2048];
    for (;;) {
      ssize_t n = recv(cfd, buf, sizeof buf, 0);
      // A datagram of one byte or less, or an error, ends the echo, so measured sizes must exceed
      // one byte.
      if (n <= 1) break;
      sendto(cfd, buf, static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr *>(&paddr), plen);
    }
    _exit(0);
  }
  close(cfd);
  // The 2048-byte buffers bound the message size; the cases use 64 and 600.
  char out[2048] = {};
  char in[2048];
  for (auto _ : state) {
    sendto(pfd, out, size, 0, reinterpret_cast<sockaddr *>(&caddr), clen);
    ssize_t n = recv(pfd, in, sizeof in, 0);
    benchmark::DoNotOptimize(n);
  }
  // The one-byte datagram is the stop signal for the child's loop.
  sendto(pfd, out, 1, 0, reinterpret_cast<sockaddr *>(&caddr), clen);
  waitpid(pid, nullptr, 0);
  close(pfd);
}

struct Case {
  int64_t size;
  bool pinned;
  // For example, {600, true} gives "/600/pinned"; the same string names the benchmark at
  // registration and finds it again for the ratio.
  std::string suffix() const {
    return "/" + std::to_string(size) + (pinned ? "/pinned" : "/unpinned");
  }
};
const Case kCases[] = {{64, false}, {600, false}, {64, true}, {600, true}};

// The two variants of a case run back to back and repeat, so drifting load
// on the machine hits both alike; the ratios use the medians.
void register_all() {
  using Fn = void (*)(benchmark::State &, int64_t, bool);
  const std::pair<const char *, Fn> variants[] = {{"itc_roundtrip", itc_roundtrip},
                                                  {"raw_roundtrip", raw_roundtrip}};
  // With the case loop outside, each case's two variants are registered next to each other.
  for (const Case &c : kCases) {
    for (const auto &[name, fn] : variants) {
      benchmark::RegisterBenchmark((name + c.suffix()).c_str(), fn, c.size, c.pinned)
          ->UseRealTime()
          ->Repetitions(5)
          ->ReportAggregatesOnly(true);
    }
  }
}


}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  register_all();
  // The world is set in the environment before the broker and itc_init, and forked echo peers
  // inherit it.
  const std::string world = "bench" + std::to_string(getpid());
  setenv("ZUN_ITC_WORLD", world.c_str(), 1);
  pid_t broker = start_broker(world);
  if (broker < 0) {
    std::fprintf(stderr, "cannot start %s\n", ZUN_BROKER_PATH);
    return 1;
  }
  int rc = 1;
  // The "bench" mailbox must exist before any benchmark runs, because the echo peer sends kReady
  // to it.
  if (itc_init(0, 0, nullptr, nullptr, 0) == 0 && itc_create_mailbox("bench", 0) != ITC_NO_MBOX) {
    zun::bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf("\nround trip, stand-in / raw (medians, ns):\n");
    for (const Case &c : kCases)
      reporter.printRatio(c.suffix().substr(1), "itc_roundtrip" + c.suffix(),
                          "raw_roundtrip" + c.suffix(), 1.2);
    itc_exit();
    rc = 0;
  }
  // The broker is terminated and reaped whether or not ITC setup succeeded.
  kill(broker, SIGTERM);
  waitpid(broker, nullptr, 0);
  benchmark::Shutdown();
  return rc;
}
