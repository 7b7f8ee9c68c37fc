/*
 * Runs one end of a TCP link between two units, carrying mailbox traffic between the local
 * broker's world and the peer over one authenticated connection. run() is an epoll loop whose
 * tokens hold a kind in the top byte and a key below it, and it dispatches to the broker, TCP
 * connections, proxy sockets, the session mailbox, the outbox and a 100 ms timer. Each connection
 * exchanges hellos and keyed proofs before link_up makes it active_ with a fresh LinkSession and
 * session mailbox; link_down undoes this and retires every proxy. Local datagrams leave through
 * send_message under a byte bound, and the peer's messages reach local receivers through proxies
 * and the outbox.
 */
#include "link_end.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/timerfd.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace zun::itc::link {

namespace {

// Signals the link end asks its broker to send to the session mailbox.
constexpr uint32_t kFoundSignal = 0x5A4C0001u;  // + the name; sender: the mailbox found
constexpr uint32_t kGoneSignal = 0x5A4C0002u;   // sender: the exported mailbox that went

// Hello deadlines, pings, lookup timeouts and retired proxies are only checked at each tick, so
// each of those timeouts fires up to this late.
constexpr int kTickMs = 100;
constexpr int kHelloTimeoutMs = 3000;
constexpr int kLookupTimeoutMs = 2000;
// Connections in their hello at once: past it the oldest without a hello,
// else without a proof, makes room (make_room).  Each costs little: it is
// read in small chunks and may send no frame longer than a hello.
constexpr std::size_t kMaxHellos = 32;
constexpr int kListenBacklog = 64;
constexpr std::size_t kReadBudget = 256 * 1024;  // TCP bytes per wake-up
constexpr std::size_t kReadChunk = 64 * 1024;
constexpr std::size_t kHandshakeChunk = 1024;
// The longest hello (type, magic, version, two names of up to 255 bytes
// with their lengths, nonce); a proof is shorter.
constexpr std::size_t kMaxHandshakeFrame = 1 + 4 + 2 + 2 * (1 + 255) + kNonceSize;
// Control frames may push what waits for the peer up to queue_bytes plus 1 MiB before control_sent
// takes the link down, while messages already stop at queue_bytes.
constexpr std::size_t kControlSlack = 1u << 20;  // control frames past the bound
constexpr int kDatagramBudget = 64;              // datagrams per proxy per wake-up
// Refused connections past the first of a kind are told as counts this often.
constexpr int64_t kRefusalReportMs = 10000;
// How long what a gone mailbox sent waits for receivers that do not read
// before its death notice comes anyway (one world gives a second to what a
// process leaves at its exit; here the receivers' own link adds its delays).
constexpr int64_t kRetiredDrainMs = 5000;

// Kinds start at 1, and each fits in the top 8 bits of a token.
enum : uint64_t { kStop = 1, kTimer, kBroker, kListen, kTcpConn, kProxy, kSession, kOutbox };
// The key keeps the low 56 bits: token(kProxy, 42) is 6 << 56 | 42, from which kind_of gives 6 and
// key_of gives 42, so connection ids and mailbox ids must stay below 2^56.
uint64_t token(uint64_t kind, uint64_t key) { return (kind << 56) | key; }
uint64_t kind_of(uint64_t tok) { return tok >> 56; }
uint64_t key_of(uint64_t tok) { return tok & ((uint64_t{1} << 56) - 1); }

int64_t now_ms() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

bool epoll_set(int epfd, int op, int fd, uint32_t events, uint64_t tok) {
  epoll_event ev{};
  ev.events = events;
  ev.data.u64 = tok;
  return epoll_ctl(epfd, op, fd, &ev) == 0;
}

// How many datagrams a mailbox socket takes before its senders wait (one
// more than the setting: the kernel checks it before it queues).
std::size_t mailbox_queue_length() {
  // Mode "re" opens the file close-on-exec (a glibc extension).
  std::FILE *f = std::fopen("/proc/sys/net/unix/max_dgram_qlen", "re");
  long n = 0;
  if (f != nullptr) {
    if (std::fscanf(f, "%ld", &n) != 1) n = 0;
    std::fclose(f);
  }
  // 10 when the file cannot be opened or does not hold a positive number.
  return n > 0 ? static_cast<std::size_t>(n) : 10;
}

void tune_tcp(int fd, int dead_after_ms) {
  int one = 1;
  // No Nagle delay: small control frames and pings go out at once.
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // Data the peer does not acknowledge for that long ends the connection.
  unsigned timeout = static_cast<unsigned>(dead_after_ms);
  setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &timeout, sizeof timeout);
}

}  // namespace

bool parse_address(std::string_view text, sockaddr_storage *addr, socklen_t *len) {
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == text.size()) return false;
  std::string host(text.substr(0, colon));
  const std::string port_text(text.substr(colon + 1));
  char *end = nullptr;
  const long port = std::strtol(port_text.c_str(), &end, 10);
  // strtol stops at the first non-digit, so "70x" leaves end on 'x' and is refused; port 0 passes.
  if (*end != '\0' || port < 0 || port > 65535) return false;
  std::memset(addr, 0, sizeof *addr);
  // Only a bracketed host is read as IPv6; an unbracketed "::1" then fails as IPv4.
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    auto *a6 = reinterpret_cast<sockaddr_in6 *>(addr);
    a6->sin6_family = AF_INET6;
    a6->sin6_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), &a6->sin6_addr) != 1) return false;
    *len = sizeof *a6;
    return true;
  }
  auto *a4 = reinterpret_cast<sockaddr_in *>(addr);
  a4->sin_family = AF_INET;
  a4->sin_port = htons(static_cast<uint16_t>(port));
  if (inet_pton(AF_INET, host.c_str(), &a4->sin_addr) != 1) return false;
  *len = sizeof *a4;
  return true;
}

// A host without a port, brackets optional; IPv4 is tried first, and the port in addr stays 0.
bool parse_host(std::string_view text, sockaddr_storage *addr) {
  std::string host(text);
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  std::memset(addr, 0, sizeof *addr);
  auto *a4 = reinterpret_cast<sockaddr_in *>(addr);
  if (inet_pton(AF_INET, host.c_str(), &a4->sin_addr) == 1) {
    a4->sin_family = AF_INET;
    return true;
  }
  auto *a6 = reinterpret_cast<sockaddr_in6 *>(addr);
  if (inet_pton(AF_INET6, host.c_str(), &a6->sin6_addr) == 1) {
    a6->sin6_family = AF_INET6;
    return true;
  }
  return false;
}

namespace {

// The 16 bytes of an address as IPv6 (IPv4 as IPv4-mapped); false for
// another family.
bool as_ipv6(const sockaddr_storage &a, in6_addr *out) {
  if (a.ss_family == AF_INET6) {
    *out = reinterpret_cast<const sockaddr_in6 *>(&a)->sin6_addr;
    return true;
  }
  if (a.ss_family != AF_INET) return false;
  std::memset(out, 0, sizeof *out);
  // ::ffff:a.b.c.d, the form in which a dual-stack IPv6 socket reports an IPv4 peer, so that peer
  // still matches an IPv4 host in the configuration.
  out->s6_addr[10] = 0xFF;
  out->s6_addr[11] = 0xFF;
  std::memcpy(&out->s6_addr[12], &reinterpret_cast<const sockaddr_in *>(&a)->sin_addr, 4);
  return true;
}

}  // namespace

