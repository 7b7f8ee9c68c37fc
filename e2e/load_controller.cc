#include "load_controller.h"

#include <sys/mman.h>

#include <array>
#include <chrono>
#include <cstring>
#include <new>
#include <stdexcept>
#include <vector>

#include "itc.h"
#include "ns.h"
#include "zun/wire.h"

namespace zun {
namespace e2e {

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t kSub = 0x0170802D;
constexpr uint16_t kConnectRoutine = 8;
constexpr uint16_t kTsiProxy = 0;
constexpr uint32_t kControllerRef = 0x50AC0001;
constexpr size_t kSetupSize = 562;
constexpr size_t kConfirmSize = 36;
constexpr uint32_t kMaxWindow = 64;

struct Outstanding {
  bool busy = false;
  uint32_t sessionRef = 0;
  uint32_t pcepNumber = 0;
  uint16_t pcepSub = 0;
  std::array<uint8_t, 6> mac{};
};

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

class Controller {
 public:
  Controller(const LoadConfig& config, LoadCounters& counters) : config_(config), counters_(counters) {
    slots_.resize(config.window < kMaxWindow ? config.window : kMaxWindow);
  }

  int run() {
    if (itc_init(1, 0, nullptr, nullptr, 0) != 0) return kLoadItcInit;
    if (itc_create_mailbox(config_.mailboxName.c_str(), 0) == ITC_NO_MBOX) return kLoadMailbox;
    if (ns_publish("zun-tracecontroller", "", ITC_OWN_MBOX, "") != NS_OK) return kLoadPublish;
    const int rc = serve();
    itc_exit();  // sends what still waits for the daemon
    return rc;
  }

 private:
  int serve() {
    // Bounds that only a broken daemon reaches.
    const auto connectDeadline = Clock::now() + std::chrono::seconds(30);
    const auto deadline = Clock::now() + std::chrono::seconds(240);
    while (Clock::now() < deadline) {
      itc_msg* m = itc_receive(nullptr, 500, ITC_ANY_SENDER);
      if (m == nullptr) {
        if (daemon_ == ITC_NO_MBOX && Clock::now() > connectDeadline) return kLoadNoConnect;
        continue;
      }
      const bool done = handle(m);
      itc_free(&m);
      if (done) return 0;
    }
    return kLoadDeadline;
  }

  // True once the quota is answered and nothing is outstanding.
  bool handle(itc_msg* m) {
    const uint8_t* p = wire::bytes(m);
    const size_t size = itc_size(m);
    const itc_mbox_id_t from = itc_sender(m);
    if (m->msgno != kSub || size < 12) {
      if (from == daemon_) ++counters_.unexpected;
      return false;
    }
    const uint16_t dest = wire::loadBe16(p + 4);
    const uint16_t src = wire::loadBe16(p + 6);
    const uint16_t no = wire::loadBe16(p + 8);
    if (daemon_ == ITC_NO_MBOX) {
      if (dest == kConnectRoutine && no == 0 && size == 16 && wire::loadBe32(p + 12) == 2) connect(from, src);
      return false;
    }
    if (from != daemon_) return false;
    const uint32_t slot = static_cast<uint32_t>(dest) - kFirstRoutine;
    if (dest < kFirstRoutine || slot >= slots_.size() || !slots_[slot].busy || src != kTsiProxy ||
        (no != 1 && no != 2)) {
      ++counters_.unexpected;
      return false;
    }
    Outstanding& o = slots_[slot];
    o.busy = false;
    --outstanding_;
    if (no == 1 && matches(o, p, size)) {
      ++counters_.confirmed;
      release(o.sessionRef, dest);
    } else if (no == 2) {
      ++counters_.rejected;
    } else {
      ++counters_.unexpected;
    }
    ++answered_;
    if (sent_ < config_.quota) setup(slot);
    if (answered_ >= config_.quota && outstanding_ == 0) {
      counters_.finished = 1;
      if (config_.disconnectAtEnd) {
        itc_msg* bye = subMessage(daemonRoutine_, kConnectRoutine, 2, 12);
        itc_send(&bye, daemon_, ITC_OWN_MBOX);
      }
      return true;
    }
    return false;
  }

