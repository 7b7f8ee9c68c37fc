/*
 * Opens command sessions only when the first word is fru or tsi, and refuses every other command
 * line.
 */
#include "DiagHandlerCmdParser.h"

namespace zun {

std::unique_ptr<CmdSession> DiagHandlerCmdParser::createSession(const std::vector<std::string>& args) {
  if (!args.empty() && (args.front() == "fru" || args.front() == "tsi")) return CmdParser::createSession(args);
  // Empty args also end here, so a bare bbts is refused rather than passed to the base parser.
  throw NotImplementedError("DiagHandler does not handle any commands other than \"fru\" and \"tsi\"");
}

}  // namespace zun
