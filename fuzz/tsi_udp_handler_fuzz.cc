// TSI UDP signals from the located service into a TsiUdpHandler that has a
// few sessions on their way, mixed with timer runs, removals, new setups and
// the service going and coming back.
//
// Input: records [u8 op][u8 length][length bytes]:
//   op % 7 == 0  a TSI UDP signal: byte 0 picks the number (0x01A00340 + b % 64),
//                byte 1 the procRef (b % 8, big-endian at 4); the rest follows
//                from offset 8 (so connRef and fields are the input's)
//   op % 7 == 1  the record as a whole message from the service, number included
//   op % 7 == 2  time passes: byte 0 * 250 ms
//   op % 7 == 3  removeSession(byte 0 % 8)
//   op % 7 == 4  a new session
//   op % 7 == 5  a message from another mailbox (the locate reply number, a
//                TSI one or the loss notice)
//   op % 7 == 6  the service's mailbox goes (its notice is delivered); with
//                byte 0 odd, an instance under the other name is found next
// Checked: no session reports more than once, and no message is left behind
// (only the prepared notices the fake was handed and never delivered live on).
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "TsiUdpHandler.h"
#include "TsiUdpSignals.h"
#include "fake_itc.h"
#include "fuzz_records.h"
#include "zun/log_capture.h"
#include "zun/timer_service.h"
#include "zun/wire.h"

namespace {

constexpr itc_mbox_id_t kService = 0x4000;
constexpr itc_mbox_id_t kStranger = 0x4001;

class FakeNs : public zun::NsSubscribe {
 public:
  void subscribe(const std::string& service, Callback callback) override { callbacks[service] = callback; }
  void unsubscribe(const std::string& service) override { callbacks.erase(service); }
  std::map<std::string, Callback> callbacks;
};

constexpr itc_mbox_id_t kOtherService = 0x4002;

struct World {
  explicit World(zun::testing::FakeItc& i) : itc(i) {}

  zun::testing::FakeItc& itc;
  FakeNs ns;
  zun::TimerService::Clock::time_point now{};
  zun::TimerService timers{[this] { return now; }};
  zun::DiagHandlerCounters counters;
  zun::TsiUdpHandler handler{timers, counters};
  std::map<uint32_t, int> reports;

  void create() {
    zun::TsiLdn ldn{};
    zun::TsiIpAddress receiver{};
    receiver.length = 4;
    // Like the proxy: a success may release the session at once.
    auto onSuccess = std::make_shared<zun::TsiUdpHandlerInterface::SuccessCallback>(
        [this](uint32_t procRef, const zun::TsiSessionRecord&) {
          if (++reports[procRef] > 1) std::abort();
          if (procRef % 2 == 0) handler.removeSession(procRef);
        });
    auto onError = std::make_shared<zun::TsiUdpHandlerInterface::ErrorCallback>(
        [this](uint32_t procRef, std::string) {
          if (++reports[procRef] > 1) std::abort();
        });
    handler.createSession(1, ldn, receiver, 2, 3, zun::TsiPcepRequest{0x10, {}}, onSuccess, onError);
  }

  void deliver(const std::vector<uint8_t>& bytes, itc_mbox_id_t from) {
    std::vector<uint8_t> b = bytes;
    const size_t size = b.size();
    if (b.empty()) b.push_back(0);
    itc_msg* msg = itc.makeMessage(b, from);
    handler.handleSignal(msg, from, size);
    itc.free(&msg);
  }

  // The name service reports name; its locate reply comes back.
  void found(const std::string& name, itc_mbox_id_t mbox) {
    auto it = ns.callbacks.find(zun::TsiUdpHandler::kServiceName);
    if (it == ns.callbacks.end()) return;
    zun::NsSubscribe::Callback announce = it->second;
    announce(zun::Ns::NsEntryS{name, ""});
    for (size_t i = itc.locates.size(); i-- > 0;) {
      if (itc.locates[i].msg == nullptr) continue;
      itc_msg* reply = itc.takeLocateReply(i, mbox);
      handler.handleSignal(reply, mbox, 12);
      itc.free(&reply);
      service = mbox;
      return;
    }
  }

  // ITC delivers the watch's notice of the current service, if it has one.
  void serviceGoes() {
    for (size_t i = itc.monitors.size(); i-- > 0;) {
      if (itc.monitors[i].msg == nullptr || itc.monitors[i].watched != service) continue;
      itc_msg* notice = itc.takeMonitorNotification(i);
      handler.handleSignal(notice, service, itc.size(notice));
      itc.free(&notice);
      return;
    }
  }

  itc_mbox_id_t service = kService;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zun::log::capture::setRecording(false);
  // Outlives the handler, so that what the handler left behind shows.
  zun::testing::FakeItc itc;
  {
    World w(itc);
    w.itc.names["tsi"] = kService;
    w.itc.names["tsi2"] = kOtherService;
    w.itc.names["other"] = kStranger;
    w.create();
    w.handler.init(w.itc, w.ns);
    w.found("tsi", kService);
    w.create();
    w.create();

    zun::fuzz::Records records(data, size);
    for (zun::fuzz::Record r; records.next(r);) {
      const uint8_t op = r.op;
      const std::vector<uint8_t> rec = r.copy();
      const uint8_t b0 = rec.empty() ? 0 : rec[0];
      switch (op % 7) {
        case 0: {
          std::vector<uint8_t> msg(8);
          zun::wire::storeHost32(msg.data(), 0x01A00340u + (b0 % 64));
          zun::wire::storeBe32(msg.data() + 4, rec.size() > 1 ? rec[1] % 8 : 0);
          if (rec.size() > 2) msg.insert(msg.end(), rec.begin() + 2, rec.end());
          w.deliver(msg, w.service);
          break;
        }
        case 1:
          w.deliver(rec, w.service);
          break;
        case 2:
          w.now += std::chrono::milliseconds(250 * b0);
          w.timers.runExpired();
          break;
        case 3:
          w.handler.removeSession(b0 % 8);
          break;
        case 4:
          w.create();
          break;
        case 5: {
          std::vector<uint8_t> msg(12);
          const uint32_t numbers[] = {zun::tsi::ITC_LOCATE, zun::tsi::CONNECTION_ESTABLISH_CFM, zun::tsi::ITC_MONITOR};
          zun::wire::storeHost32(msg.data(), numbers[b0 % 3]);
          w.deliver(msg, (b0 & 4) ? kStranger : 0x7777);
          break;
        }
        default:
          w.serviceGoes();
          if (b0 & 1) {
            w.found(w.service == kService ? "tsi2" : "tsi", w.service == kService ? kOtherService : kService);
          }
          break;
      }
    }
    w.now += std::chrono::seconds(100);
    w.timers.runExpired();
  }
  size_t prepared = 0;
  for (const auto& p : itc.locates) prepared += p.msg != nullptr;
  for (const auto& p : itc.monitors) prepared += p.msg != nullptr;
  if (itc.liveMessages() != prepared) std::abort();
  return 0;
}
