// Typed proxies for sub-message interfaces: signals carried by the routine
// table's base signal number and routed by the 12-byte sub-message header.
//
// Two shapes:
//
//  - request/answer: ProxyCfmRej<ReqT, CfmT, RejT, req, cfm, rej, TemplateBaseProxy>.
//    Every send creates a ProxyCfmRejRoutine that waits for exactly one
//    confirm or reject, hands it to its functor and removes itself.  A
//    waiter also ends when its peer's mailbox goes (a mailbox event raised
//    through RoutineTable::notifyAll) and when the proxy that sent it is
//    destroyed: no answer can reach anybody then.
//
//  - long-lived: receiver layers over sender layers over
//    ProxySenderBase<ProxyReceiverBase>.  One routine lives as long as the
//    proxy and receives every answer and indication; the receiver layers
//    match the sub-message number, outermost first.  Its constructor takes
//    the receivers' functors, outermost first, then (table, routine id,
//    peer mailbox, peer routine id).
//
// Either shape takes sub-messages from its peer's mailbox only (see
// zun/expected_sender.h).
//
// Message types are plain structs naming field offsets, header first; their
// fields are read and written through zun::wire.  Each carries kName and
// kFixedSize (the bytes before any variable part: the allocation size of a
// request without its extra bytes, the least size accepted of an answer).
// Their interface header supplies, found by argument-dependent lookup,
// hostToNetwork(T*, size_t) for sent types and networkToHost(T*, size_t) for
// received ones; both cover the payload only, the routine base converts the
// header.
//
// Log lines go through the provider of the source that includes this header.
#ifndef ZUN_TEMPLATE_PROXY_H
#define ZUN_TEMPLATE_PROXY_H

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "itc.h"
#include "zun/expected_sender.h"
#include "zun/log.h"
#include "zun/routine.h"
#include "zun/routine_table.h"
#include "zun/submessage.h"
#include "zun/wire.h"

namespace zuntrace {

// Called with the received message and its size; a functor that keeps the
// message nulls the pointer.
template <class T>
using ProxyFunctor = std::function<void(T*& msg, unsigned int size)>;

// Routine id meaning "take the next free one".
constexpr ZunObsRoutineId kNoFixedRoutineId = 65535;

namespace detail {

template <class T>
void deliver(const ProxyFunctor<T>& functor, itc_msg*& msg, size_t size) {
  T* typed = reinterpret_cast<T*>(msg);
  functor(typed, static_cast<unsigned int>(size));
  if (typed == nullptr) msg = nullptr;
}

// Lives only to allocate one sub-message.
class AllocRoutine : public zun::Routine {};

}  // namespace detail

// --- request/answer ---------------------------------------------------------

class TemplateBaseProxy {
 public:
  TemplateBaseProxy(zun::RoutineTable& table, itc_mbox_id_t mbox, ZunObsRoutineId destRoutine)
      : table_(table), mbox_(mbox), destRoutine_(destRoutine) {}
  TemplateBaseProxy(const TemplateBaseProxy&) = delete;
  TemplateBaseProxy& operator=(const TemplateBaseProxy&) = delete;
  virtual ~TemplateBaseProxy() = default;

  // size bytes, header included, carrying the base signal number.
  itc_msg* alloc_msg(size_t size) {
    auto routine = std::make_unique<detail::AllocRoutine>();
    detail::AllocRoutine* aux = routine.get();
    table_.addRoutine(std::move(routine));
    // Scheduled first so that a failed allocation leaves nothing behind.
    aux->removeSelf();
    // Cleared past the signal number by the routine base: padding carries no stale bytes.
    return aux->allocSubMessage(size);
  }

  // T::kFixedSize + extra bytes.
  template <class T>
  T* alloc(size_t extra = 0) {
    return reinterpret_cast<T*>(alloc_msg(T::kFixedSize + extra));
  }

  zun::RoutineTable& routineTable() const { return table_; }
  itc_mbox_id_t mbox() const { return mbox_; }
  ZunObsRoutineId destRoutine() const { return destRoutine_; }

 protected:
  // Anchor for the layers' using-declarations; never callable.
  struct NoRequest {};
  void send(NoRequest) = delete;

