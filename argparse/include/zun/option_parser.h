// Option parser for the arguments of a command.
//
// Options are declared by a comma-separated list of names and bound to a
// target:
//
//   bool help;
//   OptionParser parser;
//   parser.add("-h, --help").bind(help);
//   std::vector<std::string> positional = parser.parse(args);
//
// bind() creates the option; the binder hands it to the parser when it is
// destroyed, i.e. at the end of the declaring statement.  parse() runs the
// actions of every option it meets and returns the remaining arguments in
// their original order.  Everything is reported by exceptions; nothing is
// logged.
#ifndef ZUN_OPTION_PARSER_H
#define ZUN_OPTION_PARSER_H

#include <cstddef>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace zun {
namespace argparse {

// A fault in an option declaration.
class Error : public std::runtime_error {
 public:
  explicit Error(const std::string& what) : std::runtime_error(what) {}
};

// Misuse of the option classes.
class InternalError : public std::runtime_error {
 public:
  explicit InternalError(const std::string& what) : std::runtime_error(what) {}
};

// A fault in the parsed arguments: the user's.
class ParseError : public std::runtime_error {
 public:
  explicit ParseError(const std::string& what) : std::runtime_error(what) {}
};

class UnknownOptionError : public ParseError {
 public:
  explicit UnknownOptionError(const std::string& what) : ParseError(what) {}
};

class MissingArgumentError : public ParseError {
 public:
  explicit MissingArgumentError(const std::string& what) : ParseError(what) {}
};

// A malformed argument value.
class ArgumentError : public ParseError {
 public:
  explicit ArgumentError(const std::string& what) : ParseError(what) {}
};

}  // namespace argparse

namespace bits {

class OptionBase {
 public:
  // The short option character, 0 for none.
  virtual char shortName() const = 0;
  // How many arguments follow the option.
  virtual size_t numArgs() const = 0;
  // Takes the option's arguments from the front of args.
  virtual void consume(std::vector<std::string>& args) = 0;
  // Consumes the option when args starts with its long name.
  virtual bool matchLong(std::vector<std::string>& args) = 0;
  virtual ~OptionBase() = default;
};

// An option with one argument, handed to consume_arg.
class NormalOption : public OptionBase {
 public:
  // names: "-h, --help", "h, help", ...  Throws argparse::Error.
  explicit NormalOption(const char* names);

  char shortName() const override { return shortName_; }
  size_t numArgs() const override { return 1; }
  void consume(std::vector<std::string>& args) override;
  bool matchLong(std::vector<std::string>& args) override;
  ~NormalOption() override = default;
  virtual void consume_arg(const std::string& value);

  // With its leading "--"; empty if none.
  const std::string& longName() const { return longName_; }
  // The long name, else "-" and the short character.
  const std::string& displayName() const { return displayName_; }

 private:
  char shortName_ = 0;
  std::string longName_;
  std::string displayName_;
};

// A flag: no argument; consume runs the actions in order.
class BoolOption : public NormalOption {
 public:
  using Action = std::function<void()>;

  explicit BoolOption(const char* names) : NormalOption(names) {}

  size_t numArgs() const override { return 0; }
  void consume(std::vector<std::string>& args) override;

  void addAction(Action action) { actions_.push_back(std::move(action)); }

 private:
  std::vector<Action> actions_;
};

}  // namespace bits

namespace argparse {

class OptionParser {
 public:
  // Made by add(); creates the option on bind() and appends it to the
  // parser when destroyed.
  class Binder {
   public:
    Binder(OptionParser& parser, const char* names) : parser_(parser), names_(names) {}
    Binder(const Binder&) = delete;
    Binder& operator=(const Binder&) = delete;
    ~Binder();

    // Sets target to false now and to true whenever the option is parsed.
    Binder& bind(bool& target);

   private:
    OptionParser& parser_;
    const char* names_;
    std::unique_ptr<bits::OptionBase> option_;
  };

  OptionParser() = default;
  OptionParser(const OptionParser&) = delete;
  OptionParser& operator=(const OptionParser&) = delete;
  ~OptionParser();

  Binder add(const char* names);

  // Takes ownership.  A null option is kept, skipped by parse and reported
  // on destruction.
  void append(bits::OptionBase* option);

  // Runs the options found in args; returns the positional arguments.
  std::vector<std::string> parse(const std::vector<std::string>& args);

 private:
  void parseShortCluster(const std::string& cluster, std::vector<std::string>& rest);

  std::vector<bits::OptionBase*> options_;  // owned, in declaration order
};

}  // namespace argparse
}  // namespace zun

#endif  // ZUN_OPTION_PARSER_H
