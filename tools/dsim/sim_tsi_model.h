// The model of the TSI UDP service's side: what the service holds, as the
// checks compare it with what the daemon and its controllers were told.
#ifndef ZUN_DSIM_SIM_TSI_MODEL_H
#define ZUN_DSIM_SIM_TSI_MODEL_H

#include <cstdint>
#include <map>
#include <optional>

#include "sim_context.h"
#include "sim_unit_peers.h"

namespace zun {
namespace dsim {

// The stages the service holds, by kind.
struct TsiStages {
  uint32_t connections = 0;
  uint32_t associations = 0;
  uint32_t registrations = 0;
  uint32_t sessions = 0;
  uint32_t total() const { return connections + associations + registrations + sessions; }
};

class TsiModel {
 public:
  explicit TsiModel(UnitPeers& peers) : peers_(peers) {}

  // What the live instance holds now; nothing while it is down.
  TsiStages held() const;

  // The daemon sent bytes to a TSI service's mailbox, or took them from one.
  void daemonSent(const Bytes& bytes);
  void daemonTook(const Bytes& bytes);
  // The session handle the service gave the daemon's session whose PCEP
  // association asked for this MAC; none when it gave none.
  std::optional<uint32_t> handleForMac(uint64_t mac) const;
  // The setup asking for this MAC is answered: its session is no longer looked up.
  void forgetMac(uint64_t mac);

 private:
  UnitPeers& peers_;
  std::map<uint64_t, uint32_t> procRefOfMac_;
  std::map<uint32_t, uint32_t> keyOfProcRef_;
  std::map<uint32_t, uint32_t> handleOfKey_;
};

// A MAC address of 6 bytes as one number, and back.
uint64_t macNumber(const uint8_t* mac);

}  // namespace dsim
}  // namespace zun

#endif  // ZUN_DSIM_SIM_TSI_MODEL_H
