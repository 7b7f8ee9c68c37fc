// Client side of the ITC stand-in: the C API of itc.h.
//
// Process-wide state lives in one object that is never destroyed (the API
// may be called from static destructors).  A forked child inherits a copy of
// it, including the parent's broker connection; the child must not talk on
// that, so the first call after a fork throws the copy away and the child
// starts uninitialised.
#include "itc.h"

#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "dgram_outbox.h"
#include "itc_client_internal.h"
#include "itc_wire.h"

namespace {

using namespace zun::itc;

// ---------------------------------------------------------------------------
// The hidden header in front of every message pointer.  32 bytes on every
// target, so the message itself keeps malloc's 8-byte alignment.

constexpr uint32_t kLiveMagic = 0x49544D21u;
constexpr uint32_t kFreedMagic = 0x46524545u;

struct MsgHdr {
  uint32_t magic;
  uint32_t sender;
  uint32_t receiver;
  uint32_t reserved;
  uint64_t alloc_size;
  uint64_t size;
};
static_assert(sizeof(MsgHdr) == 32, "message header keeps 8-byte alignment");

itc_msg *msg_of(MsgHdr *h) {
  return reinterpret_cast<itc_msg *>(reinterpret_cast<char *>(h) + sizeof(MsgHdr));
}
MsgHdr *hdr_of(itc_msg *m) {
  return reinterpret_cast<MsgHdr *>(reinterpret_cast<char *>(m) - sizeof(MsgHdr));
}
// The header of a message handed in by the program.  Anything else (freed
// or sent already, or never allocated here) stops the program before the
// heap breaks.
MsgHdr *live_hdr(const char *call, itc_msg *m) {
  MsgHdr *h = hdr_of(m);
  if (h->magic != kLiveMagic) {
    std::fprintf(stderr, "%s: %p is not a live message\n", call, static_cast<void *>(m));
    std::abort();
  }
  return h;
}
uint8_t *bytes_of(MsgHdr *h) { return reinterpret_cast<uint8_t *>(h) + sizeof(MsgHdr); }

MsgHdr *init_hdr(void *block, std::size_t size, uint32_t sender, uint32_t receiver) {
  auto *h = new (block) MsgHdr;
  h->magic = kLiveMagic;
  h->sender = sender;
  h->receiver = receiver;
  h->reserved = 0;
  h->alloc_size = size;
  h->size = size;
  return h;
}

// Received messages up to this size land directly in their final block (one
// recvmsg, no copy); larger ones spill into a scratch buffer and are copied.
constexpr std::size_t kInlinePayload = 2048 - sizeof(MsgHdr);

constexpr int kBrokerTimeoutMs = 10000;
constexpr int kExitFlushMs = 1000;
constexpr uint32_t kNoMonitor = 0xFFFFFFFFu;

// ---------------------------------------------------------------------------

struct Mailbox {
  uint32_t id = kNoMbox;
  int fd = -1;
  std::string name;
  std::deque<MsgHdr *> queue;  // received, not yet taken by a receive
};

struct State {
  bool initialized = false;
  uint64_t generation = 1;  // changes whenever the mailboxes are forgotten
  std::string world;
  std::unique_ptr<MboxAddressBook> book;
  int broker_fd = -1;
  int send_fd = -1;
  std::unique_ptr<Outbox> outbox;
  std::unordered_map<uint32_t, Mailbox> mailboxes;
  uint32_t next_seq = 1;
  uint32_t next_monitor = 1;
  void *spare = nullptr;  // next receive block
  std::vector<uint8_t> scratch;
  std::vector<uint8_t> answer;  // broker answers, up to kMaxAnswer
};

State *g_state = nullptr;
bool g_forked = false;

struct ThreadMailboxes {
  uint64_t generation = 0;
  std::vector<uint32_t> created;  // in creation order; the last is "own"
};
thread_local ThreadMailboxes t_mboxes;

void free_msg_block(MsgHdr *h) {
  h->magic = kFreedMagic;
  std::free(h);
}

void close_mailbox(Mailbox &mb) {
  if (mb.fd >= 0) close(mb.fd);
  mb.fd = -1;
  for (MsgHdr *h : mb.queue) free_msg_block(h);
  mb.queue.clear();
}

// Forgets everything; with polite == false nothing is sent to anyone (the
// inherited copy in a forked child).
void reset(State &s, bool polite) {
  if (polite && s.outbox) s.outbox->flush_for(kExitFlushMs);
  if (s.outbox) s.outbox->clear();
  s.outbox.reset();
  for (auto &kv : s.mailboxes) close_mailbox(kv.second);
  s.mailboxes.clear();
  if (s.broker_fd >= 0) close(s.broker_fd);
  if (s.send_fd >= 0) close(s.send_fd);
  s.broker_fd = s.send_fd = -1;
  std::free(s.spare);
  s.spare = nullptr;
  std::vector<uint8_t>().swap(s.scratch);
  std::vector<uint8_t>().swap(s.answer);
  s.book.reset();
  s.initialized = false;
  ++s.generation;
}

void on_fork_child() { g_forked = true; }

State &state() {
  if (g_state == nullptr) {
    g_state = new State;
    pthread_atfork(nullptr, nullptr, on_fork_child);
  }
  if (g_forked) {
    g_forked = false;
    reset(*g_state, false);
  }
  return *g_state;
}

std::vector<uint32_t> &thread_mailboxes(const State &s) {
  if (t_mboxes.generation != s.generation) {
    t_mboxes.generation = s.generation;
    t_mboxes.created.clear();
  }
  return t_mboxes.created;
}

Mailbox *own_mailbox(State &s) {
  auto &created = thread_mailboxes(s);
  while (!created.empty()) {
    auto it = s.mailboxes.find(created.back());
    if (it != s.mailboxes.end()) return &it->second;
    created.pop_back();  // deleted by another thread
  }
  return nullptr;
}

uint32_t own_id(State &s) {
  Mailbox *mb = own_mailbox(s);
  return mb != nullptr ? mb->id : kNoMbox;
}

uint32_t resolve(State &s, uint32_t id) { return id == kOwnMbox ? own_id(s) : id; }

int64_t now_ms() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// ---------------------------------------------------------------------------
// Broker requests

void broker_lost(State &s) {
  if (s.broker_fd >= 0) close(s.broker_fd);
  s.broker_fd = -1;
}

bool post(State &s, const Writer &w) {
  if (s.broker_fd < 0) return false;
  for (;;) {
    if (send(s.broker_fd, w.data(), w.size(), MSG_NOSIGNAL) >= 0) return true;
    if (errno == EINTR) continue;
    broker_lost(s);
    return false;
  }
}

// Sends a request and waits for its answer; body gets what follows the
// answer's type and seq.  A negative timeout waits as long as the connection
// lasts.
bool call(State &s, const Writer &w, Req type, uint32_t seq, std::vector<uint8_t> *body,
          int timeout_ms = kBrokerTimeoutMs) {
  if (!post(s, w)) return false;
  if (s.answer.size() < kMaxAnswer) s.answer.resize(kMaxAnswer);
  uint8_t *buf = s.answer.data();
  const std::size_t cap = s.answer.size();
  const int64_t deadline = now_ms() + timeout_ms;
  for (;;) {
    int wait_ms = -1;
    if (timeout_ms >= 0) {
      int64_t left = deadline - now_ms();
      if (left <= 0) return false;
      wait_ms = static_cast<int>(left);
    }
    pollfd p{s.broker_fd, POLLIN, 0};
    int r = poll(&p, 1, wait_ms);
    if (r < 0 && errno != EINTR) return false;
    if (r <= 0) continue;
    ssize_t n = recv(s.broker_fd, buf, cap, MSG_DONTWAIT | MSG_TRUNC);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      broker_lost(s);
      return false;
    }
    if (n == 0) {
      broker_lost(s);
      return false;
    }
    if (static_cast<std::size_t>(n) > cap || n < 8) continue;  // not an answer of ours
    if (get_u32(buf) != (static_cast<uint32_t>(type) | kAnswerBit) || get_u32(buf + 4) != seq)
      continue;  // stale
    body->assign(buf + 8, buf + n);
    return true;
  }
}

