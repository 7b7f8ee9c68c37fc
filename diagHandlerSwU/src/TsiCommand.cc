/*
 * Answers the command's one subcommand, status, with a snapshot of the TSI UDP handler, its Trace
 * Controllers and sessions, the id counters, the routine table's use and the daemon's running
 * counters. TsiCommand::createSession checks the arguments and hands back either a
 * TsiStatusSession or an OutputCmdSession that carries the error text and the usage. The status
 * session reads everything through the TsiView it was given, so it changes nothing. It builds all
 * its lines first, then prints them in chunks no longer than kesh::kPrintMaxText, and ends with 0.
 */
#include "TsiCommand.h"

#include <iterator>
#include <map>
#include <utility>

#include "LeafCommand.h"

namespace zun {

namespace {

// Decimal text for mailboxes and references, so a mailbox such as 0x40004 prints as 262148.
std::string number(uint32_t v) { return std::to_string(v); }

// As the operator reads them, in the order of TsiReject.
constexpr const char* kRejectNames[] = {
    "connection rejected",
    "PCEP association rejected",
    "IP address registration rejected",
    "no registration indication",
    "session setup failed",
    "session mismatch",
    "invalid answer",
    "service did not answer",
    "service lost",
    "invalid request",
    "controller not connected",
    "too many setups in flight",
    "too many sessions held",
};
// appendCounters indexes this array up to kTsiRejectKinds, so a reason added without a name stops
// the build instead of reading past the end.
static_assert(std::size(kRejectNames) == kTsiRejectKinds, "a name for every reason");

// What the daemon has done since start, a counter a line.  Every setup
// requested is confirmed, rejected, withdrawn or still in flight, and the
// lines say so.
void appendCounters(const DiagHandlerCounters& c, size_t inFlight, std::vector<std::string>& out) {
  // The indent is for the per-reason lines, which sit two spaces under their total.
  auto line = [&out](const char* label, uint64_t value, const char* indent = "") {
    out.push_back(std::string(indent) + label + ": " + std::to_string(value) + "\n");
  };
  line("Setups requested", c.setupsRequested);
  line("Setups confirmed", c.setupsConfirmed);
  // The total is summed from the per-reason counts, so it always equals the sum of the indented
  // lines below it.
  uint64_t rejected = 0;
  for (uint64_t n : c.setupsRejected) rejected += n;
  line("Setups rejected", rejected);
  for (size_t i = 0; i < kTsiRejectKinds; ++i) line(kRejectNames[i], c.setupsRejected[i], "  ");
  line("Setups withdrawn", c.setupsWithdrawn);
  // In flight comes from the proxy's pending count at the time of the call, not from a stored
  // counter.
  line("Setups in flight", inFlight);
  line("Releases requested", c.releasesRequested);
  line("Sessions walked back", c.sessionsWalkedBack);
  line("Sessions forgotten, unanswered", c.sessionsForgottenUnanswered);
  line("Sessions forgotten, service lost", c.sessionsForgottenServiceLost);
  line("TSI UDP service found", c.serviceFound);
  line("TSI UDP service lost", c.serviceLost);
  line("Local Trace Controllers connected", c.localControllersConnected);
  line("Local Trace Controllers lost", c.localControllersLost);
  line("Remote Trace Controllers connected", c.remoteControllersConnected);
  line("Remote Trace Controllers lost", c.remoteControllersLost);
  line("Commands run", c.commands.run);
  line("Commands failed", c.commands.failed);
}

// There are three cases: a located service shows its name and mailbox, a search that is under way
// names the service it is looking for, and otherwise the service is only reported as not located.
std::string serviceLine(const TsiUdpHandler& handler) {
  if (handler.serviceMailbox() != ITC_NO_MBOX) {
    return "TSI UDP service: " + handler.serviceName() + ", mailbox " + number(handler.serviceMailbox()) + "\n";
  }
  if (handler.locatingService()) return "TSI UDP service: not located, locating " + handler.serviceName() + "\n";
  return "TSI UDP service: not located\n";
}

// Probes every id from 0 to kMaxRoutines - 1, so each status call costs one lookup per possible
// routine, used or not.
size_t routinesInUse(const RoutineTable& table) {
  size_t n = 0;
  for (size_t id = 0; id < RoutineTable::kMaxRoutines; ++id) {
    if (table.routine(static_cast<ZunObsRoutineId>(id)) != nullptr) ++n;
  }
  return n;
}

}  // namespace

// The help and syntax lines join whatever CmdParser already holds in info_ and syntax_.
TsiCommand::TsiCommand(const std::string& name, const std::string& description, TsiView view)
    : CmdParser(name, description), view_(view) {
  info_ << "   " << "Show the TSI UDP service, the TraceControllers and their sessions\n";
  syntax_ << "   " << "status                      Show the TSI UDP service, TraceControllers, sessions and counters\n";
}

// A failed parseLeafArguments leaves its own message (help text or the unknown option). Otherwise
// only exactly one positional argument equal to "status" starts a status session. Every other case
// returns the message followed by the usage, with exit code 1.
std::unique_ptr<CmdSession> TsiCommand::createSession(const std::vector<std::string>& args) {
  std::vector<std::string> positional;
  std::string message;
  if (!parseLeafArguments(args, positional, message)) {
    // help, or an option it does not know: message as it is
  } else if (positional.size() != 1) {
    message = kWrongNumberOfArguments;
  } else if (positional[0] == "status") {
    return std::make_unique<TsiStatusSession>(view_);
  } else {
    message = kInvalidArgument;
  }
  return std::make_unique<OutputCmdSession>(message + usage(), 1);
}

std::vector<std::string> TsiStatusSession::lines(const TsiView& view) {
  std::vector<std::string> out;
  // Which build runs, for whoever reads the status off a unit.
  out.push_back(std::string("zun-diaghandler ") + view.version + "\n");
  out.push_back(serviceLine(view.handler));

  // Controllers by mailbox; the name is the one they were located by.
  const std::map<itc_mbox_id_t, TsiProxy::Controller>& controllers = view.proxy.controllers();
  // Falls back to "mailbox N" when the mailbox is not in the map or was located without a name.
  auto label = [&controllers](itc_mbox_id_t mbox) {
    auto it = controllers.find(mbox);
    return it != controllers.end() && !it->second.mailboxName.empty() ? it->second.mailboxName
                                                                       : "mailbox " + number(mbox);
  };
  out.push_back("Trace Controllers: " + std::to_string(controllers.size()) + "\n");
  for (const auto& c : controllers) {
    out.push_back("  " + label(c.first) + ", mailbox " + number(c.first) + (c.second.remote ? ", remote" : ", local") +
                  ", reference " + number(c.second.controllerRef) + "\n");
  }

  // Who set each session up; one that was released or failed is on its way
  // back and belongs to nobody any more.
  std::map<uint32_t, std::pair<itc_mbox_id_t, uint32_t>> owners;  // procRef -> (mailbox, sessionRef)
  // Inverts the session map, which is kept as controller mailbox to sessionRef to procRef, into
  // procRef to (mailbox, sessionRef). A procRef listed under two controllers keeps the one visited
  // last.
  for (const auto& controller : view.proxy.sessionMap()) {
    for (const auto& s : controller.second) owners[s.second] = {controller.first, s.first};
  }
  const std::vector<uint32_t> procRefs = view.handler.procRefs();
  out.push_back("Sessions: " + std::to_string(procRefs.size()) + "\n");
  for (uint32_t procRef : procRefs) {
    const TsiSessionStage stage = view.handler.stage(procRef);
    std::string line = "  procRef " + number(procRef) + ": ";
    auto owner = owners.find(procRef);
    line += owner == owners.end()
                ? "no controller"
                : label(owner->second.first) + " sessionRef " + number(owner->second.second);
    line += std::string(", ") + stageName(stage);
    // Only a session in the SetUp stage has a handle worth showing.
    if (stage == TsiSessionStage::SetUp) line += ", handle " + number(view.handler.session(procRef)->sessionHandle);
    out.push_back(line + "\n");
  }

  out.push_back("Counters: procRef " + number(view.handler.nextProcRef()) + ", sessionSerial " +
                number(view.handler.nextSessionSerial()) + ", sessionKey " + number(view.handler.nextSessionKey()) +
                "\n");
  out.push_back("Routines in use: " + std::to_string(routinesInUse(view.table)) + " of " +
                std::to_string(RoutineTable::kMaxRoutines) + "\n");
  appendCounters(view.counters, view.proxy.pendingCount(), out);
  return out;
}

// A line goes into the current chunk unless the chunk is already non-empty and the line would push
// it past kPrintMaxText. For example, with a limit of 100, a 60-byte chunk followed by a 50-byte
// line prints the 60 bytes first and starts a new chunk with the line. A single line longer than
// the limit is still printed whole, on its own.
void TsiStatusSession::start() {
  // Whole lines per print: a line never runs over into the next one.
  std::string chunk;
  for (const std::string& line : lines(view_)) {
    if (!chunk.empty() && chunk.size() + line.size() > kesh::kPrintMaxText) {
      print(chunk);
      chunk.clear();
    }
    chunk += line;
  }
  print(chunk);
  end(0);
}

}  // namespace zun