// Addresses only, ports ignored; false when either side is neither IPv4 nor IPv6.
bool same_host(const sockaddr_storage &a, const sockaddr_storage &b) {
  in6_addr x, y;
  return as_ipv6(a, &x) && as_ipv6(b, &y) && std::memcmp(&x, &y, sizeof x) == 0;
}

std::string address_text(const sockaddr *addr, socklen_t len) {
  char host[INET6_ADDRSTRLEN] = "?";
  if (addr->sa_family == AF_INET && len >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    auto *a4 = reinterpret_cast<const sockaddr_in *>(addr);
    inet_ntop(AF_INET, &a4->sin_addr, host, sizeof host);
    return std::string(host) + ":" + std::to_string(ntohs(a4->sin_port));
  }
  if (addr->sa_family == AF_INET6 && len >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    auto *a6 = reinterpret_cast<const sockaddr_in6 *>(addr);
    inet_ntop(AF_INET6, &a6->sin6_addr, host, sizeof host);
    return "[" + std::string(host) + "]:" + std::to_string(ntohs(a6->sin6_port));
  }
  // "?" for an unknown family or a length too short for its family.
  return host;
}

LinkEnd::LinkEnd(LinkConfig config)
    : cfg_(std::move(config)),
      label_("zun-itc-link[" + cfg_.unit + ">" + cfg_.peer + "]"),
      broker_(cfg_.world),
      book_(cfg_.world),
      outbox_(&book_, this),
      broker_out_(broker_outbox_address(cfg_.world)),
      refusals_(kRefusalReportMs) {
  outbox_.set_limit(cfg_.queue_bytes);
  // Room for the largest valid datagram, so read_datagram reports truncation only for datagrams
  // that could not be valid anyway.
  rx_.resize(kDgramHeaderSize + kMaxMsgSize);
}

LinkEnd::~LinkEnd() {
  link_down("stopping");
  // link_down has just moved every proxy to retired_; with all set they are all deleted now,
  // whatever still waits for their receivers.
  close_retired(true);
  outbox_.clear();
  for (auto &kv : tcps_) close(kv.second.fd);
  for (int fd : {listen_fd_, timer_fd_, epoll_fd_})
    if (fd >= 0) close(fd);
}

void LinkEnd::log(const std::string &line) {
  std::printf("%s: %s\n", label_.c_str(), line.c_str());
  std::fflush(stdout);
}

// A failure logs only when its key differs from the previous one, so a peer that stays unreachable
// with the same error is logged once; link_up clears the key.
void LinkEnd::log_once(const std::string &key, const std::string &line) {
  if (key != last_failure_) log(line);
  last_failure_ = key;
}

// refusals_ returns a line only when one should be logged now, and otherwise just counts the
// refusal for a later summary.
void LinkEnd::tell_refusal(Refusal kind, const std::string &line) {
  const std::string now = refusals_.add(kind, line, now_ms());
  if (!now.empty()) log(now);
}

std::string LinkEnd::start() {
  if (int err = broker_.connect(); err != 0)
    return "no broker serves world \"" + cfg_.world + "\": " + std::strerror(err);
  epoll_fd_ = epoll_create1(EPOLL_CLOEXEC);
  timer_fd_ = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
  if (epoll_fd_ < 0 || timer_fd_ < 0) return std::string("setup: ") + std::strerror(errno);

  // Registering the prefix makes this end the one the broker sends the notices for names under it;
  // EEXIST means another link end already holds it.
  if (uint32_t status = broker_.serve(cfg_.peer); status != 0)
    return status == EEXIST ? "another link end serves \"" + cfg_.peer + "\" in world \"" + cfg_.world + "\""
                            : "the broker refused prefix \"" + cfg_.peer + "\": " + std::strerror(static_cast<int>(status));

  // One more than the setting, as described at mailbox_queue_length.
  peek_depth_ = mailbox_queue_length() + 1;

  itimerspec tick{};
  // A periodic timer whose first expiry comes one period after start.
  tick.it_interval.tv_nsec = kTickMs * 1000000L;
  tick.it_value = tick.it_interval;
  timerfd_settime(timer_fd_, 0, &tick, nullptr);
  epoll_set(epoll_fd_, EPOLL_CTL_ADD, timer_fd_, EPOLLIN, token(kTimer, 0));
  epoll_set(epoll_fd_, EPOLL_CTL_ADD, broker_.fd(), EPOLLIN, token(kBroker, 0));

  if (cfg_.listen) {
    listen_fd_ = socket(cfg_.address.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    int one = 1;
    if (listen_fd_ < 0 || setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
        bind(listen_fd_, reinterpret_cast<const sockaddr *>(&cfg_.address), cfg_.address_len) != 0 ||
        ::listen(listen_fd_, kListenBacklog) != 0)
      return "cannot listen on " + address_text(reinterpret_cast<const sockaddr *>(&cfg_.address), cfg_.address_len) +
             ": " + std::strerror(errno);
    // Reads the bound address back, so a configured port 0 becomes the port the kernel chose, and
    // listen_address reports that one.
    cfg_.address_len = sizeof cfg_.address;
    getsockname(listen_fd_, reinterpret_cast<sockaddr *>(&cfg_.address), &cfg_.address_len);
    epoll_set(epoll_fd_, EPOLL_CTL_ADD, listen_fd_, EPOLLIN, token(kListen, 0));
  } else {
    // The connecting end makes its first try at once: run calls start_connect before its loop.
    next_connect_ = now_ms();
  }
  return {};
}

std::string LinkEnd::listen_address() const {
  return address_text(reinterpret_cast<const sockaddr *>(&cfg_.address), cfg_.address_len);
}

// Returns 0 when stop_fd becomes readable, 1 when epoll fails or the broker is gone.
int LinkEnd::run(int stop_fd) {
  if (!epoll_set(epoll_fd_, EPOLL_CTL_ADD, stop_fd, EPOLLIN, token(kStop, 0))) return 1;
  if (!cfg_.listen) start_connect();
  epoll_event events[64];
  for (;;) {
    int n = epoll_wait(epoll_fd_, events, 64, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      log(std::string("epoll_wait: ") + std::strerror(errno));
      return 1;
    }
    for (int i = 0; i < n; ++i) {
      const uint64_t tok = events[i].data.u64;
      const uint64_t key = key_of(tok);
      switch (kind_of(tok)) {
        case kStop:
          report_drops();
          if (const std::string counts = refusals_.flush(now_ms()); !counts.empty()) log(counts);
          return 0;
        case kTimer: {
          uint64_t expirations;
          // Reading clears the timerfd; several missed expirations still make just one tick.
          if (read(timer_fd_, &expirations, sizeof expirations) > 0) tick();
          break;
        }
        case kBroker:
          drain_broker();
          break;
        case kListen:
          accept_all();
          break;
        case kTcpConn:
          on_tcp(key, events[i].events);
          break;
        case kProxy:
          read_proxy(static_cast<uint32_t>(key));
          break;
        case kSession:
          read_session();
          break;
        case kOutbox:
          outbox_.flush(static_cast<uint32_t>(key));
          // A gone proxy whose last message went is deleted at once.
          if (!retired_.empty()) close_retired(false);
          break;
        default:
          break;
      }
    }
    // ended_session_ keeps the LinkSession that link_down replaced alive until the whole batch is
    // handled, so a session whose own call led to link_down is not destroyed while that call runs.
    ended_session_.reset();
    // Packets a call() kept during the handlers were already read from the socket and wake no
    // epoll, so they are handled here.
    if (broker_.has_kept()) drain_broker();
    if (broker_.lost()) {
      log("the broker of world \"" + cfg_.world + "\" is gone");
      return 1;
    }
  }
}

void LinkEnd::watch(int fd, uint32_t dest) { epoll_set(epoll_fd_, EPOLL_CTL_ADD, fd, EPOLLOUT, token(kOutbox, dest)); }

void LinkEnd::unwatch(int fd) { epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, fd, nullptr); }

