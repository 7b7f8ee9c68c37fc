/*
 * Follows each remote unit's FRU through the daemon's ITC traffic to decide which unit addresses
 * no FRU status may list. received() sees what the daemon takes. A FruRii create request is
 * remembered by (mailbox, procedureRef) in asked_, and sent() turns the daemon's matching create
 * confirm into a representation keyed by (mailbox, identifier). A later delete forward for that
 * identifier marks the unit gone if it had been created and reported operational, with no operator
 * add. Unit status server messages set the connection and the reported flag, and command
 * sub-messages mark operator adds. gone() reads the per-unit flags, which are indexed in step with
 * peers_.units.
 */
#include "sim_fru_links.h"

#include "zun/cmd_session.h"
#include "zun/peers/frurii_server.h"
#include "zun/peers/peer.h"
#include "zun/peers/usi_server.h"
#include "zun/wire.h"

namespace zun {
namespace dsim {

namespace frurii = peers::frurii;
namespace usi = peers::usi;

namespace {
constexpr size_t kRefOffset = 4;     // FruRii's procedureRef
constexpr size_t kIdOffset = 12;     // a representation's identifier
constexpr size_t kLdnOffset = 44;    // of a create request
// Where unit status connect confirms and unit info reports carry the connection, in host order.
constexpr size_t kConnectionOffset = 8;
// How long after a deletion that left a link gone the status check runs, in simulated time.
constexpr SimTime kLookAfter = 1 * kSecond;
}  // namespace

// The index into peers_.units, and so into units_, of the unit whose LDN matches exactly; -1 when
// none does.
int FruLinks::unitOfLdn(const std::string& ldn) const {
  for (size_t i = 0; i < peers_.units.size(); ++i)
    if (peers_.units[i].ldn == ldn) return static_cast<int>(i);
  return -1;
}

// Only servers that are up count, and the loop stops at the shorter vector so the index is valid
// in units_; a stopped server's mailbox maps to -1.
int FruLinks::unitOfUsi(itc_mbox_id_t mbox) const {
  for (size_t i = 0; i < peers_.usi.size() && i < units_.size(); ++i)
    if (peers_.usi[i]->up() && peers_.usi[i]->mailbox() == mbox) return static_cast<int>(i);
  return -1;
}

// A create or delete counts only when it comes from the FruRii server's current mailbox while that
// server is up.
bool FruLinks::fromLiveFruRii(itc_mbox_id_t mbox) const {
  return peers_.frurii->up() && peers_.frurii->mailbox() == mbox;
}

void FruLinks::received(itc_mbox_id_t from, const Bytes& b) {
  // Anything shorter than 12 bytes cannot hold the connection word at offset 8, and is ignored.
  if (b.size() < 12) return;
  const uint32_t no = wire::loadHost32(b.data());
  // Command sub-messages are handled before any sender check, so an operator add counts whoever
  // sent it.
  if (no == peers::kSubMessageSignal) {
    tookCommand(b);
    return;
  }
  if (no == frurii::kCreateRreq && b.size() >= frurii::kCreateRreqSize && fromLiveFruRii(from)) {
    // The read stops at kLdnSize, so an unterminated LDN field ends there.
    const std::string ldn(reinterpret_cast<const char*>(b.data() + kLdnOffset),
                          wire::boundedStrlen(b.data() + kLdnOffset, frurii::kLdnSize));
    const int unit = unitOfLdn(ldn);
    // Keyed by sender and procedureRef so that sent() can pair the daemon's confirm with this
    // request; an LDN of no known unit is not tracked.
    if (unit >= 0) asked_[{from, wire::loadBe32(b.data() + kRefOffset)}] = unit;
    return;
  }
  if (no == frurii::kDeleteRfwd && b.size() >= frurii::kRfwdSize && fromLiveFruRii(from)) {
    // A delete for an identifier that was never confirmed, or was already deleted, finds nothing
    // and is ignored.
    auto it = representations_.find({from, wire::loadBe32(b.data() + kIdOffset)});
    if (it == representations_.end()) return;
    Unit& u = units_[static_cast<size_t>(it->second)];
    representations_.erase(it);
    // Example: created, reported and not added gives gone true, while created but never reported
    // gives false; the flags are then cleared so the next creation starts a fresh cycle.
    u.gone = u.created && u.reported && !u.operatorAdded;
    u.created = u.reported = u.operatorAdded = false;
    // Runs shell 0's status check a second later in simulated time; the callback captures this, so
    // the object has to live until it runs.
    if (u.gone) ctx_.world.after(kLookAfter, [this] { shells_.run(0, {"bbts", "fru", "status"}, nullptr); });
    return;
  }
  // Everything else is attributed to a unit by the mailbox of its unit status server; senders of
  // no unit are dropped.
  const int unit = unitOfUsi(from);
  if (unit < 0) return;
  Unit& u = units_[static_cast<size_t>(unit)];
  if (no == usi::kConnEstablishCfm) {
    // The latest confirm replaces the connection, so reports on earlier connections stop counting.
    u.usiConnection = wire::loadHost32(b.data() + kConnectionOffset);
    u.usiConnected = true;
  } else if ((no == usi::kUnitInfoUpdateInd || no == usi::kUnitInfoUpdateInd2) && b.size() > usi::kAddressPrefixOffset) {
    // Any report taken after the deletion may bring a link back.
    u.gone = false;
    // Reported needs a created FRU, a confirmed connection, the report on that same connection and
    // a nonzero operational state; e.g. a report on 78 after a confirm of 77 leaves it false.
    if (u.created && u.usiConnected && wire::loadHost32(b.data() + kConnectionOffset) == u.usiConnection &&
        wire::loadHost32(b.data() + usi::kOperationalStateOffset) != 0)
      u.reported = true;
  }
}

void FruLinks::sent(itc_mbox_id_t to, const Bytes& b) {
  // Only the daemon's create confirms matter here; anything else it sends is ignored.
  if (b.size() < frurii::kRcfmSize || wire::loadHost32(b.data()) != frurii::kCreateRcfm) return;
  // The destination is the FruRii mailbox the request came from, and the procedureRef is the one
  // stored in received().
  auto it = asked_.find({to, wire::loadBe32(b.data() + kRefOffset)});
  if (it == asked_.end()) return;
  Unit& u = units_[static_cast<size_t>(it->second)];
  representations_[{to, wire::loadBe32(b.data() + kIdOffset)}] = it->second;
  asked_.erase(it);
  // A new creation restarts the cycle: reported is cleared and a pending gone is dropped, while
  // operatorAdded stays, so an add made since the last deletion still spares the link.
  u.created = true;
  u.reported = false;
  u.gone = false;
}

// An operator's "bbts fru add" of a unit's address: that link may stay.
void FruLinks::tookCommand(const Bytes& b) {
  // The request area has to exist and the sub-message has to be a command request.
  if (b.size() <= kesh::kReqAreaOffset || peers::subHeader(b.data()).no != kesh::kCmdReq) return;
  std::vector<std::string> words;
  std::string word;
  // Splits the request area at NUL bytes into words; e.g. "fru\0add\0unitB" yields fru, add, unitB
  // and whatever follows the last NUL.
  for (size_t i = kesh::kReqAreaOffset; i < b.size(); ++i) {
    if (b[i] == 0) {
      words.push_back(word);
      word.clear();
    } else {
      word += static_cast<char>(b[i]);
    }
  }
  words.push_back(word);
  bool add = false;
  // "add" anywhere in the command counts; its position is not checked.
  for (const std::string& w : words) add = add || w == "add";
  if (!add) return;
  // Each unit whose address appears as a word is marked added, and any pending gone is cleared.
  for (size_t i = 0; i < units_.size(); ++i) {
    for (const std::string& w : words) {
      if (w != peers_.units[i].address) continue;
      units_[i].operatorAdded = true;
      units_[i].gone = false;
    }
  }
}

std::set<std::string> FruLinks::gone() const {
  std::set<std::string> out;
  for (size_t i = 0; i < units_.size(); ++i)
    if (units_[i].gone) out.insert(peers_.units[i].address);
  return out;
}

}  // namespace dsim
}  // namespace zun
