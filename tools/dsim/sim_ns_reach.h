// The daemon's name server at its worst: on some seeds it refuses the
// daemon's publish, or has lost the name by the time the daemon unpublishes
// it, and now and then it sends the daemon a signal broken in one of the
// ways the daemon's name-server handler guards against (too short, a string
// without its end, an extra string past the signal, a response to a
// subscription never asked for, an instance of a subscription never made).
// None of them may change what the daemon does.
#ifndef ZUN_DSIM_SIM_NS_REACH_H
#define ZUN_DSIM_SIM_NS_REACH_H

#include <vector>

#include "sim_context.h"
#include "zun/ns_handler.h"

namespace zun {
namespace dsim {

class NameServerReach {
 public:
  explicit NameServerReach(SimContext& ctx);

  // The daemon's name-server library, refusing or losing as this seed drew.
  NsLibrary wrap(NsLibrary lib) const;
  // Sends the first broken signal; each sends the next when its time comes.
  void start();

  // Every broken signal, for the tests.
  static std::vector<Bytes> brokenSignals();

 private:
  void sendNext();

  SimContext& ctx_;
  Random random_;  // a stream of its own
  bool refusePublish_ = false;
  bool loseName_ = false;
};

}  // namespace dsim
}  // namespace zun

#endif  // ZUN_DSIM_SIM_NS_REACH_H
