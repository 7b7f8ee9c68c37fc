// The tally's reading of a setup reject: each text the daemon sends gives
// the reason "bbts tsi status" counts it under, every reason is reachable,
// and a text of no reason is seen as such.
#include "sim_daemon_tally.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "TsiProxy.h"
#include "TsiUdpHandler.h"
#include "TsiUdpSignals.h"
#include "sim_status_reader.h"

namespace zun {
namespace dsim {
namespace {

// Builds a failure text in the form "failure: cause text (cause)". Only the prefix up to ": "
// decides the reason, so any cause number works.
std::string withCause(const char* failure, uint32_t cause) {
  return std::string(failure) + ": " + tsi::causeText(cause) + " (" + std::to_string(cause) + ")";
}

// The texts come from the daemon's own constants where they exist. reached collects each reason,
// and comparing it with tsiRejectLabels shows that every label the status reader knows is reached
// and that none falls outside them.
TEST(DaemonTally, EveryRejectTextGivesItsReason) {
  struct Case {
    std::string text;
    const char* reason;
  } cases[] = {
      {"Invalid TSI setup request", "invalid request"},
      {"Invalid IP version 5, aborting TSI setup", "invalid request"},
      {"Trace Controller not connected", "controller not connected"},
      {TsiProxy::kTooManySetupsInFlight, "too many setups in flight"},
      {TsiProxy::kTooManySessionsHeld, "too many sessions held"},
      {TsiUdpHandler::kServiceLost, "service lost"},
      {"TSI UDP service did not answer", "service did not answer"},
      {"Failed to associate PCEP: Invalid LDN", "no registration indication"},
      {withCause("Failed to establish connection to TSI UDP service", 0), "connection rejected"},
      {withCause("Failed to associate PCEP", 1), "PCEP association rejected"},
      {withCause("Failed to register IP address", 7), "IP address registration rejected"},
      {withCause("Failed to setup TSI UDP session", 1), "session setup failed"},
      {"TSI UDP Session mismatch detected", "session mismatch"},
      {"Invalid TSI_UDP_PCEP_ASSOCIATE_CFM", "invalid answer"},
  };
  std::set<std::string> reached;
  for (const Case& c : cases) {
    EXPECT_EQ(DaemonTally::rejectReason(c.text), c.reason) << c.text;
    reached.insert(c.reason);
  }
  EXPECT_EQ(reached, std::set<std::string>(tsiRejectLabels().begin(), tsiRejectLabels().end()));
}

TEST(DaemonTally, ATextOfNoReasonIsSeen) {
  // Near misses: empty, a prefix without its ": ", whole texts with a trailing space or period,
  // and a bare label. Each must give no reason.
  for (const char* text : {"", "Invalid", "TSI UDP service lost ", "Failed to associate PCEP",
                           "Trace Controller not connected.", "service lost"}) {
    EXPECT_EQ(DaemonTally::rejectReason(text), "") << "\"" << text << "\"";
  }
}

}  // namespace
}  // namespace dsim
}  // namespace zun
