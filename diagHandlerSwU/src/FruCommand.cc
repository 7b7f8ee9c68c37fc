/*
 * Turns the words after "fru" into one of three sessions that add, delete or list links through
 * the shared LinkHandler. Any other input becomes an output session that prints a message, then
 * the usage, and ends with 1. Each session does its work in start() and ends there at once: 0 on
 * success, or 1 after printing what failed.
 */
#include "FruCommand.h"

#include <utility>

#include "LeafCommand.h"

namespace zun {

namespace {

const char* const kSlashInName = "Invalid link name: '/' is not allowed\n";

}  // namespace

FruCommand::FruCommand(const std::string& name, const std::string& description,
                       std::shared_ptr<LinkHandler> links)
    : CmdParser(name, description), links_(std::move(links)) {
  // These lines come after the parser's own Info and Syntax headings in usage(); the test's
  // expected usage text shows where each one lands.
  info_ << "   " << "Manage the list of known FRU:S in the TraceController\n";
  syntax_ << "   " << "add <link name>             Notify TraceController about a new FRU with a C2 link name\n";
  syntax_ << "   " << "del|delete <link name>      Remove a FRU from the list in TraceController\n";
  syntax_ << "   " << "status                      Show the list of known FRU:s\n";
}

std::unique_ptr<CmdSession> FruCommand::createSession(const std::vector<std::string>& args) {
  std::vector<std::string> positional;
  std::string message;
  // A false result leaves message as the parser set it: empty for -h or --help, or an "Unknown
  // option" text. So help answers with the usage alone.
  if (!parseLeafArguments(args, positional, message)) {
    // help, or an option it does not know: message as it is
  } else if (positional.empty() || positional.size() >= 3) {
    message = kWrongNumberOfArguments;
  } else if (positional.size() == 1 && positional[0] == "status") {
    return std::make_unique<FruStatusSession>(links_);
  } else if (positional[0] == "add" || positional[0] == "del" || positional[0] == "delete") {
    // add, del and delete need the link name; never read past the list.
    if (positional.size() < 2) {
      message = kWrongNumberOfArguments;
    } else if (positional[0] != "add") {
      // del and delete both remove. The name is not checked for '/' here, so "del x/y" reaches
      // removeLink and fails there with return value 1.
      return std::make_unique<FruDeleteSession>(links_, positional[1]);
    } else if (positional[1].find('/') != std::string::npos) {
      message = kSlashInName;
    } else {
      return std::make_unique<FruAddSession>(links_, positional[1]);
    }
  } else {
    message = kInvalidArgument;
  }
  // Every refusal ends here with return value 1; for example, "fru add" prints "Wrong number of
  // arguments\n" followed by the usage.
  return std::make_unique<OutputCmdSession>(message + usage(), 1);
}

void FruAddSession::start() {
  // addLink answers false for a link that is already active, so a second add of the same name
  // prints the failure and ends with 1.
  if (links_->addLink(linkName_)) {
    end(0);
    return;
  }
  print("Failed to add fru with link \"" + linkName_ + "\"\n");
  end(1);
}

void FruDeleteSession::start() {
  if (links_->removeLink(linkName_)) {
    end(0);
    return;
  }
  print("Failed to delete fru with link \"" + linkName_ + "\"\n");
  end(1);
}

void FruStatusSession::start() {
  // Both lists are read before anything is printed. Once either list has a link, both headings are
  // printed, even over an empty list, and each heading and each link is its own print.
  const std::vector<std::string> active = links_->activeLinks();
  const std::vector<std::string> inactive = links_->inactiveLinks();
  if (active.empty() && inactive.empty()) {
    print("No known links\n");
  } else {
    print("Active links:\n");
    for (const std::string& link : active) print(link + "\n");
    print("\nInactive links:\n");
    for (const std::string& link : inactive) print(link + "\n");
  }
  end(0);
}

}  // namespace zun
