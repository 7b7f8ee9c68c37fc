// Command sessions: one running command, from its start by the session
// factory to its end with a return value, and the proxy that carries its
// messages to the Kesh shell client.
//
// Messages between Kesh and the daemon (sub-messages; payload big-endian):
//   4  abort ind     Kesh -> life routine      12 bytes, no payload
//   5  cmd start ind life routine -> Kesh      12 bytes
//   6  cmd rej       temporary -> Kesh         12: u32 1, 16: u32 cause (20 bytes)
//   7  cmd end ind   temporary -> Kesh         12: u8 return value (14 bytes)
//   8  print req     print routine -> Kesh     12: u16 0, 14: u16 0, 16: u16 n,
//                                              18: n bytes of text (38 + n bytes)
//   any print cfm    Kesh -> print routine     12: u16, not used
//
// The life routine watches Kesh's mailbox with a prepared abort indication,
// so Kesh's death reads as an abort.  It ends with its first message or with
// its session, whichever comes first: one Kesh mailbox may run any number of
// commands, and nothing of an ended one may stay behind.  A late abort then
// finds no routine; the killable abort callback covers one that arrives in
// the same turn.
//
// A command's prints go out through one print routine, which stays until
// Kesh has answered every one of them, or, given a timer service, until a
// whole kPrintAnswerTimeout has passed without a print or an answer (so at
// most twice that after the last one).  One routine per message would let
// a long listing (one message a line) or a shell that dies while its
// command prints fill the routine table.
#ifndef ZUN_CMD_SESSION_H
#define ZUN_CMD_SESSION_H

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>

#include "itc.h"
#include "zun/callback_utils.h"
#include "zun/routine.h"
#include "zun/timer_service.h"

namespace zun {

class RoutineTable;

namespace kesh {

constexpr uint16_t kCmdReq = 3;
constexpr uint16_t kAbortInd = 4;
constexpr uint16_t kCmdStartInd = 5;
constexpr uint16_t kCmdRej = 6;
constexpr uint16_t kCmdEndInd = 7;
constexpr uint16_t kPrintReq = 8;

constexpr uint32_t kProtocolVersion = 1;

// Command request.
constexpr size_t kReqVersionOffset = 12;
constexpr size_t kReqArgCountOffset = 16;
constexpr size_t kReqAreaLengthOffset = 18;
constexpr size_t kReqAreaOffset = 20;

// Reject.
constexpr size_t kRejSize = 20;
constexpr size_t kRejVersionOffset = 12;
constexpr size_t kRejCauseOffset = 16;
constexpr uint32_t kCauseBadVersion = 1;
constexpr uint32_t kCauseNotImplemented = 2;

// End indication.
constexpr size_t kEndSize = 14;
constexpr size_t kEndReturnValueOffset = 12;

// Print request and its answer.
constexpr size_t kPrintMaxText = 50000;
constexpr size_t kPrintOverhead = 38;
constexpr size_t kPrintZero1Offset = 12;
constexpr size_t kPrintZero2Offset = 14;
constexpr size_t kPrintLengthOffset = 16;
constexpr size_t kPrintTextOffset = 18;
constexpr size_t kPrintCfmSize = 14;
constexpr size_t kPrintCfmFieldOffset = 12;

// Indications without payload.
constexpr size_t kPlainSize = 12;

}  // namespace kesh

// Commands answered since start, for whoever counts them: a command counts
// once Kesh has its answer (an end indication or a reject).
struct CmdCounters {
  uint64_t run = 0;
  uint64_t failed = 0;  // rejected, or ended with a return value other than 0
};

// Called with the received abort indication (or monitor notification) and
// its size.
using KeshAbortCallback = std::function<void(itc_msg*&, unsigned)>;
// Called with Kesh's answer to a print and its size.
using KeshPrintCallback = std::function<void(itc_msg*&, unsigned)>;

// Waits for Kesh's abort or death; see the header comment.
class KeshCommandProxyLifeRoutine : public Routine {
 public:
  KeshCommandProxyLifeRoutine(KeshAbortCallback callback, itc_mbox_id_t keshMbox);
  ~KeshCommandProxyLifeRoutine() override;

  void itc_message(itc_msg*& msg, size_t size) override;

  // Arms the monitor of Kesh's mailbox with the prepared notification.
  void startMonitor(itc_msg*& notification);
  int32_t monitorId() const { return monitorId_; }

  // The session has ended: stops watching Kesh and ends the routine, unless
  // an abort or Kesh's death has ended it already.
  void endWithSession();

  // Expires when the routine is destroyed.
  std::weak_ptr<KeshCommandProxyLifeRoutine*> handle() const { return self_; }

 private:
  void stopMonitor();

  KeshAbortCallback callback_;
  int32_t monitorId_ = -1;
  itc_mbox_id_t keshMbox_;
  bool ended_ = false;
  const std::shared_ptr<KeshCommandProxyLifeRoutine*> self_ = std::make_shared<KeshCommandProxyLifeRoutine*>(this);
};

// Waits for Kesh's answers to the prints of one command, in the order the
// prints went out.
class KeshCommandProxyPrintRoutine : public Routine {
 public:
  explicit KeshCommandProxyPrintRoutine(itc_mbox_id_t keshMbox);