uint32_t next_seq(State &s) {
  uint32_t seq = s.next_seq++;
  if (s.next_seq == 0) s.next_seq = 1;
  return seq;
}

bool name_ok(const char *name) {
  if (name == nullptr) return false;
  std::size_t n = strnlen(name, kMaxNameLen + 1);
  return n > 0 && n <= kMaxNameLen;
}

// ---------------------------------------------------------------------------
// Receiving

enum class Read { kMessage, kNothing, kSkipped, kFailed };

Read read_one(State &s, Mailbox &mb, int flags, MsgHdr **out) {
  if (s.spare == nullptr) {
    s.spare = std::malloc(sizeof(MsgHdr) + kInlinePayload);
    if (s.spare == nullptr) return Read::kFailed;
  }
  uint8_t thdr[kDgramHeaderSize];
  iovec iov[3];
  iov[0].iov_base = thdr;
  iov[0].iov_len = sizeof thdr;
  iov[1].iov_base = static_cast<uint8_t *>(s.spare) + sizeof(MsgHdr);
  iov[1].iov_len = kInlinePayload;
  iov[2].iov_base = s.scratch.data();
  iov[2].iov_len = s.scratch.size();
  msghdr mh{};
  mh.msg_iov = iov;
  mh.msg_iovlen = 3;
  ssize_t n = recvmsg(mb.fd, &mh, flags);
  if (n < 0) {
    if (errno == EINTR) return Read::kSkipped;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return Read::kNothing;
    return Read::kFailed;
  }
  uint32_t sender;
  if ((mh.msg_flags & MSG_TRUNC) != 0 || static_cast<std::size_t>(n) < kDgramHeaderSize ||
      !decode_dgram_header(thdr, static_cast<std::size_t>(n) - kDgramHeaderSize, &sender))
    return Read::kSkipped;  // not one of ours: drop it
  std::size_t size = static_cast<std::size_t>(n) - kDgramHeaderSize;
  void *block;
  if (size <= kInlinePayload) {
    block = s.spare;
    s.spare = nullptr;
  } else {
    block = std::malloc(sizeof(MsgHdr) + size);
    if (block == nullptr) return Read::kSkipped;
    uint8_t *dst = static_cast<uint8_t *>(block) + sizeof(MsgHdr);
    std::memcpy(dst, static_cast<uint8_t *>(s.spare) + sizeof(MsgHdr), kInlinePayload);
    std::memcpy(dst + kInlinePayload, s.scratch.data(), size - kInlinePayload);
  }
  *out = init_hdr(block, size, sender, mb.id);
  return Read::kMessage;
}

