/*
 * Keeps one Unix seqpacket connection to the broker of the world and runs request and answer
 * exchanges over it. call() posts a request, then reads packets until one has the answer bit on
 * the request type and the same sequence number. Every other packet met meanwhile goes into kept_
 * in arrival order, and take() hands those out before it reads the socket without waiting. The
 * create, get_name, serve and retire wrappers each draw a fresh sequence number, call, and parse
 * the answer body with Reader. Any failed send or receive closes the socket, and from then on
 * lost() is true and every request fails.
 */
#include "broker_conn.h"

#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

namespace zun::itc::link {

namespace {

// The broker answers these requests without waiting on anyone; only a
// broken broker comes near this.
constexpr int kCallTimeoutMs = 10000;

// Monotonic milliseconds, so a change of the wall clock cannot move call()'s deadline.
int64_t now_ms() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

}  // namespace

BrokerConn::~BrokerConn() { lose(); }

void BrokerConn::lose() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

int BrokerConn::connect() {
  // Seqpacket keeps packet boundaries: each recv returns exactly one broker packet, header
  // included.
  fd_ = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return errno;
  SockAddr addr = broker_address(world_);
  if (::connect(fd_, addr.ptr(), addr.len) != 0) {
    int err = errno;
    lose();
    return err;
  }
  enlarge_send_buffer(fd_);
  // One buffer of kMaxAnswer bytes, reused by every read_packet.
  buf_.resize(kMaxAnswer);
  return 0;
}

uint32_t BrokerConn::next_seq() {
  uint32_t s = seq_++;
  // Zero is skipped on wrap: when 0xFFFFFFFF has been handed out, seq_ becomes 0 and is set to 1,
  // and seq_ starts at 1, so no request ever carries sequence number 0.
  if (seq_ == 0) seq_ = 1;
  return s;
}

bool BrokerConn::post(const Writer &w) {
  while (fd_ >= 0) {
    if (send(fd_, w.data(), w.size(), MSG_NOSIGNAL) >= 0) return true;
    // EINTR retries the same send; any other error closes the socket, which ends the loop with
    // false.
    if (errno != EINTR) lose();
  }
  return false;
}

BrokerConn::Got BrokerConn::read_packet(int timeout_ms, std::vector<uint8_t> *packet) {
  for (;;) {
    if (fd_ < 0) return Got::kLost;
    pollfd p{fd_, POLLIN, 0};
    int r = poll(&p, 1, timeout_ms);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return Got::kNothing;
    // With MSG_TRUNC recv returns the packet's full length even when buf_ was too small, which the
    // check below uses to skip such packets.
    ssize_t n = recv(fd_, buf_.data(), buf_.size(), MSG_DONTWAIT | MSG_TRUNC);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) {
      lose();
      return Got::kLost;
    }
    // Fewer than 8 bytes cannot hold the type and sequence number that call() compares.
    if (static_cast<std::size_t>(n) > buf_.size() || n < 8) continue;  // not from our broker
    packet->assign(buf_.data(), buf_.data() + n);
    return Got::kPacket;
  }
}

bool BrokerConn::call(const Writer &w, Req type, uint32_t seq, std::vector<uint8_t> *body) {
  if (!post(w)) return false;
  // The deadline starts once the request is sent, so it bounds only the wait for the answer.
  const int64_t deadline = now_ms() + kCallTimeoutMs;
  std::vector<uint8_t> packet;
  for (;;) {
    const int64_t left = deadline - now_ms();
    if (left <= 0) return false;
    switch (read_packet(static_cast<int>(left), &packet)) {
      case Got::kLost:
        return false;
      case Got::kNothing:
        // A poll timeout or poll error; the loop checks the deadline again before waiting for what
        // is left of it.
        continue;
      case Got::kPacket:
        break;
    }
    if (get_u32(packet.data()) == (static_cast<uint32_t>(type) | kAnswerBit) &&
        get_u32(packet.data() + 4) == seq) {
      body->assign(packet.begin() + 8, packet.end());
      return true;
    }
    // Notices and answers to other requests are kept for take(), in the order they came.
    kept_.push_back(std::move(packet));
  }
}

uint32_t BrokerConn::create(std::string_view name, uint32_t *id) {
  const uint32_t seq = next_seq();
  std::vector<uint8_t> ans;
  if (!call(Writer(Req::kCreate, seq).str(name), Req::kCreate, seq, &ans)) return ECONNRESET;
  Reader r(ans.data(), ans.size());
  uint32_t status;
  // The body must be exactly a status and an id; anything else gives EPROTO.
  if (!r.u32(&status) || !r.u32(id) || !r.done()) return EPROTO;
  return status;
}

bool BrokerConn::get_name(uint32_t id, std::string *name) {
  const uint32_t seq = next_seq();
  std::vector<uint8_t> ans;
  if (!call(Writer(Req::kGetName, seq).u32(id), Req::kGetName, seq, &ans)) return false;
  Reader r(ans.data(), ans.size());
  uint32_t found;
  std::string_view n;
  if (!r.u32(&found) || !r.str(&n, kMaxNameLen) || !r.done() || found == 0) return false;
  name->assign(n);
  return true;
}

uint32_t BrokerConn::serve(std::string_view prefix) {
  const uint32_t seq = next_seq();
  std::vector<uint8_t> ans;
  if (!call(Writer(Req::kLinkServe, seq).str(prefix), Req::kLinkServe, seq, &ans)) return ECONNRESET;
  Reader r(ans.data(), ans.size());
  uint32_t status;
  if (!r.u32(&status) || !r.done()) return EPROTO;
  return status;
}

bool BrokerConn::retire(uint32_t id) {
  const uint32_t seq = next_seq();
  std::vector<uint8_t> ans;
  // Only the arrival of the answer matters here; its body is not read.
  return call(Writer(Req::kRetire, seq).u32(id), Req::kRetire, seq, &ans);
}

bool BrokerConn::take(std::vector<uint8_t> *packet) {
  if (!kept_.empty()) {
    *packet = std::move(kept_.front());
    kept_.pop_front();
    return true;
  }
  // A timeout of 0: take() never waits for the broker.
  return read_packet(0, packet) == Got::kPacket;
}

}  // namespace zun::itc::link
