// Typed proxies for plain signal interfaces: signals told apart by the 32-bit
// message number in their first word alone.
//
// A proxy is a chain of layers, each deriving from the next:
//
//   ItcProxySender<no, MsgT, Next>             send(MsgT*&[, to])
//   ItcProxyBuilder<no, MsgT, DescT, Next>     as above, plus send(const DescT&[, to])
//                                              for signals laid out from a description
//   ItcProxyReceiver<no, MsgT, Next>           one handler, matched in chain order
//   TemplateItcProxy                           ITC wrapper and server mailbox; end of
//                                              the receive chain
//
// The constructor takes the receivers' handlers, outermost first, then the
// ITC wrapper and the server mailbox.
//
// Every signal type MsgT is a plain struct that names the field offsets; its
// fields are read and written through zun::wire, never through the struct.
// It carries kName and kFixedSize: the bytes before any variable part, which
// is the allocation size of a sent signal without its extra bytes and the
// least size accepted of a received one (the same meaning as in
// zun/template_proxy.h; a struct may be padded past it).
// Its interface header supplies, found by argument-dependent lookup:
//   sent types      logSent(const MsgT*, size_t), hostToNetwork(MsgT*, size_t)
//   received types  networkToHost(MsgT*, size_t), logReceived(const MsgT*, size_t)
//   described types wireSize(const DescT&), layOut(const DescT&, MsgT*, size_t)
//
// Log lines go through the provider of the source that includes this header.
#ifndef ZUN_TEMPLATE_ITC_PROXY_H
#define ZUN_TEMPLATE_ITC_PROXY_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <utility>

#include "itc.h"
#include "qel/itc_wrapper.h"
#include "zun/log.h"
#include "zun/wire.h"

namespace zuntrace {

// --- typed message helpers ------------------------------------------------
// A typed pointer is a handle on the message bytes; fields are reached by
// their offset.

template <class T>
inline uint8_t* msgBytes(T* msg) {
  return reinterpret_cast<uint8_t*>(msg);
}
template <class T>
inline const uint8_t* msgBytes(const T* msg) {
  return reinterpret_cast<const uint8_t*>(msg);
}

template <class T>
inline uint32_t get32(const T* msg, size_t offset) {
  return zun::wire::loadHost32(msgBytes(msg) + offset);
}
template <class T>
inline void set32(T* msg, size_t offset, uint32_t value) {
  zun::wire::storeHost32(msgBytes(msg) + offset, value);
}

// Text up to the first NUL, at most max bytes (the field's or the message's end).
inline std::string boundedText(const uint8_t* p, size_t max) {
  return std::string(reinterpret_cast<const char*>(p), zun::wire::boundedStrlen(p, max));
}

// Copies s into a fixed field of capacity bytes, cut to leave room for the NUL.
inline void storeText(uint8_t* p, size_t capacity, const std::string& s) {
  if (capacity == 0) return;
  const size_t n = s.size() < capacity - 1 ? s.size() : capacity - 1;
  std::memcpy(p, s.data(), n);
  std::memset(p + n, 0, capacity - n);
}

// Printf length of a bounded text, for "%.*s".
inline int textLength(const uint8_t* p, size_t max) {
  const size_t n = zun::wire::boundedStrlen(p, max);
  return n > 0x7FFFFFFFu ? 0x7FFFFFFF : static_cast<int>(n);
}

// --- base layer -------------------------------------------------------------

class TemplateItcProxy {
 public:
  TemplateItcProxy(qel::ITCInterface& itc, itc_mbox_id_t serverMbox) : itc_(itc), serverMbox_(serverMbox) {}
  TemplateItcProxy(const TemplateItcProxy&) = delete;
  TemplateItcProxy& operator=(const TemplateItcProxy&) = delete;

  // MsgT::kFixedSize + extra bytes, message number 0 until sent.  Throws
  // qel::ITCException when ITC cannot allocate.
  template <class MsgT>
  MsgT* alloc(size_t extra = 0) {
    return reinterpret_cast<MsgT*>(allocBytes(MsgT::kFixedSize + extra));
  }

  itc_mbox_id_t sender(itc_msg* msg) { return itc_.sender(msg); }
  itc_mbox_id_t serverMbox() const { return serverMbox_; }

