#include "dgram_outbox.h"

#include <sys/socket.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace zun::itc {

namespace {

enum class Result { kSent, kWouldBlock, kGone };

Result send_one(const SockAddr &addr, const Datagram &d) {
  iovec iov[2];
  iov[0].iov_base = const_cast<uint8_t *>(d.header);
  iov[0].iov_len = kDgramHeaderSize;
  iov[1].iov_base = const_cast<uint8_t *>(d.data);
  iov[1].iov_len = d.len;
  msghdr mh{};
  mh.msg_name = const_cast<sockaddr *>(addr.ptr());
  mh.msg_namelen = addr.len;
  mh.msg_iov = iov;
  mh.msg_iovlen = 2;
  for (;;) {
    if (sendmsg(d.fd, &mh, MSG_DONTWAIT | MSG_NOSIGNAL) >= 0) return Result::kSent;
    switch (errno) {
      case EINTR:
        continue;
      case EAGAIN:
#if EWOULDBLOCK != EAGAIN
      case EWOULDBLOCK:
#endif
      case ENOBUFS:
      case ENOMEM:
        return Result::kWouldBlock;
      default:
        // ECONNREFUSED/ENOENT: no such mailbox (any more).  Anything else
        // would not get better by trying again either.
        return Result::kGone;
    }
  }
}

int64_t now_ms() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

}  // namespace

bool Outbox::send(uint32_t to, const Datagram &d) {
  const bool fits = limit_ == 0 || total_ + d.len + kWaitingOverhead <= limit_;
  auto it = pending_.find(to);
  if (it != pending_.end()) {
    Pending &p = it->second;
    if (p.queue.size() >= kMaxWaitingMessages || p.bytes + d.len + kWaitingOverhead > kMaxWaitingBytes || !fits) {
      std::free(d.block);
      if (p.dropped++ == 0)
        std::fprintf(stderr, "itc: mailbox %08x does not take its messages; %zu wait, new ones are dropped\n", to,
                     p.queue.size());
      return false;
    }
    // Behind what waits already; it goes when the probe says there is room.
    p.queue.push_back(d);
    p.bytes += d.len + kWaitingOverhead;
    total_ += d.len + kWaitingOverhead;
    return true;
  }
  SockAddr addr = book_->address(to);
  if (send_one(addr, d) != Result::kWouldBlock) {
    std::free(d.block);
    return true;
  }
  if (!fits) {
    std::free(d.block);
    return false;
  }
  // The receiver's queue is full (or our send buffer is): wait for it.
  int probe = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (probe < 0 || connect(probe, addr.ptr(), addr.len) != 0) {
    if (probe >= 0) close(probe);
    std::free(d.block);
    return true;
  }
  Pending &p = pending_[to];
  p.addr = addr;
  p.probe = probe;
  p.queue.push_back(d);
  p.bytes = d.len + kWaitingOverhead;
  total_ += p.bytes;
  if (watcher_ != nullptr) watcher_->watch(probe, to);
  return true;
}

bool Outbox::holds_from(int fd) const {
  for (const auto &kv : pending_)
    for (const Datagram &d : kv.second.queue)
      if (d.fd == fd) return true;
  return false;
}

Outbox::Map::iterator Outbox::flush(Map::iterator it, bool woken) {
  Pending &p = it->second;
  bool sent = false;
  while (!p.queue.empty()) {
    Datagram &d = p.queue.front();
    const Result r = send_one(p.addr, d);
    if (r == Result::kGone) return drop(it);
    if (r == Result::kWouldBlock) {
      // Woken for room that did not help: the other limit holds it back.
      // The probe tells room in the receiver's queue; the sender's own
      // socket polls writable when its send buffer has room.
      if (woken && !sent) wait_on(it->first, p, p.own_wait >= 0 ? -1 : dup(d.fd));
      return std::next(it);
    }
    sent = true;
    p.bytes -= d.len + kWaitingOverhead;
    total_ -= d.len + kWaitingOverhead;
    std::free(d.block);
    p.queue.pop_front();
  }
  return drop(it);
}

void Outbox::wait_on(uint32_t to, Pending &p, int own_wait) {
  if (watcher_ != nullptr) watcher_->unwatch(p.wait_fd());
  if (p.own_wait >= 0) close(p.own_wait);
  p.own_wait = own_wait;
  if (watcher_ != nullptr) watcher_->watch(p.wait_fd(), to);
}

Outbox::Map::iterator Outbox::drop(Map::iterator it) {
  Pending &p = it->second;
  for (Datagram &d : p.queue) std::free(d.block);
  total_ -= p.bytes;
  if (p.dropped != 0)
    std::fprintf(stderr, "itc: %llu message(s) to mailbox %08x were dropped: it did not take them\n",
                 static_cast<unsigned long long>(p.dropped), it->first);
  if (watcher_ != nullptr) watcher_->unwatch(p.wait_fd());
  if (p.own_wait >= 0) close(p.own_wait);
  close(p.probe);
  return pending_.erase(it);
}

std::size_t Outbox::drop_from(Pending &p, int fd) {
  std::size_t n = 0;
  for (auto d = p.queue.begin(); d != p.queue.end();) {
    if (d->fd != fd) {
      ++d;
      continue;
    }
    p.bytes -= d->len + kWaitingOverhead;
    total_ -= d->len + kWaitingOverhead;
    std::free(d->block);
    d = p.queue.erase(d);
    ++n;
  }
  return n;
}

void Outbox::flush_all() {
  for (auto it = pending_.begin(); it != pending_.end();) it = flush(it, false);
}

void Outbox::flush(uint32_t to) {
  auto it = pending_.find(to);
  if (it != pending_.end()) flush(it, true);
}

void Outbox::flush_for(int timeout_ms, int only_fd) {
  const int64_t deadline = now_ms() + timeout_ms;
  auto done = [&] { return only_fd < 0 ? pending_.empty() : !holds_from(only_fd); };
  std::vector<pollfd> fds;
  std::vector<uint32_t> dests;
  flush_all();
  for (;;) {
    if (done()) return;
    int64_t left = deadline - now_ms();
    if (left <= 0) break;
    fds.clear();
    dests.clear();
    poll_fds(&fds, &dests);
    if (poll(fds.data(), fds.size(), static_cast<int>(left)) < 0 && errno != EINTR) break;
    // As woken ones: a wait socket that polled writable for room that did
    // not help gives way to the other, or the next poll returns at once.
    for (std::size_t i = 0; i < fds.size(); ++i)
      if (fds[i].revents != 0) flush(dests[i]);
  }
  if (only_fd < 0) {
    clear();
    return;
  }
  drop_sent_from(only_fd);
}

std::size_t Outbox::drop_sent_from(int fd) {
  std::size_t n = 0;
  for (auto it = pending_.begin(); it != pending_.end();) {
    Pending &p = it->second;
    n += drop_from(p, fd);
    if (p.queue.empty()) {
      it = drop(it);
    } else {
      if (p.own_wait >= 0) wait_on(it->first, p, -1);
      ++it;
    }
  }
  return n;
}

void Outbox::poll_fds(std::vector<pollfd> *fds, std::vector<uint32_t> *dests) const {
  for (const auto &kv : pending_) {
    fds->push_back(pollfd{kv.second.wait_fd(), POLLOUT, 0});
    dests->push_back(kv.first);
  }
}

void Outbox::clear() {
  for (auto &kv : pending_) kv.second.dropped = 0;  // given up on, not refused
  for (auto it = pending_.begin(); it != pending_.end();) it = drop(it);
}

}  // namespace zun::itc
