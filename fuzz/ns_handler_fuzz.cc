// Feeds name-server signals from another process into NsHandler, with two
// active subscriptions and one pending one.
//
// Input: a sequence of records [u8 length][length bytes]; each record is one
// received signal.  Its first byte picks the signal number (0..2: the three
// NGNS signals, 3: some other number), written over the record's first four
// bytes; records shorter than four bytes stay as they are.
#include <cstdint>
#include <string>
#include <vector>

#include "fake_itc.h"
#include "zun/log_capture.h"
#include "zun/ns_handler.h"
#include "zun/wire.h"

namespace {

zun::NsLibrary recordingLibrary(size_t* calls) {
  zun::NsLibrary lib;
  lib.publish = [calls](const char*, const char*, itc_mbox_id_t, const char*) { return ++*calls, 0; };
  lib.unpublish = [calls](const char*, const char*, itc_mbox_id_t, const char*) { return ++*calls, 0; };
  lib.subscribe = [calls](const char*, const char*, uint64_t, itc_mbox_id_t) { return ++*calls, 0; };
  lib.unsubscribe = [calls](uint32_t, itc_mbox_id_t) { return ++*calls, 0; };
  lib.lookup = [calls](const char*, const char*, itc_mbox_id_t, uint32_t, int32_t) {
    ++*calls;
    return static_cast<ns_lookup_entry*>(nullptr);
  };
  return lib;
}

void deliver(zun::testing::FakeItc& itc, zun::NsHandler& handler, std::vector<uint8_t> bytes) {
  const size_t size = bytes.size();
  // The fake cannot copy from an empty vector; the handler sees size anyway.
  if (bytes.empty()) bytes.push_back(0);
  itc_msg* msg = itc.makeMessage(bytes, 0x1234);
  handler.handleSignal(msg, size);
  itc.free(&msg);
}

std::vector<uint8_t> subscribeRsp(uint32_t id, uint64_t ref) {
  std::vector<uint8_t> b(16);
  zun::wire::storeHost32(&b[0], NGNS_SUBSCRIBE_RSP);
  zun::wire::storeHost32(&b[4], id);
  zun::wire::storeHost64(&b[8], ref);
  return b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zun::log::capture::setRecording(false);
  zun::testing::FakeItc itc;
  size_t calls = 0;
  {
    zun::NsHandler handler(ITC_OWN_MBOX, itc, recordingLibrary(&calls));
    // Entries must come out as whole C strings; the callbacks also change the
    // handler's maps from inside, as real subscribers may.
    const auto check = [&handler](const std::string& service) {
      return [&handler, service](zun::Ns::NsEntryS e) {
        if (e.huntpath.find('\0') != std::string::npos || e.extra.find('\0') != std::string::npos) {
          __builtin_trap();
        }
        if (e.huntpath == "u") handler.unsubscribe(service);
        if (e.huntpath == "s") handler.subscribe(service + "+", [](zun::Ns::NsEntryS) {});
      };
    };
    handler.subscribe("a", check("a"));  // client reference 0
    handler.subscribe("b", check("b"));  // 1
    handler.subscribe("c", check("c"));  // 2, left pending
    deliver(itc, handler, subscribeRsp(1, 0));
    deliver(itc, handler, subscribeRsp(2, 1));

    size_t pos = 0;
    while (pos < size) {
      const size_t len = data[pos++];
      const size_t n = len <= size - pos ? len : size - pos;
      std::vector<uint8_t> bytes(data + pos, data + pos + n);
      pos += n;
      if (n >= 4) zun::wire::storeHost32(bytes.data(), NGNS_SUBSCRIBE_RSP + bytes[0] % 4);
      deliver(itc, handler, bytes);
    }
  }
  if (itc.liveMessages() != 0) __builtin_trap();
  return 0;
}
