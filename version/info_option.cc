#include "zun/info_option.h"


namespace zun::build {

std::optional<int> answerInfoOption(int argc, const char* const argv[], const std::string& program,
                                    const std::string& help, std::FILE* out, const std::string& backend) {
  if (argc < 2) return std::nullopt;
  const std::string first = argv[1];
  std::string text;
  if (first == "-h" || first == "--help") {
    text = help;
  } else if (first == "--version") {
    text = versionText(program, backend);
  } else {
    return std::nullopt;
  }
  // A text nobody could read is no success (a full disk, a closed pipe).
  const bool written = std::fputs(text.c_str(), out) >= 0;
  return std::fflush(out) == 0 && written ? 0 : 1;
}

}  // namespace zun::build
