// LTTng-UST provider of the application.
#undef TRACEPOINT_PROVIDER
// Every event below belongs to this provider; a session enables them by names such as
// com_talvoren_zun_diaghandler:ERROR.
#define TRACEPOINT_PROVIDER com_talvoren_zun_diaghandler

#undef TRACEPOINT_INCLUDE
// Names this header so that tracepoint-event.h, included at the end, reads it again with
// TRACEPOINT_HEADER_MULTI_READ set, which the guard below lets through.
#define TRACEPOINT_INCLUDE "diaghandler_tp.h"

#if !defined(ZUN_DIAGHANDLER_TP_H) || defined(TRACEPOINT_HEADER_MULTI_READ)
#define ZUN_DIAGHANDLER_TP_H

#include <lttng/tracepoint.h>
#include <stdint.h>
#include <sys/types.h>

// One payload of process id, process name, file and line, and message, shared by three events that
// differ only in the loglevel they carry.
TRACEPOINT_EVENT_CLASS(com_talvoren_zun_diaghandler, line,
    TP_ARGS(const pid_t, pid, const char*, proc, const char*, fileAndLine, const char*, msg),
    TP_FIELDS(
        ctf_integer(pid_t, pid, pid)
        ctf_string(proc, proc)
        ctf_string(fileAndLine, fileAndLine)
        ctf_string(msg, msg)))

TRACEPOINT_EVENT_INSTANCE(com_talvoren_zun_diaghandler, line, ERROR,
    TP_ARGS(const pid_t, pid, const char*, proc, const char*, fileAndLine, const char*, msg))
TRACEPOINT_LOGLEVEL(com_talvoren_zun_diaghandler, ERROR, TRACE_ERR)

TRACEPOINT_EVENT_INSTANCE(com_talvoren_zun_diaghandler, line, INFO,
    TP_ARGS(const pid_t, pid, const char*, proc, const char*, fileAndLine, const char*, msg))
TRACEPOINT_LOGLEVEL(com_talvoren_zun_diaghandler, INFO, TRACE_INFO)

TRACEPOINT_EVENT_INSTANCE(com_talvoren_zun_diaghandler, line, DEBUG,
    TP_ARGS(const pid_t, pid, const char*, proc, const char*, fileAndLine, const char*, msg))
TRACEPOINT_LOGLEVEL(com_talvoren_zun_diaghandler, DEBUG, TRACE_DEBUG_LINE)

#endif  // ZUN_DIAGHANDLER_TP_H

#include <lttng/tracepoint-event.h>
