// zun-diagns: the remote diagnostics name service of a unit (see
// diag_ns_server.h).  Joins the ITC world of $ZUN_ITC_WORLD, owns the mailbox
// "zun-diagns", prints "zun-diagns ready world=W" once it serves and one line
// per event, and ends on SIGTERM or SIGINT.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "diag_ns_server.h"
#include "itc.h"
#include "zun/info_option.h"
#include "zun/wire.h"

namespace {

volatile sig_atomic_t g_stop = 0;
void onStop(int) { g_stop = 1; }

// A stop request is seen within this long.
constexpr int32_t kStopCheckMs = 500;

const char kUsage[] = "Usage: zun-diagns [-h | --help | --version]\n";

const char kHelp[] =
    "Usage: zun-diagns [-h | --help | --version]\n"
    "\n"
    "The remote diagnostics name service of a unit: owns the mailbox\n"
    "\"zun-diagns\", takes the subscriptions of other units' zun-diaghandler to\n"
    "service names, and tells them of every instance published, removed or gone\n"
    "in this unit's name server.  Prints \"zun-diagns ready world=NAME\" once it\n"
    "serves and one line per event, and ends on SIGTERM or SIGINT.\n"
    "\n"
    "Environment:\n"
    "  ZUN_ITC_WORLD  the ITC world to join (\"default\" when unset)\n"
    "\n"
    "Exit status: 0 after SIGTERM or SIGINT, 1 when it cannot join the world or\n"
    "create its mailbox, 2 for a wrong argument.\n"
    "\n"
    "See zun-diagns(1).\n";

}  // namespace

int main(int argc, char** argv) {
  if (auto code = zun::build::answerInfoOption(argc, argv, "zun-diagns", kHelp)) return *code;
  if (argc != 1) {
    std::fprintf(stderr, "zun-diagns: unexpected argument '%s'\n%s", argv[1], kUsage);
    return 2;
  }
  struct sigaction sa = {};
  sa.sa_handler = onStop;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  if (int rc = itc_init(1, 0, nullptr, nullptr, 0); rc != 0) {
    std::fprintf(stderr, "zun-diagns: no ITC world to join (error %d)\n", rc);
    return 1;
  }
  if (itc_create_mailbox("zun-diagns", 0) == ITC_NO_MBOX) {
    std::fprintf(stderr, "zun-diagns: mailbox \"zun-diagns\" cannot be created\n");
    itc_exit();
    return 1;
  }
  zun::diagns::DiagNsServer server([](const std::string& line) {
    std::printf("zun-diagns: %s\n", line.c_str());
    std::fflush(stdout);
  });
  const char* world = std::getenv("ZUN_ITC_WORLD");
  std::printf("zun-diagns ready world=%s\n", world != nullptr ? world : "default");
  std::fflush(stdout);
  while (!g_stop) {
    itc_msg* m = itc_receive(nullptr, kStopCheckMs, ITC_ANY_SENDER);
    if (m == nullptr) continue;
    server.handle(itc_sender(m), zun::wire::bytes(m), itc_size(m));
    itc_free(&m);
  }
  itc_exit();
  return 0;
}
