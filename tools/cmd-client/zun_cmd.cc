// zun-cmd: runs one command of zun-diaghandler from a terminal, playing the
// command shell's side of the command protocol (see kHelp below).
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "cmd_protocol.h"
#include "itc.h"
#include "zun/info_option.h"
#include "zun/wire.h"

namespace {

using namespace zun::cmdclient;
using Clock = std::chrono::steady_clock;

constexpr const char* kDaemonMailbox = "zun-diaghandler";
// The routine number this client puts as source in every sub-message it sends (request, abort
// indication, print confirm); one command per process needs only one.
constexpr ZunObsRoutineId kOwnRoutine = 1;
// The monitor's notification; the daemon itself never sends this number.
constexpr uint32_t kDaemonGoneSignal = 0x5A0C0001;
// How soon a Ctrl-C is seen while no message comes.
constexpr int32_t kReceiveSliceMs = 100;
// Time from sending the abort indication to giving up with 130; the help text states the same 5
// seconds, so the two must change together.
constexpr std::chrono::seconds kAbortGrace{5};

// Exit codes for zun-cmd's own outcomes, as kHelp lists them; 130 is the shell's usual 128 plus
// SIGINT's number 2.
enum Exit : int {
  kExitUsage = 64,
  kExitBadVersion = 65,
  kExitNoSuchCommand = 66,
  kExitOtherReject = 67,
  kExitUnavailable = 69,
  kExitWentAway = 70,
  kExitItcFailure = 71,
  kExitInterrupted = 130,
};

const char kUsage[] = "Usage: zun-cmd [--] <command> [<argument>...]\n";

const char kHelp[] =
    "Usage: zun-cmd [--] <command> [<argument>...]\n"
    "       zun-cmd -h | --help | --version\n"
    "\n"
    "Runs one command of zun-diaghandler, as the platform's command shell would,\n"
    "and shows its output as it comes.  The command line goes to the daemon as\n"
    "typed; zun-cmd ends with the command's return value.  Put -- first to send\n"
    "a command that starts with '-'.\n"
    "\n"
    "Ctrl-C asks the daemon to abort the command and waits up to 5 seconds for\n"
    "its end; a second Ctrl-C leaves at once.\n"
    "\n"
    "Environment:\n"
    "  ZUN_ITC_WORLD  the ITC world that zun-diaghandler runs in (\"default\" when\n"
    "                 unset)\n"
    "\n"
    "Exit status:\n"
    "  0, 1, 2...  the command's return value (0 success, 1 failure or help text,\n"
    "              2 no such sub-command)\n"
    "  64   wrong use of zun-cmd: no command, unknown option, too many or too long\n"
    "       arguments (at most 255 arguments, 65535 bytes with one NUL each)\n"
    "  65   rejected: protocol version not supported (cause 1)\n"
    "  66   rejected: no such command (cause 2)\n"
    "  67   rejected for another cause\n"
    "  69   zun-diaghandler is not running, or no broker serves the world\n"
    "  70   zun-diaghandler went away before the command ended\n"
    "  71   ITC failure on this side (joining the world, creating a mailbox)\n"
    "  130  interrupted by Ctrl-C before the command ended\n"
    "\n"
    "Examples:\n"
    "  zun-cmd bbts fru add unitA      add a link to the unit unitA\n"
    "  zun-cmd bbts fru status         list the known links\n"
    "  zun-cmd bbts fru del unitA      delete that link again\n"
    "  zun-cmd bbts fru --help         the fru command's own help\n"
    "  zun-cmd bbts tsi status         the TSI UDP service, the Trace Controllers\n"
    "                                  and their sessions\n"
    "  ZUN_ITC_WORLD=lab1 zun-cmd bbts fru status\n"
    "\n"
    "See zun-cmd(1).\n";

// Ctrl-C count, written only by onInterrupt and read by checkInterrupts between receive slices;
// volatile sig_atomic_t so the loop sees the handler's write.
volatile sig_atomic_t g_interrupts = 0;

// Only counts, capped at 2 since checkInterrupts tells apart just none, one and more; all the work
// happens in the loop, outside the handler.
void onInterrupt(int) {
  if (g_interrupts < 2) g_interrupts = g_interrupts + 1;
}

// One line on standard error, after the program's name.
__attribute__((format(printf, 1, 2))) void complain(const char* format, ...) {
  std::va_list args;
  va_start(args, format);
  std::fputs("zun-cmd: ", stderr);
  std::vfprintf(stderr, format, args);
  std::fputc('\n', stderr);
  va_end(args);
}

// Wraps encoded sub-message bytes in a fresh ITC message of exactly their size and sends it from
// this process's own mailbox; the message is passed to itc_send by address and not freed here.
void send(const Bytes& bytes, itc_mbox_id_t to) {
  itc_msg* msg = itc_alloc(bytes.size(), kSubMessageSignal);
  std::memcpy(zun::wire::bytes(msg), bytes.data(), bytes.size());
  itc_send(&msg, to, ITC_OWN_MBOX);
}

// One command, from the request to its end.
class CommandRun {
 public:
  explicit CommandRun(itc_mbox_id_t daemon) : daemon_(daemon) {}

