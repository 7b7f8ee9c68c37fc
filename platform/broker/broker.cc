/*
 * Runs a single-threaded epoll loop that serves clients over a Unix SOCK_SEQPACKET listening
 * socket. Each accepted connection sends requests that dispatch decodes and routes to the on_*
 * handlers. The handlers change shared tables (mailboxes, names, pending async locates, monitors,
 * held synchronous locates, link prefixes) and answer on the same connection. Messages meant for
 * mailboxes go through deliver into outbox_, which sends them from send_fd_; watch and unwatch let
 * it wait for writability. listen() must succeed before run(). A pending order is indexed from
 * several sides (its connection, its reply mailbox, and a watched mailbox or waited name), and
 * drop_monitor and drop_locate clear every one of those entries.
 */
#include "broker.h"

#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ns.h"

namespace zun::itc {

namespace {

// epoll tokens: what kind of fd in the top byte, its key below.
enum : uint64_t { kListen = 1, kStop = 2, kConn = 3, kOutbox = 4 };
// The kind sits in the top 8 bits and the key in the low 56: token(kConn, 5) is
// 0x0300000000000005, kind_of gives 3 and key_of gives 5. A key at or above 2^56 would spill into
// the kind.
uint64_t token(uint64_t kind, uint64_t key) { return (kind << 56) | key; }
uint64_t kind_of(uint64_t tok) { return tok >> 56; }
uint64_t key_of(uint64_t tok) { return tok & ((uint64_t{1} << 56) - 1); }

// Returns false when epoll_ctl fails, leaving errno set; listen() reads that errno.
bool add_fd(int epfd, int fd, uint32_t events, uint64_t tok) {
  epoll_event ev{};
  ev.events = events;
  ev.data.u64 = tok;
  return epoll_ctl(epfd, EPOLL_CTL_ADD, fd, &ev) == 0;
}

// Both bounds are inclusive.
bool msg_size_ok(std::size_t n) { return n >= kMinMsgSize && n <= kMaxMsgSize; }

}  // namespace

// Failures of epoll_create1 or of the datagram socket are not reported here; listen() reports
// them.
Broker::Broker(std::string world)
    : world_(std::move(world)),
      book_(world_),
      epoll_fd_(epoll_create1(EPOLL_CLOEXEC)),
      send_fd_(make_dgram_socket()),
      outbox_(&book_, this),
      buf_(kMaxPacket),
      // NGNS signals come from no mailbox: there is nothing to answer to.
      ns_([this](uint32_t to, std::string_view msg) { deliver(to, kNoMbox, msg); }) {}

// outbox_ is cleared while send_fd_ and epoll_fd_ are still open. Connections are closed directly,
// not through close_conn, so no monitor notices are sent at shutdown.
Broker::~Broker() {
  outbox_.clear();
  for (auto &kv : conns_) close(kv.second.fd);
  if (listen_fd_ >= 0) close(listen_fd_);
  if (send_fd_ >= 0) close(send_fd_);
  if (epoll_fd_ >= 0) close(epoll_fd_);
}

// Returns 0 or an errno value. If a descriptor from the constructor is missing and errno happens
// to be 0, EMFILE is returned instead. On failure only listen_fd_ is closed again, so send_fd_ may
// stay bound.
int Broker::listen() {
  if (epoll_fd_ < 0 || send_fd_ < 0) return errno != 0 ? errno : EMFILE;
  listen_fd_ = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (listen_fd_ < 0) return errno;
  SockAddr addr = broker_address(world_);
  SockAddr out = broker_outbox_address(world_);
  if (bind(listen_fd_, addr.ptr(), addr.len) != 0 || ::listen(listen_fd_, 128) != 0 ||
      bind(send_fd_, out.ptr(), out.len) != 0 ||
      !add_fd(epoll_fd_, listen_fd_, EPOLLIN, token(kListen, 0))) {
    int err = errno;
    close(listen_fd_);
    listen_fd_ = -1;
    return err;
  }
  return 0;
}

// Blocks until stop_fd becomes readable and then returns 0, even if later events in the same batch
// have not been handled yet. Returns 1 if stop_fd cannot be added or epoll_wait fails with
// anything but EINTR. Takes at most 64 events per wait.
int Broker::run(int stop_fd) {
  if (!add_fd(epoll_fd_, stop_fd, EPOLLIN, token(kStop, 0))) return 1;
  epoll_event events[64];
  for (;;) {
    int n = epoll_wait(epoll_fd_, events, 64, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::perror("zun-itc-broker: epoll_wait");
      return 1;
    }
    for (int i = 0; i < n; ++i) {
      const uint64_t tok = events[i].data.u64;
      switch (kind_of(tok)) {
        case kStop:
          return 0;
        case kListen:
          accept_all();
          break;
        case kConn:
          read_conn(key_of(tok));
          break;
        case kOutbox:
          outbox_.flush(static_cast<uint32_t>(key_of(tok)));
          break;
        default:
          break;
      }
    }
  }
}

// Once the fd is writable, each kOutbox event calls outbox_.flush(dest). A failed epoll_ctl is
// ignored here.
void Broker::watch(int fd, uint32_t dest) { add_fd(epoll_fd_, fd, EPOLLOUT, token(kOutbox, dest)); }

void Broker::unwatch(int fd) { epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, fd, nullptr); }

