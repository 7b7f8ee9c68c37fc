/*
 * Runs recurring quiet points in simulated time. Each quiet point schedules the next one and
 * records the world digest. It then stops faults, restarts every peer, clears the TSI silence and
 * the confirm delays, and reports every unit operational. After a settle period it runs a chain of
 * shell commands on shell 0 whose output is checked. Only a chain that finishes with no failure
 * counts the quiet point and turns faults back on as configured. The first check to reach the
 * routine scan records a baseline, and every later check must match it.
 */
#include "sim_quiet.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <sstream>
#include <typeinfo>
#include <vector>

#include "zun/peers/tsi_service.h"

namespace zun {
namespace dsim {

namespace {

using peers::Packer;

// Time left for restarted peers and released sessions to settle before the check runs.
constexpr SimTime kSettle = 3 * kMinute;

}  // namespace

void QuietPoints::start() {
  ctx_.nextQuiet = ctx_.config.quietEvery;
  ctx_.world.at(ctx_.nextQuiet, [this] { quietPoint(); });
}

void QuietPoints::quietPoint() {
  // The next quiet point is timed from now and scheduled first, so it comes whether or not this
  // one's check passes.
  ctx_.nextQuiet = ctx_.world.now() + ctx_.config.quietEvery;
  ctx_.world.at(ctx_.nextQuiet, [this] { quietPoint(); });
  // The digest is taken at the quiet point's start; the verbose line at the end of the check
  // prints it.
  ctx_.report.quietDigests.push_back(ctx_.world.digest());
  ctx_.note("quiet point: faults stop, everything comes back, sessions are released");
  // Faults stay off and draining stays on until check() passes; a failed check leaves them so.
  ctx_.faultsOn = false;
  ctx_.draining = true;
  parts_.faults.quiet();
  startAll_();
  // Reach faults use stages 1 to 4 to make the TSI service silent; 0 is sent here.
  peers_.tsi->command(peers::cmd::kTsiSetSilentFrom, Packer().u32(0));
  // Zero delay on every name service's confirms.
  for (RemoteUnit& u : peers_.units) u.diagNs->setConfirmDelay(0, 0);
  // reportUnit ignores the link state, so every unit is reported operational here, unlike
  // setUnitOperational.
  for (size_t i = 0; i < peers_.usi.size(); ++i) parts_.links.reportUnit(i, true);
  ctx_.world.after(kSettle, [this] {
    // The check's shell is never killed; a command of its own may still run.
    if (peers_.shells[0]->busy()) {
      ctx_.world.after(kMinute, [this] { check(); });
      return;
    }
    check();
  });
}

// Each command starts from the previous one's callback, so the three always run in this order on
// shell 0.
void QuietPoints::check() {
  // The unit the shells add and delete goes first, so that every quiet
  // point starts from the same list.
  parts_.shells.run(0, {"bbts", "fru", "del", "unitZ"}, [this](const Shell::Result&) {
    parts_.shells.run(0, {"bbts", "tsi", "status"}, [this](const Shell::Result& r) {
      checkTsiStatus(r.output);
      // A failure ends the chain: the quiet point is not counted and faults stay off.
      if (ctx_.failed()) return;
      parts_.shells.run(0, {"bbts", "fru", "status"}, [this](const Shell::Result& fru) {
        parts_.diagNs.checkQuietSubscriptions(fru.output);
        if (ctx_.failed()) return;
        ++ctx_.report.quietPoints;
        ctx_.draining = false;
        ctx_.faultsOn = ctx_.config.faults;
      });
    });
  });
}

// Both counters start at SIZE_MAX, which marks a line that never appeared; either one missing
// fails the check.
void QuietPoints::checkTsiStatus(const std::string& out) {
  // Sessions the daemon holds, and the controllers it knows.
  size_t sessions = SIZE_MAX;
  size_t known = SIZE_MAX;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    // rfind at position 0 is a prefix test, and 10 and 19 are the prefix lengths: "Sessions: 3"
    // gives 3.
    if (line.rfind("Sessions: ", 0) == 0) sessions = std::stoul(line.substr(10));
    if (line.rfind("Trace Controllers: ", 0) == 0) known = std::stoul(line.substr(19));
  }
  if (sessions == SIZE_MAX || known == SIZE_MAX) {
    ctx_.fail("bbts tsi status prints its sessions and controllers; it printed:\n" + out);
    return;
  }
  const TsiStages stages = parts_.tsi.held();
  const uint32_t connections = stages.connections, associations = stages.associations,
                 registrations = stages.registrations, setUp = stages.sessions;
  const uint32_t held = stages.total();
  // A session at the daemon or any stage held by the TSI model fails the check.
  if (sessions != 0 || held != 0) {
    ctx_.fail("once quiet and released, the daemon holds no session and the TSI service no stage: daemon " +
         std::to_string(sessions) + " sessions, service " + std::to_string(connections) + " connections, " +
         std::to_string(associations) + " associations, " + std::to_string(registrations) + " registrations, " +
         std::to_string(setUp) + " sessions\n" + out);
    return;
  }
  size_t up = 0;
  // The daemon must list exactly as many controllers as are up in the simulation.
  for (const Controller& c : peers_.controllers) up += c.peer->up() ? 1 : 0;
  if (known != up) {
    ctx_.fail("bbts tsi status knows every live controller once: " + std::to_string(known) + " listed, " +
         std::to_string(up) + " live\n" + out);
    return;
  }
  for (const Controller& c : peers_.controllers) {
    if (c.connects != 1)
      ctx_.fail("once quiet, every live controller is connected once: " + c.peer->label() + " has " +
           std::to_string(c.connects));
  }
  Baseline now;
  std::string routines;
  size_t commandRoutines = 0;
  // Every routine id is scanned; command proxies are counted apart, and a fifth one fails.
  for (ZunObsRoutineId id = 0; id < RoutineTable::kMaxRoutines; ++id) {
    AbstractRoutine* r = daemon_.table.routine(id);
    if (r == nullptr) continue;
    // A command's print routine stays a while after its last print, so the
    // last commands' may still be there: counted apart, a few at most.
    const std::string type = typeid(*r).name();
    if (type.find("KeshCommandProxy") != std::string::npos) {
      if (++commandRoutines > 4) ctx_.fail("once quiet, at most a few command routines linger:" + routines);
      continue;
    }
    ++now.routines;
    routines += " " + std::to_string(id) + ":" + typeid(*r).name();
  }
  // A lingering print routine holds the timer that ends it.
  now.timers = daemon_.timers.queued() - std::min(daemon_.timers.queued(), commandRoutines);
  now.monitors = ctx_.world.monitorsOf(ctx_.daemon);
  now.subscriptions = ctx_.world.subscriptionsOf(ctx_.daemon);
  // Any live inter-task message fails the check.
  if (daemon_.itc.liveMessages() != 0) ctx_.fail("no message is kept once quiet: " + std::to_string(daemon_.itc.liveMessages()) + " live");
  // The first check to get here only records the baseline and compares nothing.
  if (!baseline_) {
    baseline_ = now;
    baselineRoutines_ = routines;
    ctx_.note("baseline: routines " + std::to_string(now.routines) + ", timers " + std::to_string(now.timers) +
         ", monitors " + std::to_string(now.monitors) + ", subscriptions " + std::to_string(now.subscriptions));
    return;
  }
  auto same = [this](const char* what, size_t base, size_t value) {
    if (base != value)
      ctx_.fail(std::string("once quiet, ") + what + " are back to the baseline: " + std::to_string(value) + ", baseline " +
           std::to_string(base));
  };
  // Both id:type lists are noted before the failure so the extra or missing routine can be seen.
  if (baseline_->routines != now.routines) {
    ctx_.note("routines in use:" + routines);
    ctx_.note("baseline routines:" + baselineRoutines_);
  }
  same("routines in use", baseline_->routines, now.routines);
  same("queued timers", baseline_->timers, now.timers);
  same("the daemon's monitors", baseline_->monitors, now.monitors);
  same("the daemon's subscriptions", baseline_->subscriptions, now.subscriptions);
  // Waiting locates are not compared.
  if (ctx_.config.verbose && !ctx_.failed())
    std::printf("seed %llu %s quiet: routines %zu timers %zu monitors %zu, digest %016llx at its start\n",
                static_cast<unsigned long long>(ctx_.config.seed), timeText(ctx_.world.now()).c_str(), now.routines, now.timers,
                now.monitors, static_cast<unsigned long long>(ctx_.report.quietDigests.back()));
}

}  // namespace dsim
}  // namespace zun
