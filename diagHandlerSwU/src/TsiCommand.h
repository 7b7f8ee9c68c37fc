// "bbts tsi": what the trace transport holds, for the operator.
//
//   tsi status   the daemon's version, the TSI UDP service, the connected Trace Controllers, every
//                session with its stage, the handler's three counters, the
//                routines in use, and what the daemon has done since start
//
// Every mistake, and -h/--help, answers with a message and the usage text
// and return value 1, as the fru command does.
#ifndef ZUN_TSI_COMMAND_H
#define ZUN_TSI_COMMAND_H

#include <memory>
#include <string>
#include <vector>

#include "DiagHandlerCounters.h"
#include "TsiProxy.h"
#include "TsiUdpHandler.h"
#include "zun/cmd_parser.h"
#include "zun/cmd_session.h"
#include "zun/routine_table.h"

namespace zun {

// What the status reads.  Nothing is owned: the handler, the proxy, the
// table, the counters and the version text outlive every command the
// daemon runs.
struct TsiView {
  const TsiUdpHandler& handler;
  const TsiProxy& proxy;
  const RoutineTable& table;
  const DiagHandlerCounters& counters;
  const char* version;  // of the daemon, for the first line
};

class TsiCommand : public CmdParser {
 public:
  TsiCommand(const std::string& name, const std::string& description, TsiView view);

  // args: the arguments after "tsi".
  std::unique_ptr<CmdSession> createSession(const std::vector<std::string>& args) override;

 private:
  TsiView view_;
};

class TsiStatusSession : public CmdSession {
 public:
  explicit TsiStatusSession(TsiView view) : view_(view) {}
  // Prints the status in as few prints as whole lines allow, each at most
  // kesh::kPrintMaxText bytes, and ends with 0.
  void start() override;

  // The status, line by line, each line with its newline.
  static std::vector<std::string> lines(const TsiView& view);

 private:
  TsiView view_;
};

}  // namespace zun

#endif  // ZUN_TSI_COMMAND_H
