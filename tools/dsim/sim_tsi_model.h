// The model of the TSI UDP service's side.  It follows each of the daemon's
// sessions (by procRef) through what the daemon asked and what it took from
// the service, and checks every request as it is sent: the session's
// procRef and serverRef, the references the service gave for the stages
// it reached, the stages in order, each once, and a walk back that undoes
// exactly the stages reached, from the highest down, with the 3 s pause
// after a release; a connection closed with stages still held only when the
// walk back's answer has not come within its 10 s.  It also tells the
// controllers' model which session handle the service gave which setup.
#ifndef ZUN_DSIM_SIM_TSI_MODEL_H
#define ZUN_DSIM_SIM_TSI_MODEL_H

#include <cstdint>
#include <map>
#include <optional>
#include <string>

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
  TsiModel(SimContext& ctx, UnitPeers& peers) : ctx_(ctx), peers_(peers) {}

  // What the live instance holds now; nothing while it is down.
  TsiStages held() const;

  // The daemon sent bytes to a TSI service's mailbox, or took them from one.
  void daemonSent(itc_mbox_id_t to, const Bytes& bytes);
  void daemonTook(itc_mbox_id_t from, const Bytes& bytes);
  // When the daemon took the register confirm of the session asking for
  // this MAC; none when it has not.
  std::optional<SimTime> registeredAt(uint64_t mac) const;
  // The session handle the service gave the daemon's session whose PCEP
  // association asked for this MAC; none when it gave none.
  std::optional<uint32_t> handleForMac(uint64_t mac) const;
  // The setup asking for this MAC is answered: its session is no longer looked up.
  void forgetMac(uint64_t mac);
  // The procRef of the daemon's session whose PCEP association asked for
  // this MAC; none when it asked for none.
  std::optional<uint32_t> procRefForMac(uint64_t mac) const;
  // Whether the daemon walks the session back, or holds nothing of it at
  // the service it asked last.
  bool walkedBackOrGone(uint32_t procRef) const;

 private:
  // One session as the daemon's requests and the service's answers it took
  // tell of it.  A stage's reference is kNone until the answer came.
  static constexpr uint32_t kNone = 0xFFFFFFFF;
  struct Session {
    uint32_t serverRef = kNone;
    uint32_t pcepRef = kNone;
    uint32_t ipAddressRef = kNone;
    uint32_t sessionKey = kNone;
    uint32_t tnSessionId = kNone;
    SimTime registeredAt = -1;
    // What the session waits for, as the daemon must: an answer to another
    // request is not taken.
    uint32_t awaitedSetup = 0;
    uint32_t awaitedTeardown = 0;
    bool removing = false;
    bool released = false, unregistered = false, deassociated = false;
    SimTime releasedAt = -1;
    bool pauseKept = false;  // the request after the release came after its pause
    SimTime lastTeardownAt = -1;
    uint32_t sent = 0;  // requests sent, a bit per signal number
  };
  void checkRequest(itc_mbox_id_t to, uint32_t no, uint32_t procRef, const Bytes& b);
  // What is wrong with request no of session s, or "" when nothing is.
  std::string wrongRequest(Session& s, uint32_t no, const Bytes& b) const;
  void took(Session& s, uint32_t no, const Bytes& b);
  // Stages the service still holds for the session, as the daemon knows.
  static bool holdsStages(const Session& s);

  SimContext& ctx_;
  UnitPeers& peers_;
  std::map<uint32_t, Session> sessions_;  // by procRef, of the service instance asked last
  // Connections closed last (procRef -> serverRef): a confirm that comes
  // twice for a session the daemon forgot is closed twice, harmlessly here
  // (the service never hands a connRef out again).
  std::map<uint32_t, uint32_t> closed_;
  itc_mbox_id_t service_ = ITC_NO_MBOX;
  std::map<uint64_t, uint32_t> procRefOfMac_;
  std::map<uint32_t, uint32_t> keyOfProcRef_;
  std::map<uint32_t, uint32_t> handleOfKey_;
};

// A MAC address of 6 bytes as one number, and back.
uint64_t macNumber(const uint8_t* mac);

}  // namespace dsim
}  // namespace zun

#endif  // ZUN_DSIM_SIM_TSI_MODEL_H
