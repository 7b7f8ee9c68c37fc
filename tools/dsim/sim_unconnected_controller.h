// A Trace Controller the daemon never connects (it is not published), which
// asks for setups all the same, now and then in bursts past the daemon's
// bound of setups in flight, and with requests cut short, grown or of an IP
// version nobody has.  Its model checks what the daemon answers: each setup
// rejected once, from routine 0 to the routine that asked, within the
// setup's 10 s guard, with the text the request earns ("Invalid TSI setup
// request", "Invalid IP version N, aborting TSI setup"), never confirmed; a
// setup that another under the same sessionRef replaced, or that it released
// while in flight, is rejected once or withdrawn unanswered.
#ifndef ZUN_DSIM_SIM_UNCONNECTED_CONTROLLER_H
#define ZUN_DSIM_SIM_UNCONNECTED_CONTROLLER_H

#include <cstdint>
#include <map>
#include <string>

#include "sim_context.h"

namespace zun {
namespace dsim {

class UnconnectedController {
 public:
  static constexpr const char* kMailboxName = "tc-unconnected";

  explicit UnconnectedController(SimContext& ctx) : ctx_(ctx) {}

  // A burst of setup requests drawn from r; returns what it sent.
  std::string ask(Random& r);
  // The daemon took a message of this mailbox's, or sent one to it.
  void daemonTook(const Bytes& bytes);
  void daemonSent(const Bytes& bytes);
  // Every setup the daemon took answered within its guard.
  void checkAnswered();

 private:
  struct Asked {
    std::string text;       // the reject it must get; "": one of the service's or the proxy's
    bool replaced = false;  // a later setup took its sessionRef: may go unanswered
    SimTime takenAt = -1;
  };
  void send(uint32_t sessionRef, uint16_t ipVersion, size_t size, const std::string& expected);

  SimContext& ctx_;
  itc_mbox_id_t mailbox_ = ITC_NO_MBOX;
  uint16_t nextRoutine_ = 0x100;
  uint64_t macs_ = 0;
  std::map<uint16_t, Asked> asked_;  // by the asking routine
  std::map<uint32_t, uint16_t> routineOfSession_;
};

}  // namespace dsim
}  // namespace zun

#endif  // ZUN_DSIM_SIM_UNCONNECTED_CONTROLLER_H