// ---------------------------------------------------------------------------
// Connections

void LinkEnd::accept_all() {
  // Accepts until accept4 fails with anything but EINTR or ECONNABORTED, normally EAGAIN on the
  // non-blocking socket.
  for (;;) {
    sockaddr_storage from{};
    socklen_t len = sizeof from;
    int fd = accept4(listen_fd_, reinterpret_cast<sockaddr *>(&from), &len, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    const std::string who = address_text(reinterpret_cast<sockaddr *>(&from), len);
    bool allowed = false;
    // Any configured host may match; with no hosts every connection is refused.
    for (const sockaddr_storage &host : cfg_.peer_hosts) allowed = allowed || same_host(host, from);
    if (!allowed) {
      tell_refusal(Refusal::kNotPeer, "refused connection from " + who + ": not an address of the peer");
      close(fd);
      continue;
    }
    // Before the new connection is added, so that one always finds a slot.
    make_room();
    tune_tcp(fd, cfg_.dead_after_ms);
    uint64_t id = 0;
    // The hello was queued by add_tcp and goes out at once.
    if (add_tcp(fd, who, false, &id)) flush_tcp(id);
  }
}

// A new connection always gets a slot, so nobody who merely reconnects can
// keep the peer out.  First what the connections in their hello sent is
// read: a proof that came completes its handshake.  If every slot is still
// taken, the one that has waited longest without a hello goes, else the one
// that has waited longest without a proof.  The peer sends its hello as it
// connects and its proof one round trip after ours, so it loses its slot
// only to as many newer connections within that round trip.
void LinkEnd::make_room() {
  // Every connection other than the active link counts as saying hello.
  auto saying_hello = [this] {
    std::vector<uint64_t> ids;
    for (const auto &kv : tcps_)
      if (kv.first != active_) ids.push_back(kv.first);
    return ids;
  };
  std::vector<uint64_t> ids = saying_hello();
  if (ids.size() < kMaxHellos) return;
  // A read may complete a handshake or close this or another connection, so each id is looked up
  // again.
  for (uint64_t id : ids)
    if (id != active_ && tcps_.count(id) != 0) read_tcp(id);
  ids = saying_hello();
  if (ids.size() < kMaxHellos) return;
  // Ids count up: the smallest is the oldest.
  uint64_t victim = 0;
  // A connection without a hello wins over one with a hello, then the older one: with ids 5 (hello
  // seen), 7 and 9 (no hello), 5 is taken first, 7 replaces it as quiet, and 9 loses to the older
  // 7.
  for (uint64_t id : ids) {
    const bool quiet = !tcps_.at(id).hello_seen;
    const bool victim_quiet = victim != 0 && !tcps_.at(victim).hello_seen;
    if (victim == 0 || (quiet && !victim_quiet) || (quiet == victim_quiet && id < victim)) victim = id;
  }
  const Tcp &t = tcps_.at(victim);
  tell_refusal(Refusal::kMadeRoom, "closed connection with " + t.peer_address + " for a newer one: " +
                                  std::to_string(ids.size()) + " others are saying hello, and it has waited longest " +
                                  (t.hello_seen ? "without a proof" : "without a hello"));
  close_tcp(victim);
}

bool LinkEnd::add_tcp(int fd, const std::string &where, bool connecting, uint64_t *id) {
  Nonce nonce;
  if (!fresh_nonce(&nonce)) {
    log("no random nonce for a connection with " + where);
    close(fd);
    return false;
  }
  *id = next_tcp_++;
  Tcp &t = tcps_[*id];
  t.fd = fd;
  t.peer_address = where;
  t.connecting = connecting;
  t.nonce = nonce;
  // One deadline covers the connect, the hello and the proof; tick reports which of them was
  // missing.
  t.deadline = now_ms() + kHelloTimeoutMs;
  // Our hello waits in out until the socket can send.
  put_hello(&t.out, cfg_.unit, cfg_.peer, t.nonce);
  // While connecting, EPOLLOUT reports the end of the non-blocking connect.
  epoll_set(epoll_fd_, EPOLL_CTL_ADD, fd, EPOLLIN | (connecting ? EPOLLOUT : 0u), token(kTcpConn, *id));
  return true;
}

void LinkEnd::start_connect() {
  // Set first, so a try that fails here also waits retry_ms before the next.
  next_connect_ = now_ms() + cfg_.retry_ms;
  const std::string where = address_text(reinterpret_cast<const sockaddr *>(&cfg_.address), cfg_.address_len);
  int fd = socket(cfg_.address.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return;
  tune_tcp(fd, cfg_.dead_after_ms);
  const bool now = connect(fd, reinterpret_cast<const sockaddr *>(&cfg_.address), cfg_.address_len) == 0;
  if (!now && errno != EINPROGRESS) {
    const std::string why = "cannot connect to " + where + ": " + std::strerror(errno);
    log_once(why, why);
    close(fd);
    return;
  }
  uint64_t id = 0;
  // A connect that finished at once is flushed now; an EINPROGRESS one is flushed by on_tcp once
  // it is writable.
  if (add_tcp(fd, where, !now, &id) && now) flush_tcp(id);
}

// EPOLLOUT only while bytes wait or the connect is pending, so an idle writable socket does not
// wake the loop.
void LinkEnd::arm(uint64_t id, Tcp &t) {
  epoll_set(epoll_fd_, EPOLL_CTL_MOD, t.fd, EPOLLIN | (t.want_out || t.connecting ? EPOLLOUT : 0u),
            token(kTcpConn, id));
}

// Taken out of epoll before close. Only active_ is cleared: the rest of tearing down a link is
// link_down's.
void LinkEnd::close_tcp(uint64_t id) {
  auto it = tcps_.find(id);
  if (it == tcps_.end()) return;
  epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, it->second.fd, nullptr);
  close(it->second.fd);
  tcps_.erase(it);
  if (id == active_) active_ = 0;
}

LinkEnd::Tcp *LinkEnd::link() {
  auto it = tcps_.find(active_);
  return it != tcps_.end() ? &it->second : nullptr;
}

void LinkEnd::on_tcp(uint64_t id, uint32_t events) {
  auto it = tcps_.find(id);
  if (it == tcps_.end()) return;
  Tcp &t = it->second;
  if (t.connecting) {
    int err = 0;
    socklen_t len = sizeof err;
    // SO_ERROR gives the result of the non-blocking connect.
    getsockopt(t.fd, SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) {
      const std::string why = "cannot connect to " + t.peer_address + ": " + std::strerror(err);
      log_once(why, why);
      close_tcp(id);
      return;
    }
    // No error yet and not writable: the connect has not finished.
    if ((events & EPOLLOUT) == 0) return;
    t.connecting = false;
    arm(id, t);
    flush_tcp(id);
    return;
  }
  if ((events & (EPOLLIN | EPOLLERR | EPOLLHUP)) != 0) read_tcp(id);
  // The read may have closed the connection.
  if ((events & EPOLLOUT) != 0 && tcps_.count(id) != 0) flush_tcp(id);
}

void LinkEnd::read_tcp(uint64_t id) {
  std::size_t total = 0;
  // At most 256 KiB per wake-up, so one busy connection does not hold up the rest; level-triggered
  // epoll reports the rest of the data again.
  while (total < kReadBudget) {
    auto it = tcps_.find(id);
    if (it == tcps_.end()) return;
    Tcp &t = it->second;
    // A connection before its proof grows its buffer in 1 KiB steps only, the active link in 64
    // KiB steps.
    const std::size_t chunk = id == active_ ? kReadChunk : kHandshakeChunk;
    // Ensures a whole chunk of free room: with a 1024-byte buffer holding 100 bytes, 924 are free,
    // so it grows to 1124.
    if (t.in.size() - t.in_len < chunk) t.in.resize(t.in_len + chunk);
    ssize_t n = recv(t.fd, t.in.data() + t.in_len, t.in.size() - t.in_len, MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (n <= 0) {
      const std::string failure = n == 0 ? "closed" : std::string("failed: ") + std::strerror(errno);
      const std::string why = n == 0 ? "connection closed by " + t.peer_address
                                     : "connection with " + t.peer_address + " " + failure;
      if (id == active_) {
        link_down(why);
      } else {
        tell_refusal(Refusal::kClosed, why + " before its hello");
        close_tcp(id);
      }
      return;
    }
    t.in_len += static_cast<std::size_t>(n);
    total += static_cast<std::size_t>(n);
    // Any bytes from the active link reset the silence that tick counts towards dead_after_ms.
    if (id == active_) last_rx_ = now_ms();
    if (!handle_frames(id)) return;
  }
}

// Frames are a big-endian length of kLengthSize bytes and a body; whole frames are handled in
// order and the rest stays in the buffer. Returns false when the connection was closed or the link
// went down.
bool LinkEnd::handle_frames(uint64_t id) {
  std::size_t pos = 0;
  for (;;) {
    auto it = tcps_.find(id);
    if (it == tcps_.end()) return false;
    Tcp &t = it->second;
    if (t.in_len - pos < kLengthSize) break;
    const uint32_t length = get_be32(t.in.data() + pos);
    const char *why = nullptr;
    Parsed f;
    // Before its proof a connection may send nothing longer than the longest hello, which bounds
    // the buffer an unproven peer can make grow.
    if (!frame_length_ok(length) || (id != active_ && length > kMaxHandshakeFrame)) {
      why = "impossible length";
    } else if (t.in_len - pos - kLengthSize < length) {
      // A partial frame: the buffer grows to hold all of it plus one chunk, and the loop waits for
      // more.
      if (t.in.size() < length + kLengthSize)
        t.in.resize(length + kLengthSize + (id == active_ ? kReadChunk : kHandshakeChunk));
      break;
    } else if (parse_frame(t.in.data() + pos + kLengthSize, length, &f, &why)) {
      pos += kLengthSize + length;
      // Checked per frame: when a proof brings the link up, the frames after it in the same buffer
      // already go to handle_frame.
      const bool ok = id == active_ ? handle_frame(f) : handle_hello(id, f);
      if (!ok) return false;
      continue;
    }
    const std::string what = "malformed frame from " + t.peer_address + " (" + why + ", length " +
                             std::to_string(length) + ")";
    if (id == active_) {
      link_down(what);
    } else if (f.type == Frame::kHello && f.version != 0 && f.version != kVersion) {
      // Told once, not at every try of a peer that is not upgraded yet.
      return refuse(id, Refusal::kOtherVersion,
                    "it speaks version " + std::to_string(f.version) + " of the link, this end version " +
                        std::to_string(kVersion));
    } else {
      tell_refusal(Refusal::kMalformed, what + ": connection closed");
      close_tcp(id);
    }
    return false;
  }
  Tcp &t = tcps_.at(id);
  if (pos > 0) {
    // Moves what was not consumed to the front; the buffer keeps its size.
    std::memmove(t.in.data(), t.in.data() + pos, t.in_len - pos);
    t.in_len -= pos;
  }
  return true;
}

// The first frame must be a hello, the second a proof. The connecting end sends its proof as soon
// as the peer's hello came; the listening end sends its own only after the connecting end's proof
// checked out.
bool LinkEnd::handle_hello(uint64_t id, const Parsed &f) {
  Tcp &t = tcps_.at(id);
  if (!t.hello_seen) {
    if (f.type != Frame::kHello)
      return refuse(id, Refusal::kOutOfTurn,
                    "it sent frame type " + std::to_string(static_cast<int>(f.type)) + " before its hello");
    // Names mirrored: the peer's hello calls itself our peer and wants our unit.
    if (f.unit != cfg_.peer || f.peer != cfg_.unit)
      return refuse(id, Refusal::kWrongUnits,
                    "it says it is \"" + std::string(f.unit) + "\" and wants \"" + std::string(f.peer) + "\"");
    t.hello_seen = true;
    std::copy(f.nonce, f.nonce + kNonceSize, t.peer_nonce.begin());
    // Our proof uses from = our unit, to = the peer, the peer's nonce as challenge and our own
    // nonce.
    if (!cfg_.listen) {
      put_proof(&t.out, cfg_.key.proof(cfg_.unit, cfg_.peer, t.peer_nonce, t.nonce));
      flush_tcp(id);
    }
    return tcps_.count(id) != 0;
  }
  if (f.type != Frame::kProof)
    return refuse(id, Refusal::kOutOfTurn,
                  "it sent frame type " + std::to_string(static_cast<int>(f.type)) + " before its proof");
  // The mirror of what the peer computed: from = the peer, to = us, challenge = the nonce we sent.
  if (!cfg_.key.proves(f.proof, cfg_.peer, cfg_.unit, t.nonce, t.peer_nonce))
    return refuse(id, Refusal::kBadProof, "its proof does not match the key");
  // Proven: only now may it replace a link that is up.
  if (cfg_.listen) put_proof(&t.out, cfg_.key.proof(cfg_.unit, cfg_.peer, t.peer_nonce, t.nonce));
  // link_up first takes down a link that is up, so the newest proven connection wins.
  link_up(id);
  if (up()) flush_tcp(active_);
  // False when link_up failed and took the new link down again.
  return up();
}

// Always false, so a caller can return its result as its own.
bool LinkEnd::refuse(uint64_t id, Refusal kind, const std::string &why) {
  tell_refusal(kind, "refused connection with " + tcps_.at(id).peer_address + ": " + why);
  close_tcp(id);
  return false;
}

// A connection still connecting is skipped; on_tcp flushes it once the connect has finished.
void LinkEnd::flush_tcp(uint64_t id) {
  auto it = tcps_.find(id);
  if (it == tcps_.end() || it->second.connecting) return;
  Tcp &t = it->second;
  while (t.out_off < t.out.size()) {
    ssize_t n = send(t.fd, t.out.data() + t.out_off, t.out.size() - t.out_off, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      t.out_off += static_cast<std::size_t>(n);
      if (id == active_) last_tx_ = now_ms();
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // What was written goes; the rest waits for EPOLLOUT.
      if (t.out_off > kReadChunk) {
        // Bytes already sent are erased only past 64 KiB: after 10 KiB of 200 KiB went, out_off
        // just moves to 10 KiB; after 100 KiB went, those 100 KiB are erased and out_off is 0.
        t.out.erase(t.out.begin(), t.out.begin() + static_cast<std::ptrdiff_t>(t.out_off));
        t.out_off = 0;
      }
      if (!t.want_out) {
        t.want_out = true;
        arm(id, t);
      }
      return;
    }
    const std::string why = "sending to " + t.peer_address + " failed: " + std::strerror(errno);
    if (id == active_) {
      link_down(why);
    } else {
      close_tcp(id);
    }
    return;
  }
  // All sent: the buffer empties and EPOLLOUT is dropped.
  t.out.clear();
  t.out_off = 0;
  if (t.want_out) {
    t.want_out = false;
    arm(id, t);
  }
}

// ---------------------------------------------------------------------------
// The link

void LinkEnd::link_up(uint64_t id) {
  // A link that is up is replaced, not refused.
  if (up()) link_down("replaced by a new connection from the peer");
  active_ = id;
  // session_id_ changes at every up and down, which on_broker_packet compares with the session a
  // locate was made in.
  ++session_id_;
  session_ = std::make_unique<LinkSession>(static_cast<LinkSession::Port *>(this), cfg_.max_mailboxes, peek_depth_);
  // Both clocks start now, so tick neither takes the new link down at once nor pings it right
  // away.
  last_rx_ = last_tx_ = now_ms();
  // Lets the next connect failure be logged again.
  last_failure_.clear();
  const std::string where = tcps_.at(id).peer_address;
  const std::string name = "zun-itc-link:" + cfg_.peer;
  uint32_t mbox = kNoMbox;
  // A blocking call to the broker; the mailbox is what the broker's found and gone signals for
  // this session are sent to.
  const uint32_t status = broker_.create(name, &mbox);
  if (status != 0) {
    link_down("cannot create mailbox \"" + name + "\": " + std::strerror(static_cast<int>(status)));
    return;
  }
  // On failure the new mailbox is deleted again, so no name is left without a socket.
  if (!bind_mailbox(mbox, &session_fd_, token(kSession, 0))) {
    broker_.post(Writer(Req::kDelete, broker_.next_seq()).u32(mbox));
    link_down("cannot bind mailbox \"" + name + "\"");
    return;
  }
  session_mbox_ = mbox;
  // Registering again has the broker repeat the names waited for.
  if (broker_.serve(cfg_.peer) != 0) {
    link_down("the broker no longer takes prefix \"" + cfg_.peer + "\"");
    return;
  }
  log("link up with " + where);
}

// Does nothing while the link is down, so it may be called more than once for one failure.
void LinkEnd::link_down(const std::string &why) {
  if (!up()) return;
  log("link down: " + why);
  close_tcp(active_);
  active_ = 0;
  // Later answers that name the old session no longer match.
  ++session_id_;
  if (session_mbox_ != kNoMbox) {
    epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, session_fd_, nullptr);
    close(session_fd_);
    broker_.post(Writer(Req::kDelete, broker_.next_seq()).u32(session_mbox_));
  }
  session_mbox_ = kNoMbox;
  session_fd_ = -1;
  // Every proxy goes as on a gone frame: its name now (no frame of this
  // link follows to deliver, and the broker takes a later create after it),
  // the proxy itself once what waits for its receivers has gone.
  for (const auto &kv : proxy_fds_) {
    epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, kv.second, nullptr);
    broker_.post(Writer(Req::kRetire, broker_.next_seq()).u32(kv.first));
  }
  std::vector<std::pair<uint32_t, int>> gone(proxy_fds_.begin(), proxy_fds_.end());
  proxy_fds_.clear();
  for (const auto &p : gone) retire(p.first, p.second);
  // The broker dropped the monitors and watches with the session mailbox.
  ended_session_ = std::move(session_);
  watches_.clear();
  peer_lookups_.clear();
  // Each resolve still waiting for the peer is answered to the broker now, as its timeout in tick
  // would.
  for (const auto &kv : lookups_) resolved(kv.second.full_name);
  lookups_.clear();
  // The connecting end waits retry_ms before it connects again.
  if (!cfg_.listen) next_connect_ = now_ms() + cfg_.retry_ms;
}

