// The daemon's top-level command "bbts".
//
// Only "fru" and "tsi" go through; anything else, help included, is reported
// as not implemented so that Kesh can try another daemon that knows "bbts".
#ifndef ZUN_DIAG_HANDLER_CMD_PARSER_H
#define ZUN_DIAG_HANDLER_CMD_PARSER_H

#include <memory>
#include <string>
#include <vector>

#include "zun/cmd_parser.h"
#include "zun/cmd_session.h"

namespace zun {

class DiagHandlerCmdParser : public CmdParser {
 public:
  DiagHandlerCmdParser(const std::string& name, const std::string& description)
      : CmdParser(name, description) {}

  // Throws NotImplementedError unless args starts with "fru" or "tsi".
  std::unique_ptr<CmdSession> createSession(const std::vector<std::string>& args) override;
};

}  // namespace zun

#endif  // ZUN_DIAG_HANDLER_CMD_PARSER_H
