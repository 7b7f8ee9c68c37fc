// Non-blocking delivery of mailbox datagrams.
//
// A unix datagram receiver accepts only net.unix.max_dgram_qlen datagrams
// (often 10) before senders get EAGAIN, and a sender must never wait for a
// slow receiver.  What cannot go out at once waits here, per destination and
// in order.  Every datagram leaves from the socket of its sender (so that
// its source address names the sender); a waiting destination also gets a
// probe socket connected to it, never sent on, which polls writable when the
// receiver's queue has room again.
//
// A destination holds at most kMaxWaitingMessages datagrams or
// kMaxWaitingBytes of them (each counted with its bookkeeping), room for a
// burst and for a receiver that is slower than its senders for a while:
// beyond that a receiver that does not read loses what is sent to it, with a
// count on stderr.
#ifndef ZUN_PLATFORM_DGRAM_OUTBOX_H
#define ZUN_PLATFORM_DGRAM_OUTBOX_H

#include <poll.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <unordered_map>
#include <vector>

#include "itc_wire.h"

namespace zun::itc {

// One datagram: the transport header, then len bytes at data, sent from fd.
// block is the heap allocation that holds data; it is released with
// std::free once the datagram is sent or dropped.
struct Datagram {
  uint8_t header[kDgramHeaderSize];
  int fd;
  void *block;
  const uint8_t *data;
  std::size_t len;
};

constexpr std::size_t kMaxWaitingMessages = 65536;
constexpr std::size_t kMaxWaitingBytes = 16u << 20;
constexpr std::size_t kWaitingOverhead = 64;  // per datagram: block header, queue slot

class Outbox {
 public:
  // Told when a destination gets or loses the socket it waits on, for owners
  // that wait with epoll.
  class Watcher {
   public:
    virtual void watch(int fd, uint32_t dest) = 0;
    virtual void unwatch(int fd) = 0;

   protected:
    ~Watcher() = default;
  };

  explicit Outbox(const MboxAddressBook *book, Watcher *watcher = nullptr) : book_(book), watcher_(watcher) {}
  ~Outbox() { clear(); }
  Outbox(const Outbox &) = delete;
  Outbox &operator=(const Outbox &) = delete;

  // Sends at once or queues behind what waits for the same destination
  // (without trying: what waits goes out when its wait socket polls
  // writable, see flush).  A destination that does not exist drops it.
  // False when it was dropped for a bound: the destination's, or the limit.
  bool send(uint32_t to, const Datagram &d);

  // A bound on the bytes waiting over all destinations (0: none), for a
  // process that forwards for many (a link end).
  void set_limit(std::size_t bytes) { limit_ = bytes; }

  bool empty() const { return pending_.empty(); }
  // Whether datagrams sent from fd still wait.
  bool holds_from(int fd) const;

  // Tries every destination that waits.
  void flush_all();
  // After to's socket polled writable (or failed).
  void flush(uint32_t to);
  // Waits up to timeout_ms for what waits to go out (only what was sent from
  // only_fd, when that is not -1), then drops what is left of it.
  void flush_for(int timeout_ms, int only_fd = -1);
  // Drops what waits that was sent from fd; returns how many it was.
  std::size_t drop_sent_from(int fd);

  // One POLLOUT entry per waiting destination; dests gets the matching ids.
  void poll_fds(std::vector<pollfd> *fds, std::vector<uint32_t> *dests) const;

  // Drops everything without sending (also what a forked child does with
  // the copy it inherited).
  void clear();

 private:
  struct Pending {
    SockAddr addr;
    int probe = -1;        // connected to the destination, never sent on
    int own_wait = -1;     // a dup of a sender's socket, while its own buffer is full
    std::deque<Datagram> queue;
    std::size_t bytes = 0;
    uint64_t dropped = 0;  // over the bound, since the destination last caught up
    int wait_fd() const { return own_wait >= 0 ? own_wait : probe; }
  };
  using Map = std::unordered_map<uint32_t, Pending>;

  Map::iterator flush(Map::iterator it, bool woken);
  Map::iterator drop(Map::iterator it);
  void wait_on(uint32_t to, Pending &p, int own_wait);
  std::size_t drop_from(Pending &p, int fd);

  const MboxAddressBook *book_;
  Watcher *watcher_;
  Map pending_;
  std::size_t limit_ = 0;
  std::size_t total_ = 0;  // the bytes of every destination
};

}  // namespace zun::itc

#endif
