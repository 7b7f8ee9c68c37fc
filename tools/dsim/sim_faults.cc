#include "sim_faults.h"

#include <vector>

#include "TsiUdpSignals.h"
#include "ns.h"
#include "zun/peers/tsi_service.h"
#include "zun/peers/usi_server.h"
#include "zun/wire.h"

namespace zun {
namespace dsim {

namespace {

using peers::Packer;

constexpr SimTime kFaultQuietBefore = 5 * kMinute;  // no fault this close before a quiet point

}  // namespace

Fate FaultSchedule::messageFate(itc_mbox_id_t from, itc_mbox_id_t to, const Bytes& bytes) {
  Fate f;
  if (from == ctx_.daemon) reach_.daemonSends(to, bytes);
  if (to == ctx_.daemon) {
    if (recentToDaemon_.size() == 64) recentToDaemon_.pop_front();
    recentToDaemon_.emplace_back(from, bytes);
    // The unit's services answer as slowly as the unit draws them.
    const SimTime most = answerDelay(from);
    if (most > 0) f.extraDelay = ctx_.world.random().between(0, most);
    f.extraDelay += reach_.holdBack(from, bytes);
  }
  if (to == ctx_.daemon && ctx_.faultsOn && peers_.isService(from)) wire_.fate(roleOf(from), from, bytes, f);
  if (!ctx_.faultsOn || ctx_.world.now() >= messageFaultsUntil_) return f;
  // Only between the daemon and its services: a controller's or a shell's
  // messages are the ones the invariants count.
  if (!(to == ctx_.daemon && peers_.isService(from)) && !(from == ctx_.daemon && peers_.isService(to))) return f;
  Random& r = messageRandom_;
  const uint64_t k = r.below(100);
  // The daemon's own messages always arrive; of the services' only what
  // they keep nothing for may go (sim_message_loss.h).
  const bool mayLose = to == ctx_.daemon && bytes.size() >= 4 &&
                       mayLoseToDaemon(roleOf(from), wire::loadHost32(bytes.data()));
  if (k < 8 && mayLose) {
    f.drop = true;
  } else if (k < 16 && to == ctx_.daemon) {
    f.copies = 2;
  } else if (k < 30) {
    // Slow: past the guards now and then.
    f.extraDelay += r.chance(0.3) ? r.between(10 * kSecond, 40 * kSecond) : r.between(10 * kMs, 3 * kSecond);
  }
  return f;
}

ServiceRole FaultSchedule::roleOf(itc_mbox_id_t service) const {
  if (service == peers_.tsi->mailbox()) return ServiceRole::Tsi;
  if (service == peers_.frurii->mailbox()) return ServiceRole::FruRii;
  return peers_.isRemoteNameService(service) ? ServiceRole::RemoteNameService : ServiceRole::UnitStatus;
}

SimTime FaultSchedule::answerDelay(itc_mbox_id_t from) const {
  const UnitShape& s = ctx_.config.shape;
  if (from == peers_.tsi->mailbox()) return s.tsiDelay;
  if (from == peers_.frurii->mailbox()) return s.fruDelay;
  for (const auto& u : peers_.usi)
    if (u->mailbox() == from) return s.usiDelay;
  return peers_.isRemoteNameService(from) ? s.diagNsDelay : 0;
}

HostedPeer* FaultSchedule::servicePeer(uint64_t pick) {
  std::vector<HostedPeer*> all{peers_.tsi.get(), peers_.frurii.get()};
  for (auto& u : peers_.usi) all.push_back(u.get());
  return all[pick % all.size()];
}

void FaultSchedule::scheduleNext() {
  // Now and then a burst: faults every few seconds for a while.
  Random& r = faultRandom_;
  const bool burst = r.chance(0.1);
  const SimTime drawn = burst ? r.between(1 * kSecond, 10 * kSecond) : r.between(20 * kSecond, 4 * kMinute);
  // The unit's own rate of faults.
  const SimTime gap = drawn * ctx_.config.shape.faultGapPercent / 100;
  FaultPlan plan;
  plan.index = nextFault_++;
  plan.kind = r.below(kFaultKinds);
  plan.pick = r.next();
  plan.span = r.next();
  plan.detail = r.next();
  if (plan.kind == 7) {
    plan.garbage.resize(static_cast<size_t>(r.between(4, 80)));
    for (auto& x : plan.garbage) x = static_cast<uint8_t>(r.below(256));
    if (r.chance(0.5)) wire::storeHost32(plan.garbage.data(), peers::kSubMessageSignal);
  }
  ctx_.world.after(gap, [this, plan = std::move(plan)] {
    const bool allowed = (!ctx_.config.onlyFaults || ctx_.config.onlyFaults->count(plan.index) != 0) &&
                         ctx_.config.shape.kindOn(plan.kind, ctx_.world.now());
    if (allowed && ctx_.faultsOn && ctx_.world.now() + kFaultQuietBefore < ctx_.nextQuiet) apply(plan);
    scheduleNext();
  });
}

void FaultSchedule::happened(const FaultPlan& plan, const std::string& what) {
  ++ctx_.report.faults;
  ctx_.report.faultEvents.push_back(FaultEvent{plan.index, ctx_.world.now(), what});
  ctx_.note("fault " + std::to_string(plan.index) + ": " + what);
}

void FaultSchedule::apply(const FaultPlan& plan) {
  switch (plan.kind) {
    case 0: {  // a service dies and comes back
      HostedPeer* p = servicePeer(plan.pick);
      if (!p->up()) return;
      const SimTime back = within(plan.span, 100 * kMs, 90 * kSecond);
      // Now and then the TSI service dies again as it comes back, once it
      // has published its name: the daemon's locate of it then waits, and
      // a stranger sends a locate reply meanwhile.
      const bool again = p == peers_.tsi.get() && plan.detail % 2 == 0;
      const SimTime waiting = within(plan.detail / 2, 10 * kMs, 2 * kSecond);
      happened(plan, "kill " + p->label() + ", back after " + spanText(back) +
                         (again ? ", gone again as it starts for " + spanText(waiting) : ""));
      p->kill();
      ctx_.world.after(back, [this, p, again, waiting] {
        if (p->up()) return;
        ctx_.note("restart " + p->label());
        p->start();
        if (!again) return;
        ctx_.note("kill " + p->label() + " as it starts");
        p->kill();
        ctx_.world.after(waiting / 2, [this, p] {
          if (p->up()) return;
          ctx_.note("a stranger sends a locate reply while " + p->label() + " is located");
          ctx_.world.sendPlain(peers_.stranger, ctx_.daemon, peers::Image(tsi::ITC_LOCATE, 8).bytes());
        });
        ctx_.world.after(waiting, [this, p] {
          if (p->up()) return;
          ctx_.note("restart " + p->label());
          p->start();
        });
      });
      return;
    }
    case 1:
    case 2: {  // a controller dies and comes back
      Controller& c = peers_.controllers[plan.pick % peers_.controllers.size()];
      if (!c.peer->up() || c.leaving) return;
      if (c.connects > 0 && plan.detail % 10 < 3) {
        // A controller that stops cleanly disconnects first and goes a
        // little later.
        const SimTime gone = within(plan.detail / 10, 2 * kSecond, 30 * kSecond);
        const SimTime back = within(plan.span, 100 * kMs, 60 * kSecond);
        if (controllers_.leaveCleanly(c, gone, back))
          happened(plan, c.peer->label() + " disconnects, goes after " + spanText(gone) + ", back after " +
                             spanText(back));
        return;
      }
      const SimTime back = within(plan.span, 100 * kMs, 60 * kSecond);
      happened(plan, "kill " + c.peer->label() + ", back after " + spanText(back));
      controllers_.killed(c);
      if (ctx_.config.injectFault >= 0 && !injected_ && plan.index >= static_cast<uint64_t>(ctx_.config.injectFault)) {
        injected_ = true;
        c.keepConnectsOnce = true;
        ctx_.note("injected bug: " + c.peer->label() + " comes back with its connect count");
      }
      Controller* cp = &c;
      ctx_.world.after(back, [this, cp] {
        if (cp->peer->up() || (cp->remote && !peers_.units[static_cast<size_t>(cp->unit)].linkUp)) return;
        ctx_.note("restart " + cp->peer->label());
        controllers_.restart(*cp);
      });
      return;
    }
    case 3: {  // a link flaps
      if (peers_.units.empty()) return;
      RemoteUnit& u = peers_.units[plan.pick % peers_.units.size()];
      if (!u.linkUp) return;
      const SimTime back = within(plan.span, 1 * kSecond, 2 * kMinute);
      happened(plan, "cut the link to " + u.address + " for " + spanText(back));
      links_.linkDown(u);
      RemoteUnit* up = &u;
      ctx_.world.after(back, [this, up] { links_.linkUp(*up); });
      return;
    }
    case 4: {  // answers get lost, doubled and slow for a while
      messageFaultsUntil_ = ctx_.world.now() + within(plan.span, 1 * kSecond, 60 * kSecond);
      messageRandom_ = Random(plan.detail);
      happened(plan, "message faults until " + timeText(messageFaultsUntil_));
      return;
    }
    case 5: {  // a unit reports itself not operational, and back
      if (peers_.usi.empty()) return;
      const size_t i = plan.pick % peers_.usi.size();
      const SimTime back = within(plan.span, 1 * kSecond, 2 * kMinute);
      happened(plan, "unit of " + peers_.usi[i]->label() + " not operational for " + spanText(back));
      links_.reportUnit(i, false);
      ctx_.world.after(back, [this, i] {
        ctx_.note("unit of " + peers_.usi[i]->label() + " operational again");
        links_.reportUnit(i, peers_.units[i].linkUp);
      });
      return;
    }
    case 6: {  // a shell dies, perhaps mid-command
      const size_t i = 1 + plan.pick % (peers_.shells.size() - 1);
      if (!peers_.shells[i]->up()) return;
      const SimTime back = within(plan.span, 1 * kSecond, 5 * kMinute);
      if (plan.detail % 4 == 0) {
        shells_.killInsideNextCommand(i, within(plan.detail / 4, 0, 400) /* us */, back);
        happened(plan, "kill shell" + std::to_string(i) + " inside its next command, back after " + spanText(back));
        return;
      }
      happened(plan, "kill shell" + std::to_string(i) + ", back after " + spanText(back) +
                         (peers_.shells[i]->busy() ? ", mid-command" : ""));
      peers_.shells[i]->kill();
      ctx_.world.after(back, [this, i] { peers_.shells[i]->restart(); });
      return;
    }
    case 7: {  // garbage from a stranger
      happened(plan, "garbage of " + std::to_string(plan.garbage.size()) + " bytes to the daemon");
      ctx_.world.sendPlain(peers_.stranger, ctx_.daemon, plan.garbage);
      return;
    }
    case 8: {  // a stale message comes again, from whoever sent it then
      if (recentToDaemon_.empty()) return;
      const auto& m = recentToDaemon_[plan.pick % recentToDaemon_.size()];
      // A live controller's or shell's request again would be a new request
      // of theirs: only what services and the dead sent comes back.
      if (ctx_.world.alive(m.first) && !peers_.isService(m.first)) return;
      happened(plan, "stale message " + peers::hexWord(wire::loadHost32(m.second.data())) + " from " +
                         std::to_string(m.first) + " again");
      ctx_.world.sendPlain(m.first, ctx_.daemon, m.second);
      return;
    }
    case 9: {  // the TSI service leaves requests from some stage on unanswered for a while
      const auto stage = static_cast<uint32_t>(1 + plan.detail % 7);
      if (peers_.tsi->command(peers::cmd::kTsiSetSilentFrom, Packer().u32(stage)) != peers::ControlStatus::Ok) return;
      const SimTime back = within(plan.span, 1 * kSecond, 60 * kSecond);
      happened(plan, "tsi silent from stage " + std::to_string(stage) + " for " + spanText(back));
      ctx_.world.after(back, [this] {
        ctx_.note("tsi answers again");
        peers_.tsi->command(peers::cmd::kTsiSetSilentFrom, Packer().u32(0));
      });
      return;
    }
    case 10: {  // a remote unit's name service restarts while its controller lives
      if (peers_.units.empty()) return;
      RemoteUnit& u = peers_.units[plan.pick % peers_.units.size()];
      if (!u.linkUp || !u.diagNs->up()) return;
      const SimTime back = within(plan.span, 100 * kMs, 90 * kSecond);
      happened(plan, "kill " + u.diagNs->label() + ", back after " + spanText(back));
      u.diagNs->kill();
      RemoteUnit* up = &u;
      ctx_.world.after(back, [this, up] {
        if (up->diagNs->up() || !up->linkUp) return;
        ctx_.note("restart " + up->diagNs->label());
        up->diagNs->start();
      });
      return;
    }
    case 11: {
      if (peers_.units.empty()) return;
      const size_t unit = plan.pick % peers_.units.size();
      if (plan.span % 3 == 0) {  // one in three: the name service stalls
        Random r(plan.detail);
        std::string what;
        if (stall_.start(unit, r, &what)) happened(plan, what);
        return;
      }
      happened(plan, peers_.units[unit].address + "'s name service confirms late while its link comes and goes");
      Random r(plan.detail);
      slowConfirmsWhileLinkFlaps(unit, r);
      return;
    }
    case 12: {  // an operator deletes a real unit's link and adds it again
      if (peers_.units.empty()) return;
      const size_t i = 1 + plan.pick % (peers_.shells.size() - 1);
      const std::string address = peers_.units[plan.detail % peers_.units.size()].address;
      const SimTime back = within(plan.span, 1 * kSecond, 3 * kMinute);
      happened(plan, "shell" + std::to_string(i) + " deletes the link to " + address + ", adds it after " +
                         spanText(back));
      shells_.run(i, {"bbts", "fru", "del", address}, nullptr);
      ctx_.world.after(back,
                   [this, i, address] { shells_.run(i, {"bbts", "fru", "add", address}, nullptr); });
      return;
    }
    case 13: {  // a remote controller unpublishes itself for a while, living on
      if (peers_.units.empty()) return;
      Controller& c = peers_.controllers[static_cast<size_t>(ctx_.config.shape.localControllers) + plan.pick % peers_.units.size()];
      if (!c.peer->up()) return;
      const itc_mbox_id_t mbox = c.peer->mailbox();
      if (ctx_.world.unpublish(kRemoteService, mbox) != NS_OK) return;
      const SimTime back = within(plan.span, 1 * kSecond, 2 * kMinute);
      happened(plan, "unpublish " + c.peer->label() + " for " + spanText(back));
      const std::string scope = peers_.units[static_cast<size_t>(c.unit)].address;
      ctx_.world.after(back, [this, mbox, scope] {
        if (ctx_.world.publish(kRemoteService, "", mbox, scope) == NS_OK) ctx_.note("publish " + scope + "'s controller again");
      });
      return;
    }
    default: {
      const int kind = static_cast<int>(plan.kind) - kOwnFaultKinds;
      const auto told = [this, &plan](const std::string& what) { happened(plan, what); };
      if (kind < ReachFaults::kKinds) {
        reach_.apply(kind, plan.pick, plan.span, plan.detail, told);
      } else {
        wire_.apply(kind - ReachFaults::kKinds, plan.pick, plan.span, plan.detail, recentToDaemon_, told);
      }
      return;
    }
  }
}

void FaultSchedule::slowConfirmsWhileLinkFlaps(size_t unit, Random& r) {
  RemoteUnit& u = peers_.units[unit];
  const SimTime window = r.between(30 * kSecond, 3 * kMinute);
  u.diagNs->setConfirmDelay(1 * kSecond, r.between(2 * kSecond, 60 * kSecond));
  ctx_.note(u.diagNs->label() + " confirms late until " + timeText(ctx_.world.now() + window));
  RemoteUnit* up = &u;
  ctx_.world.after(window, [this, up] {
    ctx_.note(up->diagNs->label() + " confirms at once again");
    up->diagNs->setConfirmDelay(0, 0);
  });
  // The link comes (a subscription is asked for) and goes before its
  // confirm, by the unit's status or by an operator.
  SimTime t = r.between(100 * kMs, 5 * kSecond);
  for (int cycle = static_cast<int>(r.between(1, 4)); cycle > 0; --cycle) {
    const bool byOperator = r.chance(0.3);
    const size_t shell = 1 + r.below(peers_.shells.size() - 1);
    ctx_.world.after(t, [this, unit, byOperator, shell] {
      if (byOperator) {
        shells_.run(shell, {"bbts", "fru", "del", peers_.units[unit].address}, nullptr);
      } else {
        links_.setUnitOperational(unit, false);
      }
    });
    t += r.between(200 * kMs, 5 * kSecond);
    ctx_.world.after(t, [this, unit] { links_.setUnitOperational(unit, true); });
    t += r.between(100 * kMs, 10 * kSecond);
  }
}

}  // namespace dsim
}  // namespace zun
