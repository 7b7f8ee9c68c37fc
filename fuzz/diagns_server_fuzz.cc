// Feeds messages from clients and from the name server into zun-diagns's
// server, after one client has connected and subscribed and the name server
// has answered that subscription.  Nothing is connected to ITC: what the
// server sends goes nowhere.
//
// Input: records [u8 selector][u8 length][length bytes].  Bits 0-1 of the
// selector pick the sender (the connected client, another client, the name
// server, a stranger), bits 2-4 the signal number written over the record's
// first four bytes (sub-message, the three name-server signals, the news
// that a client went; 5 to 7 leave the record as it is).
#include <algorithm>
#include <cstdint>
#include <vector>

#include "diag_ns_server.h"
#include "fuzz_records.h"
#include "ns.h"
#include "zun/diagns/sdi.h"
#include "zun/wire.h"

namespace {

constexpr itc_mbox_id_t kClient = 0x00010005;
constexpr itc_mbox_id_t kSenders[] = {kClient, 0x00010006, NS_SIGNAL_SENDER, 0x00010007};
constexpr uint32_t kSignals[] = {zun::sdi::kSubMessageSignal, NGNS_SUBSCRIBE_RSP, NGNS_SERVICE_ADDED_IND,
                                 NGNS_SERVICE_REMOVED_IND, 0x5A440001};

std::vector<uint8_t> subMessage(uint16_t dest, uint16_t no, const std::vector<uint8_t>& payload) {
  std::vector<uint8_t> b(12 + payload.size(), 0);
  zun::wire::storeHost32(&b[0], zun::sdi::kSubMessageSignal);
  zun::wire::storeBe16(&b[4], dest);
  zun::wire::storeBe16(&b[6], 40);
  zun::wire::storeBe16(&b[8], no);
  std::copy(payload.begin(), payload.end(), b.begin() + 12);
  return b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zun::diagns::DiagNsServer server([](const std::string&) {});
  const auto feed = [&server](itc_mbox_id_t from, const std::vector<uint8_t>& m) {
    server.handle(from, m.data(), m.size());
  };
  feed(kClient, subMessage(0, zun::sdi::kConnectReq, {0, 1, 0, 1, 'u'}));
  feed(kClient, subMessage(0, zun::sdi::kSubscribeReq, {0, 0, 0, 0, 0, 0, 0, 0, 0, 3, 's', 'v', 'c'}));
  std::vector<uint8_t> rsp(NGNS_RSP_SIZE);
  zun::wire::storeHost32(&rsp[0], NGNS_SUBSCRIBE_RSP);
  zun::wire::storeHost32(&rsp[NGNS_RSP_SUBSCRIPTION_ID_OFFSET], 7);
  zun::wire::storeHost64(&rsp[NGNS_RSP_CLIENT_REF_OFFSET], 1);
  feed(NS_SIGNAL_SENDER, rsp);

  zun::fuzz::Records records(data, size);
  for (zun::fuzz::Record r; records.next(r);) {
    if (r.size == 0) continue;
    uint8_t m[256];  // a record holds at most 255 bytes
    std::copy(r.bytes, r.bytes + r.size, m);
    const unsigned signal = (r.op >> 2) & 7;
    if (signal < 5 && r.size >= 4) zun::wire::storeHost32(m, kSignals[signal]);
    server.handle(kSenders[r.op & 3], m, r.size);
  }
  return 0;
}
