// The world's own count of what the daemon was asked and what it answered,
// tallied where the messages are seen: every message the daemon takes from
// its mailbox and every one it sends.  The daemon's "bbts tsi status" must
// say the same.  It also remembers who is who: every controller mailbox the
// unit ever had (its road, its name, the reference it connected with, the
// handle of its last confirmed session), the TSI UDP service instances the
// daemon located, and the shells that ran commands.
#ifndef ZUN_DSIM_SIM_DAEMON_TALLY_H
#define ZUN_DSIM_SIM_DAEMON_TALLY_H

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "DiagHandlerView.h"
#include "sim_context.h"
#include "sim_unit_peers.h"

namespace zun {
namespace dsim {

struct WorldCounts {
  uint64_t setupsRequested = 0;  // setup requests taken by routine 0, readable or not
  uint64_t setupsConfirmed = 0;
  std::map<std::string, uint64_t> rejected;  // by reason, as the status labels it
  uint64_t releasesRequested = 0;
  uint64_t servicesFound = 0;  // TSI UDP service instances located
  uint64_t localConnected = 0;
  uint64_t remoteConnected = 0;
  uint64_t commandsRun = 0;  // answered: ended or rejected
  uint64_t commandsFailed = 0;
  // Sessions the TSI UDP handler held when it took the notice that its
  // service instance died: all of them go with it.
  uint64_t sessionsForgottenWithService = 0;

  uint64_t rejectedCount(const std::string& reason) const {
    auto it = rejected.find(reason);
    return it == rejected.end() ? 0 : it->second;
  }
};

// A Trace Controller mailbox as the world knows it.
struct KnownController {
  bool remote = false;
  std::string name;                 // the mailbox's name
  bool confirmed = false;           // it confirmed a connect
  uint32_t reference = 0;           // the one it confirmed with
  bool confirmedSession = false;    // the daemon confirmed a setup to it
  uint32_t lastHandle = 0;          // of that confirm
};

class DaemonTally {
 public:
  DaemonTally(SimContext& ctx, UnitPeers& peers) : ctx_(ctx), peers_(peers) {}

  // The two taps of the daemon's ITC.
  void received(itc_mbox_id_t from, const Bytes& b);
  void sent(itc_mbox_id_t to, const Bytes& b);

  // The handler's table, read as the daemon takes a message.
  void setView(const DiagHandlerView* view) { view_ = view; }

  const WorldCounts& counts() const { return counts_; }
  // Null for a mailbox that never was a controller's.
  const KnownController* controller(itc_mbox_id_t mbox) const;
  // Whether the mailbox ever asked for a setup (a controller connected or not).
  bool askedForSetups(itc_mbox_id_t mbox) const { return askers_.count(mbox) != 0; }
  // Every TSI UDP service instance the daemon located.
  const std::set<itc_mbox_id_t>& servicesFound() const { return servicesFound_; }
  bool wasService(itc_mbox_id_t mbox) const { return tsiMailboxes_.count(mbox) != 0; }

  // The reason a reject text gives, as the status labels it; empty for a
  // text the daemon has no reason for.
  static std::string rejectReason(const std::string& text);

 private:
  // Peers' mailboxes are learnt while they live: a mailbox that talks to
  // the daemon lived when the daemon last spoke to it, or when it spoke.
  void learn();

  SimContext& ctx_;
  UnitPeers& peers_;
  const DiagHandlerView* view_ = nullptr;
  WorldCounts counts_;
  std::vector<itc_mbox_id_t> lastControllerMailbox_;  // by controller index
  std::map<itc_mbox_id_t, KnownController> controllers_;
  itc_mbox_id_t lastTsiMailbox_ = ITC_NO_MBOX;
  std::set<itc_mbox_id_t> tsiMailboxes_;
  std::set<itc_mbox_id_t> askers_;
  std::set<itc_mbox_id_t> servicesFound_;
  std::set<itc_mbox_id_t> shells_;  // mailboxes that sent a command request
};

}  // namespace dsim
}  // namespace zun

#endif  // ZUN_DSIM_SIM_DAEMON_TALLY_H
