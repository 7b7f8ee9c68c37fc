/*
 * Helpers for end-to-end tests that drive the daemon from outside. The `Daemon` class starts the
 * daemon as a child process. It judges readiness by polling with `waitUntil`, `itc_locate`,
 * `nsLookup` and the signal masks that `signalsCaught` reads from /proc. `runCmd` and `runProgram`
 * run zun-cmd as a separate program. `runCommandRaw` speaks the command protocol directly over itc
 * through `sendImage`, `receiveFrom` and `bytesOf`. Further helpers build peer configurations,
 * parse status text and read memory, descriptor and signal state of a process from /proc.
 */
#include "e2e_support.h"

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "cmd_protocol.h"
#include "ns.h"
#include "zun/testing/daemon_command.h"
#include "zun/testing/run_program.h"
#include "zun/wire.h"

namespace zun {
namespace e2e {

namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

// Polls `pred` every `step` until it holds or `bound` passes. After the deadline `pred` runs once
// more, so a condition that turned true during the last sleep still counts. With bound 100ms and
// step 50ms, `pred` runs at about 0, 50 and 100ms, plus that final call.
bool waitUntil(const std::function<bool()>& pred, std::chrono::milliseconds bound, std::chrono::milliseconds step) {
  const auto deadline = Clock::now() + bound;
  for (;;) {
    if (pred()) return true;
    // Callers that record state inside `pred` see the value from this last call.
    if (Clock::now() >= deadline) return pred();
    std::this_thread::sleep_for(step);
  }
}

namespace {
std::vector<std::string> withArgs(std::vector<std::string> command, const std::vector<std::string>& args) {
  command.insert(command.end(), args.begin(), args.end());
  return command;
}
}  // namespace

// With `captureErrors`, the child's error output goes to an unnamed temporary file. Otherwise -1
// is passed and no such file is set up. Extra arguments follow the daemon command.
Daemon::Daemon(const std::vector<std::string>& extraEnv, bool captureErrors, const std::vector<std::string>& args)
    : errors_(captureErrors ? std::shared_ptr<std::FILE>(std::tmpfile(), std::fclose) : nullptr),
      child_(zun::testing::startProgram(withArgs(zun::testing::daemonCommand(), args), extraEnv, -1,
                                        errors_ ? fileno(errors_.get()) : -1)) {
  if (captureErrors && !errors_) throw std::runtime_error("tmpfile failed");
}

// Each `pread` reads at offset `text.size()`, so successive reads continue where the last stopped.
// Reading stops at end of file or on error.
std::string Daemon::errorOutput() const {
  std::string text;
  if (!errors_) return text;
  // pread: the daemon shares the file's offset and may still write.
  char buf[4096];
  ssize_t n;
  while ((n = pread(fileno(errors_.get()), buf, sizeof buf, static_cast<off_t>(text.size()))) > 0) {
    text.append(buf, static_cast<size_t>(n));
  }
  return text;
}

// Ready means the mailbox is located, the name is published and SIGTERM and SIGINT are caught. An
// exited child ends the wait early, and the trailing checks then report false. The mailbox id is
// cached once found.
bool Daemon::waitReady(std::chrono::milliseconds bound) {
  return waitUntil(
      [this] {
        if (!child_.running()) return true;  // ends the wait; judged below
        if (mbox_ == ITC_NO_MBOX) mbox_ = itc_locate(kDaemonName);
        if (mbox_ == ITC_NO_MBOX) return false;
        bool published = false;
        for (const std::string& h : nsLookup(kDaemonName))
          if (h == kDaemonName) published = true;
        // The daemon publishes itself before it points the stop signals at
        // its loop; a stop signal in between would kill it outright.
        return published && signalsCaught(child_.pid(), {SIGTERM, SIGINT});
      },
      bound) &&
         child_.running() && mbox_ != ITC_NO_MBOX;
}

// An already exited child counts as success only if it exited normally with code 0. If SIGTERM
// does not end it within `bound`, it is killed and the result is false.
bool Daemon::stopCleanly(std::chrono::milliseconds bound) {
  if (!child_.running()) return child_.exited() && child_.exit_code() == 0;
  child_.kill(SIGTERM);
  if (!child_.wait_for(bound)) {
    child_.stop(SIGKILL, 1s);
    return false;
  }
  return child_.exited() && child_.exit_code() == 0;
}

zun::peers::FruRiiServerConfig fruRiiWith(const std::vector<std::string>& ldns) {
  zun::peers::FruRiiServerConfig c;
  // Each LDN becomes one auto-created part under "ZunDiagnostics".
  for (const std::string& ldn : ldns) c.autoCreate.push_back(zun::peers::FruPart{"ZunDiagnostics", ldn});
  return c;
}

zun::peers::UsiServerConfig usiReporting(const std::string& ldn, const std::string& prefix) {
  zun::peers::UsiServerConfig c;
  c.ldn = ldn;
  c.reportOnConnect = true;
  c.report.addressPrefix = prefix;
  return c;
}

zun::peers::DiagNsConfig diagNsWithController(const std::string& address) {
  zun::peers::DiagNsConfig c;
  c.address = address;
  // Lists the trace controller as the one service this name service config offers.
  c.services.push_back(zun::peers::ServiceEntry{"zun-tracecontroller", "zun-tracecontroller", ""});
  return c;
}

// True only in builds with ZUN_E2E_LTTNG and only when `daemonFromEnvironment()` returns false.
bool daemonTraces() {
#ifdef ZUN_E2E_LTTNG
  return !zun::testing::daemonFromEnvironment();
#else
  return false;
#endif
}

std::vector<std::string> nsLookup(const std::string& service) {
  std::vector<std::string> all;
  ns_lookup_entry* first = ns_lookup(service.c_str(), "", ITC_OWN_MBOX, 0xFFFFFFFFu, 10000);
  // Collects the strings of each entry along the linked list. The first entry is then released as
  // an itc message.
  for (ns_lookup_entry* e = first; e != nullptr; e = e->link.next) all.emplace_back(e->strings);
  if (first != nullptr) {
    itc_msg* m = reinterpret_cast<itc_msg*>(first);
    itc_free(&m);
  }
  return all;
}

CmdOutcome runCmd(const std::vector<std::string>& args) { return runProgram(ZUN_CMD_PATH, args); }

// Polls "bbts fru status" every 100ms until its output equals `expected` exactly. `last` receives
// the final output whether or not it matched.
bool waitForFruStatus(const std::string& expected, std::string* last, std::chrono::milliseconds bound) {
  std::string out;
  const bool seen = waitUntil([&] { return (out = runCmd({"bbts", "fru", "status"}).out) == expected; }, bound, 100ms);
  if (last != nullptr) *last = out;
  return seen;
}

// Returns the integer after the last "Routines in use: " label. Example: "...Routines in use: 3\n"
// gives 3. Returns -1 when the command did not end, returned nonzero or lacks the label.
int routinesInUse(itc_mbox_id_t daemon) {
  const CmdAnswers a = runCommandRaw(daemon, {"bbts", "tsi", "status"});
  const std::string label = "Routines in use: ";
  const size_t at = a.text.rfind(label);
  if (!a.ended || a.returnValue != 0 || at == std::string::npos) return -1;
  return std::atoi(a.text.c_str() + at + label.size());
}

// Only a line that starts with "label: " matches, and the first match wins. With label "Setups",
// the line "Setups: 12" gives 12. Returns -1 when no line matches; a non-numeric value reads as 0.
long long statusCounter(const std::string& status, const std::string& label) {
  const std::string head = label + ": ";
  for (size_t at = 0; at < status.size();) {
    size_t end = status.find('\n', at);
    if (end == std::string::npos) end = status.size();
    if (status.compare(at, head.size(), head) == 0) return std::atoll(status.c_str() + at + head.size());
    at = end + 1;
  }
  return -1;
}

// Builds the exact text the fru status command is compared against. For active {"a"} and no
// inactive links it yields "Active links:\na\n\nInactive links:\n".
std::string fruStatusText(const std::vector<std::string>& active, const std::vector<std::string>& inactive) {
  if (active.empty() && inactive.empty()) return "No known links\n";
  std::string out = "Active links:\n";
  for (const std::string& a : active) out += a + "\n";
  out += "\nInactive links:\n";
  for (const std::string& i : inactive) out += i + "\n";
  return out;
}

CmdOutcome runProgram(const std::string& path, const std::vector<std::string>& args) {
  std::vector<std::string> argv{path};
  argv.insert(argv.end(), args.begin(), args.end());
  // A run still going after 60s leaves `exitCode` at its default, and `err` names the program.
  const zun::testing::ProgramRun run = zun::testing::runToEnd(argv, {}, 60s);
  CmdOutcome outcome;
  if (!run.ended) {
    outcome.err = path + " did not end";
    return outcome;
  }
  outcome.exitCode = run.exitCode;
  outcome.out = run.out;
  outcome.err = run.err;
  return outcome;
}

void sendImage(const zun::peers::Image& m, itc_mbox_id_t to) {
  // The signal number is the image's first four bytes in host order. The whole image, those bytes
  // included, is copied into the message.
  itc_msg* msg = itc_alloc(m.size(), wire::loadHost32(m.bytes().data()));
  if (msg == nullptr) throw std::runtime_error("itc_alloc of " + std::to_string(m.size()) + " bytes failed");
  std::memcpy(wire::bytes(msg), m.bytes().data(), m.size());
  itc_send(&msg, to, ITC_OWN_MBOX);
}

Msg receiveFrom(itc_mbox_id_t sender, uint32_t signal, std::chrono::milliseconds bound) {
  const uint32_t filter[] = {1, signal};
  // Takes only `signal` from `sender`. The bound in milliseconds becomes the receive timeout, and
  // a timeout yields an empty `Msg`.
  return Msg(itc_receive(filter, static_cast<int32_t>(bound.count()), sender));
}

std::vector<uint8_t> bytesOf(const Msg& m) {
  // A null message gives no bytes rather than a read through null.
  if (!m) return {};
  const uint8_t* p = wire::bytes(m.get());
  return std::vector<uint8_t>(p, p + itc_size(m.get()));
}

// Sends one encoded request and collects answers for up to `kAnswerBound` in 200ms receive slices.
// It returns at the first end or reject answer. If neither comes, `ended` and `rejected` stay
// false.
CmdAnswers runCommandRaw(itc_mbox_id_t daemon, const std::vector<std::string>& args) {
  // A routine of our own that nothing else in the tests uses.
  constexpr ZunObsRoutineId kShellRoutine = 501;
  using cmdclient::Answer;
  const cmdclient::Bytes request = cmdclient::encodeRequest(args, kShellRoutine);
  zun::peers::Image req(wire::loadHost32(request.data()), request.size());
  req.raw(0, request.data(), request.size());
  sendImage(req, daemon);

  CmdAnswers answers;
  const auto deadline = Clock::now() + kAnswerBound;
  while (Clock::now() < deadline) {
    Msg m = receiveFrom(daemon, zun::peers::kSubMessageSignal, 200ms);
    if (!m) continue;
    const std::vector<uint8_t> b = bytesOf(m);
    // Skips messages too short for a sub header or addressed to another routine.
    if (b.size() < zun::peers::kSubHeaderSize || zun::peers::subHeader(b.data()).dest != kShellRoutine) continue;
    const Answer a = cmdclient::decodeAnswer(b.data(), b.size());
    switch (a.kind) {
      case Answer::Kind::kStart:
        answers.started = true;
        break;
      case Answer::Kind::kPrint: {
        answers.text += a.text;
        // Each print answer is confirmed back to the routine that sent it, after its text is
        // appended.
        const cmdclient::Bytes cfm = cmdclient::encodePrintCfm(a.srcRoutine, kShellRoutine);
        zun::peers::Image c(wire::loadHost32(cfm.data()), cfm.size());
        c.raw(0, cfm.data(), cfm.size());
        sendImage(c, daemon);
        break;
      }
      case Answer::Kind::kEnd:
        answers.ended = true;
        answers.returnValue = a.returnValue;
        return answers;
      case Answer::Kind::kReject:
        answers.rejected = true;
        answers.cause = a.cause;
        return answers;
      case Answer::Kind::kUnexpected:
      case Answer::Kind::kMalformed:
        break;
    }
  }
  return answers;
}

// Each /proc status line is read as key and number; fields whose key is absent keep their
// defaults. Counts are set only when the fd directory opens.
ProcReading readProc(pid_t pid) {
  ProcReading r;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    std::istringstream in(line);
    std::string key;
    long value = -1;
    in >> key >> value;
    if (key == "VmRSS:") r.vmRssKb = value;
    if (key == "RssAnon:") r.rssAnonKb = value;
    if (key == "RssShmem:") r.rssShmemKb = value;
  }
  const std::string fdDir = "/proc/" + std::to_string(pid) + "/fd";
  if (DIR* d = opendir(fdDir.c_str())) {
    r.fds = 0;
    r.sockets = 0;
    while (dirent* e = readdir(d)) {
      // Skips "." and ".." so only descriptors are counted.
      if (e->d_name[0] == '.') continue;
      ++r.fds;
      char target[64] = {};
      const std::string link = fdDir + "/" + e->d_name;
      // The zeroed buffer and the size minus one keep the target terminated, since `readlink` adds
      // no terminator.
      if (readlink(link.c_str(), target, sizeof target - 1) > 0 && std::strncmp(target, "socket:", 7) == 0) ++r.sockets;
    }
    closedir(d);
  }
  return r;
}

std::vector<std::string> daemonEnvForReadings() {
#ifdef ZUN_E2E_ASAN
  // AddressSanitizer holds freed memory back in a quarantine of up to
  // 256 MiB, which would read as growth; a small one fills in the warm-up.
  const char* inherited = std::getenv("ASAN_OPTIONS");
  // An inherited value is kept and extended. "detect_leaks=1" becomes
  // "ASAN_OPTIONS=detect_leaks=1:quarantine_size_mb=4".
  return {std::string("ASAN_OPTIONS=") + (inherited ? std::string(inherited) + ":" : "") + "quarantine_size_mb=4"};
#else
  return {};
#endif
}

std::string describe(const ProcReading& r) {
  // Example: "VmRSS 5120 kB (anon 2048, shmem 0), 12 fds (3 sockets)".
  return "VmRSS " + std::to_string(r.vmRssKb) + " kB (anon " + std::to_string(r.rssAnonKb) + ", shmem " +
         std::to_string(r.rssShmemKb) + "), " + std::to_string(r.fds) + " fds (" + std::to_string(r.sockets) + " sockets)";
}

namespace {

// The union of the signal masks of /proc/<pid>/status named by fields.
unsigned long long statusMask(pid_t pid, std::initializer_list<const char*> fields) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  unsigned long long mask = 0;
  while (std::getline(status, line)) {
    for (const char* field : fields) {
      const size_t n = std::strlen(field);
      // Lines match by prefix, and the rest of the line is parsed as hex.
      if (line.compare(0, n, field) == 0) mask |= std::strtoull(line.c_str() + n, nullptr, 16);
    }
  }
  return mask;
}

// Signal n maps to bit n-1 of the /proc masks, so SIGTERM (15) gives 0x4000.
unsigned long long bitOf(int sig) { return 1ull << (sig - 1); }

}  // namespace

