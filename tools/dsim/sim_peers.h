// The daemon's counterparts inside the simulated world: the protocol peers of
// tools/peers, each with a mailbox of the world, and operator shells that run
// commands through the daemon's command protocol.
#ifndef ZUN_DSIM_SIM_PEERS_H
#define ZUN_DSIM_SIM_PEERS_H

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sim_mailbox.h"
#include "sim_world.h"
#include "zun/peers/peer.h"

namespace zun {
namespace dsim {

// One protocol peer that can die and come back as a new instance (a new
// mailbox id, nothing remembered).
class HostedPeer : public SimMailbox<peers::PeerTransport> {
 public:
  using Factory = std::function<std::unique_ptr<peers::Peer>()>;
  // Sees every message before the peer does.
  using Watch = std::function<void(itc_mbox_id_t from, const Bytes& bytes)>;

  HostedPeer(SimWorld& world, std::string label, Factory factory);
  ~HostedPeer() override;

  // Creates the mailbox, publishes the service and starts the peer; false
  // when the mailbox name is taken.
  bool start();
  void kill();
  bool up() const { return peer_ != nullptr; }
  uint32_t instance() const { return instance_; }
  const std::string& label() const { return label_; }
  // The name of its mailbox, the same for every instance ("" before the first).
  const std::string& mailboxName() const { return mailboxName_; }
  // A command of the peer's own (control.h), called directly; results in out.
  peers::ControlStatus command(uint32_t command, const peers::Packer& args, std::vector<uint8_t>* out = nullptr);
  void setWatch(Watch watch) { watch_ = std::move(watch); }

  // Endpoint
  void deliver(itc_mbox_id_t from, itc_mbox_id_t to, const Bytes& bytes) override;
  // PeerTransport
  void locateAsync(const std::string& name, uint32_t msg) override;

 private:
  std::string label_;
  Factory factory_;
  Watch watch_;
  std::unique_ptr<peers::Peer> peer_;
  uint32_t instance_ = 0;
  std::string mailboxName_;
};

// An operator shell running one command at a time in the daemon: the
// request to routine 1, confirms for every print, the end indication.
class Shell : public Endpoint {
 public:
  struct Result {
    std::vector<std::string> args;
    std::string output;
    bool ended = false;
    uint8_t returnValue = 0;
    bool rejected = false;
    uint32_t cause = 0;
    SimTime started = 0;
  };
  // How the shell goes about a command beyond sending it.
  struct Manner {
    bool abortOnStart = false;  // sends an abort as soon as the command starts
    enum class PrintAnswer {
      kConfirm,  // confirms every print
      kNone,     // leaves prints unanswered
      kShort,    // answers with a header alone, too short for a confirm
    };
    PrintAnswer printAnswer = PrintAnswer::kConfirm;
  };
  using Done = std::function<void(const Result&)>;
  // The shell's own routine: where the daemon's answers come to.
  static constexpr uint16_t kRoutine = 7;

  Shell(SimWorld& world, std::string name, itc_mbox_id_t daemon);
  ~Shell() override;

  bool busy() const { return busy_; }
  bool up() const { return mbox_ != ITC_NO_MBOX; }
  itc_mbox_id_t mailbox() const { return mbox_; }
  const std::string& name() const { return name_; }
  const Result& current() const { return result_; }
  void run(const std::vector<std::string>& args, Done done);
  // A request as given, args only naming it; an answer is waited for only
  // when one is due.
  void runBytes(const std::vector<std::string>& args, Bytes request, bool answerDue, Done done);
  // Applies to the next command only.
  void setManner(const Manner& manner) { manner_ = manner; }
  // The shell dies mid-command (or idle) and comes back as a new mailbox.
  void kill();
  void restart();

  void deliver(itc_mbox_id_t from, itc_mbox_id_t to, const Bytes& bytes) override;

 private:
  SimWorld& world_;
  std::string name_;
  itc_mbox_id_t daemon_;
  itc_mbox_id_t mbox_ = ITC_NO_MBOX;
  bool busy_ = false;
  Result result_;
  Done done_;
  Manner manner_;
  Manner next_;
};

}  // namespace dsim
}  // namespace zun

#endif  // ZUN_DSIM_SIM_PEERS_H
