#include "sim_reach_faults.h"

#include <vector>

#include "zun/peers/frurii_server.h"
#include "zun/peers/tsi_service.h"
#include "zun/peers/usi_server.h"
#include "zun/wire.h"

namespace zun {
namespace dsim {

namespace {
using peers::Packer;
using peers::TsiStage;
using peers::TsiSetupOutcome;
}  // namespace

void ReachFaults::apply(int kind, uint64_t pick, uint64_t span, uint64_t detail, const Happened& happened) {
  HostedPeer& tsi = *peers_.tsi;
  switch (kind) {
    case 0: {  // the TSI service rejects one stage of setups for a while
      const auto stage = static_cast<uint32_t>(1 + detail % 3);
      // Cause 0 too: "Out of resources".
      const auto cause = static_cast<uint32_t>((detail / 3) % 6);
      const SimTime back = within(span, 1 * kSecond, 60 * kSecond);
      if (tsi.command(peers::cmd::kTsiSetReject, Packer().u32(stage).u32(1).u32(cause)) != peers::ControlStatus::Ok)
        return;
      happened("tsi rejects stage " + std::to_string(stage) + " with cause " + std::to_string(cause) + " for " +
               spanText(back));
      ctx_.world.after(back, [this, stage] {
        ctx_.note("tsi accepts stage " + std::to_string(stage) + " again");
        peers_.tsi->command(peers::cmd::kTsiSetReject, Packer().u32(stage).u32(0).u32(0));
      });
      return;
    }
    case 1: {  // the TSI service fails setups, or confirms another session
      const bool failed = detail % 2 == 0;
      const auto outcome = static_cast<uint32_t>(failed ? TsiSetupOutcome::Failed : TsiSetupOutcome::Neither);
      const auto cause = static_cast<uint32_t>((detail / 2) % 6);
      const SimTime back = within(span, 1 * kSecond, 60 * kSecond);
      if (tsi.command(peers::cmd::kTsiSetSetupOutcome, Packer().u32(outcome).u32(cause)) != peers::ControlStatus::Ok)
        return;
      happened(std::string("tsi ") + (failed ? "fails setups with cause " + std::to_string(cause)
                                             : "confirms another session than asked") +
               " for " + spanText(back));
      ctx_.world.after(back, [this] {
        ctx_.note("tsi sets sessions up again");
        peers_.tsi->command(peers::cmd::kTsiSetSetupOutcome,
                            Packer().u32(static_cast<uint32_t>(TsiSetupOutcome::SetUp)).u32(0));
      });
      return;
    }
    case 2: {  // no registration indication follows a registration
      const SimTime back = within(span, 1 * kSecond, 60 * kSecond);
      if (tsi.command(peers::cmd::kTsiSetRegisterInd, Packer().u32(0)) != peers::ControlStatus::Ok) return;
      happened("tsi sends no registration indication for " + spanText(back));
      ctx_.world.after(back, [this] {
        ctx_.note("tsi indicates registrations again");
        peers_.tsi->command(peers::cmd::kTsiSetRegisterInd, Packer().u32(1));
      });
      return;
    }
    case 3: {  // a remote unit's FRU is deleted at FruRii and created again
      if (peers_.units.empty() || !peers_.frurii->up()) return;
      const std::string ldn = peers_.units[pick % peers_.units.size()].ldn;
      if (deleted_.count(ldn) != 0) return;
      if (detail % 3 == 0) {
        deleteAsItConnects(pick % peers_.units.size(), within(span, 100 * kMs, 2 * kMinute), happened);
        return;
      }
      if (peers_.frurii->command(peers::cmd::kFruDelete, Packer().text(ldn)) != peers::ControlStatus::Ok) return;
      const SimTime back = within(span, 100 * kMs, 2 * kMinute);
      const uint32_t instance = peers_.frurii->instance();
      deleted_[ldn] = instance;
      happened("frurii deletes " + ldn + ", creates it again after " + spanText(back));
      ctx_.world.after(back, [this, ldn, instance] { recreate(ldn, instance); });
      return;
    }
    case 4: {  // FruRii or a unit status server refuses connections for a while
      // A unit status server is asked again once its FRU is deleted and
      // created again (accept below).
      std::vector<HostedPeer*> servers{peers_.frurii.get()};
      for (auto& u : peers_.usi) servers.push_back(u.get());
      HostedPeer& server = *servers[pick % servers.size()];
      if (!server.up()) return;
      refuseConnects(server, &server == peers_.frurii.get(), within(span, 1 * kSecond, 60 * kSecond),
                     static_cast<uint32_t>(1 + detail % 5), happened);
      return;
    }
    case 5: {  // the TSI service goes while setups wait at one stage
      if (!tsi.up()) return;
      const auto stage = static_cast<uint32_t>(1 + detail % 4);
      const SimTime gone = within(detail / 4, 500 * kMs, 8 * kSecond);
      const SimTime back = within(span, 100 * kMs, 30 * kSecond);
      if (tsi.command(peers::cmd::kTsiSetSilentFrom, Packer().u32(stage)) != peers::ControlStatus::Ok) return;
      happened("tsi silent from stage " + std::to_string(stage) + ", killed after " + spanText(gone) +
               ", back after " + spanText(back) + " more");
      const uint32_t instance = tsi.instance();
      ctx_.world.after(gone, [this, instance, back] {
        if (!peers_.tsi->up() || peers_.tsi->instance() != instance) return;
        ctx_.note("kill " + peers_.tsi->label() + " with setups waiting");
        peers_.tsi->kill();
        ctx_.world.after(back, [this] {
          if (peers_.tsi->up()) return;
          ctx_.note("restart " + peers_.tsi->label());
          peers_.tsi->start();
        });
      });
      return;
    }
  }
}

// The daemon connects to a server instance once: the refusing instance
// comes up in place of the one it knew, and a good one follows it.
void ReachFaults::refuseConnects(HostedPeer& server, bool frurii, SimTime span, uint32_t cause,
                                 const Happened& happened) {
  const uint32_t command = frurii ? peers::cmd::kFruSetConnectReject : peers::cmd::kUsiSetConnectReject;
  server.kill();
  server.start();
  server.command(command, Packer().u32(1).u32(cause));
  happened("restart " + server.label() + " refusing connections with cause " + std::to_string(cause) + " for " +
           spanText(span));
  HostedPeer* s = &server;
  const uint32_t instance = server.instance();
  refusing_[s] = instance;
  ctx_.world.after(span, [this, s, instance] { accept(s, instance); });
}

void ReachFaults::accept(HostedPeer* server, uint32_t instance) {
  auto it = refusing_.find(server);
  if (it == refusing_.end() || it->second != instance) return;
  refusing_.erase(it);
  // One killed and restarted meanwhile accepts already.
  if (server->up() && server->instance() == instance) {
    ctx_.note("restart " + server->label() + " accepting connections");
    server->kill();
    server->start();
  }
  // The daemon asks a unit status server that refused it again only once
  // the unit's FRU is deleted and created again (not when a new instance
  // comes), as the platform does when the unit comes back.
  for (size_t i = 0; i < peers_.usi.size() && i < peers_.units.size(); ++i) {
    if (peers_.usi[i].get() != server) continue;
    const std::string& ldn = peers_.units[i].ldn;
    if (deleted_.count(ldn) != 0) {
      askAgain_.insert(ldn);
      return;
    }
    cycleFru(ldn);
  }
}

void ReachFaults::cycleFru(const std::string& ldn) {
  if (!peers_.frurii->up()) return;
  if (peers_.frurii->command(peers::cmd::kFruDelete, Packer().text(ldn)) != peers::ControlStatus::Ok) return;
  const uint32_t frurii = peers_.frurii->instance();
  deleted_[ldn] = frurii;
  ctx_.note("frurii deletes " + ldn + " to have its unit status server asked again");
  ctx_.world.after(ctx_.world.random().between(100 * kMs, 2 * kSecond), [this, ldn, frurii] { recreate(ldn, frurii); });
}

void ReachFaults::recreate(const std::string& ldn, uint32_t fruriiInstance) {
  auto it = deleted_.find(ldn);
  if (it == deleted_.end() || it->second != fruriiInstance) return;
  deleted_.erase(it);
  const bool askAgain = askAgain_.erase(ldn) != 0;
  // A later instance created it as it started, perhaps while the unit
  // status server still refused: then once more.
  if (!peers_.frurii->up() || peers_.frurii->instance() != fruriiInstance) {
    if (askAgain) cycleFru(ldn);
    return;
  }
  ctx_.note("frurii creates " + ldn + " again");
  peers_.frurii->command(peers::cmd::kFruCreate, Packer().text("ZunDiagnostics").text(ldn));
}

void ReachFaults::deleteAsItConnects(size_t unit, SimTime back, const Happened& happened) {
  if (unit >= peers_.usi.size()) return;
  HostedPeer& server = *peers_.usi[unit];
  if (!server.up() || refusing_.count(&server) != 0) return;
  server.kill();
  server.start();
  deleteOnConnect_[server.mailbox()] = {peers_.units[unit].ldn, back};
  happened("restart " + server.label() + ", its FRU deleted as the daemon connects, created again after " +
           spanText(back));
}

void ReachFaults::daemonSends(itc_mbox_id_t to, const Bytes& b) {
  auto it = deleteOnConnect_.find(to);
  if (it == deleteOnConnect_.end() || b.size() < 4 || wire::loadHost32(b.data()) != peers::usi::kConnEstablishReq)
    return;
  const std::string ldn = it->second.first;
  const SimTime back = it->second.second;
  deleteOnConnect_.erase(it);
  if (!peers_.frurii->up() || deleted_.count(ldn) != 0) return;
  if (peers_.frurii->command(peers::cmd::kFruDelete, Packer().text(ldn)) != peers::ControlStatus::Ok) return;
  const uint32_t instance = peers_.frurii->instance();
  deleted_[ldn] = instance;
  holdConfirm_.insert(to);
  ctx_.note("frurii deletes " + ldn + " as the daemon connects to its unit status server");
  ctx_.world.after(back, [this, ldn, instance] { recreate(ldn, instance); });
}

// Past the most FruRii's deletion is held back by.
SimTime ReachFaults::holdBack(itc_mbox_id_t from, const Bytes& b) {
  if (holdConfirm_.count(from) == 0 || b.size() < 4 || wire::loadHost32(b.data()) != peers::usi::kConnEstablishCfm)
    return 0;
  holdConfirm_.erase(from);
  return ctx_.config.shape.fruDelay + 200 * kMs;
}

void ReachFaults::tsiNormal() {
  HostedPeer& tsi = *peers_.tsi;
  for (uint32_t stage = 1; stage <= 3; ++stage) tsi.command(peers::cmd::kTsiSetReject, Packer().u32(stage).u32(0).u32(0));
  tsi.command(peers::cmd::kTsiSetSetupOutcome, Packer().u32(static_cast<uint32_t>(TsiSetupOutcome::SetUp)).u32(0));
  tsi.command(peers::cmd::kTsiSetRegisterInd, Packer().u32(1));
}

void ReachFaults::quiet() {
  if (peers_.tsi->up()) tsiNormal();
  // A server that refuses connections is replaced by one that does not.
  const std::map<HostedPeer*, uint32_t> refusing = refusing_;
  for (const auto& r : refusing) accept(r.first, r.second);
  // Twice: a FRU a later FruRii instance created is deleted once more by
  // the first pass, and created again by the second.
  for (int pass = 0; pass < 2; ++pass) {
    const std::map<std::string, uint32_t> deleted = deleted_;
    for (const auto& d : deleted) recreate(d.first, d.second);
  }
  deleted_.clear();
  askAgain_.clear();
  deleteOnConnect_.clear();
  holdConfirm_.clear();
}

}  // namespace dsim
}  // namespace zun