bool LinkEnd::handle_frame(const Parsed &f) {
  switch (f.type) {
    case Frame::kHello:
      link_down("malformed frame from the peer (a second hello)");
      return false;
    case Frame::kProof:
      link_down("malformed frame from the peer (a second proof)");
      return false;
    case Frame::kPing:
      // Nothing to do: read_tcp already reset the silence when the frame came.
      return true;
    case Frame::kLookup: {
      // Names under the peer's own prefix would lead back to it; past the
      // bound the answer is "none" at once.
      if (own_prefix(f.name) || peer_lookups_.size() >= cfg_.max_mailboxes) {
        // Answered with no mailbox, without asking the broker.
        put_found(control_out(), f.token, kNoMbox);
        return control_sent();
      }
      // The broker's answer comes back through on_broker_packet, matched by this sequence number.
      const uint32_t seq = broker_.next_seq();
      broker_.post(Writer(Req::kLocate, seq).str(f.name));
      peer_lookups_[seq] = PeerLookup{f.token, std::string(f.name), session_id_};
      return true;
    }
    case Frame::kFound: {
      auto it = lookups_.find(f.token);
      if (it != lookups_.end()) {
        resolved(it->second.full_name);
        lookups_.erase(it);
      }
      return true;
    }
    case Frame::kWatch: {
      std::string name(f.name);
      // A name under the peer's own prefix or already watched is dropped without a word.
      if (own_prefix(name) || watches_.count(name) != 0) return true;
      if (watches_.size() >= cfg_.max_mailboxes) {
        log("watch of \"" + name + "\" refused: " + std::to_string(watches_.size()) + " watches already");
        return true;
      }
      // The message the broker later sends to the session mailbox: the 4-byte signal number, then
      // the name, for example 7 bytes for "a/b"; read_session turns it into an export.
      std::string msg(4 + name.size(), '\0');
      put_u32(reinterpret_cast<uint8_t *>(&msg[0]), kFoundSignal);
      msg.replace(4, name.size(), name);
      broker_.post(Writer(Req::kLocateAsync, broker_.next_seq()).str(name).u32(session_mbox_).str(msg));
      watches_.insert(std::move(name));
      return true;
    }
    // The session may take the link down while handling any of these, hence up().
    case Frame::kExport:
      session_->on_export(f.id, f.name);
      return up();
    case Frame::kGone:
      session_->on_gone(f.id);
      return up();
    case Frame::kMessage:
      session_->on_message(f.to, f.from, f.msg, f.msg_len);
      return up();
  }
  return true;
}

