/*
 * Runs a load-making Trace Controller in a child process. run() sets up ITC and a mailbox, then
 * serve() alternates between reading messages and calling step(). step() decides what to send next
 * from the quota, the window and the parent's order. handle() matches each answer to its request
 * through outstanding_, keyed by the routine the answer is addressed to, and updates counters
 * shared with the parent. Confirmed sessions are released at once, or one is held. SharedCounters
 * places those counters in anonymous shared memory, so a child forked later writes where the
 * parent reads.
 */
#include "load_controller.h"

#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <new>
#include <set>
#include <stdexcept>
#include <unordered_map>

#include "itc.h"
#include "ns.h"
#include "zun/wire.h"

namespace zun {
namespace e2e {

namespace {

using Clock = std::chrono::steady_clock;

// Every sub-message sent carries this message number. handle() ignores any other number, and
// counts it as unexpected when it comes from the daemon.
constexpr uint32_t kSub = 0x0170802D;
constexpr uint16_t kConnectRoutine = 8;
constexpr uint16_t kTsiProxy = 0;
constexpr uint32_t kControllerRef = 0x50AC0001;
constexpr size_t kSetupSize = 562;
constexpr size_t kConfirmSize = 36;
constexpr size_t kRejectTextOffset = 14;
constexpr uint32_t kMaxWindow = 64;
constexpr int kFloodBurst = 16;  // setup-and-release pairs between two reads
constexpr uint8_t kRemoteMac[6] = {0x02, 0x7A, 0x3C, 0x00, 0x01, 0x04};

// Bounds that only a broken daemon reaches.
constexpr std::chrono::seconds kConnectBound{30};  // with a quota
constexpr std::chrono::seconds kEndBound{30};      // for the last answers once ordered to end
constexpr std::chrono::seconds kLifeBound{600};

// What one setup asked for, kept until its answer so that matches() can check the confirm. sentAt
// feeds slowestAnswerMs, and marked records whether mark was set when it was sent.
struct Request {
  uint32_t sessionRef = 0;
  uint32_t pcepNumber = 0;
  uint16_t pcepSub = 0;
  std::array<uint8_t, 6> mac{};
  Clock::time_point sentAt;
  bool marked = false;
};

// Header layout, big-endian: destination routine at 4, source routine at 6, sub-message number at
// 8. Bytes from 4 onward are zeroed first, so unwritten fields go out as zero. A failed allocation
// throws instead of returning null.
itc_msg* subMessage(uint16_t dest, uint16_t src, uint16_t no, size_t size) {
  itc_msg* m = itc_alloc(size, kSub);
  if (m == nullptr) throw std::bad_alloc();
  uint8_t* p = wire::bytes(m);
  std::memset(p + 4, 0, size - 4);
  wire::storeBe16(p + 4, dest);
  wire::storeBe16(p + 6, src);
  wire::storeBe16(p + 8, no);
  return m;
}

// Slots fill in order, so every matching slot lies before the first free one and the scan can stop
// at a free slot. Texts are cut to 63 characters before both storing and comparing, so a long text
// keeps matching its stored prefix. Once all 8 slots hold other texts, a new text counts only in
// rejectsUntallied.
void tally(LoadCounters& counters, const std::string& text) {
  const std::string kept = text.substr(0, RejectTally::kTextMax);
  for (RejectTally& t : counters.rejects) {
    if (t.count.load() == 0) {
      std::memcpy(t.text, kept.data(), kept.size());
      t.count.store(1);
      return;
    }
    if (kept == t.text) {
      ++t.count;
      return;
    }
  }
  ++counters.rejectsUntallied;
}

class Controller {
 public:
  Controller(const LoadConfig& config, LoadCounters& counters)
      : config_(config), counters_(counters), window_(std::min(config.window, kMaxWindow)) {}

  int run() {
    if (itc_init(1, 0, nullptr, nullptr, 0) != 0) return kLoadItcInit;
    const itc_mbox_id_t self = itc_create_mailbox(config_.mailboxName.c_str(), 0);
    if (self == ITC_NO_MBOX) return kLoadMailbox;
    counters_.mailbox = self;
    // A remote controller is not published; its unit's zun-diagns reports its mailbox instead.
    if (!config_.remote && ns_publish("zun-tracecontroller", "", ITC_OWN_MBOX, "") != NS_OK) return kLoadPublish;
    const int rc = serve();
    itc_exit();  // sends what still waits for the daemon
    return rc;
  }

