// Non-blocking delivery of mailbox datagrams.
//
// A unix datagram receiver accepts only net.unix.max_dgram_qlen datagrams
// (often 10) before senders get EAGAIN, and a sender must never wait for a
// slow receiver.  What cannot go out at once waits here, per destination and
// in order, with a socket connected to that destination: such a socket polls
// writable when the receiver's queue has room again.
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

// One datagram: the transport header, then len bytes at data.  block is the
// heap allocation that holds data; it is released with std::free once the
// datagram is sent or dropped.
struct Datagram {
  uint8_t header[kDgramHeaderSize];
  void *block;
  const uint8_t *data;
  std::size_t len;
};

class Outbox {
 public:
  // Told when a destination gets or loses its connected socket, for owners
  // that wait with epoll.
  class Watcher {
   public:
    virtual void watch(int fd, uint32_t dest) = 0;
    virtual void unwatch(int fd) = 0;

   protected:
    ~Watcher() = default;
  };

  // send_fd: an unconnected datagram socket used while nothing waits.
  Outbox(const MboxAddressBook *book, int send_fd, Watcher *watcher = nullptr)
      : book_(book), send_fd_(send_fd), watcher_(watcher) {}
  ~Outbox() { clear(); }
  Outbox(const Outbox &) = delete;
  Outbox &operator=(const Outbox &) = delete;

  // Sends at once or queues behind what waits for the same destination.
  // A destination that does not exist drops it.  False when it had to wait
  // and the bytes waiting would pass the limit: dropped then.
  bool send(uint32_t to, const Datagram &d);

  bool empty() const { return pending_.empty(); }

  // Bound on the message bytes waiting, over all destinations (0: none).
  void set_limit(std::size_t bytes) { limit_ = bytes; }
  std::size_t queued_bytes() const { return queued_; }

  void flush_all();
  // After to's socket polled writable (or failed).
  void flush(uint32_t to);
  // Gives up on each destination still waiting after timeout_ms.
  void flush_for(int timeout_ms);

  // One POLLOUT entry per waiting destination; dests gets the matching ids.
  void poll_fds(std::vector<pollfd> *fds, std::vector<uint32_t> *dests) const;

  // Drops everything without sending (also what a forked child does with
  // the copy it inherited).
  void clear();

 private:
  struct Pending {
    int fd = -1;
    std::deque<Datagram> queue;
  };
  using Map = std::unordered_map<uint32_t, Pending>;

  Map::iterator flush(Map::iterator it);
  Map::iterator drop(Map::iterator it);

  const MboxAddressBook *book_;
  int send_fd_;
  Watcher *watcher_;
  Map pending_;
  std::size_t limit_ = 0;
  std::size_t queued_ = 0;
};

}  // namespace zun::itc

#endif
