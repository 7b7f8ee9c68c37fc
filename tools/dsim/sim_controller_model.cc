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
// The daemon answers a setup within its guard of 10 s from taking the
// request; the main loop's wait adds at most a millisecond's tick.
constexpr SimTime kSetupGuard = 10 * kSecond;
constexpr SimTime kTick = kMs;
constexpr SimTime kIndicationWait = 2 * kSecond;
// The routine the controllers send their setups from.
constexpr uint16_t kRequestingRoutine = 9;
// What a remote controller's confirm carries instead of the session's MAC.
constexpr uint64_t kRemoteMac = 0x027A3C000104ull;
constexpr uint32_t kRemoteWords[2] = {770, 10};
// Every setup asks for a MAC of its own, so that its answer can be told apart.
// A setup again under a sessionRef still held asks for another: its first
// octet counts the setups again (locally administered, never multicast).
uint64_t setupMac(size_t controller, uint32_t sessionRef, uint32_t again) {
  const uint64_t first = 0x02 | static_cast<uint64_t>(again % 63) << 2;
  return first << 40 | static_cast<uint64_t>(controller & 0xFF) << 32 | sessionRef;
}

std::string subText(const Bytes& b) {
  if (b.size() < 12) return std::to_string(b.size()) + " bytes";
  const peers::SubHeader h = peers::subHeader(b.data());
  return "sub-message " + std::to_string(h.no) + " from routine " + std::to_string(h.src) + " to routine " +
         std::to_string(h.dest) + ", " + std::to_string(b.size()) + " bytes";
}

// A reject that passes the service's cause on ends in ": <cause text> (<cause>)";
// what is wrong with its cause part, or "" (also when it has none).
std::string causeTextWrong(const std::string& text) {
  if (text.empty() || text.back() != ')') return "";
  const size_t open = text.rfind(" (");
  const size_t colon = text.rfind(": ", open);
  if (open == std::string::npos || colon == std::string::npos || open + 3 > text.size()) return "";
  const std::string digits = text.substr(open + 2, text.size() - open - 3);
  if (digits.empty() || digits.size() > 10 || digits.find_first_not_of("0123456789") != std::string::npos) return "";
  const uint64_t cause = std::stoull(digits);
  const std::string words = text.substr(colon + 2, open - colon - 2);
  const char* expected = cause == 0 ? "Out of resources" : cause == 1 ? "Parameter error" : "Unknown";
  return words == expected ? "" : "cause " + digits + " is \"" + expected + "\"";
}

}  // namespace