 private:
  int serve() {
    const auto start = Clock::now();
    while (Clock::now() < start + kLifeBound) {
      // A flood reads everything that has come and sends on at once.
      const bool flooding = config_.flood && daemon_ != ITC_NO_MBOX && counters_.order.load() == kLoadRun;
      // When not flooding, the loop takes at most one message per pass and waits up to 100 for it,
      // so step() still runs regularly when nothing arrives. When flooding, it drains every queued
      // message with a zero timeout and then sends the next burst.
      for (itc_msg* m = itc_receive(nullptr, flooding ? 0 : 100, ITC_ANY_SENDER); m != nullptr;
           m = flooding ? itc_receive(nullptr, 0, ITC_ANY_SENDER) : nullptr) {
        handle(m);
        itc_free(&m);
      }
      const int rc = step(start);
      if (rc >= 0) return rc;
    }
    return kLoadDeadline;
  }

  // What the controller does next; an exit status once it is done, else -1.
  int step(Clock::time_point start) {
    // Before any connect, a controller with a quota gives up after kConnectBound. One without a
    // quota waits until ordered to end, and then finishes having sent nothing.
    const uint32_t order = counters_.order.load();
    if (daemon_ == ITC_NO_MBOX) {
      if (config_.quota > 0 && Clock::now() > start + kConnectBound) return kLoadNoConnect;
      return config_.quota == 0 && order == kLoadEnd ? finish() : -1;
    }
    if (config_.quota > 0) {
      while (sent_ < config_.quota && outstanding_.size() < window_) setup();
      return answered_ >= config_.quota && outstanding_.empty() ? finish() : -1;
    }
    switch (order) {
      case kLoadRun:
        if (config_.flood) {
          for (int i = 0; i < kFloodBurst; ++i) floodPair();
          break;
        }
        while (outstanding_.size() < window_) setup();
        break;
      case kLoadHold:
        // One setup at a time until a confirm arrives; confirmed() then keeps that session instead
        // of releasing it.
        if (!held_ && outstanding_.empty()) setup();
        break;
      default:
        // kLoadEnd, or any other value. The held session is released first so that it is not left
        // set up. The deadline is set only on the first pass, and a flood never has anything
        // outstanding, so it ends at once.
        if (held_) {
          release(heldRef_, heldRoutine_);
          held_ = false;
        }
        if (endBy_ == Clock::time_point()) endBy_ = Clock::now() + kEndBound;
        if (outstanding_.empty()) return finish();
        if (Clock::now() > endBy_) return kLoadUnanswered;
        break;
    }
    // holding reports 1 only when a session is held and no setup is still in flight.
    counters_.holding = order == kLoadHold && held_ && outstanding_.empty() ? 1 : 0;
    return -1;
  }

  // With disconnectAtEnd, sub-message 2 goes to each routine the daemon connected from, each at
  // most once because connections_ is a set.
  int finish() {
    counters_.holding = 0;
    counters_.finished = 1;
    if (config_.disconnectAtEnd) {
      for (uint16_t routine : connections_) {
        itc_msg* bye = subMessage(routine, kConnectRoutine, 2, 12);
        itc_send(&bye, daemon_, ITC_OWN_MBOX);
      }
    }
    return 0;
  }

  void handle(itc_msg* m) {
    const uint8_t* p = wire::bytes(m);
    const size_t size = itc_size(m);
    const itc_mbox_id_t from = itc_sender(m);
    // Shorter than 12 bytes means the header cannot be read.
    if (m->msgno != kSub || size < 12) {
      if (from == daemon_) ++counters_.unexpected;
      return;
    }
    const uint16_t dest = wire::loadBe16(p + 4);
    const uint16_t src = wire::loadBe16(p + 6);
    const uint16_t no = wire::loadBe16(p + 8);
    // The daemon connects anew whenever it is told of this controller again.
    if (dest == kConnectRoutine && no == 0 && (daemon_ == ITC_NO_MBOX || from == daemon_)) {
      if (size == 16 && wire::loadBe32(p + 12) == 2) {
        connect(from, src);
      } else if (from == daemon_) {
        ++counters_.unexpected;
      }
      return;
    }
    if (from != daemon_) return;
    if (config_.flood) {
      countFloodAnswer(p, size, src, no);
      return;
    }
    auto it = outstanding_.find(dest);
    // A valid answer comes from routine 0 with sub-message 1 (confirm) or 2 (reject), addressed to
    // a routine that has a request outstanding. A second answer finds no entry and counts as
    // unexpected.
    if (it == outstanding_.end() || src != kTsiProxy || (no != 1 && no != 2)) {
      ++counters_.unexpected;
      return;
    }
    // Copied before the erase, which invalidates it.
    const Request r = it->second;
    outstanding_.erase(it);
    counters_.outstanding = static_cast<uint32_t>(outstanding_.size());
    ++answered_;
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - r.sentAt).count();
    // A plain load-then-store is enough for the maximum, because only this process writes
    // slowestAnswerMs.
    if (static_cast<uint32_t>(waited) > counters_.slowestAnswerMs.load()) {
      counters_.slowestAnswerMs = static_cast<uint32_t>(waited);
    }
    if (no == 2) {
      ++counters_.rejected;
      tally(counters_, rejectText(p, size));
    } else if (matches(r, p, size)) {
      ++counters_.confirmed;
      if (r.marked) ++counters_.confirmedSinceMark;
      confirmed(r.sessionRef, dest);
    } else {
      ++counters_.unexpected;
    }
  }

