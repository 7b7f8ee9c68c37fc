// The daemon's "bbts tsi status" and "bbts fru status" read whole into plain
// structs, so that the simulator can hold every line against what its world
// knows.  Strict: a line it does not know, one missing or out of its place,
// a count that does not match the lines it counts, is an error, so that a
// line the daemon drops or garbles is seen.
//
// A counter line more is one row in the counter table of the .cc.
#ifndef ZUN_DSIM_SIM_STATUS_READER_H
#define ZUN_DSIM_SIM_STATUS_READER_H

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace zun {
namespace dsim {

struct ListedController {
  std::string name;  // as located, or "mailbox N" when it has none
  uint32_t mailbox = 0;
  bool remote = false;
  uint32_t reference = 0;
};

struct ListedSession {
  uint32_t procRef = 0;
  // Empty when the session belongs to no controller any more ("no controller").
  std::optional<std::string> owner;
  uint32_t sessionRef = 0;  // meaningful with an owner
  std::string stage;        // as printed: "connecting" ... "set up" ... "closing"
  std::optional<uint32_t> handle;  // exactly when set up
};

struct TsiStatus {
  std::string version;  // the daemon's, from the first line
  // The service line: located (name and mailbox), locating (name), or neither.
  std::optional<uint32_t> serviceMailbox;
  std::string serviceName;  // empty when neither located nor being located
  bool locating = false;
  std::vector<ListedController> controllers;
  std::vector<ListedSession> sessions;
  uint32_t nextProcRef = 0;
  uint32_t nextSessionSerial = 0;
  uint32_t nextSessionKey = 0;
  size_t routinesInUse = 0;
  size_t routinesMax = 0;
  // Every counter line by its label as printed (a reject reason without its
  // indent), "Setups rejected" among them.
  std::map<std::string, uint64_t> counters;

  // REQUIRES: the label is a known counter (it was read).
  uint64_t counter(const std::string& label) const { return counters.at(label); }
};

struct FruStatus {
  std::vector<std::string> active;    // in the order listed
  std::vector<std::string> inactive;  // in the order listed
};

// On an error, the result is empty and error says which line and why.
std::optional<TsiStatus> readTsiStatus(const std::string& text, std::string& error);
std::optional<FruStatus> readFruStatus(const std::string& text, std::string& error);

// The reject reasons, as "bbts tsi status" labels them, in their order.
const std::vector<std::string>& tsiRejectLabels();

}  // namespace dsim
}  // namespace zun

#endif  // ZUN_DSIM_SIM_STATUS_READER_H
