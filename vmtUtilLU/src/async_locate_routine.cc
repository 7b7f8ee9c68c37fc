/*
 * Sends locate requests through the ITC interface and calls back with the located mailbox when the
 * reply comes back to this routine as sub-message 0. One pending entry per huntpath holds the
 * callback and a request id. A reply counts only when both its huntpath and its id match that
 * entry. locateAsync builds the message that comes back as the reply, itc_message filters on the
 * sub-message number, and handleReply decodes, matches and fires the callback once.
 */
#include "zun/async_locate_routine.h"

#include <cstring>

#include "zun/log.h"
#include "zun/submessage.h"
#include "zun/wire.h"

namespace zun {

AsyncLocateRoutine::AsyncLocateRoutine(qel::ITCInterface& itc, itc_mbox_id_t sender)
    : itc_(itc), sender_(sender) {}

uint64_t AsyncLocateRoutine::locateAsync(const std::string& huntpath, Callback callback) {
  const uint64_t id = nextRequestId_++;
  // Overwrites any earlier pending locate of the same huntpath, so the earlier reply no longer
  // matches and its callback is dropped without being called.
  pending_[huntpath] = std::make_pair(std::move(callback), id);

  const size_t n = huntpath.size();
  itc_msg* msg = allocSubMessage(kFixedSize + n);
  uint8_t* p = wire::bytes(msg);
  submsg::writeHeaderBe(msg, getRoutineId(), 0, 0);
  wire::storeHost64(p + kRequestIdOffset, id);
  wire::storeHost16(p + kLengthOffset, static_cast<uint16_t>(n));
  std::memcpy(p + kHuntpathOffset, huntpath.data(), n);
  itc_.locate_async(huntpath.c_str(), &msg, sender_);

  ZUN_DEBUG("Async locate started for huntpath=%s", huntpath.c_str());
  return id;
}

void AsyncLocateRoutine::cancelRequest(uint64_t requestId) {
  for (auto it = pending_.begin(); it != pending_.end(); ++it) {
    if (it->second.second == requestId) {
      pending_.erase(it);
      return;
    }
  }
}

void AsyncLocateRoutine::itc_message(itc_msg*& msg, size_t size) {
  const uint16_t no = submsg::subMsgNo(msg);
  if (no != 0) {
    ZUN_ERROR("NsServiceLocator can not handle submsgno %u", static_cast<unsigned>(no));
    return;
  }
  handleReply(msg, size);
}

void AsyncLocateRoutine::handleReply(itc_msg* msg, size_t size) {
  wire::Reader r(msg, size);
  r.seek(kRequestIdOffset);
  const uint64_t requestId = r.host64();
  const uint16_t n = r.host16();
  std::string huntpath = r.text(n);
  if (!r.ok()) {
    ZUN_ERROR("Dropped async locate reply of %u bytes: huntpath runs past the message",
              static_cast<unsigned>(size));
    return;
  }
  const itc_mbox_id_t mbox = itc_.sender(msg);
  ZUN_DEBUG("Async locate returned for huntpath=%s with mbox=%u", huntpath.c_str(),
            static_cast<unsigned>(mbox));

  auto it = pending_.find(huntpath);
  // A reply for a huntpath that was cancelled, or superseded by a newer locate, finds no entry or
  // an older id, and is ignored.
  if (it == pending_.end() || it->second.second != requestId) return;
  // Take the callback out before calling it: it may start a new locate of
  // the same huntpath.
  Callback callback = std::move(it->second.first);
  pending_.erase(it);
  callback(mbox, huntpath);
}

}  // namespace zun
