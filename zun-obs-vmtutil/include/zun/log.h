// Log calls.
//
//   ZUN_ERROR(format, ...), ZUN_INFO(format, ...), ZUN_DEBUG(format, ...)
//   ZUN_ERROR_TEXT(const std::string&)   whole text, no per-site buffer
//   ZUN_CMD_START(cmdId, cmdLine), ZUN_CMD_END(cmdId, retVal)
//
// A source logs through the provider of its module: application sources are
// compiled with ZUN_LOG_MODULE_APP ("com_talvoren_zun_diaghandler", empty
// proc), everything else logs through "com_talvoren_zun_vmtutil" with proc =
// zunVmtUtilTraceProcField.  Command events exist in the utility provider only.
//
// The backend is chosen at build time:
//   ZUN_LOG_BACKEND_LTTNG    LTTng-UST tracepoints (production)
//   ZUN_LOG_BACKEND_CAPTURE  records every line in memory (unit tests, fuzzers)
//   ZUN_LOG_BACKEND_NONE     every call compiles to nothing
//
// A call whose event is disabled tests one flag and does nothing else: the
// arguments are not even evaluated.  An enabled call formats into two static
// buffers of its call site (fileAndLine and msg, 256 bytes each, cut at 255
// characters) and never allocates.
#ifndef ZUN_LOG_H
#define ZUN_LOG_H

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string_view>

#include "zun/trace_proc.h"

namespace zun {
namespace log {

// The part of a path after its last '/', or the whole path.
constexpr const char* baseName(const char* path) {
  const char* base = path;
  for (const char* p = path; *p != '\0'; ++p) {
    if (*p == '/') base = p + 1;
  }
  return base;
}

static_assert(std::string_view(baseName("a/b/c.cc")) == "c.cc", "what follows the last slash");
static_assert(std::string_view(baseName("plain.cc")) == "plain.cc", "a name without a slash");
static_assert(std::string_view(baseName("dir/")).empty(), "nothing after a trailing slash");

inline void formatFileAndLine(char (&buf)[256], const char* base, int line) {
  std::snprintf(buf, sizeof buf, "%s:%d", base, line);
}

}  // namespace log
}  // namespace zun

#if defined(ZUN_LOG_MODULE_APP)
#define ZUN_LOG_PROVIDER com_talvoren_zun_diaghandler
#define ZUN_LOG_PROVIDER_ID ::zun::log::Provider::DiagHandler
#define ZUN_LOG_PROC ""
#else
#define ZUN_LOG_PROVIDER com_talvoren_zun_vmtutil
#define ZUN_LOG_PROVIDER_ID ::zun::log::Provider::VmtUtil
#define ZUN_LOG_PROC zunVmtUtilTraceProcField
#endif

// ---------------------------------------------------------------------------
#if defined(ZUN_LOG_BACKEND_LTTNG)

#if defined(ZUN_LOG_MODULE_APP)
#include "diaghandler_tp.h"
#else
#include "vmtutil_tp.h"
#endif

#define ZUN_TP_ENABLED_(provider, event) tracepoint_enabled(provider, event)
#define ZUN_TP_ENABLED(event) ZUN_TP_ENABLED_(ZUN_LOG_PROVIDER, event)
#define ZUN_TP_EMIT_(provider, event, ...) do_tracepoint(provider, event, __VA_ARGS__)
#define ZUN_TP_EMIT(event, fileAndLine, msg) \
  ZUN_TP_EMIT_(ZUN_LOG_PROVIDER, event, getpid(), ZUN_LOG_PROC, fileAndLine, msg)

#define ZUN_CMD_START(cmdId, cmdLine)                                                   \
  do {                                                                                  \
    if (tracepoint_enabled(com_talvoren_zun_vmtutil, CMD_START)) {                      \
      do_tracepoint(com_talvoren_zun_vmtutil, CMD_START, getpid(), zunVmtUtilTraceProcField, \
                    static_cast<uint16_t>(cmdId), (cmdLine));                           \
    }                                                                                   \
  } while (0)
