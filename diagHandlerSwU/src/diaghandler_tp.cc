// Instantiates the application's LTTng-UST provider.
#define TRACEPOINT_CREATE_PROBES
#define TRACEPOINT_DEFINE
#include "diaghandler_tp.h"