  bool matches(const Outstanding& o, const uint8_t* p, size_t size) const {
    return size == kConfirmSize && wire::loadBe32(p + 16) == o.pcepNumber && wire::loadBe16(p + 20) == o.pcepSub &&
           std::memcmp(p + 22, o.mac.data(), o.mac.size()) == 0 && wire::loadBe32(p + 28) == 0 &&
           wire::loadBe32(p + 32) == 0;
  }

  void connect(itc_mbox_id_t daemon, uint16_t daemonRoutine) {
    daemon_ = daemon;
    daemonRoutine_ = daemonRoutine;
    const std::string& name = config_.mailboxName;
    itc_msg* cfm = subMessage(daemonRoutine, kConnectRoutine, 1, 18 + name.size());
    uint8_t* p = wire::bytes(cfm);
    wire::storeBe32(p + 12, kControllerRef);
    wire::storeBe16(p + 16, static_cast<uint16_t>(name.size()));
    std::memcpy(p + 18, name.data(), name.size());
    itc_send(&cfm, daemon_, ITC_OWN_MBOX);
    counters_.connected = 1;
    for (uint32_t slot = 0; slot < slots_.size() && sent_ < config_.quota; ++slot) setup(slot);
  }

  void setup(uint32_t slot) {
    Outstanding& o = slots_[slot];
    o.busy = true;
    o.sessionRef = ++sent_;
    o.pcepNumber = 1000 + o.sessionRef;
    o.pcepSub = static_cast<uint16_t>(o.sessionRef & 15);
    o.mac = {0x02, 0x00, 0x5E, 0x40, static_cast<uint8_t>(slot), static_cast<uint8_t>(o.sessionRef)};
    ++outstanding_;
    ++counters_.sent;

    itc_msg* m = subMessage(kTsiProxy, static_cast<uint16_t>(kFirstRoutine + slot), 0, kSetupSize);
    uint8_t* p = wire::bytes(m);
    wire::storeBe32(p + 12, o.sessionRef);
    static const char kLdn[] = "ManagedElement=1,Equipment=1,FieldReplaceableUnit=soak";
    std::memcpy(p + 16, kLdn, sizeof kLdn - 1);
    wire::storeBe16(p + 528, 4);
    const uint8_t ip[4] = {198, 51, 100, static_cast<uint8_t>(slot + 1)};
    std::memcpy(p + 530, ip, sizeof ip);
    wire::storeBe16(p + 546, 0x1234);
    wire::storeBe16(p + 548, 0x0056);
    wire::storeBe32(p + 550, o.pcepNumber);
    wire::storeBe16(p + 554, o.pcepSub);
    std::memcpy(p + 556, o.mac.data(), o.mac.size());
    itc_send(&m, daemon_, ITC_OWN_MBOX);
  }

  void release(uint32_t sessionRef, uint16_t src) {
    itc_msg* m = subMessage(kTsiProxy, src, 3, 16);
    wire::storeBe32(wire::bytes(m) + 12, sessionRef);
    itc_send(&m, daemon_, ITC_OWN_MBOX);
  }

  const LoadConfig& config_;
  LoadCounters& counters_;
  std::vector<Outstanding> slots_;
  itc_mbox_id_t daemon_ = ITC_NO_MBOX;
  uint16_t daemonRoutine_ = 0;
  uint32_t sent_ = 0;
  uint32_t answered_ = 0;
  uint32_t outstanding_ = 0;
};

}  // namespace

SharedCounters::SharedCounters(size_t count) : count_(count) {
  void* p = mmap(nullptr, sizeof(LoadCounters) * count, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::runtime_error("mmap of shared counters failed");
  slots_ = static_cast<LoadCounters*>(p);
  for (size_t i = 0; i < count; ++i) new (&slots_[i]) LoadCounters();
}

SharedCounters::~SharedCounters() { munmap(slots_, sizeof(LoadCounters) * count_); }

int runLoadController(const LoadConfig& config, LoadCounters& counters) {
  return Controller(config, counters).run();
}

}  // namespace e2e
}  // namespace zun
