/*
 * Makes and uses a private network namespace held by a forked child that unshares its network
 * namespace and then sleeps. Programs run inside it through runToEnd with the holder's
 * /proc/PID/ns/net path. The constructor waits on a pipe for the child's one-byte report before it
 * brings loopback up. veth() makes the pair in the current namespace, moves each end by the
 * holder's pid, and then configures each end from inside. Every ip command is bounded by
 * kCommandBound.
 */
#include "zun/testing/net_namespace.h"

#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

#include "zun/testing/run_program.h"

namespace zun::testing {

namespace {

constexpr std::chrono::seconds kCommandBound{20};

bool run_in(const std::vector<std::string> &argv, const std::string &netns) {
  const ProgramRun r = runToEnd(argv, {}, kCommandBound, netns);
  // Success needs all three: ended before the bound, ended by exit, and status 0; a timeout or a
  // signal counts as failure.
  return r.ended && r.exited && r.exitCode == 0;
}

}  // namespace

bool NetNamespace::available(std::string *why) {
  // The unshare happens in a throwaway forked copy, so this process keeps its own namespace.
  ChildProcess probe = ChildProcess::fork_run([] { return unshare(CLONE_NEWNET) == 0 ? 0 : 1; });
  if (!probe.wait_for(kCommandBound) || probe.exit_code() != 0) {
    *why = "this process may not make network namespaces (not root?)";
    return false;
  }
  // An empty netns runs ip -V in this process's namespace, only to see that ip can be executed.
  if (!run_in({"ip", "-V"}, {})) {
    *why = "the ip command (iproute2) is missing";
    return false;
  }
  return true;
}

NetNamespace::NetNamespace() {
  int ready[2];
  if (pipe(ready) != 0) throw std::runtime_error("pipe failed");
  // The child closes the read end and reports 'y' or 'n'. On success it pauses forever, so the
  // namespace lives exactly as long as the holder process.
  holder_ = ChildProcess::fork_run([&ready] {
    close(ready[0]);
    const char ok = unshare(CLONE_NEWNET) == 0 ? 'y' : 'n';
    if (write(ready[1], &ok, 1) != 1 || ok != 'y') return 1;
    close(ready[1]);
    for (;;) pause();  // holds the namespace until it is killed
  });
  // The parent closes its write end so that read() returns 0 rather than blocking if the child
  // dies before it writes.
  close(ready[1]);
  char ok = 'n';
  const bool told = read(ready[0], &ok, 1) == 1;
  close(ready[0]);
  if (!told || ok != 'y') throw std::runtime_error("no network namespace: unshare failed");
  if (!run({"ip", "link", "set", "lo", "up"})) throw std::runtime_error("loopback of a new namespace stays down");
}

std::string NetNamespace::path() const { return "/proc/" + std::to_string(holder_.pid()) + "/ns/net"; }

bool NetNamespace::run(const std::vector<std::string> &argv) const { return run_in(argv, path()); }

void NetNamespace::veth(const NetNamespace &a, const std::string &nameA, const std::string &addressA,
                        const NetNamespace &b, const std::string &nameB, const std::string &addressB) {
  // The order matters: the pair is made here, each end is moved by pid, and only then addressed
  // and raised from inside. && stops at the first failing step.
  const bool ok = run_in({"ip", "link", "add", nameA, "type", "veth", "peer", "name", nameB}, {}) &&
                  run_in({"ip", "link", "set", nameA, "netns", std::to_string(a.pid())}, {}) &&
                  run_in({"ip", "link", "set", nameB, "netns", std::to_string(b.pid())}, {}) &&
                  a.run({"ip", "addr", "add", addressA, "dev", nameA}) && a.run({"ip", "link", "set", nameA, "up"}) &&
                  b.run({"ip", "addr", "add", addressB, "dev", nameB}) && b.run({"ip", "link", "set", nameB, "up"});
  if (!ok) {
    run_in({"ip", "link", "del", nameA}, {});  // in case it stayed here
    throw std::runtime_error("veth pair " + nameA + "/" + nameB + " cannot be made");
  }
}

}  // namespace zun::testing
