// One node of a command tree.
//
// The session factory holds the top-level nodes and calls a node with the
// arguments that follow its name.  An inner node picks the child named by
// the next argument and passes the rest on; a leaf overrides createSession
// to do its own work.  Mistakes of the user become an OutputCmdSession that
// prints a message and the usage text:
//   "-h" / "--help"          usage alone, return value 0
//   nothing, or ""           "<name> needs a subcommand.", return value 1
//   another "-..."           "Unknown option '...'.", return value 1
//   an unknown name          "No such subcommand. '...'", return value 2
#ifndef ZUN_CMD_PARSER_H
#define ZUN_CMD_PARSER_H

#include <array>
#include <cstdint>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "zun/cmd_session.h"

namespace zun {

// Thrown by commands; the factory prints what() and ends with 1.
class CmdParserError : public std::runtime_error {
 public:
  explicit CmdParserError(const std::string& what) : std::runtime_error(what) {}
};

// As CmdParserError, ending with the carried return value.
class CmdParserErrorCode : public CmdParserError {
 public:
  CmdParserErrorCode(const std::string& what, uint8_t returnValue)
      : CmdParserError(what), returnValue_(returnValue) {}
  uint8_t returnValue() const { return returnValue_; }  // GCOVR_EXCL_LINE: no command of this daemon throws it

 private:
  uint8_t returnValue_;
};

// The factory rejects the request as not implemented (cause 2).
class NotImplementedError : public CmdParserError {
 public:
  explicit NotImplementedError(const std::string& what) : CmdParserError(what) {}
};

class CmdParser {
 public:
  CmdParser(const std::string& name, const std::string& description);
  CmdParser(const CmdParser&) = delete;
  CmdParser& operator=(const CmdParser&) = delete;
  virtual ~CmdParser() = default;

  // A node that returns false is left out of its parent's list.
  virtual bool isListed() const { return true; }  // GCOVR_EXCL_LINE: asked only by a list of subcommands
  // args: the arguments after this node's name.
  virtual std::unique_ptr<CmdSession> createSession(const std::vector<std::string>& args);

  // Build trees from the top down: the child's full name is fixed here.
  void addSubcommand(std::shared_ptr<CmdParser> child);

  const std::string& name() const { return name_; }
  const std::string& description() const { return description_; }
  const std::string& fullName() const { return fullName_; }
  const std::vector<std::shared_ptr<CmdParser>>& subcommands() const { return subcommands_; }

  std::string usage() const;

  // Argument parsing for leaves.
  //
  // Unsigned 32-bit number; base from the prefix (0x hex, 0 octal).
  // std::invalid_argument "Invalid number format" when empty, negative or
  // followed by other characters; stoul's own errors pass through.
  static uint32_t parseNumber(const std::string& text);
  // Number between min and max; std::invalid_argument naming the argument.
  static int64_t parseNumberInRange(const std::string& name, const std::string& text, int64_t min,
                                    int64_t max);
  // "aa:bb:cc:dd:ee:ff" or "aabbccddeeff" (colons anywhere are ignored).
  static std::array<uint8_t, 6> parseMacAddress(const std::string& name, const std::string& text);
  // The text before the first separator and from one character after its
  // start; argparse::ArgumentError when there is none.
  static std::pair<std::string, std::string> splitAtSeparator(const std::string& text,
                                                              const std::string& separator);

 protected:
  std::ostringstream info_;    // "Info:" section; subclasses append lines
  std::ostringstream syntax_;  // "Syntax:" section; subclasses append lines

 private:
  std::unique_ptr<CmdSession> answer(const std::string& message, uint8_t returnValue) const;

  std::string name_;
  std::string description_;
  std::string fullName_;
  std::vector<std::shared_ptr<CmdParser>> subcommands_;
};

}  // namespace zun

#endif  // ZUN_CMD_PARSER_H
