/*
 * Checks, once the simulation is quiet, that the daemon's own tables agree with what the world
 * knows: no session anywhere, connections and proxy records matching the controllers that are up,
 * no locate waiting and the current TSI service in use, and name-server subscriptions and remote
 * links matching the name server and the units. checkQuietTables runs the four checks in order and
 * skips the rest once one calls ctx.fail. Each check also stops at its first mismatch, so a
 * failing run reports one disagreement.
 */
#include "sim_daemon_tables.h"

#include <algorithm>
#include <string>
#include <vector>

namespace zun {
namespace dsim {

namespace {

// Short number-to-text helper for the failure messages.
std::string n(uint64_t v) { return std::to_string(v); }

// Quotes each name after a space, so {"a", "b"} gives ` "a" "b"`; an empty list gives " none", so
// a message reads "the daemon none".
std::string list(const std::vector<std::string>& names) {
  std::string text;
  for (const std::string& s : names) text += " \"" + s + "\"";
  return text.empty() ? " none" : text;
}

// All four must be zero; the message prints all four, so one failure shows which tables still hold
// something.
void checkSessions(SimContext& ctx, const DiagHandlerView& view) {
  if (view.handler.sessionCount() != 0 || !view.proxy.sessionMap().empty() || view.proxy.pendingCount() != 0 ||
      !view.proxy.deferredReleases().empty())
    ctx.fail("once quiet, the daemon's tables hold no session: handler " + n(view.handler.sessionCount()) +
             ", proxy controllers with sessions " + n(view.proxy.sessionMap().size()) + ", pending " +
             n(view.proxy.pendingCount()) + ", deferred releases " + n(view.proxy.deferredReleases().size()));
}

// The live set pairs each up controller's mailbox with its remote flag. It is compared whole, so a
// missing, extra or wrongly flagged connection all fail.
void checkControllers(SimContext& ctx, const UnitPeers& peers, const DaemonTally& tally, const DiagHandlerView& view) {
  LiveControllers live;
  for (const Controller& c : peers.controllers)
    if (c.peer->up()) live.emplace(c.peer->mailbox(), c.remote);
  if (view.connections != live) {
    ctx.fail("once quiet, the daemon holds one connection to each live controller and no other: " +
             n(view.connections.size()) + " held, " + n(live.size()) + " live");
    return;
  }
  const auto& recorded = view.proxy.controllers();
  // Sizes are checked first because the loop below only checks that each recorded entry is live;
  // with equal sizes, that also means no live controller is left out.
  if (recorded.size() != live.size()) {
    ctx.fail("once quiet, the TSI proxy records exactly the live controllers: " + n(recorded.size()) + " recorded, " +
             n(live.size()) + " live");
    return;
  }
  for (const auto& r : recorded) {
    // Each recorded controller must match the tally's record of its connect confirm: the same
    // reference and mailbox name. A mailbox the tally never learnt (null) fails.
    const KnownController* k = tally.controller(r.first);
    if (live.count({r.first, r.second.remote}) == 0 || k == nullptr || r.second.controllerRef != k->reference ||
        r.second.mailboxName != k->name) {
      ctx.fail("once quiet, the TSI proxy records each live controller as it connected: mailbox " + n(r.first) +
               " \"" + r.second.mailboxName + "\" reference " + n(r.second.controllerRef) +
               (r.second.remote ? " remote" : " local"));
      return;
    }
  }
}

void checkLocatesAndService(SimContext& ctx, const UnitPeers& peers, const DiagHandlerView& view) {
  // Everything looked for lives: no locate waits for its reason any more.
  if (view.waitingLocates() != 0)
    ctx.fail("once quiet, no locate of the daemon waits: " + n(view.waitingLocates()) + " wait");
  // The service in use must be the current TSI peer's mailbox, with no locate in progress. A dead
  // instance's mailbox still held here fails.
  if (view.handler.locatingService() || view.handler.serviceMailbox() != peers.tsi->mailbox())
    ctx.fail("once quiet, the daemon uses the live TSI UDP service (mailbox " + n(peers.tsi->mailbox()) + "), not " +
             n(view.handler.serviceMailbox()) + (view.handler.locatingService() ? ", locating" : ""));
}

void checkSubscriptions(SimContext& ctx, const UnitPeers& peers, const DiagHandlerView& view) {
  const std::vector<std::string> local = view.ns.subscribedServices();
  // Only counts are compared: the number of services the daemon lists against the name server's
  // count for the daemon's mailbox.
  if (local.size() != ctx.world.subscriptionsOf(ctx.daemon)) {
    ctx.fail("once quiet, the daemon's subscriptions at its name server are those the name server keeps: the daemon" +
             list(local) + ", the name server " + n(ctx.world.subscriptionsOf(ctx.daemon)));
    return;
  }
  std::vector<std::string> units;
  for (const RemoteUnit& u : peers.units) units.push_back(u.address);
  // Sorted because activeLinks is compared as a whole vector with ==, so it must come in sorted
  // address order to match; any inactive link also fails.
  std::sort(units.begin(), units.end());
  if (view.remote.activeLinks() != units || !view.remote.inactiveLinks().empty()) {
    ctx.fail("once quiet, the daemon's links are every remote unit's, active:" + list(view.remote.activeLinks()) +
             " active," + list(view.remote.inactiveLinks()) + " inactive");
    return;
  }
  for (const RemoteUnit& u : peers.units) {
    const ServiceDiscoveryClient* client = view.remote.client(u.address);
    const std::vector<std::string> wanted{kRemoteService};
    // The client must exist, be connected to the unit's current zun-diagns mailbox (a dead
    // instance's mailbox fails), be subscribed to kRemoteService alone, and have nothing waiting.
    if (client == nullptr || !client->connected() || client->remoteMbox() != u.diagNs->mailbox() ||
        client->subscribedServices() != wanted || !client->waitingServices().empty()) {
      ctx.fail("once quiet, the link to " + u.address + " is connected to its live zun-diagns (mailbox " +
               n(u.diagNs->mailbox()) + ") and subscribed there to \"" + kRemoteService + "\": " +
               (client == nullptr ? std::string("no client")
                                  : "mailbox " + n(client->remoteMbox()) + (client->connected() ? ", connected" : "") +
                                        ", subscribed" + list(client->subscribedServices()) + ", waiting" +
                                        list(client->waitingServices())));
      return;
    }
  }
}

}  // namespace

// Each check runs only while no earlier one has failed, so a session left over is reported before
// any controller or link mismatch.
void checkQuietTables(SimContext& ctx, const UnitPeers& peers, const DaemonTally& tally, const DiagHandlerView& view) {
  checkSessions(ctx, view);
  if (!ctx.failed()) checkControllers(ctx, peers, tally, view);
  if (!ctx.failed()) checkLocatesAndService(ctx, peers, view);
  if (!ctx.failed()) checkSubscriptions(ctx, peers, view);
}

}  // namespace dsim
}  // namespace zun
