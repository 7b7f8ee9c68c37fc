/*
 * Hosts the daemon's protocol peers and operator shells as mailboxes of the simulated world. A
 * HostedPeer builds a fresh peer from its factory on each start, opens the peer's mailbox,
 * publishes its service and hands it incoming messages until kill drops it. A Shell owns one
 * mailbox and sends one request at a time to the daemon. It collects the prints, confirming them
 * or not as the Manner for that command says, until an end or a reject closes the result and calls
 * the done callback once.
 */
#include "sim_peers.h"

#include "cmd_protocol.h"

namespace zun {
namespace dsim {

namespace {
constexpr ZunObsRoutineId kShellRoutine = Shell::kRoutine;
}  // namespace

HostedPeer::HostedPeer(SimWorld& world, std::string label, Factory factory)
    : SimMailbox(world), label_(std::move(label)), factory_(std::move(factory)) {}

HostedPeer::~HostedPeer() { close(); }

bool HostedPeer::start() {
  // Starting a running peer is a no-op that reports success, so instance_ counts only real starts.
  if (peer_) return true;
  std::unique_ptr<peers::Peer> p = factory_();
  mailboxName_ = p->mailboxName();
  // When the name is taken, the new peer is destroyed here and peer_ stays null, so up() stays
  // false.
  if (!open(mailboxName_)) return false;
  peer_ = std::move(p);
  ++instance_;
  peer_->setRecording(false);
  peer_->host(*this, mailbox());
  const std::string service = peer_->serviceName();
  // Peers with an empty service name are not published.
  if (!service.empty()) world().publish(service, "", mailbox());
  peer_->onReady();
  return true;
}

void HostedPeer::kill() {
  if (!peer_) return;
  close();
  peer_.reset();
}

peers::ControlStatus HostedPeer::command(uint32_t command, const peers::Packer& args, std::vector<uint8_t>* out) {
  if (!peer_) return peers::ControlStatus::NotPossible;
  peers::Unpacker in(args.data().data(), args.data().size());
  peers::Packer results;
  const peers::ControlStatus status = peer_->onCommand(command, in, results);
  if (out != nullptr) *out = results.data();
  return status;
}

void HostedPeer::deliver(itc_mbox_id_t from, itc_mbox_id_t to, const Bytes& bytes) {
  if (!peer_ || to != mailbox()) return;
  if (watch_) watch_(from, bytes);
  // peer_ is tested again because the watch runs arbitrary code that may have killed the peer.
  if (peer_) peer_->take(from, bytes.data(), bytes.size());
}

void HostedPeer::locateAsync(const std::string& name, uint32_t msg) {
  world().locateAsync(mailbox(), name, signalOnly(msg));
}

Shell::Shell(SimWorld& world, std::string name, itc_mbox_id_t daemon)
    : world_(world), name_(std::move(name)), daemon_(daemon) {
  restart();
}

Shell::~Shell() {
  if (mbox_ != ITC_NO_MBOX) world_.remove(mbox_);
}

void Shell::restart() {
  if (mbox_ == ITC_NO_MBOX) mbox_ = world_.create(name_, this);
}

void Shell::kill() {
  if (mbox_ == ITC_NO_MBOX) return;
  world_.remove(mbox_);
  mbox_ = ITC_NO_MBOX;
  // A killed shell drops the pending callback, so an interrupted command never reports.
  busy_ = false;
  done_ = nullptr;
}

void Shell::run(const std::vector<std::string>& args, Done done) {
  runBytes(args, cmdclient::encodeRequest(args, kShellRoutine), true, std::move(done));
}

void Shell::runBytes(const std::vector<std::string>& args, Bytes request, bool answerDue, Done done) {
  // A request while busy or down is dropped without calling done.
  if (busy_ || mbox_ == ITC_NO_MBOX) return;
  // The manner set by setManner covers this command only: it moves into next_ and the next one
  // starts from defaults.
  next_ = manner_;
  manner_ = Manner();
  // With no answer due, the shell is free at once and deliver ignores whatever comes back.
  busy_ = answerDue;
  result_ = Result();
  result_.args = args;
  result_.started = world_.now();
  done_ = answerDue ? std::move(done) : nullptr;
  world_.send(mbox_, daemon_, std::move(request));
}

void Shell::deliver(itc_mbox_id_t from, itc_mbox_id_t to, const Bytes& bytes) {
  if (to != mbox_ || !busy_ || from != daemon_) return;  // strangers and late answers: ignored
  const cmdclient::Answer a = cmdclient::decodeAnswer(bytes.data(), bytes.size());
  switch (a.kind) {
    case cmdclient::Answer::Kind::kStart:
      // The abort goes to the daemon routine that announced the start.
      if (next_.abortOnStart) world_.send(mbox_, daemon_, cmdclient::encodeAbortInd(a.srcRoutine, kShellRoutine));
      return;
    case cmdclient::Answer::Kind::kPrint: {
      result_.output += a.text;
      if (next_.printAnswer == Manner::PrintAnswer::kNone) return;
      Bytes cfm = cmdclient::encodePrintCfm(a.srcRoutine, kShellRoutine);
      if (next_.printAnswer == Manner::PrintAnswer::kShort) cfm.resize(submsg::kHeaderSize);
      world_.send(mbox_, daemon_, std::move(cfm));
      return;
    }
    case cmdclient::Answer::Kind::kEnd:
      result_.ended = true;
      result_.returnValue = a.returnValue;
      break;
    case cmdclient::Answer::Kind::kReject:
      result_.rejected = true;
      result_.cause = a.cause;
      break;
    // Other answers leave the command running.
    default:
      return;
  }
  busy_ = false;
  // The callback is moved out before it is called, so it can start the next command, which
  // reassigns done_, without destroying the function that is running.
  Done done = std::move(done_);
  done_ = nullptr;
  if (done) done(result_);
}

}  // namespace dsim
}  // namespace zun
