// The model of the FruRii server's and the unit status servers' side: the
// daemon is their client and sends each only the requests of its
// interface, and a unit status server a close only of a connection it
// confirmed.
#ifndef ZUN_DSIM_SIM_FRU_MODEL_H
#define ZUN_DSIM_SIM_FRU_MODEL_H

#include <cstdint>
#include <map>
#include <set>

#include "sim_context.h"

namespace zun {
namespace dsim {

class FruModel {
 public:
  explicit FruModel(SimContext& ctx) : ctx_(ctx) {}

  // The daemon sent bytes to a mailbox of the FruRii server, or of a unit
  // status server.
  void daemonSentToFruRii(itc_mbox_id_t to, const Bytes& bytes);
  void daemonSentToUsi(itc_mbox_id_t to, const Bytes& bytes);
  // The daemon took bytes from a mailbox of a unit status server.
  void daemonTookFromUsi(itc_mbox_id_t from, const Bytes& bytes);

 private:
  SimContext& ctx_;
  // The connections each unit status server mailbox confirmed to the
  // daemon: the only ones it may close (one it no longer waits for, too).
  std::map<itc_mbox_id_t, std::set<uint32_t>> confirmed_;
};

}  // namespace dsim
}  // namespace zun

#endif  // ZUN_DSIM_SIM_FRU_MODEL_H