  // Text length at 12, text at 14, clamped to the bytes present. With size 40 and a length field
  // of 30, only 26 bytes are taken.
  static std::string rejectText(const uint8_t* p, size_t size) {
    if (size < kRejectTextOffset) return std::string();
    const size_t n = std::min<size_t>(wire::loadBe16(p + 12), size - kRejectTextOffset);
    return std::string(reinterpret_cast<const char*>(p + kRejectTextOffset), n);
  }

  // A confirm is exactly 36 bytes: PCEP number at 16, sub at 20, MAC at 22, two words at 28 and
  // 32. Remote expects the fixed MAC with words 770 and 10; local expects the request's MAC with
  // both words zero.
  bool matches(const Request& r, const uint8_t* p, size_t size) const {
    if (size != kConfirmSize || wire::loadBe32(p + 16) != r.pcepNumber || wire::loadBe16(p + 20) != r.pcepSub) {
      return false;
    }
    if (config_.remote) {
      return std::memcmp(p + 22, kRemoteMac, sizeof kRemoteMac) == 0 && wire::loadBe32(p + 28) == 770 &&
             wire::loadBe32(p + 32) == 10;
    }
    return std::memcmp(p + 22, r.mac.data(), r.mac.size()) == 0 && wire::loadBe32(p + 28) == 0 &&
           wire::loadBe32(p + 32) == 0;
  }

  // Without a quota and under kLoadHold, the first confirmed session is kept and its ref is
  // published to the parent. Every other confirmed session is released immediately.
  void confirmed(uint32_t sessionRef, uint16_t routine) {
    if (config_.quota == 0 && counters_.order.load() == kLoadHold && !held_) {
      held_ = true;
      heldRef_ = sessionRef;
      heldRoutine_ = routine;
      counters_.heldSessionRef = sessionRef;
      return;
    }
    release(sessionRef, routine);
  }

  // The reply is sub-message 1: controller ref at 12, name length at 16, name bytes at 18, for a
  // total of 18 plus the name length.
  void connect(itc_mbox_id_t daemon, uint16_t daemonRoutine) {
    daemon_ = daemon;
    connections_.insert(daemonRoutine);
    const std::string& name = config_.mailboxName;
    itc_msg* cfm = subMessage(daemonRoutine, kConnectRoutine, 1, 18 + name.size());
    uint8_t* p = wire::bytes(cfm);
    wire::storeBe32(p + 12, kControllerRef);
    wire::storeBe16(p + 16, static_cast<uint16_t>(name.size()));
    std::memcpy(p + 18, name.data(), name.size());
    itc_send(&cfm, daemon_, ITC_OWN_MBOX);
    ++counters_.connected;
  }

  // The next routine that has no request outstanding.
  uint16_t nextRoutine() {
    // This always ends, because outstanding_ holds at most 64 entries against 30000 routines.
    for (;;) {
      const auto routine = static_cast<uint16_t>(kFirstRoutine + nextRoutine_ % kRequestRoutines);
      ++nextRoutine_;
      if (outstanding_.count(routine) == 0) return routine;
    }
  }

