// zun-itc-broker [--world NAME]: the coordinator of one ITC world.
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "broker.h"
#include "itc_wire.h"
#include "zun/info_option.h"

namespace {

// Prints the usage text to stderr and returns 2, the exit status for a wrong argument.
int usage(const char *prog) {
  std::fprintf(stderr,
               "usage: %s [--world NAME]\n"
               "  NAME: letters, digits, '.', '_', '-', at most %zu characters;\n"
               "        default $ZUN_ITC_WORLD, else \"default\"\n",
               prog, zun::itc::kMaxWorldLen);
  return 2;
}

const char kHelp[] =
    "Usage: zun-itc-broker [--world NAME]\n"
    "\n"
    "Serves one ITC world of the platform stand-in: the mailboxes, their names\n"
    "and the name server of every process that joins the world.  Prints\n"
    "\"zun-itc-broker ready world=NAME\" once it serves, and ends on SIGTERM or\n"
    "SIGINT.\n"
    "\n"
    "Options:\n"
    "  --world NAME   the world to serve: letters, digits, '.', '_', '-'\n"
    "                 (default $ZUN_ITC_WORLD, else \"default\")\n"
    "  -h, --help     show this help and exit\n"
    "      --version  show the version and the build and exit\n"
    "\n"
    "Exit status: 0 after SIGTERM or SIGINT, 1 when it cannot serve the world\n"
    "(another broker serves it), 2 for a wrong argument.\n"
    "\n"
    "See zun-itc-broker(1).\n";

}  // namespace

int main(int argc, char **argv) {
  // When the info option handling yields a code, the process exits with it before any argument is
  // parsed.
  if (auto code = zun::build::answerInfoOption(argc, argv, "zun-itc-broker", kHelp)) return *code;
  std::string world;
  bool world_given = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // "--world NAME" takes the next argument as the world; a trailing "--world" with nothing after
    // it fails this test and the prefix test below, so it ends in usage. When --world appears more
    // than once, the last one wins.
    if (arg == "--world" && i + 1 < argc) {
      world = argv[++i];
      world_given = true;
    } else if (arg.rfind("--world=", 0) == 0) {
      // Skips the 8 characters of "--world=", so "--world=lab.1" gives "lab.1".
      world = arg.substr(8);
      world_given = true;
    } else {
      return usage(argv[0]);
    }
  }
  // The environment is consulted only when no --world was given at all; an explicitly given empty
  // value goes straight to the validity check.
  if (!world_given) world = zun::itc::world_from_env();
  if (!zun::itc::valid_world(world)) {
    std::fprintf(stderr, "zun-itc-broker: invalid world name\n");
    return usage(argv[0]);
  }

  // SIGTERM/SIGINT arrive through a signalfd, so the loop ends cleanly.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  // The signals must be blocked before the signalfd is made, so that they queue on the descriptor
  // instead of taking their default action and ending the process outside the loop.
  if (sigprocmask(SIG_BLOCK, &stop, nullptr) != 0) {
    std::perror("zun-itc-broker: sigprocmask");
    return 1;
  }
  int stop_fd = signalfd(-1, &stop, SFD_CLOEXEC | SFD_NONBLOCK);
  if (stop_fd < 0) {
    std::perror("zun-itc-broker: signalfd");
    return 1;
  }
  // With SIGPIPE ignored, a write to a peer that has gone fails with EPIPE instead of ending the
  // broker.
  signal(SIGPIPE, SIG_IGN);

  zun::itc::Broker broker(world);
  int err = broker.listen();
  // EADDRINUSE gets its own message because listen() reports it when another broker already serves
  // this world.
  if (err == EADDRINUSE) {
    std::fprintf(stderr, "zun-itc-broker: another broker already serves world \"%s\"\n",
                 world.c_str());
    return 1;
  }
  if (err != 0) {
    std::fprintf(stderr, "zun-itc-broker: cannot listen for world \"%s\": %s\n", world.c_str(),
                 std::strerror(err));
    return 1;
  }
  std::printf("zun-itc-broker ready world=%s\n", world.c_str());
  // The flush makes the ready line visible at once to a parent that reads stdout through a pipe,
  // where stdout would otherwise be fully buffered.
  std::fflush(stdout);
  int rc = broker.run(stop_fd);
  close(stop_fd);
  return rc;
}
