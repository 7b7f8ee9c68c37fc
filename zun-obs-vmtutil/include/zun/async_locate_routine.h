// Turns ITC's asynchronous locate into a callback.
//
// locateAsync prepares a sub-message addressed to this routine and hands it
// to ITC; when a mailbox of that name exists ITC returns it with the located
// mailbox as sender, the table routes it back here, and the waiting callback
// runs.  At most one locate is pending per huntpath: a second one supersedes
// the first, whose reply is then ignored.
//
// Locate message, sub-message 0 (allocated with 32 + n bytes):
//   0..11 header (destination = this routine)
//   16    u64 request id (host order)
//   24    u16 huntpath length n (host order)
//   26    n huntpath characters, no terminator
#ifndef ZUN_ASYNC_LOCATE_ROUTINE_H
#define ZUN_ASYNC_LOCATE_ROUTINE_H

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>

#include "qel/itc_wrapper.h"
#include "zun/routine.h"

namespace zun {

class AsyncLocateRoutine : public Routine {
 public:
  using Callback = std::function<void(itc_mbox_id_t, std::string)>;

  static constexpr size_t kRequestIdOffset = 16;
  static constexpr size_t kLengthOffset = 24;
  static constexpr size_t kHuntpathOffset = 26;
  static constexpr size_t kFixedSize = 32;

  AsyncLocateRoutine(qel::ITCInterface& itc, itc_mbox_id_t sender);

  void itc_message(itc_msg*& msg, size_t size) override;

  // Returns the request id, for cancelRequest.
  virtual uint64_t locateAsync(const std::string& huntpath, Callback callback);
  // The library's locate goes on; its reply will be ignored.
  virtual void cancelRequest(uint64_t requestId);

  size_t pendingCount() const { return pending_.size(); }

 private:
  void handleReply(itc_msg* msg, size_t size);

  qel::ITCInterface& itc_;
  itc_mbox_id_t sender_;
  uint64_t nextRequestId_ = 0;
  std::map<std::string, std::pair<Callback, uint64_t>> pending_;
};

}  // namespace zun

#endif  // ZUN_ASYNC_LOCATE_ROUTINE_H
