/*
 * Plays a Trace Controller the daemon never connected: it sends bursts of setup sub-messages from
 * its own mailbox and checks each reply the daemon sends back. For each request, send records
 * under the asking routine the reject text it must earn, and maps its sessionRef to the latest
 * routine, so an earlier setup under the same sessionRef is marked replaced. daemonTook stamps
 * when the daemon took a request. daemonSent matches a reply to that record, erases the record,
 * and checks that the reply is a well-formed reject from the proxy routine, sent within the guard
 * plus one tick, with the expected text. checkAnswered fails on a taken, unreplaced request left
 * past its guard.
 */
#include "sim_unconnected_controller.h"

#include <iterator>
#include <vector>

#include "zun/peers/peer.h"
#include "zun/peers/trace_controller.h"
#include "zun/wire.h"

namespace zun {
namespace dsim {

namespace {

// A setup must be answered within kSetupGuard of the daemon taking it; every deadline check below
// adds kTick, so the limit is 10.001 s.
constexpr SimTime kSetupGuard = 10 * kSecond;
constexpr SimTime kTick = kMs;  // the main loop's slack on every timer
// The daemon's bound of setups in flight per controller.
constexpr int kSetupsInFlight = 64;
// Its MACs are apart from every connected controller's.
constexpr uint64_t kMacBase = 0x0A0000000000ull;

}  // namespace

void UnconnectedController::send(uint32_t sessionRef, uint16_t ipVersion, size_t size, const std::string& expected) {
  // The mailbox is created lazily by the first request of the first burst.
  if (mailbox_ == ITC_NO_MBOX) mailbox_ = ctx_.world.create(kMailboxName, nullptr);
  peers::TsiSetupRequest r;
  r.sessionRef = sessionRef;
  r.ipVersion = ipVersion;
  if (ipVersion == 6) r.ipAddress = {{0x20, 0x01, 0x0D, 0xB8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x64}};
  // The counter is masked to 40 bits and ORed onto kMacBase, so the first MAC is kMacBase | 1, the
  // second kMacBase | 2, and so on.
  const uint64_t mac = kMacBase | (++macs_ & 0xFFFFFFFFFFull);
  // The six bytes go most significant first, so the last byte holds the counter's low byte.
  for (size_t i = 0; i < r.mac.size(); ++i) r.mac[i] = static_cast<uint8_t>(mac >> (8 * (5 - i)));
  // The routine is taken before the wrap check: 0xFFFF is used once, then numbering restarts at
  // 0x100, never below it.
  const uint16_t routine = nextRoutine_++;
  if (nextRoutine_ == 0) nextRoutine_ = 0x100;
  peers::Image m = peers::subMessage(peers::tc::kTsiProxyRoutine, routine, peers::tc::kSetupReq, 12);
  const std::vector<uint8_t> payload = r.payload();
  m.raw(12, payload.data(), payload.size());
  Bytes bytes = m.bytes();
  // Resizing either truncates the payload or pads it with filler, which is what makes the first
  // request of a burst malformed.
  bytes.resize(size, 0x5A);
  auto older = routineOfSession_.find(sessionRef);
  // A new setup under a sessionRef marks the earlier routine's setup replaced, so that setup may
  // be withdrawn unanswered.
  if (older != routineOfSession_.end() && asked_.count(older->second) != 0) asked_[older->second].replaced = true;
  routineOfSession_[sessionRef] = routine;
  // takenAt stays -1 until daemonTook sees the daemon take the request; until then no deadline
  // runs.
  asked_[routine] = Asked{expected, false, -1};
  ctx_.world.sendPlain(mailbox_, ctx_.daemon, std::move(bytes));
}

std::string UnconnectedController::ask(Random& r) {
  // Overdue setups from the previous burst are failed before new records can mix with them.
  checkAnswered();
  const uint32_t base = static_cast<uint32_t>(r.next());
  int sent = 0;
  // One cut short or grown.
  const size_t size = r.chance(0.5) ? static_cast<size_t>(r.between(12, peers::tc::kSetupReqSize - 1))
                                    : peers::tc::kSetupReqSize + static_cast<size_t>(r.between(1, 40));
  send(base, 4, size, "Invalid TSI setup request");
  ++sent;
  // One of an IP version nobody has.
  const auto version = static_cast<uint16_t>(r.chance(0.5) ? 0 : r.between(7, 0xFFFF));
  send(base + 1, version, peers::tc::kSetupReqSize,
       "Invalid IP version " + std::to_string(version) + ", aborting TSI setup");
  ++sent;
  // Good ones, some under a sessionRef again; now and then more than the
  // daemon takes in flight.
  const int good = r.chance(0.2) ? kSetupsInFlight + static_cast<int>(r.between(1, 4))
                                 : static_cast<int>(r.between(1, 4));
  for (int i = 0; i < good; ++i) {
    // Offsets drawn with r.below(good + 1) overlap across the loop, so a sessionRef can be asked
    // again, and send then marks the older routine replaced.
    const uint32_t ref = base + 2 + static_cast<uint32_t>(r.below(static_cast<uint64_t>(good) + 1));
    // An empty expected text lets any reject pass except one starting with either invalid-request
    // text.
    send(ref, r.chance(0.5) ? 4 : 6, peers::tc::kSetupReqSize, "");
    ++sent;
    // Released while its setup is in flight: withdrawn unanswered when it
    // succeeds, rejected when it fails.
    if (r.chance(0.3)) {
      // The release carries the sessionRef at offset 12; the setup is marked replaced because it
      // may now end withdrawn rather than rejected.
      asked_[routineOfSession_[ref]].replaced = true;
      ctx_.world.sendPlain(mailbox_, ctx_.daemon,
                           peers::subMessage(peers::tc::kTsiProxyRoutine, static_cast<uint16_t>(nextRoutine_ - 1),
                                             peers::tc::kReleaseReq, peers::tc::kReleaseReqSize)
                               .be32(12, ref)
                               .bytes());
    }
  }
  return std::to_string(sent) + " setup requests from a controller never connected";
}

void UnconnectedController::checkAnswered() {
  const SimTime now = ctx_.world.now();
  // Records not yet taken are skipped. Example: a request taken at 2 s is still kept at 12.001 s
  // but is overdue at 12.002 s. An overdue unreplaced record fails the run and stops the scan; an
  // overdue replaced one is dropped as allowed to go unanswered.
  for (auto it = asked_.begin(); it != asked_.end();) {
    const Asked& a = it->second;
    if (a.takenAt < 0 || now - a.takenAt <= kSetupGuard + kTick) {
      ++it;
      continue;
    }
    if (!a.replaced) {
      ctx_.fail("every setup request answered exactly once: the unconnected controller's routine " +
                std::to_string(it->first) + " taken at " + timeText(a.takenAt) + " is not answered after " +
                spanText(now - a.takenAt));
      return;
    }
    it = asked_.erase(it);
  }
  // sessionRef links whose routine record is gone are pruned, so a later setup under that
  // sessionRef marks nothing replaced.
  for (auto it = routineOfSession_.begin(); it != routineOfSession_.end();)
    it = asked_.count(it->second) == 0 ? routineOfSession_.erase(it) : std::next(it);
}

void UnconnectedController::daemonTook(const Bytes& b) {
  // Only setup requests matter here; h.src is the asking routine, and only the first take is
  // stamped.
  if (b.size() < 12 || wire::loadHost32(b.data()) != peers::kSubMessageSignal) return;
  const peers::SubHeader h = peers::subHeader(b.data());
  if (h.no != peers::tc::kSetupReq) return;
  auto it = asked_.find(h.src);
  if (it != asked_.end() && it->second.takenAt < 0) it->second.takenAt = ctx_.world.now();
}

void UnconnectedController::daemonSent(const Bytes& b) {
  const std::string who = std::string("the unconnected controller (") + kMailboxName + ")";
  if (b.size() < 12 || wire::loadHost32(b.data()) != peers::kSubMessageSignal) {
    ctx_.fail("the daemon sends a controller only sub-messages: " + who + " is sent " + std::to_string(b.size()) +
              " bytes");
    return;
  }
  const peers::SubHeader h = peers::subHeader(b.data());
  if (h.src != peers::tc::kTsiProxyRoutine || h.no != peers::tc::kSetupRej) {
    ctx_.fail("a controller never connected gets only setup rejects from routine 0: " + who + " is sent submsgno " +
              std::to_string(h.no) + " from routine " + std::to_string(h.src) + " to " + std::to_string(h.dest));
    return;
  }
  auto it = asked_.find(h.dest);
  if (it == asked_.end() || it->second.takenAt < 0) {
    ctx_.fail("every setup request answered exactly once, at the routine that asked: " + who +
              " is sent a reject to routine " + std::to_string(h.dest) + ", which has no setup outstanding");
    return;
  }
  const Asked a = it->second;
  // The record is erased before the format checks, so a second reject to the same routine fails as
  // having no setup outstanding.
  asked_.erase(it);
  // The length is big-endian at offset 12, and the size must be exactly n + 16 with a NUL at 14 +
  // n: "Invalid TSI setup request" has 25 characters, so 41 bytes with b[39] zero.
  const size_t n = b.size() >= 14 ? wire::loadBe16(b.data() + 12) : 0;
  if (b.size() < 16 || n == 0 || b.size() != n + 16 || b[14 + n] != 0) {
    ctx_.fail("a setup reject carries its text's length, the text and a NUL: " + who + " is sent " +
              std::to_string(b.size()) + " bytes");
    return;
  }
  const std::string text(reinterpret_cast<const char*>(b.data() + 14), n);
  const SimTime took = ctx_.world.now() - a.takenAt;
  if (took > kSetupGuard + kTick) {
    ctx_.fail("a setup is answered within its 10 s guard: " + who + " routine " + std::to_string(h.dest) +
              " is answered after " + spanText(took));
    return;
  }
  // rfind with position 0 is a prefix test; a known expected text must match exactly.
  const bool invalid = text.rfind("Invalid TSI setup request", 0) == 0 || text.rfind("Invalid IP version", 0) == 0;
  if ((!a.text.empty() && text != a.text) || (a.text.empty() && invalid))
    ctx_.fail("a setup request is rejected for what is wrong with it: " + who + " routine " + std::to_string(h.dest) +
              " is told \"" + text + "\"" + (a.text.empty() ? std::string(" of a good request") : ", not \"" + a.text + "\""));
}

}  // namespace dsim
}  // namespace zun