#define ZUN_CMD_END(cmdId, retVal)                                                      \
  do {                                                                                  \
    if (tracepoint_enabled(com_talvoren_zun_vmtutil, CMD_END)) {                        \
      do_tracepoint(com_talvoren_zun_vmtutil, CMD_END, getpid(), zunVmtUtilTraceProcField, \
                    static_cast<uint16_t>(cmdId), static_cast<uint8_t>(retVal));        \
    }                                                                                   \
  } while (0)

// ---------------------------------------------------------------------------
#elif defined(ZUN_LOG_BACKEND_CAPTURE)

#include "zun/log_capture.h"

#define ZUN_TP_ENABLED(event) (::zun::log::capture::enabled())
#define ZUN_TP_EMIT(event, fileAndLine, msg)                                                 \
  ::zun::log::capture::emit(ZUN_LOG_PROVIDER_ID, ::zun::log::Level::event, getpid(), ZUN_LOG_PROC, \
                            fileAndLine, msg)
#define ZUN_CMD_START(cmdId, cmdLine)                                                       \
  do {                                                                                      \
    if (::zun::log::capture::enabled())                                                     \
      ::zun::log::capture::cmdStart(static_cast<uint16_t>(cmdId), (cmdLine));              \
  } while (0)
#define ZUN_CMD_END(cmdId, retVal)                                                          \
  do {                                                                                      \
    if (::zun::log::capture::enabled())                                                     \
      ::zun::log::capture::cmdEnd(static_cast<uint16_t>(cmdId), static_cast<uint8_t>(retVal)); \
  } while (0)

// ---------------------------------------------------------------------------
#elif defined(ZUN_LOG_BACKEND_NONE)

#define ZUN_TP_ENABLED(event) false
#define ZUN_TP_EMIT(event, fileAndLine, msg) ((void)(fileAndLine), (void)(msg))
// The arguments stay referenced (never evaluated) so that a parameter used
// only in a command event does not become unused in this build.
#define ZUN_CMD_START(cmdId, cmdLine) \
  do {                                \
    if (false) {                      \
      (void)(cmdId);                  \
      (void)(cmdLine);                \
    }                                 \
  } while (0)
#define ZUN_CMD_END(cmdId, retVal) \
  do {                             \
    if (false) {                   \
      (void)(cmdId);               \
      (void)(retVal);              \
    }                              \
  } while (0)

#else
#error "Define one of ZUN_LOG_BACKEND_LTTNG, ZUN_LOG_BACKEND_CAPTURE, ZUN_LOG_BACKEND_NONE"
#endif
// ---------------------------------------------------------------------------

#define ZUN_LOG_AT_(event, ...)                                                        \
  do {                                                                                 \
    if (ZUN_TP_ENABLED(event)) {                                                       \
      static char zunLogFileAndLine_[256];                                             \
      static char zunLogMsg_[256];                                                     \
      static constexpr const char* zunLogBase_ = ::zun::log::baseName(__FILE__);       \
      ::zun::log::formatFileAndLine(zunLogFileAndLine_, zunLogBase_, __LINE__);        \
      std::snprintf(zunLogMsg_, sizeof zunLogMsg_, __VA_ARGS__);                       \
      ZUN_TP_EMIT(event, zunLogFileAndLine_, zunLogMsg_);                              \
    }                                                                                  \
  } while (0)

#define ZUN_ERROR(...) ZUN_LOG_AT_(ERROR, __VA_ARGS__)
#define ZUN_INFO(...) ZUN_LOG_AT_(INFO, __VA_ARGS__)
#define ZUN_DEBUG(...) ZUN_LOG_AT_(DEBUG, __VA_ARGS__)

// An ERROR line whose text is a std::string, passed whole (not cut at 255).
#define ZUN_ERROR_TEXT(text)                                                           \
  do {                                                                                 \
    if (ZUN_TP_ENABLED(ERROR)) {                                                       \
      static char zunLogFileAndLine_[256];                                             \
      static constexpr const char* zunLogBase_ = ::zun::log::baseName(__FILE__);       \
      ::zun::log::formatFileAndLine(zunLogFileAndLine_, zunLogBase_, __LINE__);        \
      ZUN_TP_EMIT(ERROR, zunLogFileAndLine_, (text).c_str());                          \
    }                                                                                  \
  } while (0)

#endif  // ZUN_LOG_H
