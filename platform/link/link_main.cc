// zun-itc-link: one end of a link between two units (platform/README.md).
#include <signal.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "link_end.h"
#include "zun/info_option.h"

namespace {

// kUsage is printed alone on a wrong argument, and together with kHelp by the info option.
const char *kUsage =
    "usage: zun-itc-link --unit NAME --peer NAME --key-file FILE\n"
    "                    (--listen ADDR:PORT --peer-host HOST... | --connect ADDR:PORT)\n"
    "                    [--world NAME] [--retry-ms N] [--dead-after-ms N] [--queue-bytes N]\n"
    "                    [--max-mailboxes N]\n"
    "       zun-itc-link --new-key FILE\n"
    "       zun-itc-link -h | --help | --version\n"
    "  --unit       this unit's name; --peer the other unit's, the prefix of its mailboxes here\n"
    "  --key-file   the key both ends hold (mode 0600 or stricter); --new-key writes a fresh one\n"
    "  ADDR, HOST   numeric IPv4, or [IPv6]; --listen with port 0 takes a free port\n"
    "  --peer-host  an address the peer may connect from (again for more)\n"
    "  --world      default $ZUN_ITC_WORLD, else \"default\"\n";

const char kHelp[] =
    "\n"
    "One end of a link between the ITC worlds of two units: the mailboxes of the\n"
    "peer unit appear in this world as PEER/NAME, and messages and deaths cross\n"
    "the link.  Both ends prove to each other that they hold the same key.\n"
    "Prints \"zun-itc-link ready ...\" once it serves, one line per event, and\n"
    "ends on SIGTERM or SIGINT.\n"
    "\n"
    "  --retry-ms N        how often a connecting end tries again (10 to 60000,\n"
    "                      default 500)\n"
    "  --dead-after-ms N   a silent link is cut after this long (300 to 600000,\n"
    "                      default 3000)\n"
    "  --queue-bytes N     bytes queued toward the peer at most (default 4 MiB)\n"
    "  --max-mailboxes N   mailboxes imported and exported each, at most\n"
    "                      (default 1000)\n"
    "  -h, --help          show this help and exit\n"
    "      --version       show the version and the build and exit\n"
    "\n"
    "Exit status: 0 after SIGTERM or SIGINT, 1 when it cannot start (no broker,\n"
    "a key file it cannot read), 2 for a wrong argument.\n"
    "\n"
    "See zun-itc-link(1).\n";

int usage() {
  std::fputs(kUsage, stderr);
  // Status 2 marks a wrong argument, as kHelp states.
  return 2;
}

bool number(const char *text, long min, long max, long *out) {
  char *end = nullptr;
  const long v = std::strtol(text, &end, 10);
  // The value is rejected when there are no digits, when trailing characters follow, or when it is
  // outside [min, max]; strtol clamps an overflow to LONG_MAX, which then fails max.
  if (end == text || *end != '\0' || v < min || v > max) return false;
  *out = v;
  return true;
}

// Every proxy is a socket: make room for as many as the bound allows.
void raise_fd_limit() {
  rlimit r{};
  // Only the soft limit rises, up to the hard limit; if either call fails, the process runs on
  // with the limit it had.
  if (getrlimit(RLIMIT_NOFILE, &r) == 0 && r.rlim_cur < r.rlim_max) {
    r.rlim_cur = r.rlim_max;
    setrlimit(RLIMIT_NOFILE, &r);
  }
}

}  // namespace