// Only valid while the link is up: every caller checks up() before.
std::vector<uint8_t> *LinkEnd::control_out() { return &link()->out; }

bool LinkEnd::control_sent() {
  Tcp *t = link();
  if (t == nullptr) return false;
  // With queue_bytes of 4 MiB the link goes down once more than 5 MiB wait for the peer.
  if (t->out.size() - t->out_off > cfg_.queue_bytes + kControlSlack) {
    link_down("the peer does not take what it is sent (" + std::to_string(t->out.size() - t->out_off) +
              " bytes waiting)");
    return false;
  }
  flush_tcp(active_);
  return up();
}

// len must be at least kMinMsgSize. A message that would push what waits past queue_bytes is
// dropped and counted, and the link stays up: with queue_bytes of 1 MiB and 1,000,000 bytes
// waiting, a 100,000-byte message is dropped.
bool LinkEnd::send_message(uint32_t to, uint32_t from, const uint8_t *msg, std::size_t len) {
  Tcp *t = link();
  if (t == nullptr) return false;
  const std::size_t waiting = t->out.size() - t->out_off;
  if (waiting + kMessageHeader + len > cfg_.queue_bytes) {
    ++dropped_tx_;
    return true;
  }
  // The header and the signal number in wire order, then the rest as it is.
  uint8_t header[kMessageHeader + kMinMsgSize];
  // Only the signal number is converted to wire order; the rest of the message is sent as it is.
  put_message_header(header, to, from, len);
  signal_to_wire(msg, header + kMessageHeader);
  const uint8_t *rest = msg + kMinMsgSize;
  const std::size_t rest_len = len - kMinMsgSize;
  std::size_t sent = 0;
  // Nothing waits: sendmsg takes the header and the rest straight from the datagram, and only an
  // unsent tail is copied.
  if (waiting == 0) {
    // Nothing queued: straight from the datagram, no copy.
    iovec iov[2] = {{header, sizeof header}, {const_cast<uint8_t *>(rest), rest_len}};
    msghdr mh{};
    mh.msg_iov = iov;
    mh.msg_iovlen = 2;
    ssize_t n;
    do {
      n = sendmsg(t->fd, &mh, MSG_NOSIGNAL | MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      link_down("sending to " + t->peer_address + " failed: " + std::strerror(errno));
      return false;
    }
    if (n > 0) {
      sent = static_cast<std::size_t>(n);
      last_tx_ = now_ms();
    }
    // A partial send falls through with sent set to what went.
    if (sent == sizeof header + rest_len) return true;
  }
  // The rest waits in order behind what waits already.
  const uint8_t *parts[2] = {header, rest};
  const std::size_t sizes[2] = {sizeof header, rest_len};
  // Appends what was not sent: with sent 3, shorter than the header, the header goes from byte 3
  // and the rest whole; with sent 10 bytes past the header, only the rest from byte 10.
  for (int i = 0; i < 2; ++i) {
    const std::size_t skip = sent < sizes[i] ? sent : sizes[i];
    sent -= skip;
    t->out.insert(t->out.end(), parts[i] + skip, parts[i] + sizes[i]);
  }
  flush_tcp(active_);
  return up();
}

// ---------------------------------------------------------------------------
// Proxies and exports

bool LinkEnd::own_prefix(std::string_view name) const {
  // Peer "b": "b/x" is under its prefix; "b" and "bx" are not.
  return name.size() > cfg_.peer.size() && name.compare(0, cfg_.peer.size(), cfg_.peer) == 0 &&
         name[cfg_.peer.size()] == '/';
}

// Binds a fresh datagram socket to the mailbox's address and adds it to epoll; on failure the
// caller deletes the mailbox.
bool LinkEnd::bind_mailbox(uint32_t id, int *fd, uint64_t tok) {
  *fd = make_dgram_socket();
  SockAddr addr = book_.address(id);
  if (*fd < 0 || bind(*fd, addr.ptr(), addr.len) != 0 ||
      !epoll_set(epoll_fd_, EPOLL_CTL_ADD, *fd, EPOLLIN, tok)) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
    return false;
  }
  // Activation is posted only once the socket is bound and watched.
  broker_.post(Writer(Req::kActivate, broker_.next_seq()).u32(id));
  return true;
}