  void setup() {
    const uint16_t routine = nextRoutine();
    Request& r = outstanding_[routine];
    // Refs start at 1. For ref 300: pcepNumber 1300, pcepSub 300 & 15 = 12, MAC ending 0x01 0x2C,
    // IP last octet 1 + 300 % 200 = 101.
    r.sessionRef = ++sent_;
    r.pcepNumber = 1000 + r.sessionRef;
    r.pcepSub = static_cast<uint16_t>(r.sessionRef & 15);
    r.mac = {0x02, 0x00, 0x5E, 0x40, static_cast<uint8_t>(r.sessionRef >> 8), static_cast<uint8_t>(r.sessionRef)};
    r.sentAt = Clock::now();
    // mark is read at send time, so only setups sent after the mark count in confirmedSinceMark.
    r.marked = counters_.mark.load() != 0;
    ++counters_.sent;
    counters_.outstanding = static_cast<uint32_t>(outstanding_.size());

    itc_msg* m = subMessage(kTsiProxy, routine, 0, kSetupSize);
    uint8_t* p = wire::bytes(m);
    wire::storeBe32(p + 12, r.sessionRef);
    static const char kLdn[] = "ManagedElement=1,Equipment=1,FieldReplaceableUnit=soak";
    std::memcpy(p + 16, kLdn, sizeof kLdn - 1);
    wire::storeBe16(p + 528, 4);
    const uint8_t ip[4] = {198, 51, 100, static_cast<uint8_t>(1 + r.sessionRef % 200)};
    std::memcpy(p + 530, ip, sizeof ip);
    wire::storeBe16(p + 546, 0x1234);
    wire::storeBe16(p + 548, 0x0056);
    wire::storeBe32(p + 550, r.pcepNumber);
    wire::storeBe16(p + 554, r.pcepSub);
    std::memcpy(p + 556, r.mac.data(), r.mac.size());
    itc_send(&m, daemon_, ITC_OWN_MBOX);
  }

  // A setup and its release from the next routine; nothing waits for the
  // answer.
  void floodPair() {
    // Floods do not consult outstanding_, and routines are reused after 30000 pairs.
    const auto routine = static_cast<uint16_t>(kFirstRoutine + nextRoutine_++ % kRequestRoutines);
    const uint32_t sessionRef = ++sent_;
    ++counters_.sent;
    itc_msg* m = subMessage(kTsiProxy, routine, 0, kSetupSize);
    uint8_t* p = wire::bytes(m);
    wire::storeBe32(p + 12, sessionRef);
    wire::storeBe16(p + 528, 4);
    const uint8_t ip[4] = {198, 51, 100, 7};
    std::memcpy(p + 530, ip, sizeof ip);
    wire::storeBe32(p + 550, 2000);
    itc_send(&m, daemon_, ITC_OWN_MBOX);
    // The release goes from the same routine with the same ref, right behind its setup, without
    // waiting for the confirm.
    release(sessionRef, routine);
  }

  void countFloodAnswer(const uint8_t* p, size_t size, uint16_t src, uint16_t no) {
    if (src != kTsiProxy || (no != 1 && no != 2)) {
      ++counters_.unexpected;
    } else if (no == 2) {
      ++counters_.rejected;
      tally(counters_, rejectText(p, size));
    } else {
      ++counters_.confirmed;
    }
  }

  // Sub-message 3 with the session ref at 12. The answer loop accepts only sub-messages 1 and 2.
  void release(uint32_t sessionRef, uint16_t src) {
    itc_msg* m = subMessage(kTsiProxy, src, 3, 16);
    wire::storeBe32(wire::bytes(m) + 12, sessionRef);
    itc_send(&m, daemon_, ITC_OWN_MBOX);
  }

  const LoadConfig& config_;
  LoadCounters& counters_;
  // config.window capped at kMaxWindow.
  const uint32_t window_;
  itc_mbox_id_t daemon_ = ITC_NO_MBOX;
  std::set<uint16_t> connections_;  // the daemon's routines that connected
  std::unordered_map<uint16_t, Request> outstanding_;  // by the routine the answer comes back to
  uint32_t nextRoutine_ = 0;
  uint32_t sent_ = 0;
  uint32_t answered_ = 0;
  bool held_ = false;
  uint32_t heldRef_ = 0;
  uint16_t heldRoutine_ = 0;
  // A default-constructed value means no end deadline has been set yet.
  Clock::time_point endBy_;
};

}  // namespace

SharedCounters::SharedCounters(size_t count) : count_(count) {
  // MAP_SHARED with MAP_ANONYMOUS lets processes forked after this call see each other's writes to
  // the slots.
  void* p = mmap(nullptr, sizeof(LoadCounters) * count, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::runtime_error("mmap of shared counters failed");
  slots_ = static_cast<LoadCounters*>(p);
  // Placement new runs LoadCounters' initializers in the raw mapping, so order starts at kLoadRun
  // and mailbox at 0xFFFFFFFF.
  for (size_t i = 0; i < count; ++i) new (&slots_[i]) LoadCounters();
}

SharedCounters::~SharedCounters() { munmap(slots_, sizeof(LoadCounters) * count_); }

int runLoadController(const LoadConfig& config, LoadCounters& counters) {
  return Controller(config, counters).run();
}

}  // namespace e2e
}  // namespace zun
