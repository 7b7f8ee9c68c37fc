// What the leaf commands under "bbts" share: the arguments are -h/--help and
// positional words, and a mistake is answered with a message, the node's
// usage text and return value 1.
#ifndef ZUN_LEAF_COMMAND_H
#define ZUN_LEAF_COMMAND_H

#include <string>
#include <vector>

namespace zun {

constexpr const char* kWrongNumberOfArguments = "Wrong number of arguments\n";
constexpr const char* kInvalidArgument = "Invalid argument\n";

// Fills positional and returns true, or returns false with the message that
// goes before the usage text: empty for help, the parser's text for an
// option it does not know.
bool parseLeafArguments(const std::vector<std::string>& args, std::vector<std::string>& positional,
                        std::string& message);

}  // namespace zun

#endif  // ZUN_LEAF_COMMAND_H
