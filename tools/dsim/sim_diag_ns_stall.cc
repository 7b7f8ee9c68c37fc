#include "sim_diag_ns_stall.h"

#include <utility>
#include <vector>

#include "ns.h"
#include "zun/diagns/sdi.h"

namespace zun {
namespace dsim {

bool DiagNsStall::start(size_t unit, Random& r, std::string* what) {
  RemoteUnit& u = peers_.units[unit];
  if (unit_ >= 0 || !u.linkUp || !u.diagNs->up() || u.diagNs->holding()) return false;
  unit_ = static_cast<int>(unit);
  stalled_ = u.diagNs->mailbox();
  const uint64_t epoch = ++epoch_;
  // One stall in two keeps the connect confirms too: the daemon's
  // clients then wait for their connection, and subscribe to nothing.
  const bool connectsToo = r.chance(0.5);
  u.diagNs->holdConfirms(connectsToo);
  // Up long enough, mostly, for the daemon to connect and subscribe again;
  // down long enough for it to give the link up.  Up to 40 rounds: past the
  // 32 given-up subscriptions the daemon keeps waiting.
  const int rounds = static_cast<int>(r.between(2, 40));
  const int republishAt = static_cast<int>(r.between(1, rounds));
  const int forgeAt = static_cast<int>(r.between(1, rounds));
  SimTime t = r.between(100 * kMs, 2 * kSecond);
  for (int round = 1; round <= rounds; ++round) {
    ctx_.world.after(t, [this, epoch, unit] {
      if (current(epoch)) links_.setUnitOperational(unit, false);
    });
    t += r.between(200 * kMs, 1 * kSecond);
    ctx_.world.after(t, [this, epoch, unit] {
      if (current(epoch)) links_.setUnitOperational(unit, true);
    });
    const SimTime up = r.between(1500 * kMs, 4 * kSecond);
    if (round == republishAt) {
      const SimTime back = r.between(300 * kMs, 1500 * kMs);
      ctx_.world.after(t + up / 2, [this, epoch, unit, back] {
        if (current(epoch)) republishController(unit, back);
      });
    }
    if (round == forgeAt) {
      ctx_.world.after(t + up / 2, [this, epoch] {
        if (current(epoch)) forge();
      });
    }
    t += up;
  }
  ctx_.world.after(t, [this, epoch] {
    if (current(epoch)) end(false);
  });
  *what = u.diagNs->label() + " keeps its " + (connectsToo ? "connect and " : "") +
          "subscribe confirms while its unit goes out of operation and back " +
          std::to_string(rounds) + " times, for " + spanText(t);
  return true;
}

void DiagNsStall::forge() {
  // The notices of the subscriptions that wait for their confirm carry
  // their header alone; the monitor routine's name the mailbox, and are
  // not this fault's business.
  std::vector<Bytes> forged;
  for (Bytes& b : ctx_.world.noticesOn(ctx_.daemon, stalled_))
    if (b.size() == sdi::kSubHeaderSize) forged.push_back(std::move(b));
  const size_t notices = forged.size();
  const SimDiagNs& ns = *peers_.units[static_cast<size_t>(unit_)].diagNs;
  for (Bytes& b : ns.heldConfirmImages()) forged.push_back(std::move(b));
  ctx_.note("a stranger forges " + std::to_string(notices) + " loss notices of " + ns.label() + " and " +
            std::to_string(forged.size() - notices) + " confirms it holds");
  for (Bytes& b : forged) ctx_.world.sendPlain(peers_.stranger, ctx_.daemon, std::move(b));
}

void DiagNsStall::republishController(size_t unit, SimTime back) {
  for (Controller& c : peers_.controllers) {
    if (!c.remote || c.unit != static_cast<int>(unit) || !c.peer->up()) continue;
    const itc_mbox_id_t mbox = c.peer->mailbox();
    if (ctx_.world.unpublish(kRemoteService, mbox) != NS_OK) return;
    ctx_.note("unpublish " + c.peer->label() + " for " + spanText(back));
    const std::string scope = peers_.units[unit].address;
    ctx_.world.after(back, [this, mbox, scope] {
      if (ctx_.world.publish(kRemoteService, "", mbox, scope) == NS_OK)
        ctx_.note("publish " + scope + "'s controller again");
    });
    return;
  }
}

void DiagNsStall::end(bool quiet) {
  RemoteUnit& u = peers_.units[static_cast<size_t>(unit_)];
  unit_ = -1;
  ++epoch_;
  SimDiagNs& ns = *u.diagNs;
  // Killed meanwhile: its confirms died with it.
  if (!ns.holding() || ns.mailbox() != stalled_) return;
  if (ns.heldConfirms() <= kReleaseAtMost) {
    ctx_.note(ns.label() + " sends its " + std::to_string(ns.heldConfirms()) + " held confirms");
    ns.releaseConfirms();
    return;
  }
  ctx_.note("the unit restarts " + ns.label() + ", stalled with " + std::to_string(ns.heldConfirms()) +
            " confirms held");
  ns.kill();
  if (quiet) return;  // everything comes back at the quiet point
  SimDiagNs* restarted = &ns;
  const bool* linkUp = &u.linkUp;
  ctx_.world.after(ctx_.world.random().between(100 * kMs, 3 * kSecond), [this, restarted, linkUp] {
    if (restarted->up() || !*linkUp) return;
    ctx_.note("restart " + restarted->label());
    restarted->start();
  });
}

void DiagNsStall::quiet() {
  if (unit_ >= 0) end(true);
}

}  // namespace dsim
}  // namespace zun
