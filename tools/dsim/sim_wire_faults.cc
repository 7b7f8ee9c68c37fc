#include "sim_wire_faults.h"

#include <algorithm>
#include <iterator>
#include <vector>

#include "TsiUdpSignals.h"
#include "zun/peers/peer.h"
#include "zun/peers/trace_controller.h"
#include "zun/diagns/sdi.h"
#include "zun/peers/frurii_server.h"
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
// An async locate's reply: the hunt path's length (host order) and the path.
constexpr size_t kLocateLengthOffset = 24;
constexpr size_t kLocateHuntpathOffset = 26;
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

void WireFaults::quiet() {
  for (SimTime& t : until_) t = 0;
  for (RemoteUnit& u : peers_.units) {
    if (!u.diagNs->refusing()) continue;
    ctx_.note("restart " + u.diagNs->label() + " accepting");
    u.diagNs->kill();
    if (u.linkUp) u.diagNs->start();
  }
}

bool WireFaults::restartNameService(uint64_t pick, uint16_t reject, int16_t cause) {
  if (peers_.units.empty()) return false;
  RemoteUnit& u = peers_.units[pick % peers_.units.size()];
  if (!u.linkUp || !u.diagNs->up()) return false;
  u.diagNs->kill();
  u.diagNs->start();
  u.diagNs->refuse(reject, cause);
  return true;
}

void WireFaults::apply(int kind, uint64_t pick, uint64_t span, uint64_t detail, const Recent& recent,
                       const Happened& happened) {
  static const char* const kWho[kRoles] = {"the TSI UDP service's", "FruRii's and the unit status servers'",
                                           "the remote name services'"};
  if (kind < kRoles) {
    const SimTime until = ctx_.world.now() + within(span, 1 * kSecond, 60 * kSecond);
    until_[kind] = until;
    random_ = Random(detail);
    happened(std::string(kWho[kind]) + " messages come garbled until " + timeText(until));
    // They talk mostly when the daemon connects to them.
    if (kind == 1) {
      std::vector<HostedPeer*> servers{peers_.frurii.get()};
      for (auto& u : peers_.usi) servers.push_back(u.get());
      HostedPeer& s = *servers[pick % servers.size()];
      if (s.up()) {
        ctx_.note("restart " + s.label() + " in the window");
        s.kill();
        s.start();
      }
    }
    if (kind == 2 && restartNameService(pick, 0, 0))
      ctx_.note("restart " + peers_.units[pick % peers_.units.size()].diagNs->label() + " in the window");
    return;
  }
  if (kind == kRoles + 2) {
    const bool connects = detail % 2 == 0;
    const auto cause = static_cast<int16_t>(connects ? sdi::kRejectVersion : 1 + (detail / 2) % 3);
    if (!restartNameService(pick, connects ? sdi::kConnectRej : sdi::kSubscribeRej, cause)) return;
    RemoteUnit& u = peers_.units[pick % peers_.units.size()];
    const SimTime back = within(span, 1 * kSecond, 2 * kMinute);
    happened("restart " + u.diagNs->label() + " refusing " + (connects ? "connections" : "subscriptions") +
             " with cause " + std::to_string(cause) + " for " + spanText(back));
    SimDiagNs* ns = u.diagNs.get();
    const bool* linkUp = &u.linkUp;
    ctx_.world.after(back, [this, ns, linkUp] {
      // One restarted meanwhile accepts already.
      if (!ns->refusing()) return;
      ctx_.note("restart " + ns->label() + " accepting");
      ns->kill();
      if (*linkUp) ns->start();
    });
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
    if (r.chance(0.25)) forged.push_back(m.second);
  }
  for (const auto& m : lastOf_) forged.push_back(m.second.second);
  // A connect confirm nobody waits for is closed at its sender: a
  // stranger's would be answered, as the protocol has it.
  for (auto it = forged.begin(); it != forged.end();)
    it = wire::loadHost32(it->data()) == peers::usi::kConnEstablishCfm ? forged.erase(it) : std::next(it);
  // A unit status server's reject of a connection nobody asked for.
  forged.push_back(peers::Image(peers::usi::kConnEstablishRej, peers::usi::kRejSize)
                       .host32(4, static_cast<uint32_t>(r.next()))
                       .host32(12, 1)
                       .bytes());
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
  for (Bytes& b : forgedRoutineReplies(r)) forged.push_back(std::move(b));
  const size_t strangers = forged.size();
  for (Bytes& b : forged) ctx_.world.sendPlain(peers_.stranger, ctx_.daemon, std::move(b));
  const std::vector<Bytes> own = forgedFruRii(r);
  for (const Bytes& b : own) ctx_.world.sendPlain(peers_.frurii->mailbox(), ctx_.daemon, b);
  // A unit status server's indication on a connection not the daemon's.
  for (const uint32_t no : {peers::usi::kUnitInfoUpdateInd, peers::usi::kUnitInfoUpdateInd2}) {
    auto it = lastOf_.find(uint64_t{no} << 16);
    if (it == lastOf_.end() || it->second.second.size() < peers::usi::kHeadSize || !ctx_.world.alive(it->second.first))
      continue;
    Bytes other = it->second.second;
    wire::storeHost32(other.data() + 8, wire::loadHost32(other.data() + 8) + 1 + static_cast<uint32_t>(r.below(1000)));
    ctx_.world.sendPlain(it->second.first, ctx_.daemon, std::move(other));
  }
  forgedByControllers(r);
  happened("a stranger forges " + std::to_string(strangers) + " messages of the daemon's peers, FruRii sends " +
           std::to_string(own.size()) + " of no FRU the daemon has");
}

