#include "dgram_outbox.h"

#include <sys/socket.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace zun::itc {

namespace {

enum class Result { kSent, kWouldBlock, kGone };

Result send_one(int fd, const SockAddr *addr, const Datagram &d) {
  iovec iov[2];
  iov[0].iov_base = const_cast<uint8_t *>(d.header);
  iov[0].iov_len = kDgramHeaderSize;
  iov[1].iov_base = const_cast<uint8_t *>(d.data);
  iov[1].iov_len = d.len;
  msghdr mh{};
  if (addr != nullptr) {
    mh.msg_name = const_cast<sockaddr *>(addr->ptr());
    mh.msg_namelen = addr->len;
  }
  mh.msg_iov = iov;
  mh.msg_iovlen = 2;
  for (;;) {
    if (sendmsg(fd, &mh, MSG_DONTWAIT | MSG_NOSIGNAL) >= 0) return Result::kSent;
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
  const bool fits = limit_ == 0 || queued_ + d.len <= limit_;
  auto it = pending_.find(to);
  if (it != pending_.end()) {
    if (!fits) {
      std::free(d.block);
      return false;
    }
    it->second.queue.push_back(d);
    queued_ += d.len;
    flush(it);
    return true;
  }
  SockAddr addr = book_->address(to);
  Result r = send_one(send_fd_, &addr, d);
  if (r != Result::kWouldBlock) {
    std::free(d.block);
    return true;
  }
  if (!fits) {
    std::free(d.block);
    return false;
  }
  // The receiver's queue is full (or our shared send buffer is): wait on a
  // socket of this destination's own.
  int fd = make_dgram_socket();
  if (fd < 0) {
    std::free(d.block);
    return true;
  }
  if (connect(fd, addr.ptr(), addr.len) != 0) {
    close(fd);
    std::free(d.block);
    return true;
  }
  Pending p;
  p.fd = fd;
  p.queue.push_back(d);
  queued_ += d.len;
  it = pending_.emplace(to, std::move(p)).first;
  if (watcher_ != nullptr) watcher_->watch(fd, to);
  flush(it);
  return true;
}

Outbox::Map::iterator Outbox::flush(Map::iterator it) {
  Pending &p = it->second;
  while (!p.queue.empty()) {
    Result r = send_one(p.fd, nullptr, p.queue.front());
    if (r == Result::kWouldBlock) return std::next(it);
    if (r == Result::kGone) return drop(it);
    queued_ -= p.queue.front().len;
    std::free(p.queue.front().block);
    p.queue.pop_front();
  }
  return drop(it);
}

Outbox::Map::iterator Outbox::drop(Map::iterator it) {
  for (Datagram &d : it->second.queue) {
    queued_ -= d.len;
    std::free(d.block);
  }
  if (watcher_ != nullptr) watcher_->unwatch(it->second.fd);
  close(it->second.fd);
  return pending_.erase(it);
}

void Outbox::flush_all() {
  for (auto it = pending_.begin(); it != pending_.end();) it = flush(it);
}

void Outbox::flush(uint32_t to) {
  auto it = pending_.find(to);
  if (it != pending_.end()) flush(it);
}

void Outbox::flush_for(int timeout_ms) {
  const int64_t deadline = now_ms() + timeout_ms;
  std::vector<pollfd> fds;
  std::vector<uint32_t> dests;
  for (;;) {
    flush_all();
    if (pending_.empty()) return;
    int64_t left = deadline - now_ms();
    if (left <= 0) break;
    fds.clear();
    dests.clear();
    poll_fds(&fds, &dests);
    if (poll(fds.data(), fds.size(), static_cast<int>(left)) < 0 && errno != EINTR) break;
  }
  clear();
}

void Outbox::poll_fds(std::vector<pollfd> *fds, std::vector<uint32_t> *dests) const {
  for (const auto &kv : pending_) {
    fds->push_back(pollfd{kv.second.fd, POLLOUT, 0});
    dests->push_back(kv.first);
  }
}

void Outbox::clear() {
  for (auto it = pending_.begin(); it != pending_.end();) it = drop(it);
}

}  // namespace zun::itc