  // Monitors the daemon before sending the request, so a death at any later moment arrives as
  // kDaemonGoneSignal; then alternates an interrupt check with a receive of at most
  // kReceiveSliceMs until one yields an exit code. Every received message is freed, whether or not
  // it ended the run.
  int run(const std::vector<std::string>& args) {
    itc_msg* gone = itc_alloc(sizeof(uint32_t), kDaemonGoneSignal);
    itc_monitor(daemon_, &gone);
    send(encodeRequest(args, kOwnRoutine), daemon_);
    for (;;) {
      if (std::optional<int> code = checkInterrupts()) return *code;
      // A null filter takes any signal; a timeout returns null and loops back to the interrupt
      // check, so a Ctrl-C with no traffic is acted on within about 100 ms.
      itc_msg* msg = itc_receive(nullptr, kReceiveSliceMs, ITC_ANY_SENDER);
      if (msg == nullptr) continue;
      std::optional<int> code = handle(msg);
      itc_free(&msg);
      if (code) return *code;
    }
  }

 private:
  // Two presses leave at once; the first leaves at once if no start indication came, otherwise
  // sends one abort and starts the grace deadline. Example: first Ctrl-C at t gives a deadline of
  // t + 5 s; with no end by then the run leaves with 130.
  std::optional<int> checkInterrupts() {
    if (g_interrupts >= 2) {
      complain("interrupted");
      return kExitInterrupted;
    }
    // The deadline doubles as the mark that the abort was sent, so later calls with one press send
    // nothing more.
    if (g_interrupts == 1 && !abortDeadline_) {
      // Without a start indication there is nobody to abort; the daemon
      // watches this mailbox and takes its end as an abort.
      if (!lifeRoutine_) {
        complain("interrupted before the command started");
        return kExitInterrupted;
      }
      send(encodeAbortInd(*lifeRoutine_, kOwnRoutine), daemon_);
      abortDeadline_ = Clock::now() + kAbortGrace;
      complain("aborting the command; Ctrl-C again to leave at once");
    }
    if (abortDeadline_ && Clock::now() >= *abortDeadline_) {
      complain("the command did not end within %lld s of the abort",
               static_cast<long long>(kAbortGrace.count()));
      return kExitInterrupted;
    }
    return std::nullopt;
  }

  std::optional<int> handle(itc_msg* msg) {
    // Anything from another mailbox is dropped without a word, even a well-formed end indication.
    if (itc_sender(msg) != daemon_) return std::nullopt;  // not ours to answer
    if (msg->msgno == kDaemonGoneSignal) {
      complain("%s went away before the command ended", kDaemonMailbox);
      return kExitWentAway;
    }
    // Wrong sizes or contents come back as kMalformed with a problem text, so one bad message
    // never ends the run.
    const Answer answer = decodeAnswer(zun::wire::bytes(msg), itc_size(msg));
    switch (answer.kind) {
      case Answer::Kind::kStart:
        // Remembered so that a later Ctrl-C can address the abort to it; until then an interrupt
        // leaves without sending one.
        lifeRoutine_ = answer.srcRoutine;
        return std::nullopt;
      case Answer::Kind::kPrint:
        // Text is written as received, with no newline added, and flushed so output shows as it
        // comes; the confirm goes back to the routine that sent this print.
        std::fwrite(answer.text.data(), 1, answer.text.size(), stdout);
        std::fflush(stdout);
        send(encodePrintCfm(answer.srcRoutine, kOwnRoutine), daemon_);
        return std::nullopt;
      case Answer::Kind::kEnd:
        return answer.returnValue;
      case Answer::Kind::kReject:
        complain("rejected: %s", describeRejectCause(answer.cause).c_str());
        // Only the two known causes get their own codes; any other, e.g. cause 7, exits with 67.
        return answer.cause == zun::kesh::kCauseBadVersion      ? kExitBadVersion
               : answer.cause == zun::kesh::kCauseNotImplemented ? kExitNoSuchCommand
                                                                 : kExitOtherReject;
      case Answer::Kind::kUnexpected:
        complain("skipped unexpected sub-message %u from %s", static_cast<unsigned>(answer.submsgno),
                 kDaemonMailbox);
        return std::nullopt;
      case Answer::Kind::kMalformed:
        complain("skipped malformed message from %s: %s", kDaemonMailbox, answer.problem.c_str());
        return std::nullopt;
    }
    return std::nullopt;
  }