  void itc_message(itc_msg*& msg, size_t size) override;

  // One more print went out; callback takes its answer.
  void expect(KeshPrintCallback callback);
  // False once every print is answered: the routine goes, a later print
  // needs a new one.
  bool open() const { return !closing_; }
  // Bounds the wait: the routine goes once a whole timeout passes without
  // a print or an answer.  Later calls only count as activity.
  void limitWait(TimerServiceInterface& timers, std::chrono::microseconds timeout);

  // Expires when the routine is destroyed.
  std::weak_ptr<KeshCommandProxyPrintRoutine*> handle() const { return self_; }

 private:
  void arm();
  void timedOut();

  itc_mbox_id_t keshMbox_;
  std::deque<KeshPrintCallback> waiting_;
  bool closing_ = false;
  TimerServiceInterface* timers_ = nullptr;
  std::chrono::microseconds timeout_{0};
  TimerHandle timer_;
  bool active_ = false;  // a print or an answer since the timer was armed
  const std::shared_ptr<KeshCommandProxyPrintRoutine*> self_ = std::make_shared<KeshCommandProxyPrintRoutine*>(this);
};

// Where a session's messages go: a plain value object.
class KeshCommandProxy {
 public:
  static constexpr std::chrono::seconds kPrintAnswerTimeout{60};

  // timers: bounds the wait for print answers; null waits without bound.
  // counters: where the session's end counts; null counts nowhere.
  KeshCommandProxy(RoutineTable& table, itc_mbox_id_t keshMbox, ZunObsRoutineId keshRoutine,
                   TimerServiceInterface* timers = nullptr, CmdCounters* counters = nullptr);

  // Adds the life routine, arms the monitor and tells Kesh (start ind).
  void startLife(KeshAbortCallback callback);
  // Ends the life routine, if it still waits.
  void endLife();
  // The life routine once started; expires when it is gone.
  std::weak_ptr<KeshCommandProxyLifeRoutine*> life() const { return life_; }
  // Sends a filled-in print request (fields in host order) through the
  // command's print routine.  msg is null afterwards.
  void print(itc_msg*& msg, KeshPrintCallback callback);
  // Sends a filled-in end indication from a temporary routine.
  void end(itc_msg*& msg);

  RoutineTable& routineTable() const { return *table_; }
  itc_mbox_id_t keshMbox() const { return keshMbox_; }
  ZunObsRoutineId keshRoutine() const { return keshRoutine_; }
  TimerServiceInterface* timers() const { return timers_; }
  CmdCounters* counters() const { return counters_; }

 private:
  RoutineTable* table_;
  itc_mbox_id_t keshMbox_;
  ZunObsRoutineId keshRoutine_;
  TimerServiceInterface* timers_;
  CmdCounters* counters_;
  std::weak_ptr<KeshCommandProxyLifeRoutine*> life_;
  std::weak_ptr<KeshCommandProxyPrintRoutine*> printer_;
};

// Sends msg from a routine added only for this send, which ends right after
// it.  msg is null afterwards, also when the send fails.
void sendFromTemporaryRoutine(RoutineTable& table, itc_msg*& msg, itc_mbox_id_t to,
                              ZunObsRoutineId destRoutine, uint16_t submsgno);

class CmdSession : public Routine, public CallbackUtils {
 public:
  CmdSession() = default;
  ~CmdSession() override = default;

  // A session expects no sub-messages of its own.
  void itc_message(itc_msg*& msg, size_t size) override;

  // The command's work begins here.
  virtual void start() = 0;
  // Kesh aborted or died.  Default: end with 1.
  virtual void abort();

  // Takes the proxy and starts the life routine through it.
  void setProxy(std::unique_ptr<KeshCommandProxy> proxy);
  // Sends text to Kesh in pieces of at most kesh::kPrintMaxText bytes.
  void print(const std::string& text);
  // Ends the command.  The table destroys the session after the current
  // dispatch; do not use it afterwards.
  void end(uint8_t returnValue);

  bool ended() const { return ended_; }
  // The proxy once set, else null.
  KeshCommandProxy* proxy() const { return proxy_.get(); }

 private:
  std::unique_ptr<KeshCommandProxy> proxy_;
  bool ended_ = false;
};

// Prints a fixed text and ends with a fixed return value.
class OutputCmdSession : public CmdSession {
 public:
  // The text is printed with a newline appended.
  OutputCmdSession(const std::string& text, uint8_t returnValue)
      : text_(text + "\n"), returnValue_(returnValue) {}

  void start() override;

  const std::string& text() const { return text_; }
  uint8_t returnValue() const { return returnValue_; }

 private:
  std::string text_;
  uint8_t returnValue_;
};

}  // namespace zun

#endif  // ZUN_CMD_SESSION_H
