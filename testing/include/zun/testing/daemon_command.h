// The command line that starts zun-diaghandler in tests.
//
// ZUN_DAEMON_COMMAND, when set and not empty, is that command split at
// blanks: a daemon built elsewhere, or one run through a wrapper or an
// emulator, e.g. "qemu-arm -L /usr/arm-linux-gnueabihf build-armhf/.../zun-diaghandler".
// The wrapper must exec the daemon (the tests signal and read /proc of the
// pid they started).  Unset, it is the daemon built in this tree.
#ifndef ZUN_TESTING_DAEMON_COMMAND_H
#define ZUN_TESTING_DAEMON_COMMAND_H

#include <string>
#include <vector>

namespace zun::testing {

std::vector<std::string> daemonCommand();

// True when ZUN_DAEMON_COMMAND names the daemon rather than this tree's
// build: the tests cannot know how that one was configured.
bool daemonFromEnvironment();

}  // namespace zun::testing

#endif