bool LinkEnd::send_export(uint32_t id, std::string_view name) {
  if (!up()) return false;
  put_export(control_out(), id, name);
  return control_sent();
}

bool LinkEnd::send_gone(uint32_t id) {
  if (!up()) return false;
  put_gone(control_out(), id);
  return control_sent();
}

void LinkEnd::monitor(uint32_t id) {
  const uint32_t monitor = next_monitor_++;
  // The counter skips kNoMbox and starts again at 1.
  if (next_monitor_ == kNoMbox) next_monitor_ = 1;
  uint8_t gone[4];
  put_u32(gone, kGoneSignal);
  broker_.post(Writer(Req::kMonitor, broker_.next_seq()).u32(id).u32(session_mbox_).u32(monitor).bytes(gone, 4));
}

// A blocking call to the broker.
bool LinkEnd::name_of(uint32_t id, std::string *name) { return broker_.get_name(id, name); }

// Creates and binds a local mailbox named peer/name that stands for the peer's mailbox name;
// kNoMbox when the link is down or any step fails.
uint32_t LinkEnd::create_proxy(std::string_view name) {
  if (!up()) return kNoMbox;
  const std::string full = cfg_.peer + "/" + std::string(name);
  // The prefix and slash count towards the length limit.
  if (full.size() > kMaxNameLen) {
    log("proxy for \"" + std::string(name) + "\" refused: the name is too long here");
    return kNoMbox;
  }
  uint32_t local = kNoMbox;
  const uint32_t status = broker_.create(full, &local);
  if (status != 0) {
    log("proxy \"" + full + "\" cannot be created: " + std::strerror(static_cast<int>(status)));
    return kNoMbox;
  }
  int fd = -1;
  if (!bind_mailbox(local, &fd, token(kProxy, local))) {
    broker_.post(Writer(Req::kDelete, broker_.next_seq()).u32(local));
    log("proxy \"" + full + "\" cannot be bound");
    return kNoMbox;
  }
  proxy_fds_[local] = fd;
  return local;
}

void LinkEnd::retire_proxy(uint32_t proxy) {
  auto it = proxy_fds_.find(proxy);
  if (it == proxy_fds_.end()) return;
  const int fd = it->second;
  proxy_fds_.erase(it);
  epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, fd, nullptr);
  // Its name goes before anything that came after the gone frame is
  // delivered: whoever hears of a successor locates the successor.
  broker_.retire(proxy);
  // The socket is kept open so what it already sent can still reach receivers.
  retire(proxy, fd);
}

// Queues the proxy's socket until the outbox holds nothing more it sent or until kRetiredDrainMs
// has passed.
void LinkEnd::retire(uint32_t proxy, int fd) {
  retired_.push_back(Retired{proxy, fd, now_ms() + kRetiredDrainMs});
  // Receivers that do not read may hold as many gone proxies as there may
  // be mailboxes: past that the oldest give up what waits for them.
  while (retired_.size() > cfg_.max_mailboxes) {
    // The oldest retired proxies past max_mailboxes are deleted at once; what they still had
    // waiting is dropped and counted.
    dropped_local_ += outbox_.drop_sent_from(retired_.front().fd);
    delete_retired(retired_.front());
    retired_.erase(retired_.begin());
  }
  close_retired(false);
}

