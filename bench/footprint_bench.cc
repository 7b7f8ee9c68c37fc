// Resident memory of zun-diaghandler builds side by side: Rss, Pss and
// private memory (smaps_rollup) idle, with one Trace Controller connected,
// and with 1,000 sessions open, each build in a private world of its own
// with the TSI UDP service peer.  The first build is the baseline the others
// are read against.
//
//   footprint_bench LABEL=DAEMON [LABEL=DAEMON ...]
//
// Prints figures only.  ZUN_BROKER_PATH names the broker.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <stdexcept>
#include <string>
#include <vector>

#include "itc.h"
#include "zun/peers/peers.h"
#include "zun/testing/child_process.h"

#include "daemon_harness.h"

namespace {

// One daemon under test: the label that names its table rows, the command that is spawned, and the
// two readings that measure fills in.
struct Build {
  std::string label;
  std::string daemon;
  Memory idle, open;
};

// The table prints this figure as the literal "1,000", so the label must be changed along with it.
constexpr uint32_t kSessions = 1000;

// Builds up everything, takes the idle reading once the controller is ready, opens kSessions
// sessions, takes the second reading, then releases them and stops the daemon; any failure throws
// and ends the whole run through main.
void measure(Build& b) {
  World world("footprint");
  zun::peers::PeerControl peers("footprint-bench");
  zun::peers::TsiServiceHandle tsi = peers.startTsiService();
  ChildProcess daemon = ChildProcess::spawn({b.daemon});
  if (!waitForMailbox("zun-diaghandler", 10s)) throw std::runtime_error(b.label + ": the daemon did not start");
  Controller tc(0);
  tc.waitReady();
  b.idle = readMemory(daemon.pid());

  Command open;
  open.op = Op::Open;
  open.firstRef = 0x40000000;
  open.count = kSessions;
  open.inFlight = 32;
  const Result opened = tc.run(open);
  // Both the controller's confirmations and the TSI peer's own count must reach kSessions, so the
  // open reading is never taken with fewer sessions open.
  if (opened.confirmed != kSessions || tsi.status().sessions != kSessions)
    throw std::runtime_error(b.label + ": not all sessions opened");
  b.open = readMemory(daemon.pid());

  // A copy of the open command, so release covers the same references, count and in-flight limit.
  Command release = open;
  release.op = Op::Release;
  tc.run(release);
  daemon.stop(SIGTERM, 10s);
  // A daemon still running after the wait, or exiting with a nonzero code, counts as a failure.
  if (!daemon.exited() || daemon.exit_code() != 0) throw std::runtime_error(b.label + ": unclean stop");
}

// Returns "" when there is no usable base or the value is negative, leaving the column blank; for
// example v=1500 and base=1000 give " (1.50)".
std::string ratio(long v, long base) {
  if (base <= 0 || v < 0) return "";
  char s[32];
  std::snprintf(s, sizeof s, " (%.2f)", static_cast<double>(v) / static_cast<double>(base));
  return s;
}

int run(int argc, char** argv) {
  std::vector<Build> builds;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const size_t eq = arg.find('=');
    // The check eq==0 rejects an empty label, while an empty daemon after '=' passes this check.
    if (eq == std::string::npos || eq == 0) throw std::runtime_error("usage: footprint_bench LABEL=DAEMON ...");
    builds.push_back(Build{arg.substr(0, eq), arg.substr(eq + 1), {}, {}});
  }
  if (builds.empty()) throw std::runtime_error("usage: footprint_bench LABEL=DAEMON ...");
  for (Build& b : builds) measure(b);

  // The first build is also compared against itself, so its rows show (1.00).
  const Build& base = builds.front();
  std::printf("resident memory of zun-diaghandler in kB (ratio to %s), one Trace Controller connected:\n",
              base.label.c_str());
  std::printf("  %-14s %-6s %16s %16s %16s\n", "build", "state", "Rss", "Pss", "private");
  for (const Build& b : builds) {
    for (const auto& [state, m, bm] : {std::make_tuple("idle", b.idle, base.idle),
                                       std::make_tuple("1,000", b.open, base.open)}) {
      // Each figure is an 8-wide number plus an 8-wide ratio, matching the 16-wide headers.
      std::printf("  %-14s %-6s %8ld%-8s %8ld%-8s %8ld%-8s\n", b.label.c_str(), state, m.rssKb,
                  ratio(m.rssKb, bm.rssKb).c_str(), m.pssKb, ratio(m.pssKb, bm.pssKb).c_str(), m.privateKb,
                  ratio(m.privateKb, bm.privateKb).c_str());
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  signal(SIGPIPE, SIG_IGN);
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "footprint_bench: %s\n", e.what());
    return 1;
  }
}