// ---------------------------------------------------------------------------
// Connections

void Broker::accept_all() {
  // Accepts until the non-blocking listener reports EAGAIN, so one wake-up takes every pending
  // connection. Aborted handshakes and EINTR are retried.
  for (;;) {
    int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) std::perror("zun-itc-broker: accept");
      return;
    }
    // The id is consumed even if registration fails below, so connection ids are never reused.
    const uint64_t cid = next_conn_++;
    Conn c;
    c.fd = fd;
    ucred cred{};
    socklen_t len = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0) c.pid = cred.pid;
    enlarge_send_buffer(fd);  // a lookup answer may be as large as a message
    if (!add_fd(epoll_fd_, fd, EPOLLIN, token(kConn, cid))) {
      std::perror("zun-itc-broker: epoll_ctl");
      close(fd);
      continue;
    }
    conns_.emplace(cid, std::move(c));
  }
}

// Each wake-up handles at most 32 packets; the rest are picked up by the next level-triggered
// wake-up. An EINTR also uses up one of the 32 turns.
void Broker::read_conn(uint64_t cid) {
  // A few requests per wake-up, so one busy client cannot starve the rest.
  for (int i = 0; i < 32; ++i) {
    auto it = conns_.find(cid);
    if (it == conns_.end()) return;
    // With MSG_TRUNC, recv returns the real packet length even when it exceeds the buffer. That
    // makes the oversized check below work, and the too-long packet is consumed and dropped.
    ssize_t n = recv(it->second.fd, buf_.data(), buf_.size(), MSG_DONTWAIT | MSG_TRUNC);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return;
      close_conn(cid);
      return;
    }
    if (n == 0) {  // the process is gone
      close_conn(cid);
      return;
    }
    if (static_cast<std::size_t>(n) > buf_.size()) {
      log_bad(it->second, "oversized request", static_cast<std::size_t>(n));
      continue;
    }
    // answer() sets conn_broken_ when a send to this client fails. It is reset for each request.
    conn_broken_ = false;
    if (!dispatch(cid, buf_.data(), static_cast<std::size_t>(n)))
      log_bad(it->second, "malformed request", static_cast<std::size_t>(n));
    // Other connections whose sends failed are closed only here, after dispatch returns, because a
    // handler holds a reference to its own Conn. The current connection is only marked and then
    // closed below.
    while (!to_close_.empty()) {
      const uint64_t other = to_close_.back();
      to_close_.pop_back();
      if (other == cid)
        conn_broken_ = true;
      else
        close_conn(other);
    }
    if (conn_broken_) {
      close_conn(cid);
      return;
    }
  }
}