void LinkEnd::delete_retired(const Retired &r) {
  // Its monitors fire now, behind every message it sent.
  broker_.post(Writer(Req::kDelete, broker_.next_seq()).u32(r.proxy));
  close(r.fd);
}

// A proxy with nothing waiting goes now; one with messages waiting goes once its time is up, or at
// once when all is set, its messages dropped and counted.
void LinkEnd::close_retired(bool all) {
  const int64_t now = now_ms();
  for (auto it = retired_.begin(); it != retired_.end();) {
    if (outbox_.holds_from(it->fd)) {
      // Retired at 1000 ms with 5000 ms to drain: at 3000 it is kept while messages wait, at 6000
      // they are dropped.
      if (!all && now < it->until) {
        ++it;
        continue;
      }
      dropped_local_ += outbox_.drop_sent_from(it->fd);
    }
    delete_retired(*it);
    it = retired_.erase(it);
  }
}

// A message for an unknown proxy is ignored; a failed allocation or a refused send counts as a
// local drop.
void LinkEnd::deliver(uint32_t to, uint32_t proxy, const uint8_t *msg, std::size_t len) {
  auto it = proxy_fds_.find(proxy);
  if (it == proxy_fds_.end()) return;
  auto *block = static_cast<uint8_t *>(std::malloc(len));
  if (block == nullptr) {
    ++dropped_local_;
    return;
  }
  // The signal number is converted from wire order into the new block; the rest is copied as it
  // is.
  signal_from_wire(msg, block);
  std::memcpy(block + kMinMsgSize, msg + kMinMsgSize, len - kMinMsgSize);
  Datagram d;
  encode_dgram_header(d.header, proxy, len);
  d.fd = it->second;
  d.block = block;
  d.data = block;
  d.len = len;
  if (!outbox_.send(to, d)) ++dropped_local_;
}

namespace {

// Where a datagram came from: the broker (its stored messages name any
// sender), the sender its header names, or neither.
enum class Source { kBroker, kSender, kForged };

// One datagram from a mailbox socket into buf (transport header first),
// taken or, with MSG_PEEK, looked at.  Returns the payload size, 0 for
// anything malformed, kEmpty when the socket is empty, kTooLarge for a
// datagram larger than buf (malformed too; a look past it with a peek
// offset would land inside it).
constexpr long kEmpty = -1;
constexpr long kTooLarge = -2;
// Payload size as long: kEmpty for an empty socket or a failed read, kTooLarge when truncated, 0
// for a datagram shorter than its header or one whose header does not decode.
long read_datagram(int fd, int flags, std::vector<uint8_t> &buf, const MboxAddressBook &book,
                   const SockAddr &broker_out, uint32_t *sender, Source *source) {
  for (;;) {
    sockaddr_un src{};
    iovec iov{buf.data(), buf.size()};
    msghdr mh{};
    mh.msg_name = &src;
    mh.msg_namelen = sizeof src;
    mh.msg_iov = &iov;
    mh.msg_iovlen = 1;
    ssize_t n = recvmsg(fd, &mh, MSG_DONTWAIT | flags);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return kEmpty;
    // MSG_TRUNC in msg_flags: the datagram was larger than buf.
    if ((mh.msg_flags & MSG_TRUNC) != 0) return kTooLarge;
    if (static_cast<std::size_t>(n) < kDgramHeaderSize ||
        !decode_dgram_header(buf.data(), static_cast<std::size_t>(n) - kDgramHeaderSize, sender))
      return 0;
    *source = broker_out.is(src, mh.msg_namelen)                                        ? Source::kBroker
              : !is_designator(*sender) && book.address(*sender).is(src, mh.msg_namelen) ? Source::kSender
                                                                                          : Source::kForged;
    // The sender's source decides nothing here; callers judge it.
    return static_cast<long>(n) - static_cast<long>(kDgramHeaderSize);
  }
}

}  // namespace

// Collects up to max senders from the front of the proxy's queue without taking anything, kNoMbox
// for each malformed or forged datagram.
void LinkEnd::peek(uint32_t proxy, std::size_t max, std::vector<uint32_t> *senders) {
  auto it = proxy_fds_.find(proxy);
  if (it == proxy_fds_.end()) return;
  const int fd = it->second;
  // With a peek offset each look goes one datagram further.
  int offset = 0;
  // Offset 0 makes each MSG_PEEK go one datagram further; if this fails, peek logs once and leaves
  // senders as it was.
  if (setsockopt(fd, SOL_SOCKET, SO_PEEK_OFF, &offset, sizeof offset) != 0) {
    if (!peek_failed_)
      log(std::string("cannot look into a proxy's queue (") + std::strerror(errno) +
          "): a death may overtake what the dead mailbox sent");
    peek_failed_ = true;
    return;
  }
  // Stops at an empty queue or at a datagram too large, as a peek past one would land inside it.
  while (senders->size() < max) {
    uint32_t sender = kNoMbox;
    Source source = Source::kForged;
    const long n = read_datagram(fd, MSG_PEEK, rx_, book_, broker_out_, &sender, &source);
    if (n == kEmpty || n == kTooLarge) break;
    senders->push_back(n > 0 && source == Source::kSender ? sender : kNoMbox);
  }
  // -1 turns the peek offset off again, so later reads of this socket take from the front.
  offset = -1;
  setsockopt(fd, SOL_SOCKET, SO_PEEK_OFF, &offset, sizeof offset);
}

// Takes the next datagram from a proxy; rx_ holds it until the next read into rx_.
LinkSession::Take LinkEnd::take(uint32_t proxy, LinkSession::Datagram *d) {
  auto it = proxy_fds_.find(proxy);
  if (it == proxy_fds_.end()) return LinkSession::Take::kEmpty;
  uint32_t sender = kNoMbox;
  Source source = Source::kForged;
  const long n = read_datagram(it->second, 0, rx_, book_, broker_out_, &sender, &source);
  if (n == kEmpty) return LinkSession::Take::kEmpty;
  // Malformed datagrams count as stale and are skipped.
  if (n <= 0) {
    ++dropped_stale_;
    return LinkSession::Take::kSkipped;
  }
  // A datagram whose sending address does not match its named sender is skipped as forged.
  if (source != Source::kSender) {
    ++dropped_forged_;
    return LinkSession::Take::kSkipped;
  }
  *d = LinkSession::Datagram{sender, rx_.data() + kDgramHeaderSize, static_cast<std::size_t>(n)};
  return LinkSession::Take::kDatagram;
}

// Reads a proxy's datagrams through the session, at most kDatagramBudget per wake-up.
void LinkEnd::read_proxy(uint32_t local) {
  // Deaths the broker reported come first: they happened before anything a
  // proxy holds now could have been caused by them.
  read_session();
  if (up()) session_->read_proxy(local, kDatagramBudget);
}

// Returns false when the link went down, either while the session handled the deaths or before.
bool LinkEnd::pass_deaths(std::vector<uint32_t> *deaths) {
  if (deaths->empty()) return up();
  const bool ok = session_->died(*deaths);
  deaths->clear();
  return ok && up();
}

