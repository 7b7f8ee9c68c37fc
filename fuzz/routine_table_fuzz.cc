// Feeds a stream of messages from other processes into the routine table,
// with an async-locate and a monitor routine in it.
//
// Input: a sequence of records [u8 length][length bytes]; each record is one
// received message (signal number and sub-message header included).
#include <cstdint>
#include <memory>
#include <vector>

#include "fake_itc.h"
#include "zun/async_locate_routine.h"
#include "zun/log_capture.h"
#include "zun/monitor_routine.h"
#include "zun/routine_table.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zun::log::capture::setRecording(false);
  zun::testing::FakeItc itc;
  {
    zun::RoutineTable table(itc, 0x0170802D);
    auto locate = std::make_unique<zun::AsyncLocateRoutine>(itc, ITC_OWN_MBOX);
    auto monitor = std::make_unique<zun::MonitorRoutine>(itc);
    zun::AsyncLocateRoutine* l = locate.get();
    zun::MonitorRoutine* m = monitor.get();
    table.addRoutine(std::move(locate), 1);
    table.addRoutine(std::move(monitor), 2);
    l->locateAsync("svc", [](itc_mbox_id_t, std::string) {});
    m->startMonitor(5, [](itc_mbox_id_t) {});

    size_t pos = 0;
    while (pos < size) {
      const size_t len = data[pos++];
      const size_t n = len <= size - pos ? len : size - pos;
      std::vector<uint8_t> bytes(data + pos, data + pos + n);
      pos += n;
      itc_msg* msg = itc.makeMessage(bytes, 5);
      try {
        table.dispatch(5, msg, n);
      } catch (const zun::RoutineTable::Exception::RoutingError&) {
      }
      if (msg) itc.free(&msg);
    }
  }
  return 0;
}
