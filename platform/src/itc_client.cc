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
#include <sys/mman.h>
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

// A wait for the mailbox that ends within this time found its message
// already there (no sleep): the next receive takes a message first.
constexpr int64_t kNoSleepNs = 5000;

constexpr int kBrokerTimeoutMs = 10000;
constexpr int kExitFlushMs = 1000;
constexpr uint32_t kNoMonitor = 0xFFFFFFFFu;

// ---------------------------------------------------------------------------

struct Mailbox {
  uint32_t id = kNoMbox;
  int fd = -1;
  std::string name;
  std::deque<MsgHdr *> queue;  // received, not yet taken by a receive
  // Whether a receive first tries to take a waiting message (one recvmsg)
  // before it waits: yes while messages come faster than they are taken;
  // after a try that found nothing, the next receive waits at once.
  bool try_first = true;
};

// A large buffer mapped when first needed; its pages cost memory only once
// something is written to them.
struct LazyBuffer {
  uint8_t *data = nullptr;
  std::size_t size = 0;
  uint8_t *get(std::size_t n) {
    if (data == nullptr) {
      void *p = mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (p == MAP_FAILED) return nullptr;
      data = static_cast<uint8_t *>(p);
      size = n;
    }
    return data;
  }
  void release() {
    if (data != nullptr) munmap(data, size);
    data = nullptr;
    size = 0;
  }
};