 private:
  zun::RoutineTable& table_;
  const itc_mbox_id_t mbox_;
  const ZunObsRoutineId destRoutine_;
};

// Waits for one confirm or reject from peer, then ends itself.
template <class CfmT, class RejT, uint16_t cfmSubSigNo, uint16_t rejSubSigNo>
class ProxyCfmRejRoutine : public zun::Routine {
 public:
  ProxyCfmRejRoutine(itc_mbox_id_t peer, ProxyFunctor<CfmT> onCfm, ProxyFunctor<RejT> onRej)
      : peer_(peer), onCfm_(std::move(onCfm)), onRej_(std::move(onRej)) {
    watchMailbox(zun::MailboxEvent{peer});
  }

  void itc_message(itc_msg*& msg, size_t size) override {
    // A malformed message comes from the peer: it is dropped and the
    // routine keeps waiting for a real answer.
    if (msg == nullptr || size < zun::submsg::kHeaderSize) {
      // GCOVR_EXCL_START: the routine table drops a sub-message shorter than its header
      ZUN_ERROR("Routine %u dropped a sub-message of %u bytes, shorter than the header",
                static_cast<unsigned>(getRoutineId()), static_cast<unsigned>(size));
      return;
      // GCOVR_EXCL_STOP
    }
    const uint16_t no = zun::submsg::subMsgNo(msg);
    if (!zun::fromExpected(zun::RoutineTable::s_itcsys->sender(msg), peer_, "Routine %u submsgno %u",
                           static_cast<unsigned>(getRoutineId()), static_cast<unsigned>(no))) {
      return;
    }
    if (done_) return;  // answered or abandoned: its removal is pending
    if (no == cfmSubSigNo) {
      answer(onCfm_, msg, size);
    } else if (no == rejSubSigNo) {
      answer(onRej_, msg, size);
    } else {
      ZUN_ERROR("Routine %u waits for submsgno %u or %u, dropped submsgno %u", static_cast<unsigned>(getRoutineId()),
                static_cast<unsigned>(cfmSubSigNo), static_cast<unsigned>(rejSubSigNo), static_cast<unsigned>(no));
    }
  }

  // The peer is gone: no answer will come.
  void handleEvent(zun::MailboxEvent event) override {
    ZUN_DEBUG("Routine %u ends: mbox %u is gone", static_cast<unsigned>(getRoutineId()),
              static_cast<unsigned>(event.mbox));
    abandon();
  }

  // Nobody waits for the answer any more: the functors go and so does the
  // routine, once the current dispatch is over.
  void abandon() {
    if (done_) return;
    done_ = true;
    onCfm_ = nullptr;
    onRej_ = nullptr;
    removeSelf();
  }

  // Expires when the routine is destroyed.
  std::weak_ptr<ProxyCfmRejRoutine*> handle() const { return self_; }

 private:
  template <class T>
  void answer(ProxyFunctor<T>& slot, itc_msg*& msg, size_t size) {
    if (size < T::kFixedSize) {
      ZUN_ERROR("Dropped signal %s of %u bytes, shorter than %u", T::kName, static_cast<unsigned>(size),
                static_cast<unsigned>(T::kFixedSize));
      return;
    }
    ZUN_DEBUG("Received signal %s", T::kName);
    networkToHost(reinterpret_cast<T*>(msg), size);
    // One answer per request: the functors leave the routine before either
    // runs, so nothing reaches them again even if the removal is late.
    ProxyFunctor<T> functor = std::move(slot);
    abandon();
    detail::deliver(functor, msg, size);
  }

  const itc_mbox_id_t peer_;
  ProxyFunctor<CfmT> onCfm_;
  ProxyFunctor<RejT> onRej_;
  bool done_ = false;
  const std::shared_ptr<ProxyCfmRejRoutine*> self_ = std::make_shared<ProxyCfmRejRoutine*>(this);
};

template <class ReqT, class CfmT, class RejT, uint16_t reqSubSigNo, uint16_t cfmSubSigNo, uint16_t rejSubSigNo,
          class SuperProxyT>
class ProxyCfmRej : public SuperProxyT {
 public:
  using AnswerRoutine = ProxyCfmRejRoutine<CfmT, RejT, cfmSubSigNo, rejSubSigNo>;

  using SuperProxyT::SuperProxyT;
  using SuperProxyT::send;

  // Its waiters end with it.
  ~ProxyCfmRej() override {
    for (const auto& waiter : waiters_) {
      if (std::shared_ptr<AnswerRoutine*> routine = waiter.lock()) (*routine)->abandon();
    }
  }

