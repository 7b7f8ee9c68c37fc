/*
 * Turns comma-separated name lists into options and parses argument vectors against them. parse()
 * walks a copy of the arguments from the front, handing short clusters to parseShortCluster and
 * long names to each option's matchLong, which erases what it uses. Actions run as each option is
 * met, so a later error leaves earlier actions done. The parser owns and deletes its options, and
 * a Binder hands its option over only when the Binder is destroyed.
 */
#include "zun/option_parser.h"

#include <cstdio>
#include <utility>

namespace zun {
namespace bits {

namespace {

// Strips spaces and tabs at both ends: " \t-v\t " gives "-v", and blanks only give an empty
// string.
std::string trim(const std::string& s) {
  const char* blanks = " \t";
  const size_t first = s.find_first_not_of(blanks);
  if (first == std::string::npos) return std::string();
  const size_t last = s.find_last_not_of(blanks);
  return s.substr(first, last - first + 1);
}

// An empty list has no pieces at all, so it ends up as "No valid option
// name"; otherwise every comma splits, and a trailing one leaves an empty
// piece behind.
std::vector<std::string> splitNames(const std::string& list) {
  std::vector<std::string> pieces;
  if (list.empty()) return pieces;
  size_t start = 0;
  for (;;) {
    const size_t comma = list.find(',', start);
    if (comma == std::string::npos) {
      pieces.push_back(list.substr(start));
      return pieces;
    }
    pieces.push_back(list.substr(start, comma - start));
    start = comma + 1;
  }
}

}  // namespace

// A later short or long name overwrites an earlier one. One character, or '-' plus one character,
// is a short name, so "--" gives '-'. Other pieces become long names, with "--" prepended when
// missing, so every long name ends up at least four characters long: "ab" gives "--ab", and "--x"
// throws.
NormalOption::NormalOption(const char* names) {
  if (names == nullptr) throw argparse::Error("Zero-string in option csv list");
  for (const std::string& raw : splitNames(names)) {
    const std::string piece = trim(raw);
    if (piece.empty()) throw argparse::Error("Empty string in option list");
    if (piece.size() == 1) {
      shortName_ = piece[0];
    } else if (piece.size() == 2 && piece[0] == '-') {
      shortName_ = piece[1];
    } else if (piece.compare(0, 2, "--") != 0) {
      if (piece[0] == '-') throw argparse::Error("Long option specified with only one '-'.");
      longName_ = "--" + piece;
    } else {
      if (piece.size() < 4) throw argparse::Error("Too short long option");
      longName_ = piece;
    }
  }
  if (!longName_.empty()) {
    displayName_ = longName_;
  } else if (shortName_ != 0) {
    displayName_ = std::string("-") + shortName_;
  } else {
    throw argparse::Error(std::string("No valid option name specified: ") + names);
  }
}

void NormalOption::consume(std::vector<std::string>& args) {
  if (numArgs() > 1) {
    throw argparse::InternalError("internal error: consume() must be overrided for options with > 1 arguments");
  }
  // This is checked before front() is read. An option with only a short name is named by its bare
  // character, e.g. "n".
  if (args.size() < numArgs()) {
    throw argparse::MissingArgumentError("Too few arguments for option " +
                                         (longName_.empty() ? std::string(1, shortName_) : longName_));
  }
  if (args.front().empty()) throw argparse::ParseError("null arg");
  consume_arg(args.front());
  args.erase(args.begin());
}

// Only an exact match counts, so "--help=1" does not match "--help". Erasing the name first puts
// the option's value at the front for consume().
bool NormalOption::matchLong(std::vector<std::string>& args) {
  if (longName_.empty() || args.empty() || args.front() != longName_) return false;
  args.erase(args.begin());
  consume(args);
  return true;
}

// Options that take a value override this; the base version throws Error, not a ParseError.
void NormalOption::consume_arg(const std::string& /*value*/) {
  throw argparse::Error("internal error. consume_arg not overloaded");
}

void BoolOption::consume(std::vector<std::string>& /*args*/) {
  for (const Action& action : actions_) action();
}

}  // namespace bits

namespace argparse {

OptionParser::Binder::~Binder() {
  // add() reserved the slot, so this cannot throw.
  if (option_) parser_.append(option_.release());
}

// target is cleared before the option is built, so it is false even when the names throw. The
// action keeps a pointer, so target must outlive any parsing.
OptionParser::Binder& OptionParser::Binder::bind(bool& target) {
  target = false;
  auto option = std::make_unique<bits::BoolOption>(names_);
  bool* flag = &target;
  option->addAction([flag] { *flag = true; });
  option_ = std::move(option);
  return *this;
}

OptionParser::~OptionParser() {
  for (bits::OptionBase* option : options_) {
    if (option == nullptr) {
      std::printf("WARNING: nullptr in _option vector ???\n");
      continue;
    }
    delete option;
  }
}

OptionParser::Binder OptionParser::add(const char* names) {
  // Growing the vector here lets the push_back in ~Binder proceed without allocating.
  options_.reserve(options_.size() + 1);
  return Binder(*this, names);
}

void OptionParser::append(bits::OptionBase* option) { options_.push_back(option); }

// Arguments under two characters, such as "" and "-", and those not starting with '-' are
// positional and keep their order.
std::vector<std::string> OptionParser::parse(const std::vector<std::string>& args) {
  std::vector<std::string> rest(args);
  std::vector<std::string> positional;
  while (!rest.empty()) {
    const std::string a = rest.front();
    if (a.size() < 2) {
      positional.push_back(a);
      rest.erase(rest.begin());
    } else if (a[0] == '-' && a[1] != '-') {
      rest.erase(rest.begin());
      parseShortCluster(a, rest);
    } else if (a[0] == '-') {
      // No long name can be "--", so a bare "--" is always reported as unknown.
      bool matched = false;
      for (bits::OptionBase* option : options_) {
        if (option != nullptr && option->matchLong(rest)) {
          matched = true;
          break;
        }
      }
      if (!matched) throw UnknownOptionError("Unknown option " + a);
    } else {
      positional.push_back(a);
      rest.erase(rest.begin());
    }
  }
  return positional;
}

void OptionParser::parseShortCluster(const std::string& cluster, std::vector<std::string>& rest) {
  // The first option declared with a given character wins. Values come from rest, not from the
  // cluster: "-fv x" gives -f the value "x", then runs -v.
  for (size_t i = 1; i < cluster.size(); ++i) {
    const char c = cluster[i];
    bits::OptionBase* found = nullptr;
    for (bits::OptionBase* option : options_) {
      // An option without a short name must not match a NUL in the cluster.
      if (option != nullptr && option->shortName() != 0 && option->shortName() == c) {
        found = option;
        break;
      }
    }
    if (found == nullptr) throw UnknownOptionError(std::string("Unknown option '-") + c + "'");
    // This is checked here so that the message says "-f" rather than "f".
    if (rest.size() < found->numArgs()) {
      throw MissingArgumentError(std::string("Too few arguments for option -") + c);
    }
    found->consume(rest);
  }
}

}  // namespace argparse
}  // namespace zun