// Order matters. This process's monitors and async locates are dropped first, so its own
// mailboxes' removal does not deliver to it. Then its mailboxes are removed, which fires other
// processes' monitors on them. Last, its served link prefixes are released.
void Broker::close_conn(uint64_t cid) {
  auto it = conns_.find(cid);
  if (it == conns_.end()) return;
  Conn &c = it->second;
  // What this process asked for dies with it; then its mailboxes go, which
  // fires other processes' monitors on them.
  std::vector<uint64_t> orders;
  // Copied first, because drop_monitor and drop_locate erase from c.monitors and c.locates.
  for (const auto &kv : c.monitors) orders.push_back(kv.second);
  for (uint64_t o : orders) drop_monitor(o);
  orders.assign(c.locates.begin(), c.locates.end());
  for (uint64_t o : orders) drop_locate(o);
  std::vector<uint32_t> ids(c.mailboxes.begin(), c.mailboxes.end());
  for (uint32_t id : ids) remove_mailbox(id);
  // Locates held for a link end that is gone find nothing.
  for (const std::string &prefix : c.served) {
    links_.erase(prefix);
    std::vector<std::string> names;
    for (const auto &kv : held_)
      if (link_prefix(kv.first) == prefix) names.push_back(kv.first);
    for (const std::string &n : names) answer_held(n);
  }
  epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, c.fd, nullptr);
  close(c.fd);
  conns_.erase(it);
}

// Never blocks. Any failure other than EINTR marks conn_broken_, so read_conn closes the client
// after the current request. Only EAGAIN is logged.
void Broker::answer(Conn &c, const Writer &w) {
  for (;;) {
    if (send(c.fd, w.data(), w.size(), MSG_DONTWAIT | MSG_NOSIGNAL) >= 0) return;
    if (errno == EINTR) continue;
    // A client that does not read its answers is not waited for.
    if (errno == EAGAIN || errno == EWOULDBLOCK) log_bad(c, "answer not taken", w.size());
    conn_broken_ = true;
    return;
  }
}

void Broker::log_bad(const Conn &c, const char *what, std::size_t n) {
  std::fprintf(stderr, "zun-itc-broker[%s]: %s from pid %ld (%zu bytes), dropped\n",
               world_.c_str(), what, static_cast<long>(c.pid), n);
}

void Broker::log_refused(const Conn &c, const char *what, uint32_t mbox) {
  std::fprintf(stderr, "zun-itc-broker[%s]: %s for mailbox 0x%08x from pid %ld, refused\n",
               world_.c_str(), what, static_cast<unsigned>(mbox), static_cast<long>(c.pid));
}

// ---------------------------------------------------------------------------
// Requests

bool Broker::dispatch(uint64_t cid, const uint8_t *p, std::size_t n) {
  // The cid must be in conns_; read_conn only calls this for a connection it just found. An
  // unknown type matches no case and leaves ok false, so the request is logged as malformed.
  Conn &c = conns_.at(cid);
  Reader r(p, n);
  uint32_t type, seq;
  if (!r.u32(&type) || !r.u32(&seq)) return false;
  bool ok = false;
  switch (static_cast<Req>(type)) {
    case Req::kCreate:
      ok = on_create(c, cid, seq, r);
      break;
    case Req::kActivate:
      ok = on_activate(c, r);
      break;
    case Req::kDelete:
      ok = on_delete(c, r);
      break;
    case Req::kLocate:
      ok = on_locate(c, cid, seq, r);
      break;
    case Req::kGetName:
      ok = on_get_name(c, seq, r);
      break;
    case Req::kLocateAsync:
      ok = on_locate_async(c, cid, r);
      break;
    case Req::kMonitor:
      ok = on_monitor(c, cid, r);
      break;
    case Req::kUnmonitor:
      ok = on_unmonitor(c, r);
      break;
    case Req::kNsPublish:
      ok = on_ns_publish(c, seq, r);
      break;
    case Req::kNsUnpublish:
      ok = on_ns_unpublish(c, seq, r);
      break;
    case Req::kNsSubscribe:
      ok = on_ns_subscribe(c, r);
      break;
    case Req::kNsUnsubscribe:
      ok = on_ns_unsubscribe(c, r);
      break;
    case Req::kNsLookup:
      ok = on_ns_lookup(c, seq, r);
      break;
    case Req::kLinkServe:
      ok = on_link_serve(c, cid, seq, r);
      break;
    case Req::kLinkResolved:
      ok = on_link_resolved(c, cid, r);
      break;
    case Req::kRetire:
      ok = on_retire(c, seq, r);
      break;
  }
  return ok;
}

