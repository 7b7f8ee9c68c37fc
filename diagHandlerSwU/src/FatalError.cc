#include "FatalError.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "DiagHandlerApp.h"
#include "qel/itc_wrapper.h"

namespace zun {

namespace {

// A world's name as the environment gives it may hold anything: shown
// printable and short.
constexpr size_t kWorldShown = 64;
// How long the line waits for room on a full non-blocking fd.
constexpr int kFullWaitMs = 1000;

std::string printable(const std::string& text, size_t max) {
  std::string out;
  for (char c : text.substr(0, max)) out += c >= 0x20 && c < 0x7F ? c : '?';
  return text.size() > max ? out + "..." : out;
}

}  // namespace

std::string itcWorldCheck(int initError) {
  const char* world = std::getenv("ZUN_ITC_WORLD");
  if (initError == EINVAL) {
    // Nothing runs or not: the library refused what it was given.
    if (world == nullptr) return "that the ITC library is the one this daemon was built for: it refused its settings";
    return "ZUN_ITC_WORLD: \"" + printable(world, kWorldShown) +
           "\" is no world name (1 to 64 letters, digits, '.', '_' or '-')";
  }
  if (world == nullptr) return "that the ITC platform is running";
  return "that the ITC platform is running for the world \"" + printable(world, kWorldShown) +
         "\" (ZUN_ITC_WORLD)";
}

std::string itcWorldCheck(const std::runtime_error& e) {
  const auto* itc = dynamic_cast<const qel::ITCException*>(&e);
  return itcWorldCheck(itc != nullptr ? itc->error() : 0);
}

std::string fatalLine(const std::runtime_error& e) {
  const auto* step = dynamic_cast<const StartupError*>(&e);
  std::string line = std::string(kDiagHandlerName) + ": " + (step != nullptr ? step->failed() : "fatal error") +
                     ": " + e.what();
  if (step != nullptr && !step->check().empty()) {
    // "failed; check", not "failed.; check"
    if (!line.empty() && line.back() == '.') line.pop_back();
    line += "; check " + step->check();
  }
  for (char& c : line) {
    if (static_cast<unsigned char>(c) < 0x20) c = ' ';
  }
  return line + "\n";
}

void writeFatalLine(int fd, const std::runtime_error& e) {
  const std::string line = fatalLine(e);
  size_t done = 0;
  while (done < line.size()) {
    const ssize_t written = ::write(fd, line.data() + done, line.size() - done);
    if (written > 0) {
      done += static_cast<size_t>(written);
    } else if (written < 0 && errno == EINTR) {
      continue;
    } else if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // A non-blocking fd that stays full for a second is given up: the
      // daemon is on its way out and must not hang here.
      pollfd p{fd, POLLOUT, 0};
      if (::poll(&p, 1, kFullWaitMs) <= 0) return;
    } else {
      return;
    }
  }
}

}  // namespace zun
