// A remote unit's zun-diagns in the simulated world: the real server, on a
// mailbox named address + "/zun-diagns" (as the daemon's unit reaches it
// through the link), subscribing at its own unit's name server (the world's
// name server in the unit's scope).  It can die and come back as a new
// instance that remembers nothing, and it can be slow to confirm.
#ifndef ZUN_DSIM_SIM_DIAG_NS_H
#define ZUN_DSIM_SIM_DIAG_NS_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "diag_ns_server.h"
#include "sim_mailbox.h"
#include "sim_world.h"

namespace zun {
namespace dsim {

class SimDiagNs : public SimMailbox<diagns::DiagNsTransport> {
 public:
  using Log = diagns::DiagNsServer::Log;

  SimDiagNs(SimWorld& world, std::string address, Log log);
  ~SimDiagNs() override;

  // False when the mailbox name is taken.
  bool start();
  void kill();
  bool up() const { return server_ != nullptr; }
  const std::string& label() const { return label_; }
  std::string mailboxName() const { return address_ + "/zun-diagns"; }
  // Subscribe confirms leave between lo and hi later (0 and 0: at once), and
  // everything the server sends the same subscriber after them waits behind
  // them: a remote unit slow to answer.
  void setConfirmDelay(SimTime lo, SimTime hi) { delay_ = {lo, hi}; }
  // Each instance started from now on hands out subscription ids from id on
  // (1 unless set): an instance that has served long.
  void setFirstId(uint64_t id) { firstId_ = id; }
  // This instance answers every connect request (kConnectRej) or every
  // subscribe request (kSubscribeRej) with that reject and cause, as a
  // server that refuses; 0: none.  It ends with the instance.
  void refuse(uint16_t reject, int16_t cause) { refusal_ = {reject, cause}; }
  bool refusing() const { return refusal_.first != 0; }
  // This instance keeps its subscribe confirms, and with connectsToo its
  // connect confirms (its own name server is stuck behind them), while
  // everything else it sends, indications among them, goes out at once,
  // ahead of the confirms it follows: a remote unit whose service stalls.
  // releaseConfirms sends them in their order and stops holding; an
  // instance that dies never sends them.
  void holdConfirms(bool connectsToo) {
    holding_ = up();
    holdingConnects_ = holding_ && connectsToo;
  }
  void releaseConfirms();
  bool holding() const { return holding_; }
  size_t heldConfirms() const { return heldConfirms_.size(); }
  // The confirms held, as they would go out.
  std::vector<Bytes> heldConfirmImages() const;
  // What the server holds now: (client, service name); none while it is down.
  std::vector<std::pair<itc_mbox_id_t, std::string>> held() const;

  // Endpoint
  void deliver(itc_mbox_id_t from, itc_mbox_id_t to, const Bytes& bytes) override;
  // diagns::DiagNsTransport; send holds back confirms (setConfirmDelay).
  void send(const std::vector<uint8_t>& b, itc_mbox_id_t to) override;
  void nsSubscribe(const std::string& service, uint64_t clientRef) override;
  void nsUnsubscribe(uint32_t subscriptionId) override;

 private:
  std::string address_;
  std::string label_;
  Log log_;
  std::unique_ptr<diagns::DiagNsServer> server_;
  std::pair<SimTime, SimTime> delay_{0, 0};
  uint64_t firstId_ = 1;
  std::pair<uint16_t, int16_t> refusal_{0, 0};
  bool holding_ = false;
  bool holdingConnects_ = false;
  std::vector<std::pair<Bytes, itc_mbox_id_t>> heldConfirms_;
};

}  // namespace dsim
}  // namespace zun

#endif  // ZUN_DSIM_SIM_DIAG_NS_H