  itc_mbox_id_t daemon_;
  std::optional<ZunObsRoutineId> lifeRoutine_;
  std::optional<Clock::time_point> abortDeadline_;
};

// Joins the world, finds the daemon and runs the command.
int runCommand(const std::vector<std::string>& args) {
  const char* env = std::getenv("ZUN_ITC_WORLD");
  const std::string world = env ? env : "default";
  const unsigned char schemeParams[ITC_SCHEME_PARAMS_SIZE] = {};
  const int rc = itc_init(1, 0, schemeParams, nullptr, 0);
  // A refused connection means no broker serves this world and is reported as the daemon being
  // unavailable (69); any other failure counts as an ITC failure on this side (71).
  if (rc == ECONNREFUSED) {
    complain("no ITC broker serves world \"%s\", so %s is not running there", world.c_str(),
             kDaemonMailbox);
    return kExitUnavailable;
  }
  if (rc != 0) {
    complain("cannot join ITC world \"%s\": %s", world.c_str(), std::strerror(rc));
    return kExitItcFailure;
  }

  int code = kExitItcFailure;
  // Named after the process id, e.g. zun-cmd-4242, so concurrent runs get distinct mailboxes.
  const std::string name = "zun-cmd-" + std::to_string(getpid());
  itc_mbox_id_t daemon = ITC_NO_MBOX;
  if (itc_create_mailbox(name.c_str(), 0) == ITC_NO_MBOX) {
    complain("cannot create the mailbox \"%s\" in ITC world \"%s\"", name.c_str(), world.c_str());
  } else if ((daemon = itc_locate(kDaemonMailbox)) == ITC_NO_MBOX) {
    complain("%s is not running (no mailbox \"%s\" in ITC world \"%s\")", kDaemonMailbox,
             kDaemonMailbox, world.c_str());
    code = kExitUnavailable;
  } else {
    code = CommandRun(daemon).run(args);
  }
  itc_exit();
  return code;
}

}  // namespace

int main(int argc, char** argv) {
  // Help and version are answered before anything else, whatever follows: '-h ignored' prints the
  // help and exits 0.
  if (auto code = zun::build::answerInfoOption(argc, argv, "zun-cmd", kHelp)) return *code;
  std::vector<std::string> args(argv + 1, argv + argc);
  if (!args.empty()) {
    const std::string first = args.front();
    // Only a leading -- is removed, letting the command start with '-'; a lone '-' passes as a
    // command anyway because of the size check.
    if (first == "--") {
      args.erase(args.begin());
    } else if (first.size() > 1 && first[0] == '-') {
      complain("unknown option '%s'", first.c_str());
      std::fprintf(stderr, "%sTry 'zun-cmd --help' for more information.\n", kUsage);
      return kExitUsage;
    }
  }
  // A nonempty text names why the words cannot form a request, e.g. no command, 256 arguments or
  // 65541 bytes, each ending with exit 64.
  const std::string problem = requestProblem(args);
  if (!problem.empty()) {
    complain("%s", problem.c_str());
    std::fprintf(stderr, "%sTry 'zun-cmd --help' for more information.\n", kUsage);
    return kExitUsage;
  }

  // Installed only after the arguments pass, just before ITC is joined; flags are left zero.
  struct sigaction action {};
  action.sa_handler = onInterrupt;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  return runCommand(args);
}
