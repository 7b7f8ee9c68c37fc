/*
 * Hosts a peer inside its forked process. run creates the peer's mailbox, publishes its service
 * when it has one, reports ready to the control mailbox, then receives until a stop command.
 * Control signals go to control, which tries the shared commands before the peer's onCommand and
 * answers each request with the request's token and a status. Every other signal is recorded by
 * take and handed to onSignal. Events, including malformed reports, reach the control mailbox only
 * while events are on and a control mailbox is set.
 */
#include "zun/peers/peer.h"

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "ns.h"

namespace zun {
namespace peers {

namespace {

// Bounds of the record of received messages: enough for any test, and a
// control answer carrying one record stays below the largest message.
constexpr size_t kMaxRecords = 4096;
// Longer messages are recorded cut to this many bytes; onSignal still gets the whole message.
constexpr size_t kMaxRecordBytes = 64 * 1024;

class ItcTransport : public mailbox::ItcMailboxTransport<PeerTransport> {
 public:
  void locateAsync(const std::string& name, uint32_t msg) override {
    // A 4-byte message numbered msg, handed to ITC and delivered back to this process's own
    // mailbox once the name is located.
    itc_msg* m = itc_alloc(4, msg);
    itc_locate_async(name.c_str(), &m, ITC_OWN_MBOX);
  }
};

}  // namespace

PeerTransport& itcTransport() {
  // One transport per process, built on first use.
  static ItcTransport transport;
  return transport;
}

Image& Image::raw(size_t o, const uint8_t* p, size_t n) {
  // Growing to o + n first keeps the copy inside the buffer; n == 0 skips memcpy altogether.
  grow(o + n);
  if (n > 0) std::memcpy(&b_[o], p, n);
  return *this;
}

Image& Image::text(size_t o, const std::string& s) {
  return raw(o, reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

Image subMessage(uint16_t destRoutine, uint16_t srcRoutine, uint16_t subMsgNo, size_t size) {
  // A size below the header is raised to it so the three be16 writes at 4..9 fit; for example size
  // 0 gives a 12-byte image.
  Image m(kSubMessageSignal, size < kSubHeaderSize ? kSubHeaderSize : size);
  m.be16(4, destRoutine).be16(6, srcRoutine).be16(8, subMsgNo);
  return m;
}

std::string hexWord(uint32_t v) {
  char b[16];
  // For example 0x2b gives "0x0000002b", ten characters plus NUL, within the 16-byte buffer.
  std::snprintf(b, sizeof b, "0x%08x", static_cast<unsigned>(v));
  return b;
}

std::string macText(const uint8_t* m) {
  char b[24];
  std::snprintf(b, sizeof b, "%02x:%02x:%02x:%02x:%02x:%02x", m[0], m[1], m[2], m[3], m[4], m[5]);
  return b;
}

void Peer::send(const Image& m, itc_mbox_id_t to) { transport_->send(m.bytes(), to); }

std::string Peer::nameOf(itc_mbox_id_t mbox) const {
  std::string name;
  // A mailbox without a name is shown as its hex id.
  return transport_->getName(mbox, &name) ? name : hexWord(mbox);
}

void Peer::host(PeerTransport& transport, itc_mbox_id_t self) {
  transport_ = &transport;
  self_ = self;
  // With no control mailbox, event sends nothing.
  control_ = ITC_NO_MBOX;
}

void Peer::take(itc_mbox_id_t from, const uint8_t* p, size_t size) {
  // The total counts every message, recorded or not, so the two numbers of kReceivedCount differ
  // once the record is full.
  ++receivedTotal_;
  if (recording_ && received_.size() < kMaxRecords)
    received_.push_back(Record{from, std::vector<uint8_t>(p, p + (size < kMaxRecordBytes ? size : kMaxRecordBytes))});
  onSignal(from, p, size);
}

void Peer::malformed(const std::string& why) {
  ++malformed_;
  event(EventCode::Malformed, why);
}

void Peer::event(EventCode code, const std::string& text) {
  if (!events_ || control_ == ITC_NO_MBOX) return;
  Packer p;
  p.u32(static_cast<uint32_t>(code)).text(text);
  std::vector<uint8_t> b(4 + p.data().size());
  wire::storeHost32(b.data(), PEER_EVENT_IND);
  std::memcpy(b.data() + 4, p.data().data(), p.data().size());
  mailbox::itcSend(b, control_);
}

// handled tells control whether to fall back to the peer's own onCommand.
ControlStatus Peer::common(uint32_t command, Unpacker& args, Packer& results, bool* handled) {
  *handled = true;
  switch (command) {
    case cmd::kPing:
      return ControlStatus::Ok;
    case cmd::kStop:
      // The loop checks stop_ only after this command's confirm has been sent.
      stop_ = true;
      return ControlStatus::Ok;
    case cmd::kSetEvents: {
      const uint32_t on = args.u32();
      if (!args.ok()) return ControlStatus::BadArguments;
      events_ = on != 0;
      return ControlStatus::Ok;
    }
    case cmd::kReceivedCount:
      results.u32(receivedTotal_).u32(static_cast<uint32_t>(received_.size()));
      return ControlStatus::Ok;
    case cmd::kReceivedAt: {
      const uint32_t i = args.u32();
      if (!args.ok() || i >= received_.size()) return ControlStatus::BadArguments;
      results.u32(received_[i].sender).bytes(received_[i].bytes);
      return ControlStatus::Ok;
    }
    case cmd::kMalformedCount:
      results.u32(malformed_);
      return ControlStatus::Ok;
    default:
      *handled = false;
      return ControlStatus::UnknownCommand;
  }
}

void Peer::control(itc_mbox_id_t from, const uint8_t* msg, size_t size) {
  const uint32_t signal = wire::loadHost32(msg);
  // A signal, token and command need 12 bytes; shorter or foreign requests get no answer, leaving
  // the controller to its timeout.
  if (signal != PEER_CONTROL_REQ || size < 12) return;  // not for peers: ignored
  const uint32_t token = wire::loadHost32(msg + 4);
  const uint32_t command = wire::loadHost32(msg + 8);
  Unpacker args(msg + 12, size - 12);
  Packer results;
  bool handled = false;
  ControlStatus status = common(command, args, results, &handled);
  if (!handled) status = onCommand(command, args, results);
  // On any status but Ok the answer is only the 12-byte head: signal, token, status.
  if (status != ControlStatus::Ok) results = Packer();
  std::vector<uint8_t> b(12 + results.data().size());
  wire::storeHost32(b.data(), PEER_CONTROL_CFM);
  wire::storeHost32(b.data() + 4, token);
  wire::storeHost32(b.data() + 8, static_cast<uint32_t>(status));
  if (!results.data().empty()) std::memcpy(b.data() + 12, results.data().data(), results.data().size());
  mailbox::itcSend(b, from);
}

int Peer::run(itc_mbox_id_t controlMailbox) {
  control_ = controlMailbox;
  // A controller's own stop handlers (zun-sim's) must not keep its peers alive.
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) signal(sig, SIG_DFL);
  // The exit codes 10, 11 and 12 tell init, mailbox and publishing failures apart.
  if (itc_init(1, 0, nullptr, nullptr, 0) != 0) return 10;
  self_ = itc_create_mailbox(mailboxName().c_str(), 0);
  if (self_ == ITC_NO_MBOX) {
    std::fprintf(stderr, "peer: mailbox %s cannot be created\n", mailboxName().c_str());
    itc_exit();
    return 11;
  }
  int published = NS_OK;
  const std::string service = serviceName();
  if (!service.empty()) published = ns_publish(service.c_str(), "", ITC_OWN_MBOX, "");

  std::vector<uint8_t> ready(12);
  wire::storeHost32(ready.data(), PEER_READY_IND);
  wire::storeHost32(ready.data() + 4, static_cast<uint32_t>(getpid()));
  wire::storeHost32(ready.data() + 8, static_cast<uint32_t>(published));
  // Ready is sent even when publishing failed, carrying the name service status, before exiting
  // with 12.
  mailbox::itcSend(ready, control_);
  if (published != NS_OK) {
    std::fprintf(stderr, "peer: publishing %s failed with %d\n", service.c_str(), published);
    itc_exit();
    return 12;
  }

  onReady();
  while (!stop_) {
    itc_msg* m = itc_receive(nullptr, ITC_WAIT_FOREVER, ITC_ANY_SENDER);
    if (m == nullptr) continue;
    const size_t size = itc_size(m);
    const itc_mbox_id_t from = itc_sender(m);
    const uint8_t* p = wire::bytes(m);
    // Control and protocol signals are told apart by signal number; only protocol signals are
    // recorded.
    if (isControlSignal(m->msgno)) {
      control(from, p, size);
    } else {
      take(from, p, size);
    }
    itc_free(&m);
  }
  itc_exit();
  return 0;
}

}  // namespace peers
}  // namespace zun
