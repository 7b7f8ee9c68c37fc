// The controlling side: a control mailbox, peers started as forked
// processes, and a handle per peer through which a test sets switches,
// triggers actions and reads back what the peer recorded.
//
// ITC receives only on the calling thread's own mailbox, which is the last
// one the thread created.  The control mailbox is that mailbox: a test that
// also plays a protocol side by hand sends and receives on it
// (ControlChannel::mailbox()); answers of peers are picked out by signal
// number and sender, so both uses share it.
#ifndef ZUN_PEERS_PEER_HANDLE_H
#define ZUN_PEERS_PEER_HANDLE_H

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "itc.h"
#include "zun/peers/control.h"
#include "zun/peers/peer.h"
#include "zun/testing/child_process.h"

namespace zun {
namespace peers {

// A peer that cannot be started, does not answer, or refuses a command.
class PeerError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct ReceivedMessage {
  itc_mbox_id_t sender;
  std::vector<uint8_t> bytes;
  uint32_t signal() const { return bytes.size() >= 4 ? wire::loadHost32(bytes.data()) : 0; }
};

struct PeerEvent {
  itc_mbox_id_t peer;
  EventCode code;
  std::string text;
};

class ControlChannel;

class PeerHandle {
 public:
  PeerHandle() = default;
  PeerHandle(PeerHandle&&) noexcept = default;
  PeerHandle& operator=(PeerHandle&&) noexcept = default;
  virtual ~PeerHandle() = default;

  itc_mbox_id_t mailbox() const { return mbox_; }
  const std::string& name() const { return name_; }
  pid_t pid() const { return child_.pid(); }
  zun::testing::ChildProcess& process() { return child_; }
  bool running() { return child_.running(); }

  // Runs a command; throws PeerError unless the peer answers Ok.
  std::vector<uint8_t> control(uint32_t command, const Packer& args = Packer());
  // Runs a command and returns its status; results only when Ok.
  ControlStatus tryControl(uint32_t command, const Packer& args, std::vector<uint8_t>* results);

  // Returns once the peer has handled everything this process sent it before.
  void ping() { control(cmd::kPing); }
  void setEvents(bool on) { control(cmd::kSetEvents, Packer().u32(on ? 1 : 0)); }
  // Every protocol message the peer received, in order (PeerError when the
  // peer's record, a few thousand messages, overflowed).
  std::vector<ReceivedMessage> received();
  uint32_t malformedCount();

  // Asks the peer to end and waits until it has.
  void stop();
  // Sends sig and waits until the process is gone (SIGKILL after a while).
  void kill(int sig = SIGKILL);

 protected:
  friend class ControlChannel;
  ControlChannel* channel_ = nullptr;
  zun::testing::ChildProcess child_;
  itc_mbox_id_t mbox_ = ITC_NO_MBOX;
  std::string name_;
};

class ControlChannel {
 public:
  // Connects this process to its ITC world unless it already is (then the
  // caller keeps the connection) and creates the control mailbox.
  explicit ControlChannel(const std::string& mailboxName = std::string());
  virtual ~ControlChannel();
  ControlChannel(const ControlChannel&) = delete;
  ControlChannel& operator=(const ControlChannel&) = delete;

  itc_mbox_id_t mailbox() const { return mbox_; }

  // Forks a process that builds its peer with make and runs it; returns
  // once the peer reported ready (its mailbox exists, its service is
  // published).  Throws PeerError otherwise.
  PeerHandle start(const std::function<std::unique_ptr<Peer>()>& make);
  template <class P, class... Args>
  PeerHandle start(const Args&... args) {
    return start([args...]() -> std::unique_ptr<Peer> { return std::unique_ptr<Peer>(new P(args...)); });
  }

  // The next event of any peer that has events on; nothing on timeout.
  std::optional<PeerEvent> nextEvent(std::chrono::milliseconds timeout);

  // How long a peer may take to start or to answer a command; reached only
  // when something is broken.
  static constexpr std::chrono::milliseconds kAnswerTimeout{10000};

 private:
  friend class PeerHandle;
  ControlStatus request(PeerHandle& peer, uint32_t command, const std::vector<uint8_t>& args,
                        std::vector<uint8_t>* results);

  itc_mbox_id_t mbox_ = ITC_NO_MBOX;
  bool ownsItc_ = false;
  uint32_t nextToken_ = 0;
};

}  // namespace peers
}  // namespace zun

#endif  // ZUN_PEERS_PEER_HANDLE_H
