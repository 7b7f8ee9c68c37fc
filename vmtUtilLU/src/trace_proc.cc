/*
 * Holds a C-linkage process-name string, "vmtutil" by default. The setter stores the caller's
 * pointer and does not copy the text.
 */
#include "zun/trace_proc.h"

extern "C" {
const char* zunVmtUtilTraceProcField = "vmtutil";

void zunVmtUtilSetTraceProcField(const char* name) { zunVmtUtilTraceProcField = name; }
}
