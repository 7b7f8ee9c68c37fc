// The routine at fixed id 1 that takes command requests from Kesh.
//
// Command request, sub-message 3 (payload big-endian):
//   12  u32  protocol version, must be 1
//   16  u8   argument count
//   17  u8   not read
//   18  u16  length L of the argument area
//   20  L    the arguments, consecutive NUL-terminated strings; the first is
//            the top-level command name
//
// Every request is answered: a reject (version, unknown command), or a
// session that prints and ends with a return value.  A request whose area
// runs past the received message is answered "Malformed command request"
// with return value 1 and never read past its end.
#ifndef ZUN_CMD_SESSION_FACTORY_H
#define ZUN_CMD_SESSION_FACTORY_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "zun/cmd_parser.h"
#include "zun/cmd_session.h"
#include "zun/routine.h"
#include "zun/timer_service.h"

namespace zun {

class CmdSessionFactory : public Routine {
 public:
  static constexpr ZunObsRoutineId kRoutineId = 1;

  // timers: handed to every session's proxy to bound the wait for Kesh's
  // print answers; null waits without bound.  counters: where every answered
  // request counts (see CmdCounters); null counts nowhere.
  explicit CmdSessionFactory(TimerServiceInterface* timers = nullptr, CmdCounters* counters = nullptr)
      : timers_(timers), counters_(counters) {}

  void addCommand(std::shared_ptr<CmdParser> command);

  void itc_message(itc_msg*& msg, size_t size) override;

 private:
  void handleRequest(itc_msg* msg, size_t size);
  void runSession(std::unique_ptr<CmdSession> session, const KeshCommandProxy& proxy,
                  const std::string& cmdLine);
  void runOutput(const std::string& text, uint8_t returnValue, const KeshCommandProxy& proxy,
                 const std::string& cmdLine);
  void reject(const KeshCommandProxy& proxy, uint32_t cause);

  std::vector<std::shared_ptr<CmdParser>> commands_;
  TimerServiceInterface* timers_;
  CmdCounters* counters_;
};

}  // namespace zun

#endif  // ZUN_CMD_SESSION_FACTORY_H
