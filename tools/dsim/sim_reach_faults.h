// Faults that take the daemon down the paths a unit rarely walks: the TSI
// UDP service rejecting a stage or failing the setup, a registration
// indication that never comes, a remote unit's FRU deleted at FruRii and
// created again, FruRii and unit status servers refusing connections, the
// TSI UDP service lost while setups wait at a given stage.  Each
// is a switch of the peer, on for a while and off again; a quiet point turns
// every one off.
#ifndef ZUN_DSIM_SIM_REACH_FAULTS_H
#define ZUN_DSIM_SIM_REACH_FAULTS_H

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>

#include "sim_context.h"
#include "sim_unit_peers.h"

namespace zun {
namespace dsim {

class ReachFaults {
 public:
  static constexpr int kKinds = 6;
  // Tells the schedule that the fault happened, with what it did.
  using Happened = std::function<void(const std::string& what)>;

  ReachFaults(SimContext& ctx, UnitPeers& peers) : ctx_(ctx), peers_(peers) {}

  // Kind 0 .. kKinds-1 of these, drawn values pick, span and detail.
  void apply(int kind, uint64_t pick, uint64_t span, uint64_t detail, const Happened& happened);
  // Every switch off and every deleted FRU back.
  void quiet();
  // The daemon sends a message to a mailbox; a unit status server's answer
  // to it: how much longer it is held back.
  void daemonSends(itc_mbox_id_t to, const Bytes& bytes);
  SimTime holdBack(itc_mbox_id_t from, const Bytes& bytes);

 private:
  void tsiNormal();
  void recreate(const std::string& ldn, uint32_t fruriiInstance);
  void refuseConnects(HostedPeer& server, bool frurii, SimTime span, uint32_t cause, const Happened& happened);

  SimContext& ctx_;
  UnitPeers& peers_;
  // FRUs deleted at FruRii, with the FruRii instance that deleted them: a
  // new instance creates its FRUs itself.
  std::map<std::string, uint32_t> deleted_;
  // Servers refusing connections, by the instance that refuses.
  std::map<HostedPeer*, uint32_t> refusing_;
  // Units whose status server accepts again while their FRU was deleted:
  // the FRU's creation again has the daemon ask it, unless a new FruRii
  // instance created the FRU meanwhile (perhaps while the server still
  // refused), and then the FRU is deleted and created again once more.
  std::set<std::string> askAgain_;
  void accept(HostedPeer* server, uint32_t instance);
  // Deletes the FRU at the live FruRii and creates it again a little later.
  void cycleFru(const std::string& ldn);
  // A unit's FRU deleted as the daemon connects to its restarted status
  // server: the server's confirm, held back until FruRii's deletion is in,
  // finds the subscription ended and the daemon closes the connection.
  void deleteAsItConnects(size_t unit, SimTime back, const Happened& happened);
  std::map<itc_mbox_id_t, std::pair<std::string, SimTime>> deleteOnConnect_;  // by server mailbox: ldn, back
  std::set<itc_mbox_id_t> holdConfirm_;
};

}  // namespace dsim
}  // namespace zun

#endif  // ZUN_DSIM_SIM_REACH_FAULTS_H
