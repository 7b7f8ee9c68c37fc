// The daemon's door to the simulated world: qel::ITCInterface and the name
// server's library over SimWorld, for the one process that owns the
// daemon's mailbox.
//
// receive() is where simulated time passes: while no message for the daemon
// waits, it runs the world's events (peers, deliveries, faults) until one
// arrives or the timeout has passed in simulated time.  onIdle is called
// before each wait, so the run can end by stopping the main loop from there.
#ifndef ZUN_DSIM_SIM_ITC_H
#define ZUN_DSIM_SIM_ITC_H

#include <cstdint>
#include <deque>
#include <functional>
#include <string>

#include "qel/itc_wrapper.h"
#include "sim_world.h"
#include "zun/ns_handler.h"

namespace zun {
namespace dsim {

class SimItc : public qel::ITCInterface, public Endpoint {
 public:
  explicit SimItc(SimWorld& world) : world_(world) {}
  ~SimItc() override;

  // The name server's calls for this process.
  NsLibrary nsLibrary();
  // Returns true to end the wait at once (the run is over).
  void setOnIdle(std::function<bool()> onIdle) { onIdle_ = std::move(onIdle); }

  // Sees every wait of the daemon's main loop as it begins (its timeout).
  void setReceiveWatch(std::function<void(int32_t tmoMs)> watch) { receiveWatch_ = std::move(watch); }
  // Sees every message the daemon takes from its queue, as it takes it.
  void setTakeWatch(std::function<void(itc_mbox_id_t from, const Bytes& bytes)> watch) {
    takeWatch_ = std::move(watch);
  }
  // Sees every name the daemon asks to be told of (locate_async), as it asks.
  void setLocateWatch(std::function<void(const std::string& name)> watch) { locateWatch_ = std::move(watch); }
  // The message the daemon hands ITC to give back as a locate's reply or a
  // monitor's notice, as it hands it over.
  void setPrepareWatch(std::function<void(bool monitor, const Bytes& bytes)> watch) { prepareWatch_ = std::move(watch); }
  // Sees every message the daemon sends, as it sends it.
  void setSendWatch(std::function<void(itc_mbox_id_t to, const Bytes& bytes)> watch) { sendWatch_ = std::move(watch); }

  itc_mbox_id_t mailbox() const { return own_; }
  // Messages allocated and not yet freed (lookup chains included).
  int64_t liveMessages() const { return live_; }

  // qel::ITCInterface
  void free(itc_msg** msg) override;
  itc_msg* alloc(size_t size, uint32_t msgno) override;
  itc_mbox_id_t sender(itc_msg* msg) override;
  itc_mbox_id_t receiver(itc_msg* msg) override;
  size_t size(itc_msg* msg) override;
  bool setsize(itc_msg* msg, size_t newSize) override;
  void locate_async(const char* name, itc_msg** msg, itc_mbox_id_t from) override;
  itc_mbox_id_t locate(const char* name) override;
  bool get_name(itc_mbox_id_t mbox, char* name, uint32_t nameLen) override;
  itc_msg* receive(const uint32_t* filter, int32_t tmoMs, itc_mbox_id_t from) override;
  void send(itc_msg** msg, itc_mbox_id_t to, itc_mbox_id_t from) override;
  itc_mbox_id_t create_mailbox(const char* name, uint32_t flags) override;
  void delete_mailbox(itc_mbox_id_t mbox) override;
  itc_monitor_id_t monitor(itc_mbox_id_t who, itc_msg** msg) override;
  void unmonitor(itc_monitor_id_t monitorId) override;

  // Endpoint: a message for the daemon waits for its receive.
  void deliver(itc_mbox_id_t from, itc_mbox_id_t to, const Bytes& bytes) override;

 private:
  struct Waiting {
    itc_mbox_id_t from;
    Bytes bytes;
  };
  // The bytes of msg (signal number first), and gives it back.
  Bytes take(itc_msg** msg);
  itc_msg* make(const Bytes& bytes, itc_mbox_id_t from);
  itc_mbox_id_t resolve(itc_mbox_id_t mbox) const { return mbox == ITC_OWN_MBOX ? own_ : mbox; }

  SimWorld& world_;
  itc_mbox_id_t own_ = ITC_NO_MBOX;
  std::deque<Waiting> queue_;
  std::function<bool()> onIdle_;
  std::function<void(int32_t)> receiveWatch_;
  std::function<void(itc_mbox_id_t, const Bytes&)> takeWatch_;
  std::function<void(itc_mbox_id_t, const Bytes&)> sendWatch_;
  std::function<void(const std::string&)> locateWatch_;
  std::function<void(bool, const Bytes&)> prepareWatch_;
  int64_t live_ = 0;
};

}  // namespace dsim
}  // namespace zun

#endif  // ZUN_DSIM_SIM_ITC_H