struct State {
  bool initialized = false;
  uint64_t generation = 1;  // changes whenever the mailboxes are forgotten
  std::string world;
  std::unique_ptr<MboxAddressBook> book;
  SockAddr broker_out;  // source of the broker's stored messages
  int broker_fd = -1;
  std::unique_ptr<Outbox> outbox;
  std::unordered_map<uint32_t, Mailbox> mailboxes;
  uint32_t next_seq = 1;
  uint32_t next_monitor = 1;
  void *spare = nullptr;  // next receive block
  LazyBuffer scratch;     // the part of a large message past kInlinePayload
  LazyBuffer answer;      // broker answers, up to kMaxAnswer
  std::vector<pollfd> fds;  // of the current wait
  std::vector<uint32_t> dests;
  uint64_t forged = 0;  // datagrams dropped: their sender was not their source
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
  s.broker_fd = -1;
  std::free(s.spare);
  s.spare = nullptr;
  s.scratch.release();
  s.answer.release();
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

int64_t now_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

int64_t now_ms() { return now_ns() / 1000000; }

timespec to_timespec(int64_t ns) {
  timespec ts;
  ts.tv_sec = static_cast<time_t>(ns / 1000000000);
  ts.tv_nsec = static_cast<long>(ns % 1000000000);
  return ts;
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
  uint8_t *buf = s.answer.get(kMaxAnswer);
  if (buf == nullptr) return false;
  const std::size_t cap = kMaxAnswer;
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

enum class Read { kMessage, kNothing, kSkipped, kInterrupted, kFailed };

// A datagram names its sender in its header; it must come from that
// mailbox's own socket, or from the broker, whose stored messages name the
// located, the watched or no mailbox.
bool source_ok(const State &s, const sockaddr_un &src, socklen_t len, uint32_t sender) {
  if (s.broker_out.is(src, len)) return true;
  return !is_designator(sender) && s.book->address(sender).is(src, len);
}

void log_forged(State &s, uint32_t mbox, uint32_t sender) {
  // Every time the count doubles: a flood must not flood stderr too.
  ++s.forged;
  if ((s.forged & (s.forged - 1)) == 0)
    std::fprintf(stderr,
                 "itc: mailbox %08x dropped a message that claimed sender %08x but came from elsewhere "
                 "(%llu so far)\n",
                 mbox, sender, static_cast<unsigned long long>(s.forged));
}

Read read_one(State &s, Mailbox &mb, int flags, MsgHdr **out) {
  if (s.spare == nullptr) {
    s.spare = std::malloc(sizeof(MsgHdr) + kInlinePayload);
    if (s.spare == nullptr) return Read::kFailed;
  }
  uint8_t *scratch = s.scratch.get(kMaxMsgSize - kInlinePayload);
  uint8_t thdr[kDgramHeaderSize];
  iovec iov[3];
  iov[0].iov_base = thdr;
  iov[0].iov_len = sizeof thdr;
  iov[1].iov_base = static_cast<uint8_t *>(s.spare) + sizeof(MsgHdr);
  iov[1].iov_len = kInlinePayload;
  iov[2].iov_base = scratch;
  iov[2].iov_len = scratch != nullptr ? kMaxMsgSize - kInlinePayload : 0;
  sockaddr_un src{};
  msghdr mh{};
  mh.msg_name = &src;
  mh.msg_namelen = sizeof src;
  mh.msg_iov = iov;
  mh.msg_iovlen = 3;
  ssize_t n = recvmsg(mb.fd, &mh, flags);
  if (n < 0) {
    if (errno == EINTR) return Read::kInterrupted;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return Read::kNothing;
    return Read::kFailed;
  }
  uint32_t sender;
  if ((mh.msg_flags & MSG_TRUNC) != 0 || static_cast<std::size_t>(n) < kDgramHeaderSize ||
      !decode_dgram_header(thdr, static_cast<std::size_t>(n) - kDgramHeaderSize, &sender))
    return Read::kSkipped;  // not one of ours: drop it
  if (!source_ok(s, src, mh.msg_namelen, sender)) {
    log_forged(s, mb.id, sender);
    return Read::kSkipped;
  }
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
    std::memcpy(dst + kInlinePayload, scratch, size - kInlinePayload);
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
  s.world = world;
  s.book = std::make_unique<MboxAddressBook>(world);
  s.broker_out = broker_outbox_address(world);
  s.broker_fd = bfd;
  s.outbox = std::make_unique<Outbox>(s.book.get());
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
  // What it sent leaves from its socket: give that a chance before it closes.
  if (s.outbox->holds_from(it->second.fd)) s.outbox->flush_for(kExitFlushMs, it->second.fd);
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
  // The message leaves from the sender's own socket, whose address the
  // receiver checks against the sender named in the header.
  const uint32_t sender = resolve(s, from);
  auto mb = s.mailboxes.find(sender);
  if (mb == s.mailboxes.end()) {
    std::fprintf(stderr, "itc_send: %08x is not a mailbox of this process; message %08x dropped\n", sender,
                 msgno_of(h));
    free_msg_block(h);
    return;
  }
  Datagram d;
  encode_dgram_header(d.header, sender, static_cast<std::size_t>(h->size));
  h->magic = kFreedMagic;  // the outbox owns the block now
  d.fd = mb->second.fd;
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

  for (auto it = mb->queue.begin(); it != mb->queue.end(); ++it) {
    if (matches(*it, filter, from)) {
      MsgHdr *h = *it;
      mb->queue.erase(it);
      return msg_of(h);
    }
  }

  const bool forever = tmo_ms < 0;
  const int64_t deadline = tmo_ms > 0 ? now_ns() + int64_t{tmo_ms} * 1000000 : 0;
  for (;;) {
    // Take a message that waits already (one recvmsg), or, with nothing
    // else to watch and no deadline, let the kernel block in recvmsg.
    // While messages of ours wait for room, every receive looks at their
    // destinations too, in the one wait below.
    const bool block = forever && s.outbox->empty();
    if (block || ((tmo_ms == 0 || mb->try_first) && s.outbox->empty())) {
      MsgHdr *h = nullptr;
      switch (read_one(s, *mb, block ? 0 : MSG_DONTWAIT, &h)) {
        case Read::kMessage:
          if (matches(h, filter, from)) return msg_of(h);
          keep(*mb, h);
          continue;
        case Read::kSkipped:
          continue;
        case Read::kInterrupted:
        case Read::kFailed:
          return nullptr;
        case Read::kNothing:
          break;
      }
      mb->try_first = false;
      if (tmo_ms == 0) return nullptr;
    }

    // Wait in one call until the mailbox has a message, a destination that
    // waits has room, the deadline passes (never before it) or a signal
    // comes (returned like a timeout, so a stop request is seen at once).
    timespec left{0, 0};
    const int64_t started = now_ns();
    if (tmo_ms > 0) {
      if (started >= deadline) return nullptr;
      left = to_timespec(deadline - started);
    }
    s.fds.clear();
    s.dests.clear();
    s.fds.push_back(pollfd{mb->fd, POLLIN, 0});
    s.dests.push_back(kNoMbox);
    s.outbox->poll_fds(&s.fds, &s.dests);
    const int r = ppoll(s.fds.data(), s.fds.size(), forever ? nullptr : &left, nullptr);
    if (r <= 0) return nullptr;
    const bool readable = s.fds[0].revents != 0;
    for (std::size_t i = 1; i < s.fds.size(); ++i)
      if (s.fds[i].revents != 0) s.outbox->flush(s.dests[i]);
    if (!readable) {
      if (tmo_ms == 0) return nullptr;
      continue;
    }
    mb->try_first = now_ns() - started < kNoSleepNs;
    MsgHdr *h = nullptr;
    switch (read_one(s, *mb, MSG_DONTWAIT, &h)) {
      case Read::kMessage:
        if (matches(h, filter, from)) return msg_of(h);
        keep(*mb, h);
        continue;
      case Read::kInterrupted:
      case Read::kFailed:
        return nullptr;
      case Read::kSkipped:
      case Read::kNothing:
        continue;
    }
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