void WireFaults::daemonPrepared(bool monitor, const Bytes& b) {
  // Only the routines' ones (a sub-message to routine 0's number, beyond
  // its header): the TSI handler's own are plain signals, forged above.
  if (b.size() <= peers::kSubHeaderSize || wire::loadHost32(b.data()) != peers::kSubMessageSignal ||
      peers::subHeader(b.data()).no != 0)
    return;
  (monitor ? preparedMonitor_ : preparedLocate_) = b;
}

std::vector<Bytes> WireFaults::forgedRoutineReplies(Random& r) const {
  std::vector<Bytes> out;
  for (const Bytes* b : {&preparedLocate_, &preparedMonitor_}) {
    if (b->empty()) continue;
    // Cut past the header, before the end of a locate reply's hunt path
    // (bytes follow it): the path then runs past the message; a notice
    // lacks its mailbox.
    size_t most = b->size() - 1;
    if (b == &preparedLocate_) {
      if (b->size() < kLocateHuntpathOffset) continue;
      most = std::min(most, kLocateHuntpathOffset + wire::loadHost16(b->data() + kLocateLengthOffset) - 1);
    }
    Bytes cut = *b;
    cut.resize(static_cast<size_t>(r.between(peers::kSubHeaderSize, static_cast<int64_t>(most))));
    out.push_back(std::move(cut));
    Bytes renumbered = *b;
    wire::storeBe16(renumbered.data() + 8, kNobodysSubMessage);
    out.push_back(std::move(renumbered));
  }
  // A whole copy of a notice, naming a mailbox that may well live: only ITC
  // on the dead mailbox's behalf may end a watch.
  if (!preparedMonitor_.empty()) out.push_back(preparedMonitor_);
  return out;
}

void WireFaults::forgedByControllers(Random& r) {
  const size_t local = static_cast<size_t>(ctx_.config.shape.localControllers);
  for (size_t i = 0; i < local && i < peers_.controllers.size(); ++i) {
    const Controller& c = peers_.controllers[i];
    // Only while the daemon holds the connection (it watches the
    // controller): else its routine's number may be another routine's now.
    if (!c.peer->up() || c.leaving || c.connects == 0 || ctx_.world.monitorsOn(ctx_.daemon, c.peer->mailbox()) == 0 ||
        !r.chance(0.5))
      continue;
    const itc_mbox_id_t from = c.peer->mailbox();
    ctx_.world.sendPlain(from, ctx_.daemon,
                         peers::subMessage(c.connectionRoutine, peers::tc::kConnectRoutine, kNobodysSubMessage,
                                           peers::kSubHeaderSize)
                             .bytes());
    const std::string name = c.mailboxName.empty() ? std::string("zun-tracecontroller") : c.mailboxName;
    const size_t shown = static_cast<size_t>(r.below(name.size()));
    peers::Image confirm = peers::subMessage(c.connectionRoutine, peers::tc::kConnectRoutine, peers::tc::kConnectCfm,
                                             18 + shown);
    confirm.be32(12, static_cast<uint32_t>(r.next())).be16(16, static_cast<uint16_t>(name.size()));
    confirm.raw(18, reinterpret_cast<const uint8_t*>(name.data()), shown);
    ctx_.world.sendPlain(from, ctx_.daemon, confirm.bytes());
    ctx_.note(c.peer->label() + " sends its connection routine " + std::to_string(c.connectionRoutine) +
              " a sub-message of no known number and a connect confirm whose name runs past it");
  }
}

