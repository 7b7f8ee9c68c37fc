// Instantiates the utility library's LTTng-UST provider.
#define TRACEPOINT_CREATE_PROBES
#define TRACEPOINT_DEFINE
#include "vmtutil_tp.h"
