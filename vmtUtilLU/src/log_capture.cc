/*
 * An in-memory sink for log events. emit, cmdStart and cmdEnd append Record values to one
 * function-local static vector, and messages, contains and records read it back. A null string is
 * stored as "(null)". When g_recording is false, every append is skipped. detail::g_enabled is
 * only stored here; the log tests show that clearing it stops the ZUN_ macros from formatting or
 * evaluating arguments.
 */
#include "zun/log_capture.h"

#include "zun/trace_proc.h"

#include <algorithm>

namespace zun {
namespace log {

const char* providerName(Provider p) {
  // Any provider other than VmtUtil gets the diaghandler name.
  return p == Provider::VmtUtil ? "com_talvoren_zun_vmtutil" : "com_talvoren_zun_diaghandler";
}

const char* levelName(Level l) {
  switch (l) {
    case Level::ERROR: return "ERROR";
    case Level::INFO: return "INFO";
    case Level::DEBUG: return "DEBUG";
    case Level::CMD_START: return "CMD_START";
    case Level::CMD_END: return "CMD_END";
  }
  // Reached only for a value outside the listed enumerators.
  return "?";
}

namespace capture {
namespace detail {
// Kept in detail with external linkage, unlike g_recording, so other code can read it. Both flags
// start true.
bool g_enabled = true;
}

namespace {
bool g_recording = true;

std::vector<Record>& store() {
  // Built on first call, so an event emitted while other statics are being initialised still finds
  // a constructed vector.
  static std::vector<Record> records;
  return records;
}

// Maps null to "(null)" so that every stored field has text.
const char* orNull(const char* s) { return s ? s : "(null)"; }
}  // namespace

void emit(Provider provider, Level level, pid_t pid, const char* proc, const char* fileAndLine,
          const char* msg) {
  if (!g_recording) return;
  store().push_back(Record{provider, level, pid, orNull(proc), orNull(fileAndLine), orNull(msg)});
}

void cmdStart(uint16_t cmdId, const char* cmdLine) {
  if (!g_recording) return;
  // Command events have no source site, so fileAndLine is empty. proc is the trace proc field
  // current at the time of the call.
  Record r{Provider::VmtUtil, Level::CMD_START, getpid(), orNull(zunVmtUtilTraceProcField), "",
           orNull(cmdLine)};
  r.cmdId = cmdId;
  store().push_back(r);
}

void cmdEnd(uint16_t cmdId, uint8_t retVal) {
  if (!g_recording) return;
  Record r{Provider::VmtUtil, Level::CMD_END, getpid(), orNull(zunVmtUtilTraceProcField), "", ""};
  r.cmdId = cmdId;
  r.retVal = retVal;
  store().push_back(r);
}

void setEnabled(bool on) { detail::g_enabled = on; }
void setRecording(bool on) { g_recording = on; }
void clear() { store().clear(); }
const std::vector<Record>& records() { return store(); }

std::vector<std::string> messages(Level level) {
  std::vector<std::string> out;
  for (const Record& r : store()) {
    if (r.level == level) out.push_back(r.msg);
  }
  return out;
}

bool contains(Level level, const std::string& msg) {
  return std::any_of(store().begin(), store().end(),
                     [&](const Record& r) { return r.level == level && r.msg == msg; });
}

}  // namespace capture
}  // namespace log
}  // namespace zun