// Handlers read all their fields and check r.done() before they change
// anything, so a malformed request leaves no trace.

bool Broker::on_create(Conn &c, uint64_t cid, uint32_t seq, Reader &r) {
  // Every well-formed request gets a status and an id. A name is free again once its mailbox is
  // retired or removed, because both erase it from names_. A name under a link prefix served by
  // another connection is refused with EPERM. The new mailbox is inactive until on_activate.
  std::string_view name;
  if (!r.str(&name, kMaxPacket) || !r.done()) return false;
  uint32_t status = 0;
  uint32_t id = kNoMbox;
  if (!valid_name(name)) {
    status = EINVAL;
  } else if (names_.count(std::string(name)) != 0) {
    status = EEXIST;
  } else if (const uint64_t server = link_server(name); server != 0 && server != cid) {
    status = EPERM;  // the link end's proxies live there
  } else if (next_id_ >= kOwnMbox) {
    status = ENOSPC;  // ids are never reused
  } else {
    id = next_id_++;
    Mbox &m = mboxes_[id];
    m.name.assign(name);
    m.conn = cid;
    names_.emplace(m.name, id);
    c.mailboxes.insert(id);
  }
  answer(c, Writer(Req::kCreate, seq, true).u32(status).u32(id));
  return true;
}

// Activating a mailbox the client does not own counts as a malformed request. No answer is sent in
// either case.
bool Broker::on_activate(Conn &c, Reader &r) {
  uint32_t id;
  if (!r.u32(&id) || !r.done()) return false;
  if (!owns(c, id)) return false;
  Mbox &m = mboxes_.at(id);
  // A retired mailbox's name may be another's by now: activated again, it
  // would answer to that name (get_name, locates waiting for it).
  if (m.active || m.retired) return true;
  m.active = true;
  // Held synchronous locates for this name are now answered with this mailbox's id.
  if (held_.count(m.name) != 0) answer_held(m.name);
  auto w = waiting_.find(m.name);
  if (w == waiting_.end()) return true;
  // Copied, because drop_locate erases from this set and erases the whole waiting_ entry once it
  // is empty, which would invalidate w. Each stored locate message is delivered to its reply
  // mailbox with this mailbox as the sender.
  std::vector<uint64_t> due(w->second.begin(), w->second.end());
  for (uint64_t o : due) {
    Locate &l = locates_.at(o);
    deliver(l.reply_to, id, l.bytes);
    drop_locate(o);
  }
  return true;
}

// A mailbox the client does not own makes the request malformed; otherwise removal fires every
// monitor on the mailbox.
bool Broker::on_delete(Conn &c, Reader &r) {
  uint32_t id;
  if (!r.u32(&id) || !r.done()) return false;
  if (!owns(c, id)) return false;
  remove_mailbox(id);
  return true;
}

// Always answered, even when refused. The mailbox stays in mboxes_ with its monitors and pending
// orders. Its name is erased only if it still maps to this id.
bool Broker::on_retire(Conn &c, uint32_t seq, Reader &r) {
  uint32_t id;
  if (!r.u32(&id) || !r.done()) return false;
  if (owns(c, id)) {
    // Found by nobody from now on; inactive, as before its activation.
    Mbox &m = mboxes_.at(id);
    auto n = names_.find(m.name);
    if (n != names_.end() && n->second == id) names_.erase(n);
    m.active = false;
    m.retired = true;
  } else {
    log_refused(c, "retire", id);
  }
  answer(c, Writer(Req::kRetire, seq, true));
  return true;
}

