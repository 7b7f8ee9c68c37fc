// Process name recorded as `proc` by every event of the utility provider.
#ifndef ZUN_TRACE_PROC_H
#define ZUN_TRACE_PROC_H

extern "C" {
// Starts as "vmtutil".  The setter stores the pointer, not a copy: the text
// must live for the rest of the process.
extern const char* zunVmtUtilTraceProcField;
void zunVmtUtilSetTraceProcField(const char* name);
}

#endif  // ZUN_TRACE_PROC_H
