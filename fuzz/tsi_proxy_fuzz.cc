// Sub-messages from a few controller mailboxes into the TsiProxy at routine
// 0, with a handler that reports success or error when the input says so.
//
// Input: records [u8 op][u8 length][length bytes]; byte 0 of a record picks
// the mailbox (of three) where one is needed:
//   op % 7 == 0  a 562-byte setup request: the record fills it from byte 12,
//                byte 1 % 3 picks IP version 4, 6 or the record's own
//   op % 7 == 1  any sub-message: submsgno = byte 1 % 5, the record after the header
//   op % 7 == 2  release request for sessionRef byte 1 % 4
//   op % 7 == 3  the handler reports success for setup byte 1 % count
//   op % 7 == 4  the handler reports an error for setup byte 1 % count
//   op % 7 == 5  a controller connects (remote when byte 1 is odd)
//   op % 7 == 6  a controller goes away
// Checked: every answer is a well-formed confirm or reject, and no message
// is left behind.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "TsiProxy.h"
#include "fake_itc.h"
#include "fuzz_records.h"
#include "zun/log_capture.h"
#include "zun/routine_table.h"
#include "zun/wire.h"

namespace {

constexpr itc_mbox_id_t kMailboxes[] = {0x5000, 0x5001, 0x5002};

class FakeHandler : public zun::TsiUdpHandlerInterface {
 public:
  struct Setup {
    uint32_t procRef;
    std::shared_ptr<SuccessCallback> onSuccess;
    std::shared_ptr<ErrorCallback> onError;
  };
  uint32_t createSession(uint32_t, const zun::TsiLdn&, const zun::TsiIpAddress& receiver, uint16_t, uint8_t,
                         const zun::TsiPcepRequest&, std::shared_ptr<SuccessCallback> onSuccess,
                         std::shared_ptr<ErrorCallback> onError) override {
    if (receiver.length != 4 && receiver.length != 16) std::abort();
    setups.push_back(Setup{next, onSuccess, onError});
    return next++;
  }
  void removeSession(uint32_t) override {}

  // Like the real handler: one result per setup.
  void report(size_t i, bool success) {
    if (setups.empty()) return;
    Setup& s = setups[i % setups.size()];
    auto onSuccess = std::move(s.onSuccess);
    auto onError = std::move(s.onError);
    if (success && onSuccess) {
      zun::TsiSessionRecord r;
      r.sessionHandle = s.procRef;
      (*onSuccess)(s.procRef, r);
    } else if (!success && onError) {
      (*onError)(s.procRef, "error " + std::to_string(s.procRef));
    }
  }

  std::vector<Setup> setups;
  uint32_t next = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zun::log::capture::setRecording(false);
  zun::testing::FakeItc itc;
  {
    FakeHandler handler;
    zun::DiagHandlerCounters counters;
    zun::RoutineTable table(itc, 0x0170802D);
    auto routine = std::make_unique<zun::TsiProxy>(handler, counters);
    zun::TsiProxy* proxy = routine.get();
    table.addRoutine(std::move(routine), 0);

    auto deliver = [&](std::vector<uint8_t> bytes, itc_mbox_id_t from) {
      itc_msg* msg = itc.makeMessage(bytes, from);
      table.dispatch(from, msg, bytes.size());
      if (msg) itc.free(&msg);
    };
    auto header = [](size_t size, uint16_t submsgno) {
      std::vector<uint8_t> b(size);
      zun::wire::storeHost32(b.data(), 0x0170802D);
      zun::wire::storeBe16(b.data() + 4, 0);
      zun::wire::storeBe16(b.data() + 6, 0x0102);
      zun::wire::storeBe16(b.data() + 8, submsgno);
      return b;
    };

    zun::fuzz::Records records(data, size);
    for (zun::fuzz::Record r; records.next(r);) {
      const uint8_t op = r.op;
      const std::vector<uint8_t> rec = r.copy();
      const itc_mbox_id_t mbox = kMailboxes[(rec.empty() ? 0 : rec[0]) % 3];
      const uint8_t b1 = rec.size() > 1 ? rec[1] : 0;
      switch (op % 7) {
        case 0: {
          std::vector<uint8_t> b = header(562, 0);
          for (size_t i = 2; i < rec.size() && 10 + i < b.size(); ++i) b[10 + i] = rec[i];
          if (b1 % 3 != 2) zun::wire::storeBe16(b.data() + 528, b1 % 3 == 0 ? 4 : 6);
          deliver(b, mbox);
          break;
        }
        case 1: {
          std::vector<uint8_t> b = header(12, b1 % 5);
          if (rec.size() > 2) b.insert(b.end(), rec.begin() + 2, rec.end());
          deliver(b, mbox);
          break;
        }
        case 2: {
          std::vector<uint8_t> b = header(16, 3);
          zun::wire::storeBe32(b.data() + 12, b1 % 4);
          deliver(b, mbox);
          break;
        }
        case 3:
          handler.report(b1, true);
          break;
        case 4:
          handler.report(b1, false);
          break;
        case 5:
          proxy->recordController(mbox, b1, (b1 & 1) != 0);
          break;
        default:
          proxy->forgetController(mbox);
          break;
      }
    }

    for (const zun::testing::SentMessage& m : itc.sent) {
      const uint16_t no = m.subMsgNo();
      const bool confirm = no == 1 && m.size() == 36;
      const bool reject = no == 2 && m.size() >= 16 && m.be16(12) + 16u == m.size() && m.bytes[14 + m.be16(12)] == 0;
      if (!confirm && !reject) std::abort();
    }
  }
  if (itc.liveMessages() != 0) std::abort();
  return 0;
}
