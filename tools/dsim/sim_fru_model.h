// The model of the FruRii server's and the unit status servers' side: the
// daemon is their client and sends each only the requests of its
// interface.
#ifndef ZUN_DSIM_SIM_FRU_MODEL_H
#define ZUN_DSIM_SIM_FRU_MODEL_H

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

 private:
  SimContext& ctx_;
};

}  // namespace dsim
}  // namespace zun

#endif  // ZUN_DSIM_SIM_FRU_MODEL_H
