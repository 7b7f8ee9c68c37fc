/*
 * Starts peer processes and talks to them over ITC mailboxes from the test side. ControlChannel
 * owns one control mailbox, forks each peer with start() and waits for that child's ready report,
 * which yields a PeerHandle holding the peer's mailbox, name and child process. Every PeerHandle
 * call goes through ControlChannel::request(): a token-numbered control request followed by a wait
 * for the confirm that carries the same token. Waits run in short slices so that a child that has
 * died is noticed within one slice rather than at the deadline. Peer events arrive separately
 * through nextEvent().
 */
#include "zun/peers/peer_handle.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace zun {
namespace peers {

namespace {

using Clock = std::chrono::steady_clock;
// Receives wait in slices so that a peer process that died is noticed at once.
constexpr int32_t kSliceMs = 50;

// Deleter that hands a received message back to ITC, so each message is freed on every return and
// throw path.
struct MsgFree {
  void operator()(itc_msg* m) const { itc_free(&m); }
};
using Msg = std::unique_ptr<itc_msg, MsgFree>;

// The filter is ITC's counted list: one signal number follows the count. A null result means
// nothing matching arrived from that sender within tmoMs.
Msg receiveOne(uint32_t signal, int32_t tmoMs, itc_mbox_id_t from) {
  const uint32_t filter[] = {1, signal};
  return Msg(itc_receive(filter, tmoMs, from));
}

// Combines the process id with a per-process counter, so channels made in one process, or in
// different processes, get distinct names, for example "zun-peer-control-4711-2" for the second
// channel.
std::string controlMailboxName() {
  static std::atomic<unsigned> counter{0};
  return "zun-peer-control-" + std::to_string(getpid()) + "-" + std::to_string(++counter);
}

}  // namespace

// Turns every status other than Ok into a PeerError that names the peer and the command, so
// callers only see the result bytes.
std::vector<uint8_t> PeerHandle::control(uint32_t command, const Packer& args) {
  std::vector<uint8_t> results;
  const ControlStatus status = tryControl(command, args, &results);
  if (status != ControlStatus::Ok)
    throw PeerError("peer " + name_ + " refused command " + std::to_string(command) + " with status " +
                    std::to_string(static_cast<uint32_t>(status)));
  return results;
}

// channel_ is set only by ControlChannel::start(), so a default-constructed handle fails here
// instead of sending to no mailbox.
ControlStatus PeerHandle::tryControl(uint32_t command, const Packer& args, std::vector<uint8_t>* results) {
  if (channel_ == nullptr) throw PeerError("control of a peer that was not started");
  return channel_->request(*this, command, args.data(), results);
}

std::vector<ReceivedMessage> PeerHandle::received() {
  // The peer reports how many messages it received and how many it kept. A difference means
  // records were lost, and that is treated as an error rather than returning a partial list.
  Unpacker count(control(cmd::kReceivedCount));
  const uint32_t total = count.u32();
  const uint32_t kept = count.u32();
  if (total != kept) throw PeerError("peer " + name_ + " kept only " + std::to_string(kept) + " of " +
                                     std::to_string(total) + " messages");
  std::vector<ReceivedMessage> all;
  // Fetches the messages one control round trip each, by index.
  for (uint32_t i = 0; i < kept; ++i) {
    Unpacker r(control(cmd::kReceivedAt, Packer().u32(i)));
    ReceivedMessage m;
    m.sender = r.u32();
    m.bytes = r.bytes();
    if (!r.ok()) throw PeerError("peer " + name_ + " sent a short record");
    all.push_back(std::move(m));
  }
  return all;
}

uint32_t PeerHandle::malformedCount() {
  Unpacker r(control(cmd::kMalformedCount));
  return r.u32();
}

// The stop command must be confirmed first. The child must then exit within the same timeout, or
// the stop counts as failed.
void PeerHandle::stop() {
  control(cmd::kStop);
  if (!child_.wait_for(ControlChannel::kAnswerTimeout)) throw PeerError("peer " + name_ + " did not stop");
}

void PeerHandle::kill(int sig) { child_.stop(sig, ControlChannel::kAnswerTimeout); }

// EALREADY means ITC was already set up in this process. In that case the channel does not own it
// and must not call itc_exit, either here on failure or in the destructor.
ControlChannel::ControlChannel(const std::string& mailboxName) {
  const int rc = itc_init(1, 0, nullptr, nullptr, 0);
  if (rc != 0 && rc != EALREADY) throw PeerError("itc_init failed: " + std::string(std::strerror(rc)));
  ownsItc_ = rc == 0;
  const std::string name = mailboxName.empty() ? controlMailboxName() : mailboxName;
  mbox_ = itc_create_mailbox(name.c_str(), 0);
  if (mbox_ == ITC_NO_MBOX) {
    if (ownsItc_) itc_exit();
    throw PeerError("control mailbox " + name + " cannot be created");
  }
}

ControlChannel::~ControlChannel() {
  itc_delete_mailbox(mbox_);
  if (ownsItc_) itc_exit();
}

// The lambda runs in the forked child, which builds the peer there and returns run()'s result as
// the child's exit value; the parent keeps only the child handle. The parent then waits up to
// kAnswerTimeout for a ready report of at least 12 bytes: the child's pid at offset 4 and a
// publish status at offset 8.
PeerHandle ControlChannel::start(const std::function<std::unique_ptr<Peer>()>& make) {
  const itc_mbox_id_t control = mbox_;
  PeerHandle h;
  h.channel_ = this;
  h.child_ = zun::testing::ChildProcess::fork_run([&make, control]() {
    std::unique_ptr<Peer> peer = make();
    return peer->run(control);
  });
  const auto deadline = Clock::now() + kAnswerTimeout;
  for (;;) {
    Msg ready = receiveOne(PEER_READY_IND, kSliceMs, ITC_ANY_SENDER);
    // Shorter ready messages are dropped. The loop goes on to the liveness and deadline checks.
    if (ready && itc_size(ready.get()) >= 12) {
      const uint8_t* p = wire::bytes(ready.get());
      // A ready report of an earlier peer that was given up on is not ours.
      if (wire::loadHost32(p + 4) != static_cast<uint32_t>(h.child_.pid())) continue;
      const uint32_t status = wire::loadHost32(p + 8);
      // The sender of the ready report is the peer's own mailbox. Its ITC name becomes the name
      // used in every later error text.
      h.mbox_ = itc_sender(ready.get());
      char name[256] = {};
      itc_get_name(h.mbox_, name, sizeof name);
      h.name_ = name;
      if (status != 0) {
        // A peer that could not publish is killed so that no child outlives the failed start.
        h.child_.stop(SIGKILL, kAnswerTimeout);
        throw PeerError("peer " + h.name_ + " could not publish its service (ns result " +
                        std::to_string(status) + ")");
      }
      return h;
    }
    if (!h.child_.running())
      throw PeerError("peer process ended before it was ready, exit code " + std::to_string(h.child_.exit_code()));
    if (Clock::now() > deadline) throw PeerError("peer did not report ready");
  }
}

// Request layout: signal word, token at 4, command at 8, arguments from 12. The confirm repeats
// the token at 4, puts the status at 8 and the results from 12 onward. Only confirms from the
// peer's own mailbox are taken.
ControlStatus ControlChannel::request(PeerHandle& peer, uint32_t command, const std::vector<uint8_t>& args,
                                      std::vector<uint8_t>* results) {
  // A fresh token per request lets late confirms of timed-out requests be told apart from the
  // current one.
  const uint32_t token = ++nextToken_;
  itc_msg* m = itc_alloc(12 + args.size(), PEER_CONTROL_REQ);
  if (m == nullptr) throw PeerError("control request too large");
  uint8_t* p = wire::bytes(m);
  wire::storeHost32(p + 4, token);
  wire::storeHost32(p + 8, command);
  if (!args.empty()) std::memcpy(p + 12, args.data(), args.size());
  itc_send(&m, peer.mbox_, mbox_);

  const auto deadline = Clock::now() + kAnswerTimeout;
  for (;;) {
    Msg answer = receiveOne(PEER_CONTROL_CFM, kSliceMs, peer.mbox_);
    if (answer) {
      const size_t size = itc_size(answer.get());
      const uint8_t* a = wire::bytes(answer.get());
      // Answers to requests given up on earlier carry older tokens.
      if (size < 12 || wire::loadHost32(a + 4) != token) continue;
      const auto status = static_cast<ControlStatus>(wire::loadHost32(a + 8));
      if (results != nullptr) results->assign(a + 12, a + size);
      return status;
    }
    if (!peer.child_.running()) throw PeerError("peer " + peer.name_ + " is not running");
    if (Clock::now() > deadline) throw PeerError("peer " + peer.name_ + " did not answer");
  }
}

// Waits once for the caller's full timeout, from any peer, with no liveness check. The body after
// the signal word holds a code and a text. A body too short for them still yields an event, marked
// by a placeholder text.
std::optional<PeerEvent> ControlChannel::nextEvent(std::chrono::milliseconds timeout) {
  Msg m = receiveOne(PEER_EVENT_IND, static_cast<int32_t>(timeout.count()), ITC_ANY_SENDER);
  if (!m) return std::nullopt;
  const size_t size = itc_size(m.get());
  Unpacker r(wire::bytes(m.get()) + 4, size - 4);
  PeerEvent e;
  e.peer = itc_sender(m.get());
  e.code = static_cast<EventCode>(r.u32());
  e.text = r.text();
  if (!r.ok()) e.text = "(short event)";
  return e;
}

}  // namespace peers
}  // namespace zun
