// The fault schedule of a simulated unit.  It has a stream of draws of its
// own: each slot (its time, kind, target and how long it lasts) is drawn
// whole whether it happens or not, so a run of 2 days is the first 2 days of
// the run of 30, and a slot left out moves no other.  It also decides the
// fate of each message between the daemon and its services while a
// message-fault window is open.
#ifndef ZUN_DSIM_SIM_FAULTS_H
#define ZUN_DSIM_SIM_FAULTS_H

#include <cstdint>
#include <deque>
#include <string>
#include <utility>

#include "sim_context.h"
#include "sim_controller_model.h"
#include "sim_diag_ns_stall.h"
#include "sim_message_loss.h"
#include "sim_reach_faults.h"
#include "sim_remote_links.h"
#include "sim_shell_model.h"
#include "sim_unit_peers.h"
#include "sim_wire_faults.h"

namespace zun {
namespace dsim {

// The kinds of fault: the schedule's own, then the reaching ones, then the
// wire's.
constexpr int kOwnFaultKinds = 14;
constexpr int kFaultKinds = kOwnFaultKinds + ReachFaults::kKinds + WireFaults::kKinds;

// One slot of the schedule.
struct FaultPlan {
  uint64_t index = 0;
  uint64_t kind = 0;
  uint64_t pick = 0;    // which peer, controller, unit, shell or message
  uint64_t span = 0;    // how long it lasts, in the kind's own range
  uint64_t detail = 0;  // the kind's own: a stage
  Bytes garbage;
};

class FaultSchedule {
 public:
  FaultSchedule(SimContext& ctx, UnitPeers& peers, ControllerModel& controllers, ShellModel& shells,
                RemoteLinks& links)
      : ctx_(ctx),
        peers_(peers),
        controllers_(controllers),
        shells_(shells),
        links_(links),
        faultRandom_(streamSeed(ctx.config.seed, 1)),
        reach_(ctx, peers),
        wire_(ctx, peers),
        stall_(ctx, peers, links) {}

  UnconnectedController& unconnected() { return wire_.unconnected(); }
  WireFaults& wire() { return wire_; }
  // Draws the first slot; each slot draws the next when its time comes.
  void start() { scheduleNext(); }
  // The world's fault hook.
  Fate messageFate(itc_mbox_id_t from, itc_mbox_id_t to, const Bytes& bytes);
  // A quiet point: the open message-fault window closes.
  void quiet() {
    messageFaultsUntil_ = 0;
    reach_.quiet();
    wire_.quiet();
    stall_.quiet();
  }

 private:
  void scheduleNext();
  void apply(const FaultPlan& plan);
  void happened(const FaultPlan& plan, const std::string& what);
  HostedPeer* servicePeer(uint64_t pick);
  // What part a service of the unit plays (one of isService's).
  ServiceRole roleOf(itc_mbox_id_t service) const;
  // The most the unit holds back an answer of this sender.
  SimTime answerDelay(itc_mbox_id_t from) const;
  // The remote unit's name service confirms late while the daemon's link to
  // it comes and goes.
  void slowConfirmsWhileLinkFlaps(size_t unit, Random& r);

  SimContext& ctx_;
  UnitPeers& peers_;
  ControllerModel& controllers_;
  ShellModel& shells_;
  RemoteLinks& links_;
  Random faultRandom_;  // the schedule's own stream
  // The open message-fault window's own stream, seeded by its plan: a
  // replayed window gives its messages the same fates.
  Random messageRandom_{0};
  uint64_t nextFault_ = 0;
  bool injected_ = false;
  SimTime messageFaultsUntil_ = 0;
  ReachFaults reach_;
  WireFaults wire_;
  DiagNsStall stall_;
  std::deque<std::pair<itc_mbox_id_t, Bytes>> recentToDaemon_;
};

}  // namespace dsim
}  // namespace zun

#endif  // ZUN_DSIM_SIM_FAULTS_H
