#include "DiagHandlerConnectionRoutine.h"

#include <utility>

#include "zun/expected_sender.h"
#include "zun/log.h"
#include "zun/routine_table.h"
#include "zun/submessage.h"
#include "zun/wire.h"

namespace zun {

namespace {

constexpr size_t kConnectWordOffset = 12;
constexpr size_t kControllerRefOffset = 12;

unsigned u(uint32_t v) { return static_cast<unsigned>(v); }

}  // namespace

DiagHandlerConnectionRoutine::DiagHandlerConnectionRoutine(itc_mbox_id_t controller,
                                                           ConnectedCallback connected,
                                                           DisconnectedCallback disconnected,
                                                           EndedCallback ended)
    : controller_(controller),
      connected_(std::move(connected)),
      disconnected_(std::move(disconnected)),
      ended_(std::move(ended)) {}

DiagHandlerConnectionRoutine::~DiagHandlerConnectionRoutine() {
  if (monitorId_ != kNoMonitor) unmonitor(monitorId_);
  if (ended_) ended_();
}

void DiagHandlerConnectionRoutine::connect() {
  ZUN_DEBUG("Connecting to Trace Controller with mailbox %d", static_cast<int>(controller_));

  itc_msg* request = allocSubMessage(kConnectRequestSize);
  // Written as one big-endian word, so the controller sees 2 on any host.
  wire::storeBe32(wire::bytes(request) + kConnectWordOffset, kConnectWord);
  sendSubMessage(request, controller_, getRoutineId(), kControllerRoutine, kConnectRequest);

  // Comes back to this routine as sub-message 3 when the controller dies.
  itc_msg* lost = allocSubMessage(submsg::kHeaderSize);
  submsg::writeHeaderBe(lost, getRoutineId(), 0, kControllerLost);
  monitorId_ = monitor(controller_, &lost);
}

void DiagHandlerConnectionRoutine::itc_message(itc_msg*& msg, size_t size) {
  const uint16_t no = submsg::subMsgNo(msg);
  ZUN_DEBUG("Received DiagHandlerConnectRoutineMessage[srcRoutine=%u, destRoutineId=%u, submsgno=%u]\n",
            static_cast<unsigned>(submsg::srcRoutine(msg)),
            static_cast<unsigned>(submsg::destRoutine(msg)), static_cast<unsigned>(no));
  if (no != kConnectConfirm && no != kDisconnect && no != kControllerLost) {
    ZUN_ERROR("DiagHandler can not handle submsgno %d", static_cast<int>(no));
    return;
  }
  // Only the controller (or ITC on its behalf: the monitor message comes
  // with the dead mailbox as sender) may confirm or end this connection.
  const itc_mbox_id_t sender = RoutineTable::s_itcsys->sender(msg);
  if (!fromExpected(sender, controller_, "DiagHandlerConnectRoutineMessage %u", u(no))) return;
  switch (no) {
    case kConnectConfirm:
      handleConfirm(msg, size);
      break;
    case kDisconnect:
      if (monitorId_ != kNoMonitor) unmonitor(monitorId_);
      monitorId_ = kNoMonitor;
      // Ended first: a callback that throws must not leave the routine
      // behind without its monitor.
      removeSelf();
      disconnected_();
      break;
    case kControllerLost:
      ZUN_DEBUG("Disconnecting from Trace Controller with mailbox %d", static_cast<int>(controller_));
      // The monitor has fired: nothing to cancel.
      monitorId_ = kNoMonitor;
      removeSelf();
      disconnected_();
      break;
    // GCOVR_EXCL_START: itc_message() lets only these three numbers through
    default:
      break;
  }
  // GCOVR_EXCL_STOP
}

void DiagHandlerConnectionRoutine::handleConfirm(const itc_msg* msg, size_t size) {
  wire::Reader r(msg, size);
  r.seek(kControllerRefOffset);
  const uint32_t controllerRef = r.be32();
  const uint16_t n = r.be16();
  std::string name = r.text(n);
  // A name running past the message is not trusted with a partial read.
  if (!r.ok()) {
    ZUN_ERROR("Dropped connect confirm of %u bytes from %u: name runs past the message",
              static_cast<unsigned>(size), u(controller_));
    return;
  }
  ZUN_INFO("Successfully connected to TraceController %s", name.c_str());
  connected_(controllerRef, std::move(name));
}

}  // namespace zun