  // The request belongs to ITC afterwards; req is null.  Returns the id of
  // the routine that waits for the answer, 0 when nothing was sent.
  ZunObsRoutineId send(ReqT*& req, ProxyFunctor<CfmT> onCfm, ProxyFunctor<RejT> onRej) {
    if (req == nullptr) {
      // GCOVR_EXCL_START: every caller sends a request it has just allocated
      ZUN_ERROR("Tried to send %s without a message", ReqT::kName);
      return 0;
      // GCOVR_EXCL_STOP
    }
    auto routine = std::make_unique<AnswerRoutine>(this->mbox(), std::move(onCfm), std::move(onRej));
    AnswerRoutine* waiter = routine.get();
    const ZunObsRoutineId id = this->routineTable().addRoutine(std::move(routine));
    // Waiters that are gone make room first, so the list stays as short as
    // the requests still open.
    // GCOVR_EXCL_START: each request proxy of the daemon sends once, so no waiter is gone yet
    const auto gone = [](const std::weak_ptr<AnswerRoutine*>& w) { return w.expired(); };
    // GCOVR_EXCL_STOP
    waiters_.erase(std::remove_if(waiters_.begin(), waiters_.end(), gone), waiters_.end());
    waiters_.push_back(waiter->handle());

    ZUN_DEBUG("Sending signal %s", ReqT::kName);
    itc_msg* msg = reinterpret_cast<itc_msg*>(req);
    req = nullptr;
    hostToNetwork(reinterpret_cast<ReqT*>(msg), zun::RoutineTable::s_itcsys->size(msg));
    waiter->sendSubMessage(msg, this->mbox(), id, this->destRoutine(), reqSubSigNo);
    return id;
  }

 private:
  std::vector<std::weak_ptr<AnswerRoutine*>> waiters_;
};

// --- long-lived ---------------------------------------------------------------

class ProxyReceiverBase {
 public:
  // Registers the routine under routineId, or under the next free id for
  // kNoFixedRoutineId.  The routine takes sub-messages from peer only.
  ProxyReceiverBase(zun::RoutineTable& table, ZunObsRoutineId routineId, itc_mbox_id_t peer) {
    auto routine = std::make_unique<ProxyRoutine>(this, peer);
    routine_ = routine.get();
    if (routineId < kNoFixedRoutineId) {
      table.addRoutine(std::move(routine), routineId);  // GCOVR_EXCL_LINE: the daemon's proxies take free ids
    } else {
      table.addRoutine(std::move(routine));
    }
  }
  ProxyReceiverBase(const ProxyReceiverBase&) = delete;
  ProxyReceiverBase& operator=(const ProxyReceiverBase&) = delete;

  // The routine may still get a message before the table removes it: the
  // link is cut first so that it never reaches this object.
  virtual ~ProxyReceiverBase() {
    routine_->detach();
    routine_->removeSelf();
  }

  // Cleared past the signal number, as every sub-message.
  itc_msg* alloc_msg(size_t size) { return routine_->allocSubMessage(size); }

  // T::kFixedSize + extra bytes.
  template <class T>
  T* alloc(size_t extra = 0) {
    return reinterpret_cast<T*>(alloc_msg(T::kFixedSize + extra));
  }

  ZunObsRoutineId routineId() const { return routine_->getRoutineId(); }  // GCOVR_EXCL_LINE: unit tests only

 protected:
  // End of the receive chain.
  virtual void receive(uint16_t submsgno, itc_msg*& /*msg*/, size_t /*size*/) {
    ZUN_DEBUG("Unhandled signal with submsgno %d", static_cast<int>(submsgno));
  }

  zun::Routine& routine() { return *routine_; }

 private:
  class ProxyRoutine : public zun::Routine {
   public:
    ProxyRoutine(ProxyReceiverBase* proxy, itc_mbox_id_t peer) : proxy_(proxy), peer_(peer) {}

