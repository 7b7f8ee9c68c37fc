#include "FatalError.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "DiagHandlerApp.h"

namespace zun {

namespace {

// A world's name as the environment gives it may hold anything: shown
// printable and short.
constexpr size_t kWorldShown = 64;

std::string printable(const std::string& text, size_t max) {
  std::string out;
  for (char c : text.substr(0, max)) out += c >= 0x20 && c < 0x7F ? c : '?';
  return text.size() > max ? out + "..." : out;
}

}  // namespace

std::string itcWorldCheck() {
  const char* world = std::getenv("ZUN_ITC_WORLD");
  if (world == nullptr) return "that the ITC platform is running";
  return "that the ITC platform is running for the world \"" + printable(world, kWorldShown) +
         "\" (ZUN_ITC_WORLD)";
}

std::string fatalLine(const std::runtime_error& e) {
  const auto* step = dynamic_cast<const StartupError*>(&e);
  std::string line = std::string(kDiagHandlerName) + ": " + (step != nullptr ? step->failed() : "fatal error") +
                     ": " + e.what();
  if (step != nullptr && !step->check().empty()) line += "; check " + step->check();
  for (char& c : line) {
    if (static_cast<unsigned char>(c) < 0x20) c = ' ';
  }
  return line + "\n";
}

void writeFatalLine(int fd, const std::runtime_error& e) {
  const std::string line = fatalLine(e);
  ssize_t written;
  do {
    written = ::write(fd, line.data(), line.size());
  } while (written < 0 && errno == EINTR);
}

}  // namespace zun
