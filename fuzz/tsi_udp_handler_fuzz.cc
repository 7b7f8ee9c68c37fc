// TSI UDP signals from the located service into a TsiUdpHandler that has a
// few sessions on their way, mixed with timer runs, removals and new setups.
//
// Input: records [u8 op][u8 length][length bytes]:
//   op % 6 == 0  a TSI UDP signal: byte 0 picks the number (0x01A00340 + b % 64),
//                byte 1 the procRef (b % 8, big-endian at 4); the rest follows
//                from offset 8 (so connRef and fields are the input's)
//   op % 6 == 1  the record as a whole message from the service, number included
//   op % 6 == 2  time passes: byte 0 * 250 ms
//   op % 6 == 3  removeSession(byte 0 % 8)
//   op % 6 == 4  a new session
//   op % 6 == 5  a message from another mailbox (the locate reply number or a TSI one)
// Checked: no session reports more than once, and no message is left behind.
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

struct World {
  zun::testing::FakeItc itc;
  FakeNs ns;
  zun::TimerService::Clock::time_point now{};
  zun::TimerService timers{[this] { return now; }};
  zun::TsiUdpHandler handler{timers};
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
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zun::log::capture::setRecording(false);
  {
    World w;
    w.itc.names["tsi"] = kService;
    w.itc.names["other"] = kStranger;
    w.create();
    w.handler.init(w.itc, w.ns);
    zun::NsSubscribe::Callback announce = w.ns.callbacks.at(zun::TsiUdpHandler::kServiceName);
    announce(zun::Ns::NsEntryS{"tsi", ""});
    itc_msg* located = w.itc.takeLocateReply(0, kService);
    w.handler.handleSignal(located, kService, 12);
    w.itc.free(&located);
    w.create();
    w.create();

    zun::fuzz::Records records(data, size);
    for (zun::fuzz::Record r; records.next(r);) {
      const uint8_t op = r.op;
      const std::vector<uint8_t> rec = r.copy();
      const uint8_t b0 = rec.empty() ? 0 : rec[0];
      switch (op % 6) {
        case 0: {
          std::vector<uint8_t> msg(8);
          zun::wire::storeHost32(msg.data(), 0x01A00340u + (b0 % 64));
          zun::wire::storeBe32(msg.data() + 4, rec.size() > 1 ? rec[1] % 8 : 0);
          if (rec.size() > 2) msg.insert(msg.end(), rec.begin() + 2, rec.end());
          w.deliver(msg, kService);
          break;
        }
        case 1:
          w.deliver(rec, kService);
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
        default: {
          std::vector<uint8_t> msg(12);
          zun::wire::storeHost32(msg.data(), (b0 & 1) ? zun::tsi::ITC_LOCATE : zun::tsi::CONNECTION_ESTABLISH_CFM);
          w.deliver(msg, (b0 & 2) ? kStranger : 0x7777);
          break;
        }
      }
    }
    w.now += std::chrono::seconds(100);
    w.timers.runExpired();
  }
  return 0;
}