  // End of the receive chain: nobody took the signal.
  // GCOVR_EXCL_START: the main loop hands a client only its own numbers, each taken by a link of the chain
  void receive(itc_msg* msg, size_t size) {
    if (msg == nullptr || size < sizeof(uint32_t)) {
      ZUN_ERROR("Dropped signal of %u bytes, too short for a message number", static_cast<unsigned>(size));
      return;
    }
    ZUN_ERROR("Unhandled signal with msgno %d", static_cast<int>(zun::wire::loadHost32(zun::wire::bytes(msg))));
  }
  // GCOVR_EXCL_STOP

 protected:
  // Anchor for the senders' using-declarations; never callable.
  struct NoSignal {};
  void send(NoSignal) = delete;

  itc_msg* allocBytes(size_t size) {
    itc_msg* msg = itc_.alloc(size, 0);
    // ITC does not clear: padding and unused text must not carry stale bytes.
    if (size > sizeof(uint32_t)) std::memset(zun::wire::bytes(msg) + sizeof(uint32_t), 0, size - sizeof(uint32_t));
    return msg;
  }
  size_t sizeOf(itc_msg* msg) { return itc_.size(msg); }
  void transmit(itc_msg*& msg, itc_mbox_id_t to) { itc_.send(&msg, to, ITC_OWN_MBOX); }

 private:
  qel::ITCInterface& itc_;
  const itc_mbox_id_t serverMbox_;
};

// --- sender layers ------------------------------------------------------------

template <uint32_t MsgNo, class MsgT, class Next>
class ItcProxySender : public Next {
 public:
  using Next::Next;
  using Next::send;

  // The message belongs to ITC afterwards; msg is null.
  void send(MsgT*& msg) { send(msg, this->serverMbox()); }

  void send(MsgT*& msg, itc_mbox_id_t to) {
    if (msg == nullptr) {
      // GCOVR_EXCL_START: every caller sends a message it has just allocated
      ZUN_ERROR("Tried to send %s without a message", MsgT::kName);
      return;
      // GCOVR_EXCL_STOP
    }
    itc_msg* raw = reinterpret_cast<itc_msg*>(msg);
    msg = nullptr;
    const size_t size = this->sizeOf(raw);
    zun::wire::storeHost32(zun::wire::bytes(raw), MsgNo);
    // Logged while the fields are still in host order.
    logSent(reinterpret_cast<const MsgT*>(raw), size);
    hostToNetwork(reinterpret_cast<MsgT*>(raw), size);
    this->transmit(raw, to);
  }
};

// A sender whose signal has a variable layout: the proxy sizes and lays it
// out from a description.
template <uint32_t MsgNo, class MsgT, class DescT, class Next>
class ItcProxyBuilder : public ItcProxySender<MsgNo, MsgT, Next> {
  using Base = ItcProxySender<MsgNo, MsgT, Next>;

 public:
  using Base::Base;
  using Base::send;

  void send(const DescT& desc) { send(desc, this->serverMbox()); }

  void send(const DescT& desc, itc_mbox_id_t to) {
    const size_t size = wireSize(desc);
    MsgT* msg = reinterpret_cast<MsgT*>(this->allocBytes(size));
    layOut(desc, msg, size);
    Base::send(msg, to);
  }
};

// --- receiver layers ----------------------------------------------------------

template <uint32_t MsgNo, class MsgT, class Next>
class ItcProxyReceiver : public Next {
 public:
  // The message stays the caller's; size is the received size.
  using Handler = std::function<void(MsgT* msg, size_t size)>;

  template <class... Rest>
  explicit ItcProxyReceiver(Handler handler, Rest&&... rest)
      : Next(std::forward<Rest>(rest)...), handler_(std::move(handler)) {}

  void receive(itc_msg* msg, size_t size) {
    if (msg == nullptr || size < sizeof(uint32_t) || zun::wire::loadHost32(zun::wire::bytes(msg)) != MsgNo) {
      Next::receive(msg, size);
      return;
    }
    // Nothing of a short signal is converted or read.
    if (size < MsgT::kFixedSize) {
      ZUN_ERROR("Dropped signal %s of %u bytes, shorter than %u", MsgT::kName, static_cast<unsigned>(size),
                static_cast<unsigned>(MsgT::kFixedSize));
      return;
    }
    MsgT* typed = reinterpret_cast<MsgT*>(msg);
    networkToHost(typed, size);
    logReceived(typed, size);
    handler_(typed, size);  // an empty handler throws std::bad_function_call
  }

 private:
  Handler handler_;
};

}  // namespace zuntrace

#endif  // ZUN_TEMPLATE_ITC_PROXY_H
