#include "sim_controller_model.h"

#include "zun/peers/trace_controller.h"
#include "zun/peers/tsi_service.h"
#include "zun/wire.h"

namespace zun {
namespace dsim {

namespace {

using peers::Packer;

// Longest a controller waits for the answer to a setup: every stage of the
// walk has a 10 s guard, a release a 3 s pause.
constexpr SimTime kSetupAnswerBound = 3 * kMinute;

}  // namespace

void ControllerModel::restart(Controller& c) {
  c.peer->start();
  // A remote controller publishes itself at its own unit's name server, whose
  // zun-diagns tells the daemon.
  if (c.remote)
    ctx_.world.publish(kRemoteService, "", c.peer->mailbox(), peers_.units[static_cast<size_t>(c.unit)].address);
  if (c.keepConnectsOnce)
    c.keepConnectsOnce = false;
  else
    c.connects = 0;
  c.outstanding = false;
  c.setUp = false;
  c.leaving = false;
  watch(c);
}

void ControllerModel::killed(Controller& c) {
  c.peer->kill();
  c.outstanding = false;
}

void ControllerModel::watch(Controller& c) {
  Controller* cp = &c;
  c.peer->setWatch([this, cp](itc_mbox_id_t from, const Bytes& b) {
    if (b.size() < 12 || wire::loadHost32(b.data()) != peers::kSubMessageSignal) return;
    const peers::SubHeader h = peers::subHeader(b.data());
    if (h.dest == peers::tc::kConnectRoutine && h.no == peers::tc::kConnectReq) {
      ++cp->connects;
      ctx_.note(cp->peer->label() + ": connect request from " + std::to_string(from));
      if (cp->connects > 1)
        ctx_.fail("at most one connection per controller instance: " + cp->peer->label() + " instance " +
                  std::to_string(cp->peer->instance()) + " got connect request " + std::to_string(cp->connects));
      return;
    }
    if (h.dest == peers::tc::kConnectRoutine) return;
    if (h.no != peers::tc::kSetupCfm && h.no != peers::tc::kSetupRej) return;
    if (!cp->outstanding) {
      ctx_.fail("every setup request answered exactly once: " + cp->peer->label() + " got an answer (sub-message " +
                std::to_string(h.no) + ") to no outstanding setup (sessionRef " + std::to_string(cp->sessionRef) + ")");
      return;
    }
    cp->outstanding = false;
    cp->setUp = h.no == peers::tc::kSetupCfm;
    // Some sessions are held past every guard of the setup.
    const bool held = ctx_.world.random().chance(0.05);
    cp->holdUntil = ctx_.world.now() + (held ? ctx_.world.random().between(10 * kSecond, kMinute) : 0);
    ctx_.note(cp->peer->label() + (cp->setUp ? ": setup confirmed" : ": setup rejected") + " sessionRef " +
              std::to_string(cp->sessionRef));
  });
}

void ControllerModel::tick(Controller& c) {
  if (!c.peer->up() || c.leaving) return;
  if (c.outstanding) {
    if (ctx_.world.now() - c.sentAt > kSetupAnswerBound)
      ctx_.fail("every setup request answered: " + c.peer->label() + " sessionRef " + std::to_string(c.sessionRef) +
                " unanswered since " + timeText(c.sentAt));
    return;
  }
  if (c.connects == 0) return;
  checkSessionsHeld();
  if (c.setUp && ctx_.world.now() < c.holdUntil && !ctx_.draining) return;
  if (c.setUp) {
    c.peer->command(peers::cmd::kTcSendRelease,
                    Packer().u32(ITC_NO_MBOX).u32(peers::tc::kOwnRoutine).u32(c.sessionRef));
    c.setUp = false;
    ctx_.note(c.peer->label() + ": release sessionRef " + std::to_string(c.sessionRef));
    return;
  }
  if (ctx_.draining) return;
  peers::TsiSetupRequest r;
  r.sessionRef = ++c.sessionRef;
  r.pcepNumber = static_cast<uint32_t>(ctx_.world.random().between(1, 8));
  if (c.peer->command(peers::cmd::kTcSendSetup, Packer()
                                                    .u32(ITC_NO_MBOX)
                                                    .u32(peers::tc::kOwnRoutine)
                                                    .u32(peers::tc::kTsiProxyRoutine)
                                                    .bytes(r.payload())) != peers::ControlStatus::Ok)
    return;
  c.outstanding = true;
  c.sentAt = ctx_.world.now();
  c.tsiInstance = peers_.tsi->instance();
  ++ctx_.report.setups;
  ctx_.note(c.peer->label() + ": setup sessionRef " + std::to_string(c.sessionRef));
}

// A session confirmed to a controller stays set up at the service until the
// controller releases it, unless the controller or the service instance
// went meanwhile (a unit out of operation keeps its controllers' sessions).
// The service may hold more (releases on their way), never fewer.
void ControllerModel::checkSessionsHeld() {
  if (!peers_.tsi->up()) return;
  uint32_t held = 0;
  for (const Controller& c : peers_.controllers) {
    if (c.setUp && c.peer->up() && !c.leaving && c.tsiInstance == peers_.tsi->instance()) ++held;
  }
  if (held == 0) return;
  const uint32_t sessions = tsi_.held().sessions;
  if (sessions < held)
    ctx_.fail("a session confirmed to a live controller stays set up at the service until its release: " +
              std::to_string(held) + " confirmed and held, the service holds " + std::to_string(sessions));
}

// A controller that stops cleanly disconnects first and goes a little
// later: meanwhile its mailbox lives, and the daemon must have let go of it.
bool ControllerModel::leaveCleanly(Controller& c, SimTime gone, SimTime back) {
  if (c.peer->command(peers::cmd::kTcSendDisconnect, Packer()) != peers::ControlStatus::Ok) return false;
  c.leaving = true;
  // Reported again meanwhile (its unit back in operation, its name service
  // restarted), it may be connected again, once.
  c.connects = 0;
  Controller* cp = &c;
  const itc_mbox_id_t mbox = c.peer->mailbox();
  const uint32_t instance = c.peer->instance();
  auto same = [cp, instance] { return cp->peer->up() && cp->peer->instance() == instance; };
  // A controller's messages are never slowed: a second is plenty.
  ctx_.world.after(kSecond, [this, cp, mbox, same] {
    if (same() && cp->connects == 0 && ctx_.world.monitorsOn(ctx_.daemon, mbox) != 0)
      ctx_.fail("the daemon watches no controller that disconnected: " + cp->peer->label() + " (mailbox " +
                std::to_string(mbox) + ") is watched " + std::to_string(ctx_.world.monitorsOn(ctx_.daemon, mbox)) +
                " times");
  });
  ctx_.world.after(gone, [this, cp, same, back] {
    if (!same()) return;
    ctx_.note("kill " + cp->peer->label() + " after its disconnect");
    killed(*cp);
    ctx_.world.after(back, [this, cp] {
      if (cp->peer->up() || (cp->remote && !peers_.units[static_cast<size_t>(cp->unit)].linkUp)) return;
      ctx_.note("restart " + cp->peer->label());
      restart(*cp);
    });
  });
  return true;
}

}  // namespace dsim
}  // namespace zun