uint32_t msgno_of(MsgHdr *h) {
  uint32_t no;
  std::memcpy(&no, bytes_of(h), sizeof no);
  return no;
}

bool matches(MsgHdr *h, const uint32_t *filter, uint32_t from) {
  if (from != kAnySender && h->sender != from) return false;
  if (filter == nullptr || filter[0] == 0) return true;
  const uint32_t no = msgno_of(h);
  for (uint32_t i = 1; i <= filter[0]; ++i)
    if (filter[i] == no) return true;
  return false;
}

// Keeps a message that nobody asked for yet; small ones give back the unused
// part of their receive block.
void keep(Mailbox &mb, MsgHdr *h) {
  if (h->alloc_size + 256 < kInlinePayload) {
    void *smaller = std::realloc(h, sizeof(MsgHdr) + h->alloc_size);
    if (smaller != nullptr) h = static_cast<MsgHdr *>(smaller);
  }
  mb.queue.push_back(h);
}

}  // namespace

// ===========================================================================

extern "C" {

int itc_init(int32_t, int32_t, const void *, const char *, uint32_t) {
  State &s = state();
  if (s.initialized) return EALREADY;
  std::string world = world_from_env();
  if (world.empty()) return EINVAL;

  int bfd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (bfd < 0) return errno;
  SockAddr addr = broker_address(world);
  if (connect(bfd, addr.ptr(), addr.len) != 0) {
    int err = errno;
    close(bfd);
    return err;
  }
  enlarge_send_buffer(bfd);
  int sfd = make_dgram_socket();
  if (sfd < 0) {
    int err = errno;
    close(bfd);
    return err;
  }
  s.world = world;
  s.book = std::make_unique<MboxAddressBook>(world);
  s.broker_fd = bfd;
  s.send_fd = sfd;
  s.outbox = std::make_unique<Outbox>(s.book.get(), sfd);
  s.scratch.resize(kMaxMsgSize);
  s.initialized = true;
  return 0;
}

void itc_exit(void) {
  State &s = state();
  if (!s.initialized) return;
  // Closing the broker connection deletes the mailboxes there.
  reset(s, true);
}

itc_mbox_id_t itc_create_mailbox(const char *name, uint32_t) {
  State &s = state();
  if (!s.initialized || !name_ok(name)) return kNoMbox;
  const uint32_t seq = next_seq(s);
  std::vector<uint8_t> ans;
  if (!call(s, Writer(Req::kCreate, seq).str(name), Req::kCreate, seq, &ans)) return kNoMbox;
  Reader r(ans.data(), ans.size());
  uint32_t status, id;
  if (!r.u32(&status) || !r.u32(&id) || !r.done() || status != 0 || is_designator(id))
    return kNoMbox;

  int fd = make_dgram_socket();
  SockAddr addr = s.book->address(id);
  if (fd < 0 || bind(fd, addr.ptr(), addr.len) != 0) {
    // Someone else holds the address: give the id back.
    if (fd >= 0) close(fd);
    post(s, Writer(Req::kDelete, next_seq(s)).u32(id));
    return kNoMbox;
  }
  post(s, Writer(Req::kActivate, next_seq(s)).u32(id));
  Mailbox &mb = s.mailboxes[id];
  mb.id = id;
  mb.fd = fd;
  mb.name = name;
  thread_mailboxes(s).push_back(id);
  return id;
}

void itc_delete_mailbox(itc_mbox_id_t mbox) {
  State &s = state();
  if (!s.initialized) return;
  uint32_t id = resolve(s, mbox);
  auto it = s.mailboxes.find(id);
  if (it == s.mailboxes.end()) return;
  close_mailbox(it->second);
  s.mailboxes.erase(it);
  auto &created = thread_mailboxes(s);
  for (auto c = created.begin(); c != created.end(); ++c) {
    if (*c == id) {
      created.erase(c);
      break;
    }
  }
  post(s, Writer(Req::kDelete, next_seq(s)).u32(id));
  // Without a mailbox no receive will run to send what still waits.
  if (s.mailboxes.empty()) s.outbox->flush_for(kExitFlushMs);
}

itc_msg *itc_alloc(size_t size, uint32_t msgno) {
  if (size < kMinMsgSize || size > kMaxMsgSize) return nullptr;
  void *block = std::malloc(sizeof(MsgHdr) + size);
  if (block == nullptr) return nullptr;
  MsgHdr *h = init_hdr(block, size, kNoMbox, kNoMbox);
  std::memcpy(bytes_of(h), &msgno, sizeof msgno);
  return msg_of(h);
}

void itc_free(itc_msg **msg) {
  if (msg == nullptr || *msg == nullptr) return;
  free_msg_block(live_hdr("itc_free", *msg));
  *msg = nullptr;
}

void itc_send(itc_msg **msg, itc_mbox_id_t to, itc_mbox_id_t from) {
  if (msg == nullptr || *msg == nullptr) return;
  State &s = state();
  MsgHdr *h = live_hdr("itc_send", *msg);
  *msg = nullptr;
  to = s.initialized ? resolve(s, to) : kNoMbox;
  if (is_designator(to)) {
    free_msg_block(h);
    return;
  }
  s.outbox->flush_all();
  Datagram d;
  encode_dgram_header(d.header, resolve(s, from), static_cast<std::size_t>(h->size));
  h->magic = kFreedMagic;  // the outbox owns the block now
  d.block = h;
  d.data = bytes_of(h);
  d.len = static_cast<std::size_t>(h->size);
  s.outbox->send(to, d);
}

itc_msg *itc_receive(const uint32_t *filter, int32_t tmo_ms, itc_mbox_id_t from) {
  State &s = state();
  if (!s.initialized) return nullptr;
  Mailbox *mb = own_mailbox(s);
  if (mb == nullptr) return nullptr;
  from = resolve(s, from);
  s.outbox->flush_all();

  for (auto it = mb->queue.begin(); it != mb->queue.end(); ++it) {
    if (matches(*it, filter, from)) {
      MsgHdr *h = *it;
      mb->queue.erase(it);
      return msg_of(h);
    }
  }

  const int64_t deadline = tmo_ms > 0 ? now_ms() + tmo_ms : 0;
  std::vector<pollfd> fds;
  std::vector<uint32_t> dests;
  for (;;) {
    // Nothing else to watch: let the kernel block in recvmsg.
    const bool block = tmo_ms < 0 && s.outbox->empty();
    MsgHdr *h = nullptr;
    switch (read_one(s, *mb, block ? 0 : MSG_DONTWAIT, &h)) {
      case Read::kMessage:
        if (matches(h, filter, from)) return msg_of(h);
        keep(*mb, h);
        continue;
      case Read::kSkipped:
        continue;
      case Read::kFailed:
        return nullptr;
      case Read::kNothing:
        break;
    }
    int wait_ms = -1;
    if (tmo_ms == 0) return nullptr;
    if (tmo_ms > 0) {
      int64_t left = deadline - now_ms();
      if (left <= 0) return nullptr;
      wait_ms = static_cast<int>(left);
    }
    fds.clear();
    dests.clear();
    fds.push_back(pollfd{mb->fd, POLLIN, 0});
    dests.push_back(kNoMbox);
    s.outbox->poll_fds(&fds, &dests);
    int r = poll(fds.data(), fds.size(), wait_ms);
    if (r < 0 && errno != EINTR) return nullptr;
    for (std::size_t i = 1; r > 0 && i < fds.size(); ++i)
      if (fds[i].revents != 0) s.outbox->flush(dests[i]);
  }
}

itc_mbox_id_t itc_sender(itc_msg *msg) {
  if (msg == nullptr || hdr_of(msg)->magic != kLiveMagic) return kNoMbox;
  return hdr_of(msg)->sender;
}

itc_mbox_id_t itc_receiver(itc_msg *msg) {
  if (msg == nullptr || hdr_of(msg)->magic != kLiveMagic) return kNoMbox;
  return hdr_of(msg)->receiver;
}

size_t itc_size(itc_msg *msg) {
  if (msg == nullptr || hdr_of(msg)->magic != kLiveMagic) return 0;
  return static_cast<size_t>(hdr_of(msg)->size);
}

int itc_setsize(itc_msg *msg, size_t newsize) {
  if (msg == nullptr || hdr_of(msg)->magic != kLiveMagic) return 0;
  MsgHdr *h = hdr_of(msg);
  if (newsize < kMinMsgSize || newsize > h->alloc_size) return 0;
  h->size = newsize;
  return 1;
}

itc_mbox_id_t itc_locate(const char *name) {
  State &s = state();
  if (!s.initialized || !name_ok(name)) return kNoMbox;
  const uint32_t seq = next_seq(s);
  std::vector<uint8_t> ans;
  if (!call(s, Writer(Req::kLocate, seq).str(name), Req::kLocate, seq, &ans)) return kNoMbox;
  Reader r(ans.data(), ans.size());
  uint32_t id;
  if (!r.u32(&id) || !r.done()) return kNoMbox;
  return id;
}

namespace {

// The bytes to hand to the broker for later delivery, and the block to free
// once they are sent.  A missing message means a bare signal 0.
struct Prepared {
  MsgHdr *h = nullptr;
  uint8_t empty[4] = {0, 0, 0, 0};
  const uint8_t *data() { return h != nullptr ? bytes_of(h) : empty; }
  std::size_t size() const { return h != nullptr ? static_cast<std::size_t>(h->size) : 4; }
  Prepared(const char *call, itc_msg **msg) {
    if (msg != nullptr && *msg != nullptr) {
      h = live_hdr(call, *msg);
      *msg = nullptr;
    }
  }
  ~Prepared() {
    if (h != nullptr) free_msg_block(h);
  }
};

}  // namespace

void itc_locate_async(const char *name, itc_msg **msg, itc_mbox_id_t from) {
  Prepared p("itc_locate_async", msg);
  State &s = state();
  if (!s.initialized || !name_ok(name)) return;
  // The answer goes to from when that is one of ours, else to our own mailbox.
  uint32_t reply_to = resolve(s, from);
  if (s.mailboxes.count(reply_to) == 0) reply_to = own_id(s);
  if (reply_to == kNoMbox) return;
  post(s, Writer(Req::kLocateAsync, next_seq(s)).str(name).u32(reply_to).bytes(p.data(), p.size()));
}

itc_monitor_id_t itc_monitor(itc_mbox_id_t who, itc_msg **msg) {
  Prepared p("itc_monitor", msg);
  State &s = state();
  if (!s.initialized) return kNoMonitor;
  uint32_t reply_to = own_id(s);
  if (reply_to == kNoMbox) return kNoMonitor;
  uint32_t mid = s.next_monitor++;
  if (s.next_monitor == kNoMonitor) s.next_monitor = 1;
  post(s, Writer(Req::kMonitor, next_seq(s))
              .u32(resolve(s, who))
              .u32(reply_to)
              .u32(mid)
              .bytes(p.data(), p.size()));
  return mid;
}

void itc_unmonitor(itc_monitor_id_t monitor_id) {
  State &s = state();
  if (!s.initialized || monitor_id == kNoMonitor) return;
  post(s, Writer(Req::kUnmonitor, next_seq(s)).u32(monitor_id));
}

int itc_get_name(itc_mbox_id_t mbox, char *name, uint32_t name_len) {
  State &s = state();
  if (!s.initialized) return 0;
  uint32_t id = resolve(s, mbox);
  std::string found;
  auto it = s.mailboxes.find(id);
  if (it != s.mailboxes.end()) {
    found = it->second.name;
  } else {
    const uint32_t seq = next_seq(s);
    std::vector<uint8_t> ans;
    if (!call(s, Writer(Req::kGetName, seq).u32(id), Req::kGetName, seq, &ans)) return 0;
    Reader r(ans.data(), ans.size());
    uint32_t exists;
    std::string_view n;
    if (!r.u32(&exists) || !r.str(&n, kMaxNameLen) || !r.done() || exists == 0) return 0;
    found.assign(n);
  }
  if (name != nullptr && name_len > 0) {
    std::size_t n = found.size() < name_len - 1 ? found.size() : name_len - 1;
    std::memcpy(name, found.data(), n);
    name[n] = '\0';
  }
  return 1;
}

}  // extern "C"

// ===========================================================================
// For ns_client.cc (itc_client_internal.h).

namespace zun::itc::client {

bool connected() { return state().initialized; }

uint32_t resolve_mbox(uint32_t id) { return resolve(state(), id); }

uint32_t next_request_seq() { return next_seq(state()); }

bool post_request(const Writer &w) {
  State &s = state();
  return s.initialized && post(s, w);
}

bool call_broker(const Writer &w, Req type, uint32_t seq, int timeout_ms,
                 std::vector<uint8_t> *body) {
  State &s = state();
  return s.initialized && call(s, w, type, seq, body, timeout_ms);
}

}  // namespace zun::itc::client
