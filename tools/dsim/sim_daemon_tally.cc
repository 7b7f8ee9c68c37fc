/*
 * Keeps the world's own tally of the daemon's traffic, fed through received and sent for each
 * message the daemon takes or sends. Each tap first calls learn, so the mailboxes of controllers
 * and of the TSI service instance that are up now are known before the message is classified.
 * Messages are sorted by their first 32-bit word (locate, monitor or sub-message signal), and
 * sub-messages by the routine and number in their header. Counts go into counts_, and per-mailbox
 * facts into controllers_ and the sets. rejectReason turns a reject text into the label the status
 * uses.
 */
#include "sim_daemon_tally.h"

#include "TsiUdpSignals.h"
#include "zun/cmd_session.h"
#include "zun/peers/trace_controller.h"
#include "zun/wire.h"

namespace zun {
namespace dsim {

namespace {

// A sub-message header is 12 bytes, and every payload offset below starts at or after it. Payload
// fields are read big-endian; the connect confirm has its 32-bit reference at 12, its 16-bit name
// length at 16 and the name from 18.
constexpr size_t kHeaderSize = 12;
constexpr uint16_t kTsiProxyRoutine = 0;
constexpr uint16_t kCommandRoutine = 1;
constexpr size_t kCfmHandleOffset = 12;
constexpr size_t kRejLengthOffset = 12;
constexpr size_t kConnectCfmRefOffset = 12;
constexpr size_t kConnectCfmNameLengthOffset = 16;
constexpr size_t kConnectCfmNameOffset = 18;

// Needs the whole header, and the signal word, which is read in host byte order.
bool subMessage(const Bytes& b) {
  return b.size() >= kHeaderSize && wire::loadHost32(b.data()) == peers::kSubMessageSignal;
}

// rfind starting at 0 can only match at position 0, so this is a prefix test.
bool startsWith(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

}  // namespace

std::string DaemonTally::rejectReason(const std::string& text) {
  // The texts of the TSI proxy and the TSI UDP handler, the more specific first.
  struct Row {
    const char* text;
    bool whole;  // the whole text, else its start
    const char* reason;
  };
  // Rows are tried in order and the first match wins. The exact "Failed to associate PCEP: Invalid
  // LDN" comes before the "Failed to associate PCEP: " prefix, so that text gives "no registration
  // indication". Whole rows need an exact match, so "Trace Controller not connected." gives no
  // reason.
  static const Row rows[] = {
      {"Invalid TSI setup request", true, "invalid request"},
      {"Invalid IP version ", false, "invalid request"},
      {"Trace Controller not connected", true, "controller not connected"},
      {"Too many setups in flight", true, "too many setups in flight"},
      {"Too many sessions held", true, "too many sessions held"},
      {"TSI UDP service lost", true, "service lost"},
      {"TSI UDP service did not answer", true, "service did not answer"},
      {"Failed to associate PCEP: Invalid LDN", true, "no registration indication"},
      {"Failed to establish connection to TSI UDP service: ", false, "connection rejected"},
      {"Failed to associate PCEP: ", false, "PCEP association rejected"},
      {"Failed to register IP address: ", false, "IP address registration rejected"},
      {"Failed to setup TSI UDP session: ", false, "session setup failed"},
      {"TSI UDP Session mismatch detected", true, "session mismatch"},
      {"Invalid TSI_UDP_", false, "invalid answer"},
  };
  for (const Row& r : rows) {
    if (r.whole ? text == r.text : startsWith(text, r.text)) return r.reason;
  }
  // Empty means unknown; sent fails the run on it.
  return std::string();
}

void DaemonTally::learn() {
  // Resize only adds entries for new controllers, set to ITC_NO_MBOX so their first mailbox is
  // learnt. An unchanged mailbox is skipped, so each instance is recorded once; a restart adds a
  // new entry and keeps the old one.
  lastControllerMailbox_.resize(peers_.controllers.size(), ITC_NO_MBOX);
  for (size_t i = 0; i < peers_.controllers.size(); ++i) {
    const Controller& c = peers_.controllers[i];
    if (!c.peer->up() || c.peer->mailbox() == lastControllerMailbox_[i]) continue;
    lastControllerMailbox_[i] = c.peer->mailbox();
    KnownController& k = controllers_[c.peer->mailbox()];
    k.remote = c.remote;
    ctx_.world.nameOf(c.peer->mailbox(), &k.name);
  }
  // Each new instance's mailbox is added and never removed, so wasService stays true for dead
  // instances.
  if (peers_.tsi->up() && peers_.tsi->mailbox() != lastTsiMailbox_) {
    lastTsiMailbox_ = peers_.tsi->mailbox();
    tsiMailboxes_.insert(lastTsiMailbox_);
  }
}

const KnownController* DaemonTally::controller(itc_mbox_id_t mbox) const {
  auto it = controllers_.find(mbox);
  return it == controllers_.end() ? nullptr : &it->second;
}

void DaemonTally::received(itc_mbox_id_t from, const Bytes& b) {
  learn();
  if (b.size() >= 4 && wire::loadHost32(b.data()) == tsi::ITC_LOCATE) {
    // The daemon believes a locate reply only from a live instance of the
    // name it located, once per instance.
    if (tsiMailboxes_.count(from) != 0 && ctx_.world.alive(from) && servicesFound_.insert(from).second)
      ++counts_.servicesFound;
    return;
  }
  if (b.size() >= 4 && wire::loadHost32(b.data()) == tsi::ITC_MONITOR) {
    // The death of the instance in use: every session it held is forgotten.
    if (view_ != nullptr && tsiMailboxes_.count(from) != 0 && !ctx_.world.alive(from) &&
        from == view_->handler.serviceMailbox())
      counts_.sessionsForgottenWithService += view_->handler.sessionCount();
    return;
  }
  if (!subMessage(b)) return;
  const peers::SubHeader h = peers::subHeader(b.data());
  // Every setup request to routine 0 is counted, whoever sent it; askers_ remembers the sender.
  if (h.dest == kTsiProxyRoutine && h.no == peers::tc::kSetupReq) {
    ++counts_.setupsRequested;
    askers_.insert(from);
  }
  if (h.dest == kTsiProxyRoutine && h.no == peers::tc::kReleaseReq) ++counts_.releasesRequested;
  // Command requests to routine 1 mark the sender as a shell, so that sent counts the answers to
  // it.
  if (h.dest == kCommandRoutine && h.no == kesh::kCmdReq) shells_.insert(from);
  auto c = controllers_.find(from);
  // The daemon takes a confirm only with its name whole in the message.
  const bool nameWhole = b.size() >= kConnectCfmNameOffset &&
                         kConnectCfmNameOffset + wire::loadBe16(b.data() + kConnectCfmNameLengthOffset) <= b.size();
  if (c != controllers_.end() && h.src == peers::tc::kConnectRoutine && h.no == peers::tc::kConnectCfm && nameWhole) {
    ++(c->second.remote ? counts_.remoteConnected : counts_.localConnected);
    c->second.confirmed = true;
    c->second.reference = wire::loadBe32(b.data() + kConnectCfmRefOffset);
  }
}

void DaemonTally::sent(itc_mbox_id_t to, const Bytes& b) {
  learn();
  if (!subMessage(b)) return;
  const peers::SubHeader h = peers::subHeader(b.data());
  // A confirm too short to hold the 4-byte handle at offset 12 is not counted. The handle is kept
  // only for a mailbox known as a controller's.
  if (h.src == kTsiProxyRoutine && h.no == peers::tc::kSetupCfm && b.size() >= kCfmHandleOffset + 4) {
    ++counts_.setupsConfirmed;
    auto c = controllers_.find(to);
    if (c != controllers_.end()) {
      c->second.confirmedSession = true;
      c->second.lastHandle = wire::loadBe32(b.data() + kCfmHandleOffset);
    }
  } else if (h.src == kTsiProxyRoutine && h.no == peers::tc::kSetupRej) {
    std::string text;
    // The text is read only when its length field and the whole body fit. Otherwise it stays
    // empty, gets no reason, and fails the run.
    if (b.size() >= peers::tc::kRejTextOffset) {
      const size_t n = wire::loadBe16(b.data() + kRejLengthOffset);
      if (b.size() >= peers::tc::kRejTextOffset + n) text.assign(b.begin() + peers::tc::kRejTextOffset, b.begin() + peers::tc::kRejTextOffset + static_cast<std::ptrdiff_t>(n));
    }
    const std::string reason = rejectReason(text);
    if (reason.empty()) ctx_.fail("every setup reject says why, in a text of its reasons: \"" + text + "\" to " + std::to_string(to));
    ++counts_.rejected[reason];
  } else if (shells_.count(to) != 0 && (h.no == kesh::kCmdEndInd || h.no == kesh::kCmdRej)) {
    ++counts_.commandsRun;
    // An answer counts as failed when it is a reject, when an end is too short to carry its return
    // byte, or when that byte is nonzero.
    if (h.no == kesh::kCmdRej || b.size() <= kesh::kEndReturnValueOffset || b[kesh::kEndReturnValueOffset] != 0)
      ++counts_.commandsFailed;
  }
}

}  // namespace dsim
}  // namespace zun