// Gives the id of an active mailbox with that name, or kNoMbox. If nothing is found and the name
// falls under a served link prefix, the answer is held instead. Only the first holder of a name
// sends kResolve to the link end; later requests just queue. Each one is answered in answer_held
// with its own seq.
bool Broker::on_locate(Conn &c, uint64_t cid, uint32_t seq, Reader &r) {
  std::string_view name;
  if (!r.str(&name, kMaxPacket) || !r.done()) return false;
  uint32_t id = kNoMbox;
  auto it = names_.find(std::string(name));
  if (it != names_.end() && mboxes_.at(it->second).active) id = it->second;
  const uint64_t server = id == kNoMbox && valid_name(name) ? link_server(name) : 0;
  if (server == 0) {
    answer(c, Writer(Req::kLocate, seq, true).u32(id));
    return true;
  }
  // The other unit is asked; the answer waits for the link end.
  auto &held = held_[std::string(name)];
  held.emplace_back(cid, seq);
  if (held.size() == 1) notify(server, Notice::kResolve, name);
  return true;
}

// An inactive or retired mailbox reads as not found: 0 with an empty name.
bool Broker::on_get_name(Conn &c, uint32_t seq, Reader &r) {
  uint32_t id;
  if (!r.u32(&id) || !r.done()) return false;
  auto it = mboxes_.find(id);
  if (it != mboxes_.end() && it->second.active)
    answer(c, Writer(Req::kGetName, seq, true).u32(1).str(it->second.name));
  else
    answer(c, Writer(Req::kGetName, seq, true).u32(0).str(""));
  return true;
}

// reply_to must be owned but need not be active. With an active owner of the name, the stored
// message is delivered at once, with that owner as the sender. Otherwise the order waits until
// activation and is indexed under the name, the reply mailbox and the connection. No answer is
// sent to the client in either case.
bool Broker::on_locate_async(Conn &c, uint64_t cid, Reader &r) {
  std::string_view name;
  uint32_t reply_to;
  const uint8_t *bytes;
  std::size_t len;
  if (!r.str(&name, kMaxNameLen) || !r.u32(&reply_to) || !r.bytes(&bytes, &len, kMaxMsgSize) ||
      !r.done())
    return false;
  if (!valid_name(name) || !owns(c, reply_to) || !msg_size_ok(len)) return false;
  std::string_view msg(reinterpret_cast<const char *>(bytes), len);
  auto it = names_.find(std::string(name));
  if (it != names_.end() && mboxes_.at(it->second).active) {
    deliver(reply_to, it->second, msg);
    return true;
  }
  const uint64_t o = next_order_++;
  locates_.emplace(o, Locate{cid, std::string(name), reply_to, std::string(msg)});
  auto &waiting = waiting_[std::string(name)];
  waiting.insert(o);
  // Only the first waiter for a name tells the link end; waiting_ loses an empty set in
  // drop_locate, so a later waiter is first again.
  if (waiting.size() == 1)
    if (const uint64_t server = link_server(name)) notify(server, Notice::kWant, name);
  mboxes_.at(reply_to).replies.insert(o);
  c.locates.insert(o);
  return true;
}

// client_id must not be kNoMbox and must be unused on this connection. If the watched id is not in
// mboxes_, the notice is delivered at once.
bool Broker::on_monitor(Conn &c, uint64_t cid, Reader &r) {
  uint32_t watched, reply_to, client_id;
  const uint8_t *bytes;
  std::size_t len;
  if (!r.u32(&watched) || !r.u32(&reply_to) || !r.u32(&client_id) ||
      !r.bytes(&bytes, &len, kMaxMsgSize) || !r.done())
    return false;
  if (!owns(c, reply_to) || !msg_size_ok(len) || client_id == kNoMbox ||
      c.monitors.count(client_id) != 0)
    return false;
  std::string_view msg(reinterpret_cast<const char *>(bytes), len);
  auto it = mboxes_.find(watched);
  if (it == mboxes_.end()) {
    deliver(reply_to, watched, msg);
    return true;
  }
  const uint64_t o = next_order_++;
  monitors_.emplace(o, Monitor{cid, client_id, watched, reply_to, std::string(msg)});
  it->second.watchers.insert(o);
  // Monitor and locate orders share next_order_, so one replies set can hold both kinds;
  // remove_mailbox tells them apart through monitors_.
  mboxes_.at(reply_to).replies.insert(o);
  c.monitors.emplace(client_id, o);
  return true;
}