bool runsUnderEmulator(pid_t pid) {
  char exe[4096];
  const ssize_t n = readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), exe, sizeof exe - 1);
  if (n <= 0) return false;
  const std::string path(exe, static_cast<size_t>(n));
  // A failed `readlink` gives false. Otherwise the answer depends only on "/qemu-" appearing in
  // the executable path.
  return path.find("/qemu-") != std::string::npos;
}

// Checks both the thread's own and the shared pending set.
bool signalPending(pid_t pid, int sig) { return (statusMask(pid, {"SigPnd:", "ShdPnd:"}) & bitOf(sig)) != 0; }

bool signalsCaught(pid_t pid, std::initializer_list<int> sigs) {
  unsigned long long wanted = 0;
  for (int sig : sigs) wanted |= bitOf(sig);
  // Every listed signal must be caught; an empty list gives true.
  return (statusMask(pid, {"SigCgt:"}) & wanted) == wanted;
}

std::vector<uint8_t> withoutReserved(std::vector<uint8_t> subMessage) {
  // Zeroes bytes 10 and 11. Messages shorter than 12 bytes are returned unchanged.
  if (subMessage.size() >= 12) subMessage[10] = subMessage[11] = 0;
  return subMessage;
}

std::string hex(const std::vector<uint8_t>& bytes) {
  std::string s;
  char b[4];
  for (size_t i = 0; i < bytes.size(); ++i) {
    // Two lowercase digits per byte, each followed by a space or, after every 16th byte, a
    // newline. {0x01, 0xab} gives "01 ab ".
    std::snprintf(b, sizeof b, "%02x", bytes[i]);
    s += b;
    s += (i % 16 == 15) ? '\n' : ' ';
  }
  return s;
}

}  // namespace e2e
}  // namespace zun
