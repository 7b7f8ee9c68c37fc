// Feeds FruRii and USI signals from other processes into the FRU finder.
// Before the input runs, the FruRii client is located and connected, and
// three FRUs exist: fru1's USI server is connected (procedureRef 0), fru2's
// is connecting (procedureRef 1), fru3's is still being located.
//
// Input: records [u8 selector][u8 length][length bytes].  The low four bits
// of the selector pick the message number written before the bytes (the nine
// numbers the finder receives, two it only sends, then one the finder does
// not know), so the message is 4 + length bytes; the next two pick the
// sender: fru2's USI server, the FruRii server, fru1's or fru3's USI server.
// Selector 0xFF sends the bytes as they are instead; 0xFE locates the FruRii
// server again (a fresh client), 0xFD locates fru3's USI server.
#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "FruFinder.h"
#include "UsiClient.h"
#include "fake_itc.h"
#include "fuzz_records.h"
#include "zun/log_capture.h"
#include "zun/wire.h"

namespace {

constexpr itc_mbox_id_t kFruRii = 0x100;
constexpr uint32_t kNumbers[] = {0x01742B05, 0x01742B01, 0x01742B02, 0x01742B03, 0x01742B06, 0x01743101,
                                 0x01743102, 0x01743104, 0x01743106, 0x01743100, 0x01742B00, 0x01743107};

class Locator : public zun::ServiceLocator {
 public:
  void locate(const std::string& service, zun::LocateCallback callback) override { callbacks[service] = callback; }
  void cancelLocate(const std::string& service) override { callbacks.erase(service); }
  void found(const std::string& service, uint32_t mbox) {
    auto it = callbacks.find(service);
    if (it == callbacks.end()) return;
    const zun::LocateCallback callback = it->second;
    callback(service, mbox, service, "");
  }
  std::map<std::string, zun::LocateCallback> callbacks;
};

class Links : public zun::LinkHandler {
 public:
  bool addLink(const std::string& a) override {
    bool& active = links[a];
    if (active) return false;
    active = true;
    return true;
  }
  bool removeLink(const std::string& a) override { return links.erase(a) != 0; }
  bool deactivateLink(const std::string& a) override {
    auto it = links.find(a);
    if (it == links.end()) return false;
    it->second = false;
    return true;
  }
  std::vector<std::string> activeLinks() const override { return {}; }
  std::vector<std::string> inactiveLinks() const override { return {}; }
  std::map<std::string, bool> links;
};

void deliver(zun::testing::FakeItc& itc, zun::FruFinder& finder, std::vector<uint8_t> bytes, itc_mbox_id_t from) {
  const size_t size = bytes.size();
  if (bytes.empty()) bytes.push_back(0);  // the fake needs a byte to copy; the finder sees size
  itc_msg* msg = itc.makeMessage(bytes, from);
  finder.handle(from, msg, size);
  if (msg) itc.free(&msg);
}

std::vector<uint8_t> message(uint32_t msgno, size_t size) {
  std::vector<uint8_t> b(size);
  zun::wire::storeHost32(b.data(), msgno);
  return b;
}

std::vector<uint8_t> createRreq(uint32_t procedureRef, const std::string& ldn) {
  std::vector<uint8_t> b = message(0x01743104, 180);
  zun::wire::storeBe32(&b[4], procedureRef);
  const std::string partType = "ZunDiagnostics";
  std::copy(partType.begin(), partType.end(), b.begin() + 12);
  std::copy(ldn.begin(), ldn.end(), b.begin() + 44);
  return b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zun::log::capture::setRecording(false);
  zun::testing::FakeItc itc;
  Locator locator;
  Links links;
  zun::FruFinder finder(itc, locator, links, std::make_unique<zun::UsiClient>(itc, locator));

  locator.found("ORN_IW_FRURII", kFruRii);
  deliver(itc, finder, message(0x01743101, 16), kFruRii);
  deliver(itc, finder, createRreq(1, "fru1"), kFruRii);
  deliver(itc, finder, createRreq(2, "fru2"), kFruRii);
  deliver(itc, finder, createRreq(3, "fru3"), kFruRii);
  locator.found("ORN_IW_USI:fru1", 0x201);
  locator.found("ORN_IW_USI:fru2", 0x202);
  deliver(itc, finder, message(0x01742B01, 12), 0x201);

  zun::fuzz::Records records(data, size);
  for (zun::fuzz::Record r; records.next(r);) {
    const uint8_t selector = r.op;
    const std::vector<uint8_t> bytes = r.copy();
    if (selector == 0xFE) {
      locator.found("ORN_IW_FRURII", kFruRii);
    } else if (selector == 0xFD) {
      locator.found("ORN_IW_USI:fru3", 0x203);
    } else if (selector == 0xFF) {
      deliver(itc, finder, bytes, 0x201);
    } else {
      const uint32_t msgno = kNumbers[(selector & 0x0F) % (sizeof kNumbers / sizeof kNumbers[0])];
      std::vector<uint8_t> msg = message(msgno, 4);
      msg.insert(msg.end(), bytes.begin(), bytes.end());
      const itc_mbox_id_t senders[] = {0x202, kFruRii, 0x201, 0x203};
      deliver(itc, finder, msg, senders[(selector >> 4) & 3]);
    }
  }
  return 0;
}