    void itc_message(itc_msg*& msg, size_t size) override {
      if (msg == nullptr || size < zun::submsg::kHeaderSize) {
        // GCOVR_EXCL_START: the routine table drops a sub-message shorter than its header
        ZUN_ERROR("Routine %u dropped a sub-message of %u bytes, shorter than the header",
                  static_cast<unsigned>(getRoutineId()), static_cast<unsigned>(size));
        return;
        // GCOVR_EXCL_STOP
      }
      if (!zun::fromExpected(zun::RoutineTable::s_itcsys->sender(msg), peer_, "Routine %u submsgno %u",
                             static_cast<unsigned>(getRoutineId()),
                             static_cast<unsigned>(zun::submsg::subMsgNo(msg)))) {
        return;
      }
      ProxyReceiverBase* proxy = proxy_;
      if (proxy == nullptr) {
        ZUN_DEBUG("Routine %u dropped submsgno %u: its proxy is gone", static_cast<unsigned>(getRoutineId()),
                  static_cast<unsigned>(zun::submsg::subMsgNo(msg)));
        return;
      }
      proxy->receive(zun::submsg::subMsgNo(msg), msg, size);
    }

    void detach() { proxy_ = nullptr; }

   private:
    ProxyReceiverBase* proxy_;
    const itc_mbox_id_t peer_;
  };

  ProxyRoutine* routine_;  // owned by the routine table
};

template <class Base>
class ProxySenderBase : public Base {
 public:
  ProxySenderBase(zun::RoutineTable& table, ZunObsRoutineId routineId, itc_mbox_id_t mbox,
                  ZunObsRoutineId destRoutine)
      : Base(table, routineId, mbox), mbox_(mbox), destRoutine_(destRoutine) {}

  itc_mbox_id_t mbox() const { return mbox_; }
  ZunObsRoutineId destRoutine() const { return destRoutine_; }
  void setDestRoutine(ZunObsRoutineId destRoutine) { destRoutine_ = destRoutine; }

 protected:
  // Anchor for the layers' using-declarations; never callable.
  struct NoSubMsg {};
  void send(NoSubMsg) = delete;

 private:
  const itc_mbox_id_t mbox_;
  ZunObsRoutineId destRoutine_;
};

template <uint16_t SubMsgNo, class MsgT, class Base>
class ProxySenderSubMsg : public Base {
 public:
  using Base::Base;
  using Base::send;

  // The message belongs to ITC afterwards; msg is null.
  void send(MsgT*& msg, ZunObsRoutineId destRoutine, itc_mbox_id_t mbox) {
    if (msg == nullptr) {
      // GCOVR_EXCL_START: every caller sends a message it has just allocated
      ZUN_ERROR("Tried to send %s without a message", MsgT::kName);
      return;
      // GCOVR_EXCL_STOP
    }
    ZUN_DEBUG("Sending signal %s", MsgT::kName);
    itc_msg* raw = reinterpret_cast<itc_msg*>(msg);
    msg = nullptr;
    hostToNetwork(reinterpret_cast<MsgT*>(raw), zun::RoutineTable::s_itcsys->size(raw));
    zun::Routine& r = this->routine();
    r.sendSubMessage(raw, mbox, r.getRoutineId(), destRoutine, SubMsgNo);
  }

  void send(MsgT*& msg) { send(msg, this->destRoutine(), this->mbox()); }
};

template <uint16_t SubMsgNo, class MsgT, class Next>
class ProxyReceiverSubMsg : public Next {
 public:
  template <class... Rest>
  explicit ProxyReceiverSubMsg(ProxyFunctor<MsgT> functor, Rest&&... rest)
      : Next(std::forward<Rest>(rest)...), functor_(std::move(functor)) {}

 protected:
  void receive(uint16_t submsgno, itc_msg*& msg, size_t size) override {
    if (submsgno != SubMsgNo) {
      Next::receive(submsgno, msg, size);
      return;
    }
    if (size < MsgT::kFixedSize) {
      ZUN_ERROR("Dropped signal %s of %u bytes, shorter than %u", MsgT::kName, static_cast<unsigned>(size),
                static_cast<unsigned>(MsgT::kFixedSize));
      return;
    }
    networkToHost(reinterpret_cast<MsgT*>(msg), size);
    ZUN_DEBUG("Received signal %s", MsgT::kName);
    // A copy: the functor may end the proxy that holds it.
    const ProxyFunctor<MsgT> functor = functor_;
    detail::deliver(functor, msg, size);
  }

 private:
  ProxyFunctor<MsgT> functor_;
};

}  // namespace zuntrace

#endif  // ZUN_TEMPLATE_PROXY_H