int main(int argc, char **argv) {
  using zun::itc::link::LinkConfig;
  // When the info option answers (help or version), main exits with the code it returns.
  if (auto code = zun::build::answerInfoOption(argc, argv, "zun-itc-link", std::string(kUsage) + kHelp)) return *code;
  // --new-key is accepted only alone, with exactly one file argument.
  if (argc == 3 && std::strcmp(argv[1], "--new-key") == 0) {
    // Past a file size limit the write fails and the half-made key goes,
    // rather than the process being killed with it on disk.
    signal(SIGXFSZ, SIG_IGN);
    // An empty string means the key was written.
    const std::string err = zun::itc::link::LinkKey::create(argv[2]);
    if (err.empty()) return 0;
    std::fprintf(stderr, "zun-itc-link: %s\n", err.c_str());
    return 1;
  }
  LinkConfig cfg;
  std::string address;
  std::string key_file;
  bool have_mode = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Every option takes a value, so an option in last place is a usage error.
    if (i + 1 >= argc) return usage();
    const char *v = argv[++i];
    long n = 0;
    if (a == "--unit") {
      cfg.unit = v;
    } else if (a == "--peer") {
      cfg.peer = v;
    } else if (a == "--world") {
      cfg.world = v;
    } else if (a == "--key-file") {
      key_file = v;
    } else if (a == "--peer-host") {
      sockaddr_storage host{};
      if (!zun::itc::link::parse_host(v, &host)) return usage();
      cfg.peer_hosts.push_back(host);
    } else if ((a == "--listen" || a == "--connect") && !have_mode) {
      cfg.listen = a == "--listen";
      address = v;
      have_mode = true;
    } else if (a == "--retry-ms" && number(v, 10, 60000, &n)) {
      cfg.retry_ms = static_cast<int>(n);
    } else if (a == "--dead-after-ms" && number(v, 300, 600000, &n)) {
      cfg.dead_after_ms = static_cast<int>(n);
    } else if (a == "--queue-bytes" && number(v, 1, 1L << 30, &n)) {
      // The queue must hold at least kMinQueueBytes; the message names that bound before exiting
      // with status 2.
      if (static_cast<std::size_t>(n) < zun::itc::link::kMinQueueBytes) {
        std::fprintf(stderr, "zun-itc-link: --queue-bytes %ld is below %zu, the largest message with its frame\n", n,
                     zun::itc::link::kMinQueueBytes);
        return 2;
      }
      cfg.queue_bytes = static_cast<std::size_t>(n);
    } else if (a == "--max-mailboxes" && number(v, 1, 100000, &n)) {
      cfg.max_mailboxes = static_cast<std::size_t>(n);
    } else {
      return usage();
    }
  }
  // The world falls back to the environment only when --world was not given.
  if (cfg.world.empty()) cfg.world = zun::itc::world_from_env();
  // The unit and peer must differ, and all three names must pass valid_world.
  if (!have_mode || !zun::itc::valid_world(cfg.world) || !zun::itc::valid_world(cfg.unit) ||
      !zun::itc::valid_world(cfg.peer) || cfg.unit == cfg.peer ||
      !zun::itc::link::parse_address(address, &cfg.address, &cfg.address_len))
    return usage();
  const char *missing = nullptr;
  // These checks run in order, so only the first problem found is reported, followed by the usage
  // text.
  if (key_file.empty())
    missing = "a link needs --key-file (zun-itc-link --new-key FILE makes one)";
  else if (cfg.listen && cfg.peer_hosts.empty())
    missing = "--listen needs --peer-host: where the peer may connect from";
  else if (!cfg.listen && !cfg.peer_hosts.empty())
    missing = "--peer-host is for --listen";
  if (missing != nullptr) {
    std::fprintf(stderr, "zun-itc-link: %s\n", missing);
    return usage();
  }
  // A key that cannot be loaded means the program cannot start, so the status is 1, not 2.
  if (const std::string err = cfg.key.load(key_file); !err.empty()) {
    std::fprintf(stderr, "zun-itc-link: %s\n", err.c_str());
    return 1;
  }

  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  // SIGTERM and SIGINT must be blocked before the signalfd exists; otherwise they would end the
  // process instead of becoming readable on stop_fd.
  if (sigprocmask(SIG_BLOCK, &stop, nullptr) != 0) return 1;
  int stop_fd = signalfd(-1, &stop, SFD_CLOEXEC | SFD_NONBLOCK);
  if (stop_fd < 0) return 1;
  // With SIGPIPE ignored, writing to a closed socket returns an error instead of killing the
  // process.
  signal(SIGPIPE, SIG_IGN);
  raise_fd_limit();

  // These copies are taken because cfg is moved into LinkEnd on the next line.
  const std::string world = cfg.world;
  const std::string unit = cfg.unit;
  const std::string peer = cfg.peer;
  const bool listen = cfg.listen;
  zun::itc::link::LinkEnd end(std::move(cfg));
  const std::string err = end.start();
  if (!err.empty()) {
    std::fprintf(stderr, "zun-itc-link: %s\n", err.c_str());
    return 1;
  }
  // The ready line is printed only after start() succeeds; in listen mode the address comes from
  // the end itself, not from the argument.
  std::printf("zun-itc-link ready world=%s unit=%s peer=%s %s=%s\n", world.c_str(), unit.c_str(), peer.c_str(),
              listen ? "listen" : "connect", listen ? end.listen_address().c_str() : address.c_str());
  // The flush makes the line visible at once when stdout is a pipe rather than a terminal.
  std::fflush(stdout);
  // run returns when stop_fd reports a signal, and its value becomes the exit status.
  const int rc = end.run(stop_fd);
  close(stop_fd);
  return rc;
}
