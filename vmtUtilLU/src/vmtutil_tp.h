// LTTng-UST provider of the utility library.
#undef TRACEPOINT_PROVIDER
// Every event macro below repeats this provider name as its first argument, so the two must stay
// identical.
#define TRACEPOINT_PROVIDER com_talvoren_zun_vmtutil

#undef TRACEPOINT_INCLUDE
// When it generates probes, LTTng includes this header again under this name with
// TRACEPOINT_HEADER_MULTI_READ set. The include guard lets that second read through, so the name
// must match how the file is found.
#define TRACEPOINT_INCLUDE "vmtutil_tp.h"

#if !defined(ZUN_VMTUTIL_TP_H) || defined(TRACEPOINT_HEADER_MULTI_READ)
#define ZUN_VMTUTIL_TP_H

#include <lttng/tracepoint.h>
#include <stdint.h>
#include <sys/types.h>

// The ERROR, INFO and DEBUG events share the field layout of this line class: pid, process name,
// file-and-line and message. Each is set to its own log level. CMD_START and CMD_END are separate
// events that record a 16-bit command id. CMD_START adds the command line, and CMD_END adds an
// 8-bit return value; both are at TRACE_DEBUG_PROGRAM. The ctf_string fields copy the text into
// the trace when the event fires.
TRACEPOINT_EVENT_CLASS(com_talvoren_zun_vmtutil, line,
    TP_ARGS(const pid_t, pid, const char*, proc, const char*, fileAndLine, const char*, msg),
    TP_FIELDS(
        ctf_integer(pid_t, pid, pid)
        ctf_string(proc, proc)
        ctf_string(fileAndLine, fileAndLine)
        ctf_string(msg, msg)))

TRACEPOINT_EVENT_INSTANCE(com_talvoren_zun_vmtutil, line, ERROR,
    TP_ARGS(const pid_t, pid, const char*, proc, const char*, fileAndLine, const char*, msg))
TRACEPOINT_LOGLEVEL(com_talvoren_zun_vmtutil, ERROR, TRACE_ERR)

TRACEPOINT_EVENT_INSTANCE(com_talvoren_zun_vmtutil, line, INFO,
    TP_ARGS(const pid_t, pid, const char*, proc, const char*, fileAndLine, const char*, msg))
TRACEPOINT_LOGLEVEL(com_talvoren_zun_vmtutil, INFO, TRACE_INFO)

TRACEPOINT_EVENT_INSTANCE(com_talvoren_zun_vmtutil, line, DEBUG,
    TP_ARGS(const pid_t, pid, const char*, proc, const char*, fileAndLine, const char*, msg))
TRACEPOINT_LOGLEVEL(com_talvoren_zun_vmtutil, DEBUG, TRACE_DEBUG_LINE)

TRACEPOINT_EVENT(com_talvoren_zun_vmtutil, CMD_START,
    TP_ARGS(const pid_t, pid, const char*, proc, uint16_t, cmdId, const char*, cmdLine),
    TP_FIELDS(
        ctf_integer(pid_t, pid, pid)
        ctf_string(proc, proc)
        ctf_integer(uint16_t, cmdId, cmdId)
        ctf_string(cmdLine, cmdLine)))
TRACEPOINT_LOGLEVEL(com_talvoren_zun_vmtutil, CMD_START, TRACE_DEBUG_PROGRAM)

TRACEPOINT_EVENT(com_talvoren_zun_vmtutil, CMD_END,
    TP_ARGS(const pid_t, pid, const char*, proc, uint16_t, cmdId, uint8_t, retVal),
    TP_FIELDS(
        ctf_integer(pid_t, pid, pid)
        ctf_string(proc, proc)
        ctf_integer(uint16_t, cmdId, cmdId)
        ctf_integer(uint8_t, retVal, retVal)))
TRACEPOINT_LOGLEVEL(com_talvoren_zun_vmtutil, CMD_END, TRACE_DEBUG_PROGRAM)

#endif  // ZUN_VMTUTIL_TP_H

#include <lttng/tracepoint-event.h>
