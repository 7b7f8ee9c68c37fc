#include "sim_ns_reach.h"

#include <string>
#include <utility>

#include "ns.h"
#include "zun/wire.h"

namespace zun {
namespace dsim {

namespace {

// Far from any id or reference the name server hands out in a run.
constexpr uint32_t kNeverSubscriptionId = 0xFFFFFFFE;
constexpr uint64_t kNeverClientRef = 0x8000000000000000ull;

Bytes subscribeRsp(size_t size) {
  Bytes b(size, 0);
  if (size >= 4) wire::storeHost32(b.data(), NsHandler::kSubscribeRsp);
  if (size >= 8) wire::storeHost32(b.data() + 4, kNeverSubscriptionId);
  if (size >= NsHandler::kRspSize) wire::storeHost64(b.data() + 8, kNeverClientRef);
  return b;
}

// An added indication: the strings area as given, the extra string's
// position as said.
Bytes addedInd(uint32_t subscriptionId, uint32_t extraPos, const std::string& strings) {
  Bytes b(NsHandler::kIndStringsOffset + strings.size(), 0);
  wire::storeHost32(b.data(), NsHandler::kServiceAddedInd);
  wire::storeHost32(b.data() + 4, subscriptionId);
  wire::storeHost32(b.data() + 12, extraPos);
  for (size_t i = 0; i < strings.size(); ++i) b[NsHandler::kIndStringsOffset + i] = static_cast<uint8_t>(strings[i]);
  return b;
}

Bytes shortAddedInd(size_t size) {
  Bytes b = addedInd(kNeverSubscriptionId, 0, "");
  b.resize(size);
  return b;
}

Bytes removedInd(size_t size) {
  Bytes b(size, 0);
  wire::storeHost32(b.data(), NsHandler::kServiceRemovedInd);
  return b;
}

}  // namespace

NameServerReach::NameServerReach(SimContext& ctx) : ctx_(ctx), random_(streamSeed(ctx.config.seed, 0x4E5)) {
  refusePublish_ = random_.chance(0.25);
  loseName_ = !refusePublish_ && random_.chance(0.5);
}

NsLibrary NameServerReach::wrap(NsLibrary lib) const {
  if (refusePublish_) {
    // No broker to take it: the daemon runs on unpublished.
    lib.publish = [](const char*, const char*, itc_mbox_id_t, const char*) { return NS_ERR_UNREACHABLE; };
  }
  if (loseName_) {
    // The name server restarted and forgot the name before the daemon ends.
    lib.unpublish = [inner = lib.unpublish](const char* name, const char* extra, itc_mbox_id_t mbox,
                                            const char* domain) {
      inner(name, extra, mbox, domain);
      return inner(name, extra, mbox, domain);
    };
  }
  return lib;
}

std::vector<Bytes> NameServerReach::brokenSignals() {
  using std::string;
  return {
      subscribeRsp(4),
      subscribeRsp(8),
      subscribeRsp(NsHandler::kRspSize - 1),
      // Complete, but for a reference never given: ended at the name server.
      subscribeRsp(NsHandler::kRspSize),
      shortAddedInd(4),
      shortAddedInd(12),
      shortAddedInd(NsHandler::kIndStringsOffset - 1),
      shortAddedInd(NsHandler::kIndStringsOffset),
      addedInd(kNeverSubscriptionId, 0, "no-end"),
      addedInd(kNeverSubscriptionId, 100, string("tc\0", 3)),
      addedInd(kNeverSubscriptionId, 0xFFFFFFF0u, string("tc\0", 3)),
      addedInd(kNeverSubscriptionId, 3, string("tc\0no-end", 9)),
      // Well formed, of a subscription never made.
      addedInd(kNeverSubscriptionId, 3, string("tc\0\0", 4)),
      removedInd(4),
      removedInd(40),
  };
}

void NameServerReach::start() {
  ctx_.world.after(random_.between(kMinute, 40 * kMinute), [this] {
    sendNext();
    start();
  });
}

void NameServerReach::sendNext() {
  const std::vector<Bytes> all = brokenSignals();
  // Drawn whether it is sent or not: the draws after it stay where they are.
  const size_t k = random_.below(all.size());
  if (!ctx_.faultsOn) return;
  ctx_.note("the name server sends the daemon broken signal " + std::to_string(k) + " of " +
            std::to_string(all[k].size()) + " bytes");
  // The name server has no mailbox.
  ctx_.world.sendPlain(ITC_NO_MBOX, ctx_.daemon, all[k]);
}

}  // namespace dsim
}  // namespace zun
