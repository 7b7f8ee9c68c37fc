// Command requests as a broken or hostile shell might send them, each with
// the answer the daemon owes it: a wrong sub-message number (none), a bad
// or missing protocol version (a reject), an argument area that runs past
// the message, is empty, holds another count of arguments than it says,
// ends without its NUL, or holds empty arguments.
#ifndef ZUN_DSIM_SIM_MALFORMED_REQUESTS_H
#define ZUN_DSIM_SIM_MALFORMED_REQUESTS_H

#include <string>
#include <vector>

#include "sim_shell_commands.h"
#include "sim_world.h"
#include "zun/submessage.h"

namespace zun {
namespace dsim {

struct RawRequest {
  // What the request amounts to, as the shell shows it (and the status
  // checks read it: a status asked for this way is read whole as well).
  std::vector<std::string> args;
  Bytes bytes;
  Expected expected;
};

// Every form, for the tests; randomMalformedRequest picks one of them.
std::vector<RawRequest> malformedRequests(ZunObsRoutineId srcRoutine);
RawRequest randomMalformedRequest(Random& r, ZunObsRoutineId srcRoutine);

}  // namespace dsim
}  // namespace zun

#endif  // ZUN_DSIM_SIM_MALFORMED_REQUESTS_H