// FruRii's requests on another connection, of a part type nobody announced,
// and a deletion of a representation never created: each is dropped.
std::vector<Bytes> WireFaults::forgedFruRii(Random& r) const {
  auto it = lastOf_.find(uint64_t{peers::frurii::kCreateRreq} << 16);
  if (!peers_.frurii->up() || it == lastOf_.end() || it->second.first != peers_.frurii->mailbox()) return {};
  const Bytes& create = it->second.second;
  if (create.size() < 44) return {};
  const uint32_t connection = wire::loadBe32(create.data() + 8);
  std::vector<Bytes> out;
  Bytes other = create;
  wire::storeBe32(other.data() + 8, connection + 1 + static_cast<uint32_t>(r.below(1000)));
  out.push_back(other);
  Bytes unknownType = create;
  std::fill(unknownType.begin() + 12, unknownType.begin() + 44, 0);
  const std::string type = "NotAnnounced";
  std::copy(type.begin(), type.end(), unknownType.begin() + 12);
  out.push_back(unknownType);
  out.push_back(peers::Image(peers::frurii::kDeleteRfwd, 16)
                    .be32(4, static_cast<uint32_t>(r.next()))
                    .be32(8, connection)
                    .be32(12, 0xFFFF0000u | static_cast<uint32_t>(r.below(0x10000)))
                    .bytes());
  return out;
}

bool WireFaults::mayReplace(ServiceRole role, const Bytes& b) {
  const uint32_t no = wire::loadHost32(b.data());
  // The FruRii client waits for its connection's answer for good, as a
  // live server always gives it: it is never lost, nor garbled.
  if (role == ServiceRole::FruRii && (no == peers::frurii::kConnEstablishCfm || no == peers::frurii::kConnEstablishRej))
    return false;
  if (role != ServiceRole::Tsi) return mayLoseToDaemon(role, no);
  // Everything the service holds for a session dies with its connection,
  // which the daemon closes on the walk back: only the connection's own
  // confirm names what must be closed.
  return no != tsi::CONNECTION_ESTABLISH_CFM;
}

// A message cut short ends before its first text of a length the message's
// end gives: a text cut shorter would be another message, not a broken one.
size_t WireFaults::cutCeiling(int window, const Bytes& b) {
  size_t most = b.size() - 1;
  if (window == 2) most = std::min<size_t>(most, sdi::kIndTextOffset);
  const uint32_t no = wire::loadHost32(b.data());
  if (window == 1 && (no == peers::usi::kUnitInfoUpdateInd || no == peers::usi::kUnitInfoUpdateInd2))
    most = std::min<size_t>(most, peers::usi::kAddressPrefixOffset);
  return std::max<size_t>(most, 4);
}

Bytes WireFaults::garble(int window, const Bytes& b, std::string* how) {
  Random& r = random_;
  Bytes g = b;
  const bool sub = window == 2;
  switch (r.below(3)) {
    case 0:
      if (b.size() > 4) {
        g.resize(static_cast<size_t>(r.between(4, static_cast<int64_t>(cutCeiling(window, b)))));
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
  if (w != 0 && bytes.size() >= 4) {
    // Sub-messages by their number too.
    const uint64_t key = uint64_t{wire::loadHost32(bytes.data())} << 16 |
                         (w == 2 && bytes.size() >= 10 ? wire::loadBe16(bytes.data() + 8) : 0);
    auto& last = lastOf_[key];
    last.first = from;
    last.second = bytes;
  }
  // A remote name service talks little: most of what it says comes garbled.
  if (ctx_.world.now() >= until_[w] || bytes.size() < 4 || f.drop || !random_.chance(w == 2 ? 0.7 : 0.3)) return;
  std::string how;
  Bytes g = garble(w, bytes, &how);
  const bool grown = g.size() > bytes.size();
  if (grown || mayReplace(role, bytes)) {
    ctx_.note("garbled in place: " + peers::hexWord(wire::loadHost32(bytes.data())) + " from " + std::to_string(from) +
              ", " + how);
    f.replaced = std::move(g);
    return;
  }
 if (role == ServiceRole::RemoteNameService) {
    // Before the real one, which its routine still waits for: sent now,
    // ahead of it.
    ctx_.note("garbled copy ahead: " + peers::hexWord(wire::loadHost32(bytes.data())) + " from " +
              std::to_string(from) + ", " + how);
    ctx_.world.sendPlain(from, ctx_.daemon, std::move(g), f.extraDelay);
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
