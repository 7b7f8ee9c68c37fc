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
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "sim_context.h"
#include "sim_message_loss.h"
#include "sim_unconnected_controller.h"
#include "sim_unit_peers.h"

namespace zun {
namespace dsim {

class WireFaults {
 public:
  static constexpr int kKinds = 6;
  using Happened = std::function<void(const std::string& what)>;
  // Recent messages to the daemon, with their senders.
  using Recent = std::deque<std::pair<itc_mbox_id_t, Bytes>>;

  WireFaults(SimContext& ctx, UnitPeers& peers) : ctx_(ctx), peers_(peers), unconnected_(ctx) {}

  // Kind 0 .. kKinds-1: a window in which the TSI UDP service's messages
  // come garbled (0), FruRii's and the unit status servers' (1), the remote
  // name services' (2, with one of them restarted in it, so that they
  // talk); forged copies of recent messages (3); setups of a controller
  // never connected (4); a remote name service restarted refusing
  // connections or subscriptions with one of the protocol's causes, then
  // restarted accepting them (5).
  void apply(int kind, uint64_t pick, uint64_t span, uint64_t detail, const Recent& recent,
             const Happened& happened);
  // A message of a service to the daemon: what becomes of it while its
  // window is open.
  void fate(ServiceRole role, itc_mbox_id_t from, const Bytes& bytes, Fate& f);
  UnconnectedController& unconnected() { return unconnected_; }
  // The daemon handed ITC a message to give back as a locate's reply or a
  // monitor's notice: its routines' ones are kept for a stranger to forge.
  void daemonPrepared(bool monitor, const Bytes& bytes);
  // Every window closes; a refusing name service is replaced by one that
  // accepts.
  void quiet();

 private:
  static constexpr int kRoles = 3;  // TSI; FruRii and unit status; remote name services
  static int windowOf(ServiceRole role);
  // A garbled form of b, as role's messages go.
  Bytes garble(int window, const Bytes& b, std::string* how);
  // Whether the garbled form may travel in place of the real message.
  static bool mayReplace(ServiceRole role, const Bytes& b);
  static size_t cutCeiling(int window, const Bytes& b);
  // Restarts the name service of unit pick, which then refuses as told.
  bool restartNameService(uint64_t pick, uint16_t reject, int16_t cause);

  SimContext& ctx_;
  UnitPeers& peers_;
  // Forgeries of FruRii's and the unit status servers' own messages, from
  // their own mailboxes.
  std::vector<Bytes> forgedFruRii(Random& r) const;
  // A live local controller's broken messages to its connection routine: a
  // sub-message of no known number, a connect confirm whose name runs past
  // the message.
  void forgedByControllers(Random& r);
  // A stranger's broken copies of the replies and notices ITC gives the
  // daemon's locate and monitor routines: cut short, or under another
  // sub-message number; and a whole copy of the latest monitor notice.
  std::vector<Bytes> forgedRoutineReplies(Random& r) const;
  Bytes preparedLocate_, preparedMonitor_;
  SimTime until_[kRoles] = {0, 0, 0};
  // The last message of each number FruRii, the unit status servers and
  // the remote name services sent, with its sender: they talk seldom.
  std::map<uint64_t, std::pair<itc_mbox_id_t, Bytes>> lastOf_;  // by number, and sub-message number
  // The open windows' own stream, seeded by the plan that opened the last.
  Random random_{0};
  UnconnectedController unconnected_;
};

}  // namespace dsim
}  // namespace zun

#endif  // ZUN_DSIM_SIM_WIRE_FAULTS_H
