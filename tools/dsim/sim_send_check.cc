/*
 * Hands each message the daemon sends or takes to the model of the peer at the other end. routeOf
 * turns a mailbox id into a Route by the name the world ever gave it, once, and keeps it in
 * routes_; daemonSent and daemonTook then dispatch on the route's kind. A send to a mailbox no
 * route kind matches fails the run. A message taken from such a mailbox, or from the FruRii, is
 * dropped unchecked. Both calls do nothing once the context has failed.
 */
#include "sim_send_check.h"

#include <string>

#include "zun/peers/peer.h"
#include "zun/wire.h"

namespace zun {
namespace dsim {

// A miss tries the name against each peer in a fixed order (controller mailbox, shell, tsi,
// frurii, usi, diag ns, unconnected), and the first match wins. A name none match is cached as a
// None route, so each later send to it fails without a second lookup.
const SendCheck::Route& SendCheck::routeOf(itc_mbox_id_t mbox) {
  auto it = routes_.find(mbox);
  if (it != routes_.end()) return it->second;
  // nameEver gives the name of a mailbox that is already gone too, so a message sent to a dead
  // peer still finds its model.
  const std::string name = ctx_.world.nameEver(mbox);
  Route r;
  if ((r.controller = models_.controllers.byMailboxName(name)) != nullptr) {
    r.kind = Route::Kind::Controller;
  } else if ((r.shell = models_.shells.byName(name)) != nullptr) {
    r.kind = Route::Kind::Shell;
  } else if (name == peers_.tsi->mailboxName()) {
    r.kind = Route::Kind::Tsi;
  } else if (name == peers_.frurii->mailboxName()) {
    r.kind = Route::Kind::FruRii;
  } else if (isUsiName(name)) {
    r.kind = Route::Kind::Usi;
  } else if (isDiagNsName(name)) {
    r.kind = Route::Kind::DiagNs;
  } else if (name == UnconnectedController::kMailboxName) {
    r.kind = Route::Kind::Unconnected;
  }
  // References to unordered_map elements survive later inserts and rehashes, so the returned Route
  // stays valid while the caller uses it.
  return routes_.emplace(mbox, r).first->second;
}

void SendCheck::daemonSent(itc_mbox_id_t to, const Bytes& b) {
  // After the first failure nothing more is checked, so the report keeps the invariant that broke
  // first.
  if (ctx_.failed()) return;
  const Route& r = routeOf(to);
  switch (r.kind) {
    case Route::Kind::Controller:
      models_.controllers.daemonSent(*r.controller, to, b);
      return;
    case Route::Kind::Shell:
      models_.shells.daemonSent(*r.shell, to, b);
      return;
    case Route::Kind::Tsi:
      models_.tsi.daemonSent(to, b);
      return;
    case Route::Kind::FruRii:
      models_.fru.daemonSentToFruRii(to, b);
      return;
    case Route::Kind::Usi:
      models_.fru.daemonSentToUsi(to, b);
      return;
    case Route::Kind::DiagNs:
      models_.diagNs.daemonSent(to, b);
      return;
    case Route::Kind::Unconnected:
      models_.unconnected.daemonSent(b);
      return;
    case Route::Kind::None:
      break;
  }
  // Example failure text: mailbox 17 named "x" sent 12 bytes gives the first four bytes read as a
  // host-order word in hex, then "of 12 bytes"; a message under 4 bytes is called "a runt".
  const std::string name = ctx_.world.nameEver(to);
  ctx_.fail("every message the daemon sends goes to a peer that may be told it: mailbox " + std::to_string(to) +
            (name.empty() ? std::string(" (unnamed)") : " \"" + name + "\"") + " is sent " +
            (b.size() >= 4 ? peers::hexWord(wire::loadHost32(b.data())) : std::string("a runt")) + " of " +
            std::to_string(b.size()) + " bytes");
}

void SendCheck::daemonTook(itc_mbox_id_t from, const Bytes& b) {
  if (ctx_.failed()) return;
  const Route& r = routeOf(from);
  switch (r.kind) {
    case Route::Kind::Controller:
      models_.controllers.daemonTook(*r.controller, from, b);
      return;
    case Route::Kind::Shell:
      models_.shells.daemonTook(from, b);
      return;
    case Route::Kind::Tsi:
      models_.tsi.daemonTook(from, b);
      return;
    case Route::Kind::DiagNs:
      models_.diagNs.daemonTook(from, b);
      return;
    case Route::Kind::Unconnected:
      models_.unconnected.daemonTook(b);
      return;
    case Route::Kind::Usi:
      models_.fru.daemonTookFromUsi(from, b);
      return;
    // FruRii and None land here: what the daemon takes from them is not checked.
    default:
      return;
  }
}

bool SendCheck::isUsiName(const std::string& name) const {
  for (const auto& u : peers_.usi)
    if (!name.empty() && name == u->mailboxName()) return true;
  return false;
}

bool SendCheck::isDiagNsName(const std::string& name) const {
  for (const RemoteUnit& u : peers_.units)
    if (!name.empty() && name == u.diagNs->mailboxName()) return true;
  return false;
}

}  // namespace dsim
}  // namespace zun
