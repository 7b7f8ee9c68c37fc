// The daemon's counterparts in one simulated unit, as the parts of the unit
// (models, fault schedule, quiet points) reach them.
#ifndef ZUN_DSIM_SIM_UNIT_PEERS_H
#define ZUN_DSIM_SIM_UNIT_PEERS_H

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sim_diag_ns.h"
#include "sim_peers.h"
#include "sim_world.h"

namespace zun {
namespace dsim {

// What the daemon looks for on remote units, and a remote controller's
// mailbox name on its own unit.
constexpr const char* kRemoteService = "zun-tracecontroller";

// A Trace Controller and what its model knows of its one setup at a time.
struct Controller {
  std::unique_ptr<HostedPeer> peer;
  bool remote = false;
  int unit = -1;            // remote: index of its unit
  int connects = 0;         // connect requests the peer's instance received
  uint16_t connectionRoutine = 0;  // the daemon's routine that sent the last
  bool outstanding = false;
  SimTime sentAt = 0;
  uint32_t sessionRef = 0;
  bool setUp = false;
  bool keepConnectsOnce = false;  // the injected bug: the next restart forgets nothing
  bool leaving = false;           // disconnected, about to go
  SimTime holdUntil = 0;          // the set-up session is released from then on
  uint32_t tsiInstance = 0;       // of the TSI service the setup request went to
  size_t index = 0;               // in UnitPeers::controllers
  std::string mailboxName;        // the same for every instance
  // The outstanding setup: its MAC (unique per setup), its PCEP number,
  // when the daemon took the request (-1: not yet), and whether the daemon
  // has sent its answer.
  uint64_t mac = 0;
  uint32_t pcepNumber = 0;
  SimTime takenAt = -1;
  bool answerSent = false;
  // The daemon's session behind the confirmed setup, and the one that a
  // setup again under the same sessionRef replaces: the daemon must walk it
  // back as it takes the new setup.
  std::optional<uint32_t> heldProcRef;
  std::optional<uint32_t> replacedProcRef;
  uint32_t replacedTsiInstance = 0;
  uint32_t setupsAgain = 0;
};

// A remote unit behind its link, with its own zun-diagns.
struct RemoteUnit {
  std::string address;
  std::string ldn;
  std::unique_ptr<SimDiagNs> diagNs;
  bool linkUp = true;
  itc_mbox_id_t linkMailbox = ITC_NO_MBOX;
};

struct UnitPeers {
  std::unique_ptr<HostedPeer> tsi;
  std::unique_ptr<HostedPeer> frurii;
  std::vector<std::unique_ptr<HostedPeer>> usi;  // one per remote unit
  std::vector<Controller> controllers;           // the local ones first
  std::vector<RemoteUnit> units;
  std::vector<std::unique_ptr<Shell>> shells;    // shell 0 is the quiet point's
  itc_mbox_id_t stranger = ITC_NO_MBOX;

  bool isRemoteNameService(itc_mbox_id_t mbox) const {
    for (const RemoteUnit& u : units)
      if (u.diagNs->mailbox() == mbox) return true;
    return false;
  }
  bool isService(itc_mbox_id_t mbox) const {
    if (mbox == tsi->mailbox() || mbox == frurii->mailbox()) return true;
    for (const auto& u : usi)
      if (u->mailbox() == mbox) return true;
    return isRemoteNameService(mbox);
  }
};

}  // namespace dsim
}  // namespace zun

#endif  // ZUN_DSIM_SIM_UNIT_PEERS_H
