// Arbitrary argument lists, split from the input at NUL bytes, parsed by an
// OptionParser with a few options and handed to a command tree's
// createSession and to the argument parsing functions.
//
// Checked: only the documented exceptions come out, positional arguments
// keep their order, and createSession always yields a session.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "zun/cmd_parser.h"
#include "zun/log_capture.h"
#include "zun/option_parser.h"

namespace {

class FileOption : public zun::bits::NormalOption {
 public:
  FileOption(const char* names, std::vector<std::string>& seen) : NormalOption(names), seen_(seen) {}
  void consume_arg(const std::string& value) override { seen_.push_back(value); }

 private:
  std::vector<std::string>& seen_;
};

// Parses its arguments as the real leaves do.
class Leaf : public zun::CmdParser {
 public:
  Leaf() : CmdParser("fru", "leaf") {}
  std::unique_ptr<zun::CmdSession> createSession(const std::vector<std::string>& args) override {
    bool help = false;
    zun::argparse::OptionParser parser;
    parser.add("-h, --help").bind(help);
    try {
      const std::vector<std::string> rest = parser.parse(args);
      return std::make_unique<zun::OutputCmdSession>(help ? usage() : std::to_string(rest.size()), 0);
    } catch (const zun::argparse::ParseError& e) {
      return std::make_unique<zun::OutputCmdSession>(e.what() + usage(), 1);
    }
  }
};

// True if every element of part occurs in whole, in the same order.
bool isSubsequence(const std::vector<std::string>& part, const std::vector<std::string>& whole) {
  size_t i = 0;
  for (const std::string& w : whole) {
    if (i < part.size() && part[i] == w) ++i;
  }
  return i == part.size();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zun::log::capture::setRecording(false);
  std::vector<std::string> args;
  std::string current;
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      args.push_back(current);
      current.clear();
    } else {
      current += static_cast<char>(data[i]);
    }
  }
  if (size > 0) args.push_back(current);

  // Option parser.
  {
    bool help = false;
    bool verbose = false;
    std::vector<std::string> files;
    zun::argparse::OptionParser parser;
    parser.add("-h, --help").bind(help);
    parser.add("v, verbose").bind(verbose);
    parser.append(new FileOption("-f, --file", files));
    try {
      const std::vector<std::string> positional = parser.parse(args);
      if (!isSubsequence(positional, args)) std::abort();
      if (positional.size() + files.size() > args.size()) std::abort();
    } catch (const zun::argparse::ParseError&) {
    }
  }

  // Command tree.
  {
    auto root = std::make_shared<zun::CmdParser>("bbts", "root");
    auto inner = std::make_shared<zun::CmdParser>("x", "inner");
    root->addSubcommand(std::make_shared<Leaf>());
    root->addSubcommand(inner);
    inner->addSubcommand(std::make_shared<zun::CmdParser>("y", "deep"));
    if (!root->createSession(args)) std::abort();
  }

  // Argument parsing functions.
  for (size_t i = 0; i < args.size() && i < 8; ++i) {
    const std::string& a = args[i];
    try {
      zun::CmdParser::parseNumber(a);
    } catch (const std::invalid_argument&) {
    } catch (const std::out_of_range&) {
    }
    try {
      zun::CmdParser::parseNumberInRange("n", a, -100, 100);
    } catch (const std::invalid_argument&) {
    } catch (const std::out_of_range&) {
    }
    try {
      zun::CmdParser::parseMacAddress("mac", a);
    } catch (const std::invalid_argument&) {
    }
    try {
      zun::CmdParser::splitAtSeparator(a, i + 1 < args.size() ? args[i + 1] : "=");
    } catch (const zun::argparse::ArgumentError&) {
    }
  }
  return 0;
}
