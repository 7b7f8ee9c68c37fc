// Shared by the end-to-end tests: the real zun-diaghandler as a child
// process, zun-cmd runs, raw sub-messages from the test's own mailbox, bounded
// waits, and readings of a process's resources.
//
// Every test builds, in this order, a ScopedWorld (its own broker), a
// PeerControl (the test's ITC connection and mailbox) and then the daemon and
// peers it needs.
#ifndef ZUN_E2E_SUPPORT_H
#define ZUN_E2E_SUPPORT_H

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "itc.h"
#include "zun/peers/diag_ns.h"
#include "zun/peers/frurii_server.h"
#include "zun/peers/peer.h"
#include "zun/peers/usi_server.h"
#include "zun/testing/child_process.h"

namespace zun {
namespace e2e {

using namespace std::chrono_literals;

constexpr const char* kDaemonName = "zun-diaghandler";

// Bounds that only a hang or a broken daemon reaches; none of them is a
// performance requirement.
constexpr std::chrono::milliseconds kReadyBound = 30s;
constexpr std::chrono::milliseconds kAnswerBound = 20s;
constexpr std::chrono::milliseconds kStopBound = 10s;

// Polls pred every step until it holds or bound has passed; returns its last
// value.
bool waitUntil(const std::function<bool()>& pred, std::chrono::milliseconds bound,
               std::chrono::milliseconds step = 20ms);

// The daemon in the current ITC world.  Going out of scope kills it.
class Daemon {
 public:
  // extraEnv: "NAME=value" entries set for the daemon only.  With
  // captureErrors its standard error goes to a file instead of the test's.
  // args go on its command line.
  explicit Daemon(const std::vector<std::string>& extraEnv = {}, bool captureErrors = false,
                  const std::vector<std::string>& args = {});

  // Waits until its mailbox exists and the name server lists its service;
  // false when it ended or did not get there within bound.
  bool waitReady(std::chrono::milliseconds bound = kReadyBound);

  itc_mbox_id_t mailbox() const { return mbox_; }
  pid_t pid() const { return child_.pid(); }
  zun::testing::ChildProcess& process() { return child_; }
  bool running() { return child_.running(); }

  // SIGTERM, then waits; true when it exited with status 0 within bound.
  // Under the sanitizers this also covers the leak check at exit.
  bool stopCleanly(std::chrono::milliseconds bound = kStopBound);

  // What it wrote to standard error so far (with captureErrors).
  std::string errorOutput() const;

 private:
  std::shared_ptr<std::FILE> errors_;  // before the child, which writes to it
  zun::testing::ChildProcess child_;
  itc_mbox_id_t mbox_ = ITC_NO_MBOX;
};

// A FruRii server that creates a "ZunDiagnostics" FRU of each ldn, and a
// unit status server for ldn that reports its unit operational at prefix
// to every client that connects.
zun::peers::FruRiiServerConfig fruRiiWith(const std::vector<std::string>& ldns);
zun::peers::UsiServerConfig usiReporting(const std::string& ldn, const std::string& prefix);
// The "zun-diagns" of the unit at address, which reports the unit's Trace
// Controller (mailbox address + "/zun-tracecontroller").
zun::peers::DiagNsConfig diagNsWithController(const std::string& address);
// Does the daemon under test log through LTTng-UST?  Only this tree's own
// build with that backend is known to (see zun/testing/daemon_command.h).
bool daemonTraces();

// Huntpaths of the instances the name server lists for service.
std::vector<std::string> nsLookup(const std::string& service);

// Runs bbts fru status until its output is expected (true), or until bound
// has passed; last gets the output seen last.
bool waitForFruStatus(const std::string& expected, std::string* last = nullptr,
                      std::chrono::milliseconds bound = kAnswerBound);
// The fru status output for these active and inactive links.
std::string fruStatusText(const std::vector<std::string>& active, const std::vector<std::string>& inactive = {});
// Routines of the daemon's table in use, as bbts tsi status counts them
// while it runs (its own among them), asked from this thread's mailbox, so
// that whatever it sent the daemon before counts first; -1 when the
// command failed.
int routinesInUse(itc_mbox_id_t daemon);
// One of the counters since start that bbts tsi status prints last: the
// value on the line that is label (indent included) and ": "; -1 when no
// line is.
long long statusCounter(const std::string& status, const std::string& label);

struct CmdOutcome {
  int exitCode = -1;  // -1: did not exit normally
  std::string out;
  std::string err;
};
// Runs zun-cmd with args in the current world, to its end.
CmdOutcome runCmd(const std::vector<std::string>& args);
// Runs any program (looked up in PATH without a '/') to its end.
CmdOutcome runProgram(const std::string& path, const std::vector<std::string>& args);

struct MsgFree {
  void operator()(itc_msg* m) const { itc_free(&m); }
};
using Msg = std::unique_ptr<itc_msg, MsgFree>;

// Sends a message image from the calling thread's own mailbox.
void sendImage(const zun::peers::Image& m, itc_mbox_id_t to);
// The next message of this signal number from sender; null after bound.
Msg receiveFrom(itc_mbox_id_t sender, uint32_t signal, std::chrono::milliseconds bound = kAnswerBound);
std::vector<uint8_t> bytesOf(const Msg& m);

// What a command request to routine 1 brought back, gathered by playing the
// command shell's side (prints are confirmed).
struct CmdAnswers {
  bool started = false;
  bool ended = false;
  uint8_t returnValue = 0;
  bool rejected = false;
  uint32_t cause = 0;
  std::string text;
};
CmdAnswers runCommandRaw(itc_mbox_id_t daemon, const std::vector<std::string>& args);

// Readings from /proc/<pid>.
struct ProcReading {
  long vmRssKb = -1;
  long rssAnonKb = -1;
  long rssShmemKb = -1;
  int fds = -1;
  // Of them sockets: what the messaging opens.  A tracing session that
  // starts elsewhere on the machine adds other descriptors to every traced
  // process.
  int sockets = -1;
  // Resident memory without the shared part, where tracing sessions of
  // other processes map their buffers into every traced process.
  long ownKb() const { return vmRssKb - rssShmemKb; }
};
ProcReading readProc(pid_t pid);
std::string describe(const ProcReading& r);

// For tests that compare the daemon's memory before and after: the
// environment to start it with, and the growth that counts as none.
#if defined(__SANITIZE_ADDRESS__)
#define ZUN_E2E_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZUN_E2E_ASAN 1
#endif
#endif
std::vector<std::string> daemonEnvForReadings();
#ifdef ZUN_E2E_ASAN
constexpr long kRssToleranceKb = 4 * 1024;
#else
constexpr long kRssToleranceKb = 2 * 1024;
#endif
constexpr int kFdTolerance = 4;
// Is pid an emulator (qemu-user) running the daemon of another architecture?
bool runsUnderEmulator(pid_t pid);

// Is sig pending for pid (queued and not yet delivered)? A process killed
// by a signal keeps it pending until it is reaped.
bool signalPending(pid_t pid, int sig);

// Has pid installed a handler for each of sigs?
bool signalsCaught(pid_t pid, std::initializer_list<int> sigs);

// A copy of a sub-message with its 2 reserved header bytes (10 and 11)
// zeroed: they carry no meaning on the wire (the receiving routine table
// zeroes them), and the daemon leaves them unwritten.
std::vector<uint8_t> withoutReserved(std::vector<uint8_t> subMessage);

// Hex dump for failure messages.
std::string hex(const std::vector<uint8_t>& bytes);

}  // namespace e2e
}  // namespace zun

#endif  // ZUN_E2E_SUPPORT_H
