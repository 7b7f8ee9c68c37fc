// "bbts tsi status" and "bbts fru status" held whole against the world.
//
// Whenever a shell runs one, its output is read (every line, strictly) at
// the moment the daemon ends the command, when nothing has moved since the
// daemon wrote it, and compared with what the world knows then: every
// counter with the world's own tally, every controller with the mailbox,
// road, name and reference it connected with, every session a live
// controller holds confirmed with its sessionRef and handle, the service
// with the instances the daemon located.  Once quiet, the outputs must
// list exactly what lives: every controller, no session, the live service,
// every remote unit's link active.
#ifndef ZUN_DSIM_SIM_STATUS_CHECK_H
#define ZUN_DSIM_SIM_STATUS_CHECK_H

#include <map>
#include <string>

#include "DiagHandlerView.h"
#include "sim_context.h"
#include "sim_daemon_tally.h"
#include "sim_fru_links.h"
#include "sim_status_reader.h"
#include "sim_unit_peers.h"

namespace zun {
namespace dsim {

class StatusChecks {
 public:
  StatusChecks(SimContext& ctx, UnitPeers& peers, const DaemonTally& tally)
      : ctx_(ctx), peers_(peers), tally_(tally) {}

  // The daemon's sent tap, before the tally counts the message: a print
  // collects, the end of a status command checks it.
  void sent(itc_mbox_id_t to, const Bytes& b);

  // The daemon's own tables, checked at quiet points beside the outputs.
  void setView(const DiagHandlerView* view) { view_ = view; }
  // The links a deleted FRU took with it, checked in every fru status.
  void setFruLinks(const FruLinks* links) { fruLinks_ = links; }

  // Once quiet and released, everything back: the output, then the tables.
  void checkQuietTsi(const std::string& out);
  void checkQuietFru(const std::string& out);

 private:
  void checkTsi(const std::string& out);
  void checkFru(const std::string& out);
  void checkCounters(const TsiStatus& s, const std::string& out);
  void checkControllers(const TsiStatus& s, const std::string& out);
  void checkSessions(const TsiStatus& s, const std::string& out);
  void failWith(const std::string& invariant, const std::string& out);

  SimContext& ctx_;
  UnitPeers& peers_;
  const DaemonTally& tally_;
  const DiagHandlerView* view_ = nullptr;
  const FruLinks* fruLinks_ = nullptr;
  std::map<itc_mbox_id_t, std::string> printed_;  // by shell mailbox, the current command's
};

}  // namespace dsim
}  // namespace zun

#endif  // ZUN_DSIM_SIM_STATUS_CHECK_H
