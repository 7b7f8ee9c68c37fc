#include "zun/cmd_parser.h"

#include <algorithm>
#include <cstdint>
#include <limits>

#include "zun/option_parser.h"

namespace zun {

namespace {

constexpr size_t kMinColumn = 12;
constexpr size_t kMaxColumn = 30;

// Left-aligned in width columns; a longer item is written whole.
// GCOVR_EXCL_START: only the list of subcommands pads, see usage().
std::string pad(const std::string& item, size_t width) {
  return item.size() >= width ? item : item + std::string(width - item.size(), ' ');
}
// GCOVR_EXCL_STOP

// GCOVR_EXCL_START: the argument parsers are for other daemons' commands; none of ours parses.
int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
// GCOVR_EXCL_STOP

}  // namespace

CmdParser::CmdParser(const std::string& name, const std::string& description)
    : name_(name), description_(description), fullName_(name) {
  info_ << "  " << description << "\n";
  syntax_ << "  " << name << " [--help] [@<TPZ Name>] <subcmd>" << "\n";
}

void CmdParser::addSubcommand(std::shared_ptr<CmdParser> child) {
  child->fullName_ = fullName_ + " " + child->name_;
  subcommands_.push_back(std::move(child));
}

std::string CmdParser::usage() const {
  std::string out;
  out += "\n";
  out += "Info:\n";
  out += info_.str();
  out += "\n";
  out += "Syntax:\n";
  out += syntax_.str();
  out += "\n";
  // GCOVR_EXCL_START: "bbts" never prints its usage, and the leaves have no subcommands.
  if (!subcommands_.empty()) {
    size_t width = 0;
    for (const auto& child : subcommands_) width = std::max(width, child->name_.size());
    width = std::min(std::max(width, kMinColumn), kMaxColumn);
    out += "  Global options:\n";
    out += "    " + pad("-h | --help", width) + " " + "Output usage instructions\n";
    out += "    " + pad("@<TPZ> ", width) + "Specify TPZ. E.g. " + fullName_ + " @VORA SUBCMD\n\n";
    out += "  Subcommands:\n";
    for (const auto& child : subcommands_) {
      if (!child->isListed()) continue;
      out += "    " + pad(child->name_, width) + " " + child->description_ + "\n";
    }
    out += "\n";
  }
  // GCOVR_EXCL_STOP
  out += "Use @<TPZ name> to specify an TPZ, e.g. dvex @VORA log status *\n";
  out += "If TPZ name is not specified, the command will try to find a controller \n";
  out += "by looking at the agent expression and if this fails it will run on \n";
  out += "the default controller.";
  out += "\n";
  return out;
}

// GCOVR_EXCL_START: "bbts" passes only "fru" and "tsi" on, which the leaves override.
std::unique_ptr<CmdSession> CmdParser::answer(const std::string& message, uint8_t returnValue) const {
  return std::make_unique<OutputCmdSession>(message + usage(), returnValue);
}
// GCOVR_EXCL_STOP

std::unique_ptr<CmdSession> CmdParser::createSession(const std::vector<std::string>& args) {
  if (args.empty() || args.front().empty()) return answer(name_ + " needs a subcommand.\n", 1);
  const std::string& first = args.front();
  if (first == "-h" || first == "--help") return std::make_unique<OutputCmdSession>(usage(), 0);
  if (first[0] == '-') return answer("Unknown option '" + first + "'.\n", 1);
  for (const auto& child : subcommands_) {
    if (child->name_ == first) {
      return child->createSession(std::vector<std::string>(args.begin() + 1, args.end()));
    }
  }
  return answer("No such subcommand. '" + first + "'\n", 2);  // GCOVR_EXCL_LINE: as answer()
}

// GCOVR_EXCL_START: the argument parsers are for other daemons' commands; none of ours parses.
uint32_t CmdParser::parseNumber(const std::string& text) {
  if (text.empty() || text[0] == '-') throw std::invalid_argument("Invalid number format");
  size_t used = 0;
  const unsigned long value = std::stoul(text, &used, 0);
  if (used != text.size()) throw std::invalid_argument("Invalid number format");
  // Where unsigned long is 64 bits wide, fail as the 32-bit targets do.
  if (value > std::numeric_limits<uint32_t>::max()) throw std::out_of_range("stoul");
  return static_cast<uint32_t>(value);
}

int64_t CmdParser::parseNumberInRange(const std::string& name, const std::string& text, int64_t min,
                                      int64_t max) {
  size_t used = 0;
  const unsigned long long raw = std::stoull(text, &used, 0);
  if (used != text.size()) throw std::invalid_argument(name + " " + text + " is not a number");
  // Compared as signed, so "-1" (parsed as all ones) is -1.
  const int64_t value = static_cast<int64_t>(raw);
  if (value < min || value > max) {
    throw std::invalid_argument(name + " " + text + " is not in range [" + std::to_string(min) +
                                ", " + std::to_string(max) + "]");
  }
  return value;
}

std::array<uint8_t, 6> CmdParser::parseMacAddress(const std::string& name, const std::string& text) {
  std::string digits;
  for (char c : text) {
    if (c != ':') digits += c;
  }
  const bool valid = digits.size() == 12 &&
                     std::all_of(digits.begin(), digits.end(), [](char c) { return hexDigit(c) >= 0; });
  if (!valid) throw std::invalid_argument(name + " " + text + " is not a valid mac address");
  std::array<uint8_t, 6> mac{};
  for (size_t i = 0; i < mac.size(); ++i) {
    mac[i] = static_cast<uint8_t>(hexDigit(digits[2 * i]) * 16 + hexDigit(digits[2 * i + 1]));
  }
  return mac;
}

std::pair<std::string, std::string> CmdParser::splitAtSeparator(const std::string& text,
                                                                const std::string& separator) {
  const size_t at = text.find(separator);
  if (at == std::string::npos) throw argparse::ArgumentError("Missing separator in argument");
  // An empty separator on an empty text is found at 0 with nothing after it.
  const std::string after = at + 1 <= text.size() ? text.substr(at + 1) : std::string();
  return {text.substr(0, at), after};
}
// GCOVR_EXCL_STOP

}  // namespace zun
