// The links a remote unit's FRU gives the daemon, followed through what the
// daemon takes from FruRii, the unit status servers and the shells: a FRU
// created, its unit reported operational on the connection the daemon made,
// then the FRU deleted, leaves no link to the unit's address, until an
// operator adds one, the unit is reported again or its FRU is created
// again.  Whenever a status lists such a link, the run fails; and a second
// after each such deletion the checking shell runs "bbts fru status", so the
// rule is seen while the FRU is away.
//
// Left out, to stay exact: a unit whose address an operator added while its
// FRU lived (the link may be the operator's), and reports the daemon may
// have dropped (not on the connection it last confirmed).
#ifndef ZUN_DSIM_SIM_FRU_LINKS_H
#define ZUN_DSIM_SIM_FRU_LINKS_H

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "sim_context.h"
#include "sim_shell_model.h"
#include "sim_unit_peers.h"

namespace zun {
namespace dsim {

class FruLinks {
 public:
  FruLinks(SimContext& ctx, UnitPeers& peers, ShellModel& shells)
      : ctx_(ctx), peers_(peers), shells_(shells), units_(peers.units.size()) {}

  // The two taps of the daemon's ITC.
  void received(itc_mbox_id_t from, const Bytes& b);
  void sent(itc_mbox_id_t to, const Bytes& b);

  // Addresses no status may list now.
  std::set<std::string> gone() const;

 private:
  struct Unit {
    bool created = false;       // the daemon confirmed the FRU's creation since its last deletion
    bool reported = false;      // and took its unit reported operational since
    bool operatorAdded = false; // an operator added its address since the last deletion
    bool gone = false;          // deleted after all of the above, nothing since
    uint32_t usiConnection = 0; // the connection the daemon last took a confirm of
    bool usiConnected = false;
  };
  int unitOfLdn(const std::string& ldn) const;
  int unitOfUsi(itc_mbox_id_t mbox) const;
  bool fromLiveFruRii(itc_mbox_id_t mbox) const;
  void tookCommand(const Bytes& b);

  SimContext& ctx_;
  UnitPeers& peers_;
  ShellModel& shells_;
  std::vector<Unit> units_;
  // Create requests taken, by (FruRii mailbox, procedureRef), and the
  // representations confirmed, by (FruRii mailbox, identifier): the unit.
  std::map<std::pair<itc_mbox_id_t, uint32_t>, int> asked_;
  std::map<std::pair<itc_mbox_id_t, uint32_t>, int> representations_;
};

}  // namespace dsim
}  // namespace zun

#endif  // ZUN_DSIM_SIM_FRU_LINKS_H
