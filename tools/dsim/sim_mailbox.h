// The owner of one mailbox of the simulated world, for a hosted peer or
// zun-diagns server: the world answers the owner's seam (Transport, a
// mailbox::MailboxTransport with more of its own) for that mailbox.  The
// mailbox comes and goes with the owner's instances.
#ifndef ZUN_DSIM_SIM_MAILBOX_H
#define ZUN_DSIM_SIM_MAILBOX_H

#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

#include "sim_world.h"
#include "zun/mailbox/mailbox_transport.h"
#include "zun/wire.h"

namespace zun {
namespace dsim {

// A message of a signal number alone, as monitors and locates come back.
inline Bytes signalOnly(uint32_t msg) {
  Bytes b(4);
  wire::storeHost32(b.data(), msg);
  return b;
}

template <class Transport>
class SimMailbox : public Endpoint, public Transport {
  static_assert(std::is_base_of<mailbox::MailboxTransport, Transport>::value, "a mailbox owner's seam");

 public:
  itc_mbox_id_t mailbox() const { return mbox_; }

  // mailbox::MailboxTransport; nothing leaves while there is no mailbox.
  void send(const std::vector<uint8_t>& b, itc_mbox_id_t to) override {
    if (mbox_ != ITC_NO_MBOX) world_.send(mbox_, to, b);
  }
  bool getName(itc_mbox_id_t mbox, std::string* name) override { return world_.nameOf(mbox, name); }
  void monitor(itc_mbox_id_t who, uint32_t msg) override { world_.monitor(mbox_, who, signalOnly(msg)); }

 protected:
  explicit SimMailbox(SimWorld& world) : world_(world) {}

  SimWorld& world() const { return world_; }
  // A new mailbox named name for a new instance; false when the name is taken.
  bool open(const std::string& name) {
    mbox_ = world_.create(name, this);
    return mbox_ != ITC_NO_MBOX;
  }
  // The world ends what the mailbox asked for and fires the monitors of it.
  void close() {
    if (mbox_ == ITC_NO_MBOX) return;
    world_.remove(mbox_);
    mbox_ = ITC_NO_MBOX;
  }

 private:
  SimWorld& world_;
  itc_mbox_id_t mbox_ = ITC_NO_MBOX;
};

}  // namespace dsim
}  // namespace zun

#endif  // ZUN_DSIM_SIM_MAILBOX_H
