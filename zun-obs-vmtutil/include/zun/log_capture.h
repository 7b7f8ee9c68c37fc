// In-memory log backend for unit tests and fuzzers.
//
// Every enabled log call is formatted exactly as in production and then
// recorded here instead of being handed to LTTng.  Tests read the records,
// switch recording off (the call then still formats but keeps nothing), or
// disable logging as a whole to check that disabled calls cost nothing.
#ifndef ZUN_LOG_CAPTURE_H
#define ZUN_LOG_CAPTURE_H

#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

namespace zun {
namespace log {

enum class Provider { VmtUtil, DiagHandler };
enum class Level { ERROR, INFO, DEBUG, CMD_START, CMD_END };

const char* providerName(Provider p);  // "com_talvoren_zun_vmtutil", ...
const char* levelName(Level l);        // "ERROR", "INFO", ...

struct Record {
  Provider provider;
  Level level;
  pid_t pid;
  std::string proc;
  std::string fileAndLine;  // empty for command events
  std::string msg;          // cmdLine for CMD_START, empty for CMD_END
  uint16_t cmdId = 0;
  uint8_t retVal = 0;
};

namespace capture {

namespace detail {
extern bool g_enabled;
}

inline bool enabled() { return detail::g_enabled; }

void emit(Provider provider, Level level, pid_t pid, const char* proc, const char* fileAndLine,
          const char* msg);
void cmdStart(uint16_t cmdId, const char* cmdLine);
void cmdEnd(uint16_t cmdId, uint8_t retVal);

// Control, for tests.
void setEnabled(bool on);          // default on
void setRecording(bool on);        // default on; off: format, keep nothing
void clear();
const std::vector<Record>& records();

// The messages of one level, in order; and whether some record of that
// level has exactly this message.
std::vector<std::string> messages(Level level);
bool contains(Level level, const std::string& msg);

}  // namespace capture
}  // namespace log
}  // namespace zun

#endif  // ZUN_LOG_CAPTURE_H