// An unknown client_id is accepted silently: the monitor may have fired already.
bool Broker::on_unmonitor(Conn &c, Reader &r) {
  uint32_t client_id;
  if (!r.u32(&client_id) || !r.done()) return false;
  auto it = c.monitors.find(client_id);
  if (it != c.monitors.end()) drop_monitor(it->second);  // else: fired already
  return true;
}

// ---------------------------------------------------------------------------
// Name server.  Well-formed requests that name a mailbox of another process
// (or one not bound yet) are refused and logged; publish and unpublish answer
// NS_ERR_INVALID then.

bool Broker::on_ns_publish(Conn &c, uint32_t seq, Reader &r) {
  // Refused or invalid requests still get an answer, NS_ERR_INVALID. The registry is given the
  // mailbox's own name along with the published one.
  std::string_view name, extra;
  uint32_t mbox;
  if (!r.str(&name, kMaxPacket) || !r.str(&extra, kMaxPacket) || !r.u32(&mbox) || !r.done())
    return false;
  int status = NS_ERR_INVALID;
  if (!owns_active(c, mbox))
    log_refused(c, "name-server publish", mbox);
  else if (valid_name(name) && valid_ns_extra(extra))
    status = ns_.publish(name, extra, mbox, mboxes_.at(mbox).name);
  answer(c, Writer(Req::kNsPublish, seq, true).u32(static_cast<uint32_t>(status)));
  return true;
}

// Unlike publish, this needs ownership only, so an inactive or retired mailbox can still
// unpublish.
bool Broker::on_ns_unpublish(Conn &c, uint32_t seq, Reader &r) {
  std::string_view name;
  uint32_t mbox;
  if (!r.str(&name, kMaxPacket) || !r.u32(&mbox) || !r.done()) return false;
  int status = NS_ERR_INVALID;
  if (!owns(c, mbox))
    log_refused(c, "name-server unpublish", mbox);
  else if (valid_name(name))
    status = ns_.unpublish(name, mbox);
  answer(c, Writer(Req::kNsUnpublish, seq, true).u32(static_cast<uint32_t>(status)));
  return true;
}

// An invalid name makes the request malformed. A refusal is only logged, because a subscription
// gets no answer.
bool Broker::on_ns_subscribe(Conn &c, Reader &r) {
  std::string_view name;
  uint32_t mbox;
  uint64_t client_ref;
  if (!r.str(&name, kMaxPacket) || !r.u32(&mbox) || !r.u64(&client_ref) || !r.done())
    return false;
  if (!valid_name(name)) return false;
  if (!owns_active(c, mbox))
    log_refused(c, "name-server subscription", mbox);
  else if (!ns_.subscribe(name, client_ref, mbox))
    log_refused(c, "name-server subscription (ids used up)", mbox);
  return true;
}

bool Broker::on_ns_unsubscribe(Conn &c, Reader &r) {
  uint32_t id, mbox;
  if (!r.u32(&id) || !r.u32(&mbox) || !r.done()) return false;
  if (!owns(c, mbox) || !ns_.unsubscribe(id, mbox))
    log_refused(c, "name-server unsubscribe of a subscription not held", mbox);
  return true;
}

// The flags and count words are written as zeros and patched at offsets 8 and 12 once enumeration
// ends. It stops at max_entries (0 gives an empty list without the truncated flag). It also stops
// when the next entry's aligned size would push the running total past kMaxMsgSize, and then
// kNsLookupTruncated is set.
bool Broker::on_ns_lookup(Conn &c, uint32_t seq, Reader &r) {
  std::string_view name;
  uint32_t max_entries;
  if (!r.str(&name, kMaxPacket) || !r.u32(&max_entries) || !r.done()) return false;
  Writer w(Req::kNsLookup, seq, true);
  w.u32(0).u32(0);  // flags and count, known at the end
  uint32_t flags = 0, count = 0;
  std::size_t chain = 0;
  if (valid_name(name)) {
    ns_.for_each_instance(name, [&](const NsRegistry::Instance &i) {
      if (count == max_entries) return false;
      const std::size_t entry = align8(ns_entry_size(i.huntpath.size(), i.extra.size()));
      if (chain + entry > kMaxMsgSize) {
        flags |= kNsLookupTruncated;
        return false;
      }
      chain += entry;
      w.str(i.huntpath).str(i.extra);
      ++count;
      return true;
    });
  }
  w.patch_u32(8, flags);
  w.patch_u32(12, count);
  answer(c, w);
  return true;
}

