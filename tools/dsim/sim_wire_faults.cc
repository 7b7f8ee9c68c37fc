#include "sim_wire_faults.h"

#include <iterator>
#include <vector>

#include "TsiUdpSignals.h"
#include "zun/peers/peer.h"
#include "zun/peers/trace_controller.h"
#include "zun/peers/usi_server.h"
#include "zun/wire.h"

namespace zun {
namespace dsim {

namespace {

// Requests of the TSI UDP protocol: numbers in its range the daemon never
// receives.
constexpr uint32_t kTsiRequests[] = {tsi::CONNECTION_ESTABLISH_REQ, tsi::PCEP_ASSOCIATE_REQ,
                                     tsi::IP_ADDRESS_REGISTER_REQ,  tsi::SESSION_SETUP_REQ,
                                     tsi::SESSION_RELEASE_REQ,      tsi::CONNECTION_CLOSE_FWD};
// A number no protocol of the daemon's uses.
constexpr uint32_t kNobodysSignal = 0x0BADF00D;
// A sub-message number no routine of the daemon's takes.
constexpr uint16_t kNobodysSubMessage = 0x7F3A;

}  // namespace

int WireFaults::windowOf(ServiceRole role) {
  switch (role) {
    case ServiceRole::Tsi: return 0;
    case ServiceRole::FruRii:
    case ServiceRole::UnitStatus: return 1;
    case ServiceRole::RemoteNameService: return 2;
  }
  return 0;
}

void WireFaults::apply(int kind, uint64_t span, uint64_t detail, const Recent& recent, const Happened& happened) {
  static const char* const kWho[kRoles] = {"the TSI UDP service's", "FruRii's and the unit status servers'",
                                           "the remote name services'"};
  if (kind < kRoles) {
    const SimTime until = ctx_.world.now() + within(span, 1 * kSecond, 60 * kSecond);
    until_[kind] = until;
    random_ = Random(detail);
    happened(std::string(kWho[kind]) + " messages come garbled until " + timeText(until));
    return;
  }
  if (kind == kRoles + 1) {
    Random r(detail);
    happened(unconnected_.ask(r));
    return;
  }
  // Forged: a stranger sends what the services sent of late, and what
  // only ITC or a controller may send.
  Random r(detail);
  std::vector<Bytes> forged;
  for (const auto& m : recent) {
    if (m.second.size() < 4 || !peers_.isService(m.first) || peers_.isRemoteNameService(m.first)) continue;
    // A connect confirm nobody waits for is closed at its sender: a
    // stranger's would be answered, as the protocol has it.
    if (wire::loadHost32(m.second.data()) == peers::usi::kConnEstablishCfm) continue;
    if (r.chance(0.25)) forged.push_back(m.second);
  }
  forged.push_back(peers::Image(tsi::ITC_LOCATE, 8).bytes());
  forged.push_back(peers::Image(tsi::ITC_MONITOR, 8).bytes());
  const uint16_t sessionRef = static_cast<uint16_t>(r.next());
  // The TSI proxy's requests: one of no known number, a release cut short,
  // a release of a session nobody set up.
  forged.push_back(peers::subMessage(peers::tc::kTsiProxyRoutine, 9, kNobodysSubMessage, 16).bytes());
  forged.push_back(peers::subMessage(peers::tc::kTsiProxyRoutine, 9, peers::tc::kReleaseReq, 13).bytes());
  forged.push_back(peers::subMessage(peers::tc::kTsiProxyRoutine, 9, peers::tc::kReleaseReq, peers::tc::kReleaseReqSize)
                       .be32(12, sessionRef)
                       .bytes());
  for (Bytes& b : forged) ctx_.world.sendPlain(peers_.stranger, ctx_.daemon, std::move(b));
  happened("a stranger forges " + std::to_string(forged.size()) + " messages of the daemon's peers");
}

bool WireFaults::mayReplace(ServiceRole role, const Bytes& b) {
  const uint32_t no = wire::loadHost32(b.data());
  if (role != ServiceRole::Tsi) return mayLoseToDaemon(role, no);
  // Everything the service holds for a session dies with its connection,
  // which the daemon closes on the walk back: only the connection's own
  // confirm names what must be closed.
  return no != tsi::CONNECTION_ESTABLISH_CFM;
}

Bytes WireFaults::garble(int window, const Bytes& b, std::string* how) {
  Random& r = random_;
  Bytes g = b;
  const bool sub = window == 2;
  switch (r.below(3)) {
    case 0:
      if (b.size() > 4) {
        g.resize(static_cast<size_t>(r.between(4, static_cast<int64_t>(b.size()) - 1)));
        *how = "cut to " + std::to_string(g.size()) + " bytes";
        return g;
      }
      // A message of its number alone cannot be cut: grown instead.
      [[fallthrough]];
    case 1: {
      const auto more = static_cast<size_t>(r.between(1, 64));
      for (size_t i = 0; i < more; ++i) g.push_back(static_cast<uint8_t>(r.below(256)));
      *how = "grown by " + std::to_string(more) + " bytes";
      return g;
    }
    default:
      if (sub && g.size() >= 10) {
        wire::storeBe16(g.data() + 8, kNobodysSubMessage);
        *how = "under sub-message number " + std::to_string(kNobodysSubMessage);
        return g;
      }
      const uint32_t no = window == 0 && r.chance(0.7) ? kTsiRequests[r.below(std::size(kTsiRequests))]
                                                       : kNobodysSignal;
      wire::storeHost32(g.data(), no);
      *how = "under number " + peers::hexWord(no);
      return g;
  }
}

void WireFaults::fate(ServiceRole role, itc_mbox_id_t from, const Bytes& bytes, Fate& f) {
  const int w = windowOf(role);
  if (ctx_.world.now() >= until_[w] || bytes.size() < 4 || f.drop || !random_.chance(0.3)) return;
  std::string how;
  Bytes g = garble(w, bytes, &how);
  const bool grown = g.size() > bytes.size();
  if (grown || mayReplace(role, bytes)) {
    ctx_.note("garbled in place: " + peers::hexWord(wire::loadHost32(bytes.data())) + " from " + std::to_string(from) +
              ", " + how);
    f.replaced = std::move(g);
    return;
  }
  // After the real one: sent once this event is over, behind it.
  ctx_.note("garbled copy: " + peers::hexWord(wire::loadHost32(bytes.data())) + " from " + std::to_string(from) +
            ", " + how);
  const itc_mbox_id_t to = ctx_.daemon;
  const SimTime delay = f.extraDelay;
  ctx_.world.after(0, [this, from, to, delay, g = std::move(g)]() mutable {
    if (ctx_.world.alive(from)) ctx_.world.sendPlain(from, to, std::move(g), delay);
  });
}

}  // namespace dsim
}  // namespace zun