void ControllerModel::restart(Controller& c) {
  c.peer->start();
  ctx_.world.nameOf(c.peer->mailbox(), &c.mailboxName);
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
  c.heldProcRef.reset();
  c.replacedProcRef.reset();
  watch(c);
  // Now and then a local controller asks for a session as soon as it is up,
  // before the daemon has found and connected it.
  if (!c.remote && !ctx_.draining && ctx_.world.random().chance(0.3)) {
    Controller* cp = &c;
    const uint32_t instance = c.peer->instance();
    ctx_.world.after(ctx_.world.random().between(0, 200), [this, cp, instance] {
      if (cp->peer->up() && cp->peer->instance() == instance && cp->connects == 0) tick(*cp);
    });
  }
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
      cp->connectionRoutine = h.src;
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
  // Not connected yet: now and then a local controller asks all the same,
  // straight at the daemon's mailbox, and must be rejected.
  const bool early = c.connects == 0;
  if (early && (c.remote || ctx_.draining)) return;
  checkSessionsHeld();
  if (c.setUp && ctx_.world.now() < c.holdUntil && !ctx_.draining) return;
  // Now and then a controller sets a session up again under the sessionRef
  // it holds set up, without releasing it first: the daemon releases the
  // older session and sets the new one up.
  const bool again = c.setUp && !ctx_.draining && c.heldProcRef && ctx_.world.random().chance(0.1);
  if (c.setUp && !again) {
    c.peer->command(peers::cmd::kTcSendRelease,
                    Packer().u32(ITC_NO_MBOX).u32(peers::tc::kOwnRoutine).u32(c.sessionRef));
    c.setUp = false;
    ctx_.note(c.peer->label() + ": release sessionRef " + std::to_string(c.sessionRef));
    return;
  }
  if (ctx_.draining) return;
  peers::TsiSetupRequest r;
  r.sessionRef = again ? c.sessionRef : ++c.sessionRef;
  r.pcepNumber = static_cast<uint32_t>(ctx_.world.random().between(1, 8));
  const uint64_t mac = setupMac(c.index, r.sessionRef, again ? ++c.setupsAgain : 0);
  for (size_t i = 0; i < r.mac.size(); ++i) r.mac[i] = static_cast<uint8_t>(mac >> (8 * (5 - i)));
  if (c.peer->command(peers::cmd::kTcSendSetup, Packer()
                                                    .u32(early ? ctx_.daemon : ITC_NO_MBOX)
                                                    .u32(peers::tc::kOwnRoutine)
                                                    .u32(peers::tc::kTsiProxyRoutine)
                                                    .bytes(r.payload())) != peers::ControlStatus::Ok)
    return;
  tsi_.forgetMac(c.mac);
  c.replacedProcRef.reset();
  if (again) {
    c.replacedProcRef = c.heldProcRef;
    c.replacedTsiInstance = c.tsiInstance;
    c.setUp = false;
  }
  c.heldProcRef.reset();
  c.outstanding = true;
  c.sentAt = ctx_.world.now();
  c.mac = mac;
  c.pcepNumber = r.pcepNumber;
  c.takenAt = -1;
  c.answerSent = false;
  c.tsiInstance = peers_.tsi->instance();
  ++ctx_.report.setups;
  ctx_.note(c.peer->label() + ": setup sessionRef " + std::to_string(c.sessionRef) +
            (early ? ", not connected yet" : "") + (again ? ", again while it holds it set up" : ""));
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

Controller* ControllerModel::byMailboxName(const std::string& name) {
  if (name.empty()) return nullptr;
  for (Controller& c : peers_.controllers)
    if (c.mailboxName == name) return &c;
  return nullptr;
}

void ControllerModel::daemonTook(Controller& c, itc_mbox_id_t from, const Bytes& b) {
  if (!c.outstanding || c.takenAt >= 0 || !c.peer->up() || from != c.peer->mailbox()) return;
  if (b.size() < 12 || wire::loadHost32(b.data()) != peers::kSubMessageSignal) return;
  const peers::SubHeader h = peers::subHeader(b.data());
  if (h.dest == peers::tc::kTsiProxyRoutine && h.no == peers::tc::kSetupReq) c.takenAt = ctx_.world.now();
}

void ControllerModel::daemonSent(Controller& c, itc_mbox_id_t to, const Bytes& b) {
  auto who = [&c, to] { return c.peer->label() + " (mailbox " + std::to_string(to) + ")"; };
  if (b.size() < 12 || wire::loadHost32(b.data()) != peers::kSubMessageSignal) {
    ctx_.fail("the daemon sends a controller only sub-messages: " + who() + " is sent " + subText(b));
    return;
  }
  const peers::SubHeader h = peers::subHeader(b.data());
  if (h.dest == peers::tc::kConnectRoutine) {
    if (h.no != peers::tc::kConnectReq || b.size() != peers::tc::kConnectReqSize || wire::loadBe32(b.data() + 12) != 2)
      ctx_.fail("a connect request is sub-message 0 of 16 bytes carrying 2: " + who() + " is sent " + subText(b));
    return;
  }
  if (h.src != peers::tc::kTsiProxyRoutine || h.dest != kRequestingRoutine ||
      (h.no != peers::tc::kSetupCfm && h.no != peers::tc::kSetupRej)) {
    ctx_.fail("the daemon sends a controller connect requests to routine 8 and setup answers from routine 0 to "
              "the requesting routine " +
              std::to_string(kRequestingRoutine) + ": " + who() + " is sent " + subText(b));
    return;
  }
  // A gone instance's answer was on its way before the daemon learnt of
  // its death, or answers a stale request of it: only its form is checked.
  const bool live = c.peer->up() && to == c.peer->mailbox();
  if (live) {
    checkAnswer(c, b);
  } else if (h.no == peers::tc::kSetupRej) {
    checkReject(c, b, false);
  } else if (b.size() != peers::tc::kSetupCfmSize) {
    ctx_.fail("a setup confirm is 36 bytes: " + who() + " is sent " + subText(b));
  }
}

void ControllerModel::checkAnswer(Controller& c, const Bytes& b) {
  const peers::SubHeader h = peers::subHeader(b.data());
  const std::string what = h.no == peers::tc::kSetupCfm ? "a setup confirm" : "a setup reject";
  if (!c.outstanding || c.answerSent || c.takenAt < 0) {
    ctx_.fail("every setup request answered exactly once: " + c.peer->label() + " is sent " + what + " (" +
              subText(b) + ") with " +
              (!c.outstanding ? std::string("no setup outstanding")
                              : c.answerSent ? std::string("its setup answered already")
                                             : std::string("its setup not yet taken by the daemon")) +
              " (sessionRef " + std::to_string(c.sessionRef) + ")");
    return;
  }
  c.answerSent = true;
  const SimTime took = ctx_.world.now() - c.takenAt;
  if (took > kSetupGuard + kTick) {
    ctx_.fail("a setup is answered within its 10 s guard: " + c.peer->label() + " sessionRef " +
              std::to_string(c.sessionRef) + " taken at " + timeText(c.takenAt) + " is answered after " +
              spanText(took));
    return;
  }
  checkReplacedWalkedBack(c);
  if (h.no == peers::tc::kSetupCfm) {
    checkConfirm(c, b);
    c.heldProcRef = tsi_.procRefForMac(c.mac);
  } else {
    checkReject(c, b, true);
  }
  tsi_.forgetMac(c.mac);
}

// The daemon releases the older session as it takes the setup that replaces
// it: by the new setup's answer its walk back has begun, unless the
// service instance that held it went meanwhile (and the session with it).
void ControllerModel::checkReplacedWalkedBack(Controller& c) {
  if (!c.replacedProcRef) return;
  const uint32_t procRef = *c.replacedProcRef;
  c.replacedProcRef.reset();
  if (!peers_.tsi->up() || peers_.tsi->instance() != c.replacedTsiInstance) return;
  if (!tsi_.walkedBackOrGone(procRef))
    ctx_.fail("a setup again under a sessionRef held set up releases the older session: " + c.peer->label() +
              " sessionRef " + std::to_string(c.sessionRef) + " is answered while procRef " + std::to_string(procRef) +
              " is still held at the service, not walked back");
}

void ControllerModel::checkConfirm(Controller& c, const Bytes& b) {
  std::string wrong;
  if (b.size() != peers::tc::kSetupCfmSize) {
    wrong = std::to_string(b.size()) + " bytes";
  } else {
    const uint32_t handle = wire::loadBe32(b.data() + 12);
    const uint32_t pcep = wire::loadBe32(b.data() + 16);
    const uint16_t sub = wire::loadBe16(b.data() + 20);
    const uint64_t mac = macNumber(b.data() + 22);
    const uint32_t word1 = wire::loadBe32(b.data() + 28), word2 = wire::loadBe32(b.data() + 32);
    const std::optional<uint32_t> given = tsi_.handleForMac(c.mac);
    const peers::TsiSetupRequest asked;
    if (!given || handle != *given)
      wrong += " handle " + std::to_string(handle) + " where the service gave " +
               (given ? std::to_string(*given) : std::string("none"));
    if (pcep != c.pcepNumber || sub != asked.pcepSubNumber)
      wrong += " PCEP " + std::to_string(pcep) + "/" + std::to_string(sub) + " for " + std::to_string(c.pcepNumber) +
               "/" + std::to_string(asked.pcepSubNumber);
    if (mac != (c.remote ? kRemoteMac : c.mac)) wrong += " a MAC not its own";
    if (word1 != (c.remote ? kRemoteWords[0] : 0) || word2 != (c.remote ? kRemoteWords[1] : 0))
      wrong += " words " + std::to_string(word1) + "/" + std::to_string(word2);
  }
  if (!wrong.empty())
    ctx_.fail("a setup confirm carries that setup's session as the service gave it: " + c.peer->label() +
              (c.remote ? " (remote)" : " (local)") + " sessionRef " + std::to_string(c.sessionRef) + " gets" + wrong);
}

void ControllerModel::checkReject(Controller& c, const Bytes& b, bool live) {
  const size_t n = b.size() >= 14 ? wire::loadBe16(b.data() + 12) : 0;
  if (b.size() < 16 || n == 0 || b.size() != n + 16 || b[14 + n] != 0) {
    ctx_.fail("a setup reject carries its text's length, the text and a NUL: " + c.peer->label() + " is sent " +
              subText(b));
    return;
  }
  const std::string text(reinterpret_cast<const char*>(b.data() + 14), n);
  const std::string wrongCause = causeTextWrong(text);
  if (!wrongCause.empty())
    ctx_.fail("a reject with the service's cause names the cause in words and in decimal: " + c.peer->label() +
              " is told \"" + text + "\" (" + wrongCause + ")");
  // The indication's wait runs out 2 s after the register confirm.
  if (live && text == "Failed to associate PCEP: Invalid LDN") {
    const std::optional<SimTime> registered = tsi_.registeredAt(c.mac);
    const SimTime waited = registered ? ctx_.world.now() - *registered : -1;
    if (waited < kIndicationWait || waited > kIndicationWait + kTick)
      ctx_.fail("the registration indication is waited for 2 s: " + c.peer->label() + " sessionRef " +
                std::to_string(c.sessionRef) + " is told \"" + text + "\" " +
                (registered ? spanText(waited) + " after the register confirm" : std::string("with no register confirm")));
  }
  // The guard's reject comes when the guard runs out, not before.
  if (live && text == "TSI UDP service did not answer" &&
      ctx_.world.now() - c.takenAt < kSetupGuard)
    ctx_.fail("a setup guard runs out after 10 s: " + c.peer->label() + " sessionRef " + std::to_string(c.sessionRef) +
              " is told \"" + text + "\" after " + spanText(ctx_.world.now() - c.takenAt));
}

}  // namespace dsim
}  // namespace zun
