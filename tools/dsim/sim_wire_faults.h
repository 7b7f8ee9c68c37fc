// Faults of the wire: messages of the daemon's services that come garbled
// (cut short, grown past their layout, under a message or sub-message
// number nobody sends) and forged copies of their messages from a stranger.
// The daemon must log and drop what it cannot read and go on as before: the
// models see to that, as they read only what the protocol lets them read.
//
// A garbled message travels in place of the real one only where the
// service's loss would be harmless (sim_message_loss.h), or for the TSI UDP
// service where what it stands for dies with the connection the daemon
// closes on its walk back; otherwise a garbled copy follows the real one.
// A message grown past its layout travels in place of the real one always:
// what follows the layout means nothing.
#ifndef ZUN_DSIM_SIM_WIRE_FAULTS_H
#define ZUN_DSIM_SIM_WIRE_FAULTS_H

#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <utility>

#include "sim_context.h"
#include "sim_message_loss.h"
#include "sim_unconnected_controller.h"
#include "sim_unit_peers.h"

namespace zun {
namespace dsim {

class WireFaults {
 public:
  static constexpr int kKinds = 5;
  using Happened = std::function<void(const std::string& what)>;
  // Recent messages to the daemon, with their senders.
  using Recent = std::deque<std::pair<itc_mbox_id_t, Bytes>>;

  WireFaults(SimContext& ctx, UnitPeers& peers) : ctx_(ctx), peers_(peers), unconnected_(ctx) {}

  // Kind 0 .. kKinds-1: a window in which the TSI UDP service's messages
  // come garbled (0), FruRii's and the unit status servers' (1), the remote
  // name services' (2); forged copies of recent messages (3); setups of a
  // controller never connected (4).
  void apply(int kind, uint64_t span, uint64_t detail, const Recent& recent, const Happened& happened);
  // A message of a service to the daemon: what becomes of it while its
  // window is open.
  void fate(ServiceRole role, itc_mbox_id_t from, const Bytes& bytes, Fate& f);
  UnconnectedController& unconnected() { return unconnected_; }
  // Every window closes.
  void quiet() {
    for (SimTime& t : until_) t = 0;
  }

 private:
  static constexpr int kRoles = 3;  // TSI; FruRii and unit status; remote name services
  static int windowOf(ServiceRole role);
  // A garbled form of b, as role's messages go.
  Bytes garble(int window, const Bytes& b, std::string* how);
  // Whether the garbled form may travel in place of the real message.
  static bool mayReplace(ServiceRole role, const Bytes& b);

  SimContext& ctx_;
  UnitPeers& peers_;
  SimTime until_[kRoles] = {0, 0, 0};
  // The open windows' own stream, seeded by the plan that opened the last.
  Random random_{0};
  UnconnectedController unconnected_;
};

}  // namespace dsim
}  // namespace zun

#endif  // ZUN_DSIM_SIM_WIRE_FAULTS_H
