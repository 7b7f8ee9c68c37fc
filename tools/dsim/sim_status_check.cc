/*
 * Reads the daemon's "bbts tsi status" and "bbts fru status" output as it is printed to a live
 * shell and checks it against what the simulated world saw. sent() gathers each print's text per
 * mailbox; on a command end for a busy shell running exactly one of these two commands it parses
 * the output and runs the checks, while a reject or any other command just discards the text. The
 * TSI checks compare counters with the world tally, listed controllers with those that connected,
 * and sessions with their owners and with what live controllers hold. The quiet checks are
 * stricter, demanding exactly the live service, controllers and remote units, then the daemon's
 * tables when a view is given.
 */
#include "sim_status_check.h"

#include "sim_daemon_tables.h"

#include <algorithm>
#include <set>
#include <vector>

#include "zun/cmd_session.h"
#include "zun/peers/trace_controller.h"
#include "zun/wire.h"

namespace zun {
namespace dsim {

namespace {

// Exact argument lists, compared whole with the running command's.
const std::vector<std::string> kTsiStatus{"bbts", "tsi", "status"};
const std::vector<std::string> kFruStatus{"bbts", "fru", "status"};

std::string n(uint64_t v) { return std::to_string(v); }

}  // namespace

void StatusChecks::failWith(const std::string& invariant, const std::string& out) {
  // Every failure carries the full output after the invariant's text.
  ctx_.fail(invariant + "\n--- the output ---\n" + out);
}

void StatusChecks::sent(itc_mbox_id_t to, const Bytes& b) {
  // Only messages of at least 12 bytes that start with the sub-message signal in host order are
  // looked at.
  if (b.size() < 12 || wire::loadHost32(b.data()) != peers::kSubMessageSignal) return;
  const Shell* shell = nullptr;
  // The target must be the current mailbox of a live shell; bytes to any other mailbox leave the
  // gathered text alone.
  for (const auto& s : peers_.shells)
    if (s->up() && s->mailbox() == to) shell = s.get();
  if (shell == nullptr) return;
  const uint16_t no = peers::subHeader(b.data()).no;
  // The length is read big-endian at kPrintLengthOffset; the text is clipped to the message, so a
  // length running past its end takes only the bytes present.
  if (no == kesh::kPrintReq && b.size() >= kesh::kPrintTextOffset) {
    const size_t len = wire::loadBe16(b.data() + kesh::kPrintLengthOffset);
    const size_t end = std::min(b.size(), kesh::kPrintTextOffset + len);
    printed_[to].append(b.begin() + static_cast<std::ptrdiff_t>(kesh::kPrintTextOffset),
                        b.begin() + static_cast<std::ptrdiff_t>(end));
    return;
  }
  if (no != kesh::kCmdEndInd && no != kesh::kCmdRej) return;
  // An end or a reject takes and clears the text, so the next command's output starts empty; only
  // the end of a running command is checked.
  const std::string out = std::move(printed_[to]);
  printed_.erase(to);
  if (no != kesh::kCmdEndInd || !shell->busy()) return;
  // The status sessions print everything and end in one dispatch: the
  // world is as it was when the daemon wrote the output.
  if (shell->current().args == kTsiStatus) checkTsi(out);
  if (shell->current().args == kFruStatus) checkFru(out);
}

void StatusChecks::checkTsi(const std::string& out) {
  std::string error;
  const std::optional<TsiStatus> s = readTsiStatus(out, error);
  if (!s) {
    failWith("bbts tsi status prints every line, each as it should: " + error, out);
    return;
  }
  checkCounters(*s, out);
  checkControllers(*s, out);
  checkSessions(*s, out);
}

void StatusChecks::checkCounters(const TsiStatus& s, const std::string& out) {
  const WorldCounts& w = tally_.counts();
  auto same = [&](const std::string& label, uint64_t world) {
    // Once any invariant has failed, same() stays silent, so only the first mismatch is reported.
    if (!ctx_.failed() && s.counter(label) != world)
      failWith("bbts tsi status counts what the world saw: \"" + label + "\" " + n(s.counter(label)) +
                   ", the world " + n(world),
               out);
  };
  same("Setups requested", w.setupsRequested);
  same("Setups confirmed", w.setupsConfirmed);
  // Each reject reason has its own counter line.
  for (const std::string& reason : tsiRejectLabels()) same(reason, w.rejectedCount(reason));
  same("Releases requested", w.releasesRequested);
  same("TSI UDP service found", w.servicesFound);
  same("Local Trace Controllers connected", w.localConnected);
  same("Remote Trace Controllers connected", w.remoteConnected);
  same("Commands run", w.commandsRun);
  same("Commands failed", w.commandsFailed);
  same("Sessions forgotten, service lost", w.sessionsForgottenWithService);
  // The checks below rely on the counters having matched.
  if (ctx_.failed()) return;

  // What is held now is what was found, connected or asked for and not
  // lost since.
  const uint64_t found = s.counter("TSI UDP service found"), lost = s.counter("TSI UDP service lost");
  // lost > found is tested first, so the unsigned subtraction cannot wrap; e.g. found 3, lost 2
  // needs a service mailbox in use, found 2, lost 2 needs none.
  if (lost > found || found - lost != (s.serviceMailbox ? 1u : 0u)) {
    failWith("bbts tsi status uses the one TSI UDP service found and not lost: found " + n(found) + ", lost " +
                 n(lost) + (s.serviceMailbox ? ", one in use" : ", none in use"),
             out);
    return;
  }
  for (const bool remote : {false, true}) {
    const std::string road = remote ? "Remote" : "Local";
    const uint64_t connected = s.counter(road + " Trace Controllers connected");
    const uint64_t gone = s.counter(road + " Trace Controllers lost");
    uint64_t listed = 0;
    for (const ListedController& c : s.controllers) listed += c.remote == remote ? 1 : 0;
    // Per road, connected minus lost must equal the controllers listed on it, e.g. 4 local
    // connected, 1 lost, 3 listed.
    if (gone > connected || connected - gone != listed) {
      failWith("bbts tsi status lists the controllers connected and not lost: " + road + " connected " +
                   n(connected) + ", lost " + n(gone) + ", " + n(listed) + " listed",
               out);
      return;
    }
  }
  // One session for each setup that was not refused at once.
  const uint64_t created = w.setupsRequested - w.rejectedCount("invalid request") -
                           w.rejectedCount("too many setups in flight") - w.rejectedCount("too many sessions held");
  if (s.nextProcRef != static_cast<uint32_t>(created) || s.nextSessionSerial != s.nextProcRef ||
      s.nextSessionKey != s.nextProcRef) {
    failWith("every readable setup request makes one session: " + n(created) + " made, counters procRef " +
                 n(s.nextProcRef) + ", sessionSerial " + n(s.nextSessionSerial) + ", sessionKey " +
                 n(s.nextSessionKey),
             out);
    return;
  }
  // A session leaves the handler only walked back (given up unanswered on
  // the way) or forgotten with its service: each one made and no longer
  // listed went one of these ways, and no more were walked back than made.
  const uint64_t walkedBack = s.counter("Sessions walked back");
  const uint64_t unanswered = s.counter("Sessions forgotten, unanswered");
  const uint64_t withService = s.counter("Sessions forgotten, service lost");
  // Sessions made and no longer listed, clamped at zero when more are listed than made.
  const uint64_t ended = created - std::min<uint64_t>(created, s.sessions.size());
  if (walkedBack > created || unanswered > walkedBack || walkedBack + withService < ended)
    failWith("every session made is listed, walked back or forgotten with its service: " + n(created) + " made, " +
                 n(s.sessions.size()) + " listed, " + n(walkedBack) + " walked back (" + n(unanswered) +
                 " given up unanswered), " + n(withService) + " forgotten with the service",
             out);
}

void StatusChecks::checkControllers(const TsiStatus& s, const std::string& out) {
  for (const ListedController& c : s.controllers) {
    const KnownController* k = tally_.controller(c.mailbox);
    std::string why;
    // The first failing reason in this order is the one reported.
    if (k == nullptr || !k->confirmed) {
      why = "a mailbox that never confirmed a connect";
    } else if (c.remote != k->remote) {
      why = std::string("the wrong road, it is ") + (k->remote ? "remote" : "local");
    } else if (c.reference != k->reference) {
      why = "the wrong reference, it connected with " + n(k->reference);
    } else if (c.name != k->name) {
      why = "the wrong name, its mailbox is \"" + k->name + "\"";
    }
    if (!why.empty() && !ctx_.failed())
      failWith("bbts tsi status lists each controller as it connected: mailbox " + n(c.mailbox) + " with " + why, out);
  }
}

void StatusChecks::checkSessions(const TsiStatus& s, const std::string& out) {
  if (ctx_.failed()) return;
  std::set<std::string> owners;
  for (const ListedController& c : s.controllers) owners.insert(c.name);
  for (const ListedSession& t : s.sessions) {
    // Ownerless sessions and those owned by a listed controller's name pass.
    if (!t.owner || owners.count(*t.owner) != 0) continue;
    // A controller not (or no longer) connected is shown by its mailbox.
    const std::string prefix = "mailbox ";
    // The text after "mailbox ", or empty when the owner lacks that prefix.
    const std::string mbox = t.owner->rfind(prefix, 0) == 0 ? t.owner->substr(prefix.size()) : std::string();
    // Digits only and at most ten of them, so std::stoull never throws; the mailbox counts as
    // known if the tally has a controller of it or it asked for setups.
    const bool known = !mbox.empty() && mbox.find_first_not_of("0123456789") == std::string::npos &&
                       mbox.size() < 11 && (tally_.controller(static_cast<itc_mbox_id_t>(std::stoull(mbox))) != nullptr ||
                                            tally_.askedForSetups(static_cast<itc_mbox_id_t>(std::stoull(mbox))));
    if (!known) {
      failWith("bbts tsi status shows a session's owner by a controller it lists or a controller's mailbox: procRef " +
                   n(t.procRef) + " of \"" + *t.owner + "\"",
               out);
      return;
    }
  }
  // A session confirmed to a live controller that holds it is set up, with
  // the handle the controller was given, until the controller releases it
  // (unless the controller is leaving or the service instance went).
  if (!peers_.tsi->up()) return;
  for (const Controller& c : peers_.controllers) {
    // Only live, staying, set-up controllers whose setup was on the current service instance are
    // checked.
    if (!c.peer->up() || c.leaving || !c.setUp || c.tsiInstance != peers_.tsi->instance()) continue;
    const itc_mbox_id_t mbox = c.peer->mailbox();
    const KnownController* k = tally_.controller(mbox);
    // The owner text the status would show: the listed name, else "mailbox N".
    std::string label = "mailbox " + n(mbox);
    for (const ListedController& l : s.controllers)
      if (l.mailbox == mbox) label = l.name;
    const ListedSession* held = nullptr;
    for (const ListedSession& t : s.sessions)
      if (t.owner == label && t.sessionRef == c.sessionRef) held = &t;
    std::string why;
    if (held == nullptr) {
      why = "not listed";
    } else if (held->stage != "set up") {
      why = "\"" + held->stage + "\"";
    } else if (k == nullptr || !k->confirmedSession || held->handle != k->lastHandle) {
      // An absent handle is printed as 0.
      why = "handle " + n(held->handle.value_or(0)) + ", confirmed " + (k ? n(k->lastHandle) : std::string("none"));
    }
    if (!why.empty()) {
      failWith("bbts tsi status shows every session a live controller holds confirmed as set up with its handle: " +
                   c.peer->label() + " (" + label + ") sessionRef " + n(c.sessionRef) + ": " + why,
               out);
      return;
    }
  }
}

void StatusChecks::checkFru(const std::string& out) {
  std::string error;
  const std::optional<FruStatus> s = readFruStatus(out, error);
  if (!s) {
    failWith("bbts fru status prints every line, each as it should: " + error, out);
    return;
  }
  // Only the remote units and the one the shells add and delete.
  std::set<std::string> known{"unitZ"};
  for (const RemoteUnit& u : peers_.units) known.insert(u.address);
  for (const auto* list : {&s->active, &s->inactive}) {
    for (const std::string& link : *list) {
      if (known.count(link) == 0) {
        failWith("bbts fru status lists only links that were added: \"" + link + "\"", out);
        return;
      }
      // Checked only when a FRU link tracker was given.
      if (fruLinks_ != nullptr && fruLinks_->gone().count(link) != 0) {
        failWith("bbts fru status lists no link of a unit whose FRU was deleted, until the unit is reported, "
                 "added or created again: \"" + link + "\"",
                 out);
        return;
      }
    }
  }
}

void StatusChecks::checkQuietTsi(const std::string& out) {
  std::string error;
  const std::optional<TsiStatus> s = readTsiStatus(out, error);
  if (!s) {
    failWith("bbts tsi status prints every line, each as it should: " + error, out);
    return;
  }
  // Fails as well when the service is down.
  if (!peers_.tsi->up() || s->serviceMailbox != peers_.tsi->mailbox()) {
    failWith("once quiet, bbts tsi status uses the live TSI UDP service, mailbox " + n(peers_.tsi->mailbox()), out);
    return;
  }
  std::set<itc_mbox_id_t> live, listed;
  // Compared as sets of mailboxes, so listing order and repeats do not count.
  for (const Controller& c : peers_.controllers)
    if (c.peer->up()) live.insert(c.peer->mailbox());
  for (const ListedController& c : s->controllers) listed.insert(c.mailbox);
  if (live != listed) {
    std::string text;
    for (itc_mbox_id_t m : live) text += " " + n(m);
    failWith("once quiet, bbts tsi status lists exactly the live controllers:" + text, out);
    return;
  }
  // Table checks run only when a view was given.
  if (view_ != nullptr) checkQuietTables(ctx_, peers_, tally_, *view_);
}

void StatusChecks::checkQuietFru(const std::string& out) {
  std::string error;
  const std::optional<FruStatus> s = readFruStatus(out, error);
  if (!s) {
    failWith("bbts fru status prints every line, each as it should: " + error, out);
    return;
  }
  std::vector<std::string> units;
  for (const RemoteUnit& u : peers_.units) units.push_back(u.address);
  std::sort(units.begin(), units.end());
  // The active list must equal the sorted addresses element by element, so it must list them in
  // that order, each once, and no link may be inactive.
  if (s->active != units || !s->inactive.empty())
    failWith("once quiet, bbts fru status lists every remote unit's link active and no other link", out);
}

}  // namespace dsim
}  // namespace zun
