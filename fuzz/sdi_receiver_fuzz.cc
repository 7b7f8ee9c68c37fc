// Feeds sub-messages from a remote "zun-diagns" into the routines of a
// service discovery client: the routine waiting for the connect answer, the
// routines of the subscriptions made on the confirm, and the routine of a
// subscription of its own.  Two names wait for the connection.
//
// Input: records [u8 selector][u8 length][length bytes].  Bits 0-1 of the
// selector pick the destination (0 the connect routine, 1 the stand-alone
// subscription, 2 the newest subscription the client made, 3 the first two
// bytes of the record, big-endian), bits 2-4 the sub-message number; the
// message is the 12-byte header followed by the bytes.  Selectors 0xF0 and
// up act instead: unsubscribe, subscribe anew, end the stand-alone
// subscription, or destroy the client.
#include <cstdint>
#include <memory>
#include <string>
#include <cstring>
#include <vector>

#include "ServiceDiscoveryClient.h"
#include "ServiceSubscription.h"
#include "fake_itc.h"
#include "fuzz_records.h"
#include "zun/async_locate_routine.h"
#include "zun/log_capture.h"
#include "zun/monitor_routine.h"
#include "zun/routine_table.h"
#include "zun/wire.h"

namespace {

constexpr itc_mbox_id_t kRemote = 0x900;
constexpr uint32_t kBase = 0x0170802D;

void deliver(zun::testing::FakeItc& itc, zun::RoutineTable& table, const std::vector<uint8_t>& bytes) {
  itc_msg* msg = itc.makeMessage(bytes, kRemote);
  try {
    table.dispatch(kRemote, msg, bytes.size());
  } catch (const zun::RoutineTable::Exception::RoutingError&) {
  }
  if (msg) itc.free(&msg);
}

// The newest sub-message the client sent with this number, or 0xFFFF.
uint16_t newestSource(const zun::testing::FakeItc& itc, uint16_t submsgno) {
  for (size_t i = itc.sent.size(); i-- > 0;) {
    if (itc.sent[i].subMsgNo() == submsgno) return itc.sent[i].srcRoutine();
  }
  return 0xFFFF;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zun::log::capture::setRecording(false);
  zun::testing::FakeItc itc;
  zun::RoutineTable table(itc, kBase);
  auto locateOwned = std::make_unique<zun::AsyncLocateRoutine>(itc, ITC_OWN_MBOX);
  auto monitorOwned = std::make_unique<zun::MonitorRoutine>(itc);
  zun::AsyncLocateRoutine& locate = *locateOwned;
  zun::MonitorRoutine& monitor = *monitorOwned;
  table.addRoutine(std::move(locateOwned));
  table.addRoutine(std::move(monitorOwned));

  size_t entries = 0;
  const zun::NsSubscribe::Callback count = [&entries](zun::Ns::NsEntryS e) {
    entries += e.huntpath.size() + e.extra.size();
  };
  auto client = std::make_unique<zun::ServiceDiscoveryClient>(table, locate, monitor, "unit");
  client->subscribe("svc", count);
  client->subscribe("other", count);
  itc_msg* reply = itc.takeLocateReply(0, kRemote);
  table.dispatch(kRemote, reply, itc.size(reply));
  itc.free(&reply);
  const uint16_t connectRoutine = newestSource(itc, 0);
  auto own = std::make_unique<zun::ServiceSubscription>(table, "mine", count, kRemote);
  const uint16_t ownRoutine = own->routineId();

  zun::fuzz::Records records(data, size);
  for (zun::fuzz::Record r; records.next(r);) {
    const uint8_t selector = r.op;
    const size_t n = r.size;
    const uint8_t* bytes = r.bytes;
    if (selector >= 0xF0) {
      switch (selector & 0x03) {
        case 0:
          if (client) client->unsubscribe("svc");
          break;
        case 1:
          if (client) client->subscribe(n % 2 ? "svc" : "late", count);
          break;
        case 2:
          if (own) own->unsubscribe();
          own.reset();
          break;
        case 3:
          client.reset();
          break;
      }
      continue;
    }
    uint16_t dest = 0;
    switch (selector & 0x03) {
      case 0: dest = connectRoutine; break;
      case 1: dest = ownRoutine; break;
      case 2: dest = newestSource(itc, 3); break;
      case 3: dest = n >= 2 ? zun::wire::loadBe16(bytes) : 0; break;
    }
    std::vector<uint8_t> msg(12 + n);
    zun::wire::storeHost32(&msg[0], kBase);
    zun::wire::storeBe16(&msg[4], dest);
    zun::wire::storeBe16(&msg[6], static_cast<uint16_t>(selector >> 5));
    zun::wire::storeBe16(&msg[8], static_cast<uint16_t>((selector >> 2) & 0x07));
    if (n != 0) std::memcpy(&msg[12], bytes, n);
    deliver(itc, table, msg);
  }
  own.reset();
  client.reset();
  return 0;
}
