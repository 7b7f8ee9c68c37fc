/*
 * Parses a leaf command's arguments, accepting only -h/--help plus positional words.
 */
#include "LeafCommand.h"

#include "zun/option_parser.h"

namespace zun {

bool parseLeafArguments(const std::vector<std::string>& args, std::vector<std::string>& positional,
                        std::string& message) {
  try {
    bool help = false;
    argparse::OptionParser parser;
    parser.add("-h, --help").bind(help);
    positional = parser.parse(args);
    if (!help) return true;
    // Clearing drops any text the caller left, so help prints the usage alone.
    message.clear();
  } catch (const argparse::ParseError& e) {
    message = e.what();
  }
  return false;
}

}  // namespace zun
