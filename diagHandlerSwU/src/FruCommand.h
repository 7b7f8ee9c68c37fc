// "bbts fru": add, delete and list the links of the remote service locator
// by hand.
//
//   fru add <link name>            addLink; '/' is not allowed in the name
//   fru del|delete <link name>     removeLink
//   fru status                     active and inactive links
//
// Every mistake, and -h/--help, answers with a message and the usage text
// and return value 1.
#ifndef ZUN_FRU_COMMAND_H
#define ZUN_FRU_COMMAND_H

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "zun/cmd_parser.h"
#include "zun/cmd_session.h"
#include "zuntrace/LinkHandler.h"

namespace zun {

// The link operations are those of the RemoteServiceLocator; only its
// LinkHandler face is held, so the command cannot locate anything.
class FruCommand : public CmdParser {
 public:
  FruCommand(const std::string& name, const std::string& description, std::shared_ptr<LinkHandler> links);

  // args: the arguments after "fru".
  std::unique_ptr<CmdSession> createSession(const std::vector<std::string>& args) override;

 private:
  std::shared_ptr<LinkHandler> links_;
};

class FruAddSession : public CmdSession {
 public:
  FruAddSession(std::shared_ptr<LinkHandler> links, const std::string& linkName)
      : links_(std::move(links)), linkName_(linkName) {}
  void start() override;

 private:
  std::shared_ptr<LinkHandler> links_;
  std::string linkName_;
};

class FruDeleteSession : public CmdSession {
 public:
  FruDeleteSession(std::shared_ptr<LinkHandler> links, const std::string& linkName)
      : links_(std::move(links)), linkName_(linkName) {}
  void start() override;

 private:
  std::shared_ptr<LinkHandler> links_;
  std::string linkName_;
};

class FruStatusSession : public CmdSession {
 public:
  explicit FruStatusSession(std::shared_ptr<LinkHandler> links) : links_(std::move(links)) {}
  void start() override;

 private:
  std::shared_ptr<LinkHandler> links_;
};

}  // namespace zun

#endif  // ZUN_FRU_COMMAND_H