// ---------------------------------------------------------------------------
// Links between units.  The link end registers the prefix of its peer; names
// under it that nobody here owns are asked for through it.

bool Broker::on_link_serve(Conn &c, uint64_t cid, uint32_t seq, Reader &r) {
  // One connection serves a prefix. The same connection registering it again gets status 0, and
  // kWant is then repeated for every name still awaited under the prefix. Held synchronous locates
  // are not notified again. The answer goes out before those notices.
  std::string_view prefix;
  if (!r.str(&prefix, kMaxPacket) || !r.done()) return false;
  uint32_t status = 0;
  auto it = links_.find(std::string(prefix));
  if (!valid_world(prefix)) {
    status = EINVAL;
  } else if (it != links_.end() && it->second != cid) {
    status = EEXIST;
  } else {
    links_[std::string(prefix)] = cid;
    c.served.emplace(prefix);
  }
  answer(c, Writer(Req::kLinkServe, seq, true).u32(status));
  if (status != 0) return true;
  // Registering again (the link came back) repeats what is waited for.
  for (const auto &kv : waiting_)
    if (link_prefix(kv.first) == prefix) notify(cid, Notice::kWant, kv.first);
  return true;
}

// Only the connection serving the name's prefix is heard. Held locates are answered from the
// current names_, so the link end's mailbox for the name must already be active to be found. A
// name with nobody holding is ignored.
bool Broker::on_link_resolved(Conn &c, uint64_t cid, Reader &r) {
  std::string_view name;
  if (!r.str(&name, kMaxPacket) || !r.done()) return false;
  auto it = links_.find(std::string(link_prefix(name)));
  if (it == links_.end() || it->second != cid) {
    log_refused(c, "link answer for a prefix not served", kNoMbox);
    return true;
  }
  if (held_.count(std::string(name)) != 0) answer_held(std::string(name));
  return true;
}

// Returns 0 when the name has no prefix or nobody serves it; callers treat 0 as "no link".
uint64_t Broker::link_server(std::string_view name) const {
  std::string_view prefix = link_prefix(name);
  if (prefix.empty() || links_.empty()) return 0;
  auto it = links_.find(std::string(prefix));
  return it != links_.end() ? it->second : 0;
}

// Does nothing if the link end's connection is gone. A send failure other than EINTR queues the
// link end in to_close_ instead of closing it here. Its later close_conn answers the locates held
// under its prefixes.
void Broker::notify(uint64_t server, Notice what, std::string_view name) {
  auto c = conns_.find(server);
  if (c == conns_.end()) return;
  Writer w(what);
  w.str(name);
  for (;;) {
    if (send(c->second.fd, w.data(), w.size(), MSG_DONTWAIT | MSG_NOSIGNAL) >= 0) return;
    if (errno == EINTR) continue;
    // A link end that does not read is given up: its locates are answered.
    log_bad(c->second, "link notice not taken", w.size());
    to_close_.push_back(server);
    return;
  }
}