// Reads at most kDatagramBudget datagrams from the session mailbox per call; the socket stays
// readable for the next wake-up.
void LinkEnd::read_session() {
  // Deaths that come together are passed on together: each costs a look
  // into every proxy.
  std::vector<uint32_t> deaths;
  for (int i = 0; i < kDatagramBudget && session_fd_ >= 0; ++i) {
    uint32_t sender = kNoMbox;
    Source source = Source::kForged;
    const long n = read_datagram(session_fd_, 0, rx_, book_, broker_out_, &sender, &source);
    if (n == kEmpty) break;
    // Only the broker reports deaths and found names.
    if (n > 0 && source != Source::kBroker) {
      // A datagram with a valid header that the broker did not send is counted and skipped.
      ++dropped_forged_;
      continue;
    }
    // Malformed ones (n of 0) and those shorter than a signal number are skipped.
    if (n < 4 || is_designator(sender)) continue;
    const uint8_t *m = rx_.data() + kDgramHeaderSize;
    const uint32_t signal = get_u32(m);
    // A death notice carries the signal number alone; its sender is the mailbox that went.
    if (signal == kGoneSignal && n == 4) {
      deaths.push_back(sender);
    } else if (signal == kFoundSignal) {
      // The rest of a found message is the watched name; its sender is the mailbox found.
      const std::string name(reinterpret_cast<const char *>(m + 4), static_cast<std::size_t>(n) - 4);
      // Deaths read before this found name are passed on first, keeping their order.
      if (!pass_deaths(&deaths)) return;
      // Only watched names are exported, each once; a proxy of ours is never exported, as it would
      // lead back to the peer.
      if (watches_.erase(name) == 0 || session_->is_proxy(sender)) continue;
      if (session_->export_mailbox(sender, name) == LinkSession::Export::kLinkDown) return;
    }
  }
  pass_deaths(&deaths);
}

// ---------------------------------------------------------------------------
// The broker

void LinkEnd::drain_broker() {
  std::vector<uint8_t> p;
  while (broker_.take(&p)) on_broker_packet(p);
}

// Packets from the broker that were not answers to call(): notices for names under the peer's
// prefix, and answers to the locates that kLookup frames posted.
void LinkEnd::on_broker_packet(const std::vector<uint8_t> &p) {
  const uint32_t type = get_u32(p.data());
  Reader r(p.data() + 8, p.size() - 8);
  if ((type & kNoticeBit) != 0) {
    std::string_view name;
    // A notice for a name outside the peer's prefix is ignored.
    if (!r.str(&name, kMaxNameLen) || !r.done() || link_prefix(name) != cfg_.peer) return;
    const std::string full(name);
    // The name without "peer/", as the peer knows it.
    const std::string_view remote = name.substr(cfg_.peer.size() + 1);
    switch (static_cast<Notice>(type & ~kNoticeBit)) {
      case Notice::kWant:
        // Asked again when the link comes up, because link_up registers the prefix again.
        if (!up()) return;  // asked again when the link comes up
        put_watch(control_out(), remote);
        control_sent();
        return;
      case Notice::kResolve: {
        // With no link the name cannot be found, so the broker is told at once it is resolved.
        if (!up()) {
          resolved(full);
          return;
        }
        // The token matches the peer's found frame to this lookup.
        const uint32_t t = next_token_++;
        lookups_[t] = Lookup{full, now_ms() + kLookupTimeoutMs};
        put_lookup(control_out(), t, remote);
        control_sent();
        return;
      }
    }
    return;
  }
  // Anything else from the broker is ignored.
  if (type != (static_cast<uint32_t>(Req::kLocate) | kAnswerBit)) return;
  auto it = peer_lookups_.find(get_u32(p.data() + 4));
  if (it == peer_lookups_.end()) return;
  const PeerLookup l = it->second;
  peer_lookups_.erase(it);
  uint32_t id = kNoMbox;
  // Answers from an earlier session of the link, or arriving while the link is down, are dropped.
  if (!r.u32(&id) || !r.done() || l.session != session_id_ || !up()) return;
  // The found mailbox is exported to the peer first; if that fails, or it is one of our proxies,
  // the peer is told none.
  if (id != kNoMbox && (session_->is_proxy(id) || session_->export_mailbox(id, l.name) != LinkSession::Export::kDone))
    id = kNoMbox;
  if (!up()) return;
  put_found(control_out(), l.token, id);
  control_sent();
}

// Tells the broker that the lookup of full_name is over.
void LinkEnd::resolved(const std::string &full_name) {
  broker_.post(Writer(Req::kLinkResolved, broker_.next_seq()).str(full_name));
}

// ---------------------------------------------------------------------------

void LinkEnd::tick() {
  // Runs every 100 ms: handshake deadlines, reconnects, the dead-peer check and pings, lookup
  // timeouts, drop and refusal reports, retired proxies.
  const int64_t now = now_ms();
  std::vector<uint64_t> late;
  for (const auto &kv : tcps_)
    if (kv.first != active_ && now >= kv.second.deadline) late.push_back(kv.first);
  for (uint64_t id : late) {
    Tcp &t = tcps_.at(id);
    const std::string missing = t.connecting ? "no connection to " : t.hello_seen ? "no proof from " : "no hello from ";
    tell_refusal(Refusal::kTimedOut,
            missing + t.peer_address + " within " + std::to_string(kHelloTimeoutMs / 1000) + " s");
    close_tcp(id);
  }
  // The connecting end connects again only when the link is down, no connection is pending and
  // retry_ms has passed.
  if (!cfg_.listen && !up() && tcps_.empty() && now >= next_connect_) start_connect();
  if (up()) {
    // With dead_after_ms of 9000, a ping goes after 3000 ms without sending, and the link goes
    // down after 9000 ms without hearing anything.
    if (now - last_rx_ >= cfg_.dead_after_ms) {
      link_down("nothing heard from the peer for " + std::to_string(now - last_rx_) + " ms");
    } else if (now - last_tx_ >= cfg_.dead_after_ms / 3) {
      put_ping(control_out());
      control_sent();
    }
  }
  // A lookup the peer has not answered within kLookupTimeoutMs is ended towards the broker.
  for (auto it = lookups_.begin(); it != lookups_.end();) {
    if (now < it->second.deadline) {
      ++it;
      continue;
    }
    resolved(it->second.full_name);
    it = lookups_.erase(it);
  }
  // At most one drop report per second.
  if (now - last_drop_report_ >= 1000) report_drops();
  if (const std::string counts = refusals_.due(now); !counts.empty()) log(counts);
  close_retired(false);
}

// Logs only when a drop counter has grown since the last report: the new drops, then the totals of
// each kind.
void LinkEnd::report_drops() {
  const uint64_t total = dropped_tx_ + dropped_local_ + dropped_stale_ + dropped_forged_;
  if (total == reported_drops_) return;
  log("dropped " + std::to_string(total - reported_drops_) + " messages (" + std::to_string(total) +
      " in all: " + std::to_string(dropped_tx_) + " with the queue to the peer full, " +
      std::to_string(dropped_local_) + " with the queue to local receivers full, " + std::to_string(dropped_stale_) +
      " to or from mailboxes not known, " + std::to_string(dropped_forged_) + " not from their senders)");
  reported_drops_ = total;
  last_drop_report_ = now_ms();
}

}  // namespace zun::itc::link