// The waiting list is moved out and the entry erased before any answer is sent, so a later locate
// for the name starts a new hold. Every holder gets the same id, from names_ at this moment.
void Broker::answer_held(const std::string &name) {
  auto h = held_.find(name);
  if (h == held_.end()) return;
  std::vector<std::pair<uint64_t, uint32_t>> waiting;
  waiting.swap(h->second);
  held_.erase(h);
  uint32_t id = kNoMbox;
  auto it = names_.find(name);
  if (it != names_.end() && mboxes_.at(it->second).active) id = it->second;
  for (const auto &w : waiting) {
    auto c = conns_.find(w.first);
    if (c == conns_.end()) continue;  // the asking process is gone
    // conn_broken_ belongs to the connection read_conn is handling. A failed answer to another
    // client is turned into a to_close_ entry, and the flag is restored. If that client is the
    // current one, read_conn sets the flag again when it pops it.
    const bool broken = conn_broken_;
    answer(c->second, Writer(Req::kLocate, w.second, true).u32(id));
    if (conn_broken_ && !broken) {
      conn_broken_ = false;
      to_close_.push_back(w.first);
    }
  }
}

// ---------------------------------------------------------------------------

void Broker::remove_mailbox(uint32_t id) {
  auto it = mboxes_.find(id);
  if (it == mboxes_.end()) return;
  ns_.mailbox_gone(id);
  // Orders that would deliver to it go first: nobody would receive them.
  std::vector<uint64_t> orders(it->second.replies.begin(), it->second.replies.end());
  for (uint64_t o : orders) {
    if (monitors_.count(o) != 0)
      drop_monitor(o);
    else
      drop_locate(o);
  }
  Mbox &m = mboxes_.at(id);
  orders.assign(m.watchers.begin(), m.watchers.end());
  // Watchers get their stored notice with the vanishing mailbox as the sender, before the mailbox
  // is erased.
  for (uint64_t o : orders) {
    Monitor &mon = monitors_.at(o);
    deliver(mon.reply_to, id, mon.bytes);
    drop_monitor(o);
  }
  // A retired mailbox's name may belong to another mailbox by now, so it is erased only if it
  // still maps to this id.
  auto n = names_.find(m.name);
  if (n != names_.end() && n->second == id) names_.erase(n);
  auto c = conns_.find(m.conn);
  if (c != conns_.end()) c->second.mailboxes.erase(id);
  mboxes_.erase(id);
}

// An unknown order does nothing. Each index is cleaned only where it still exists, because the
// watched mailbox, reply mailbox or connection may already be gone.
void Broker::drop_monitor(uint64_t order) {
  auto it = monitors_.find(order);
  if (it == monitors_.end()) return;
  const Monitor &mon = it->second;
  auto w = mboxes_.find(mon.watched);
  if (w != mboxes_.end()) w->second.watchers.erase(order);
  auto rt = mboxes_.find(mon.reply_to);
  if (rt != mboxes_.end()) rt->second.replies.erase(order);
  auto c = conns_.find(mon.conn);
  if (c != conns_.end()) c->second.monitors.erase(mon.client_id);
  monitors_.erase(it);
}

// Erasing the last order for a name removes its waiting_ entry, which both on_locate_async's
// first-waiter check and on_link_serve's repeat rely on.
void Broker::drop_locate(uint64_t order) {
  auto it = locates_.find(order);
  if (it == locates_.end()) return;
  const Locate &l = it->second;
  auto w = waiting_.find(l.name);
  if (w != waiting_.end()) {
    w->second.erase(order);
    if (w->second.empty()) waiting_.erase(w);
  }
  auto rt = mboxes_.find(l.reply_to);
  if (rt != mboxes_.end()) rt->second.replies.erase(order);
  auto c = conns_.find(l.conn);
  if (c != conns_.end()) c->second.locates.erase(order);
  locates_.erase(it);
}

// The bytes are copied into a malloc block that goes to outbox_ with a header carrying the sender
// and the length. If malloc fails, the message is dropped silently.
void Broker::deliver(uint32_t to, uint32_t sender, std::string_view bytes) {
  void *block = std::malloc(bytes.size());
  if (block == nullptr) return;
  std::memcpy(block, bytes.data(), bytes.size());
  Datagram d;
  encode_dgram_header(d.header, sender, bytes.size());
  d.fd = send_fd_;
  d.block = block;
  d.data = static_cast<const uint8_t *>(block);
  d.len = bytes.size();
  outbox_.send(to, d);
}

}  // namespace zun::itc
