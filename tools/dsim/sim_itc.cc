/*
 * Implements the daemon's ITC calls, and the name server's library, over SimWorld for the single
 * mailbox the daemon owns. A message is a malloc'd block whose 32-byte header precedes the payload
 * pointer the daemon sees, holding magic, capacity, size, sender and receiver. take() turns
 * outgoing messages into Bytes for the world, deliver() queues incoming ones, and receive()
 * rebuilds them with make() when they match. receive() also drives simulated time by stepping the
 * world until a match or the deadline. The watch callbacks let the run observe waits, takes,
 * locates, monitors and sends.
 */
#include "sim_itc.h"

#include <cstdlib>
#include <cstring>

#include "ns.h"
#include "zun/wire.h"

namespace zun {
namespace dsim {

namespace {

// Bookkeeping in front of every message, as the library keeps it: magic,
// capacity, size, sender, receiver.
constexpr size_t kHeader = 32;
// Marks a block as allocated here and not yet freed; checkLive aborts on any other value.
constexpr uint32_t kMagic = 0x5D51A10Cu;

// Field i is the ith 32-bit word before the payload: 0 magic, 1 capacity, 2 size, 3 sender, 4
// receiver.
uint8_t* head(itc_msg* msg) { return wire::bytes(msg) - kHeader; }
uint32_t field(itc_msg* msg, size_t i) { return wire::loadHost32(head(msg) + 4 * i); }
void setField(itc_msg* msg, size_t i, uint32_t v) { wire::storeHost32(head(msg) + 4 * i, v); }

void checkLive(itc_msg* msg) {
  // A message freed twice or never allocated here: as the library, abort.
  if (msg == nullptr || field(msg, 0) != kMagic) std::abort();
}

}  // namespace

SimItc::~SimItc() {
  if (own_ != ITC_NO_MBOX) world_.remove(own_);
}

// Failures throw as the process's ITC door does: the daemon is built to
// catch them there, not to find a null.
itc_msg* SimItc::alloc(size_t size, uint32_t msgno) {
  // A size under 4 leaves no room for the signal number, so it, a size over ITC_MAX_MSG_SIZE and a
  // failed malloc all throw.
  auto* block = size < 4 || size > ITC_MAX_MSG_SIZE ? nullptr : static_cast<uint8_t*>(std::malloc(kHeader + size));
  if (block == nullptr) throw qel::ITCException("itc_alloc() failed.");
  auto* msg = reinterpret_cast<itc_msg*>(block + kHeader);
  setField(msg, 0, kMagic);
  setField(msg, 1, static_cast<uint32_t>(size));
  // Capacity and size start equal; setsize() can later move the size anywhere between 4 and this
  // capacity.
  setField(msg, 2, static_cast<uint32_t>(size));
  setField(msg, 3, ITC_NO_MBOX);
  setField(msg, 4, ITC_NO_MBOX);
  // Not zeros: a field the daemon forgets to write must not pass as 0.
  std::memset(wire::bytes(msg), 0xA5, size);
  // The signal number is written over the fill's first word.
  wire::storeHost32(wire::bytes(msg), msgno);
  // Counts allocations minus frees, lookup blocks included.
  ++live_;
  return msg;
}

void SimItc::free(itc_msg** msg) {
  // A null handle or null message is a no-op.
  if (msg == nullptr || *msg == nullptr) return;
  checkLive(*msg);
  setField(*msg, 0, 0);
  std::free(head(*msg));
  *msg = nullptr;
  --live_;
}

itc_mbox_id_t SimItc::sender(itc_msg* msg) {
  checkLive(msg);
  return field(msg, 3);
}

itc_mbox_id_t SimItc::receiver(itc_msg* msg) {
  checkLive(msg);
  return field(msg, 4);
}

size_t SimItc::size(itc_msg* msg) {
  checkLive(msg);
  return field(msg, 2);
}

bool SimItc::setsize(itc_msg* msg, size_t newSize) {
  checkLive(msg);
  // E.g. a 64-byte message can be cut to 12 and grown back to 64, but not to 65.
  if (newSize < 4 || newSize > field(msg, 1)) throw qel::ITCException("itc_setsize() failed.");
  setField(msg, 2, static_cast<uint32_t>(newSize));
  return true;
}

Bytes SimItc::take(itc_msg** msg) {
  Bytes b;
  // A null handle or null message yields 4 zero bytes, signal 0.
  if (msg == nullptr) return Bytes(4, 0);
  if (*msg == nullptr) {
    b.assign(4, 0);
  } else {
    const uint8_t* p = wire::bytes(*msg);
    // Copies only the current size, not the capacity, then frees the message, so each caller of
    // take() consumes the daemon's message.
    b.assign(p, p + size(*msg));
    free(msg);
  }
  return b;
}

itc_msg* SimItc::make(const Bytes& bytes, itc_mbox_id_t from) {
  // Allocated through alloc() so live_ counts it; the zero signal is overwritten by the copied
  // bytes, and the receiver field is set to the daemon's mailbox.
  itc_msg* m = alloc(bytes.size(), 0);
  std::memcpy(wire::bytes(m), bytes.data(), bytes.size());
  setField(m, 3, from);
  setField(m, 4, own_);
  return m;
}

void SimItc::locate_async(const char* name, itc_msg** msg, itc_mbox_id_t from) {
  Bytes b = take(msg);
  // Without a mailbox the message is still consumed, but nothing is asked.
  if (own_ == ITC_NO_MBOX) return;
  if (locateWatch_) locateWatch_(name);
  // false marks a locate's reply; monitor() passes true for a monitor's notice.
  if (prepareWatch_) prepareWatch_(false, b);
  world_.locateAsync(resolve(from), name, std::move(b));
}

itc_mbox_id_t SimItc::locate(const char* name) { return world_.locate(name); }

bool SimItc::get_name(itc_mbox_id_t mbox, char* name, uint32_t nameLen) {
  std::string n;
  if (!world_.nameOf(resolve(mbox), &n)) return false;
  if (nameLen > 0) {
    // Copies at most nameLen-1 characters and terminates; e.g. "frurii" with nameLen 4 gives
    // "fru", and nameLen 0 writes nothing yet returns true.
    const size_t k = n.size() < nameLen - 1 ? n.size() : nameLen - 1;
    std::memcpy(name, n.data(), k);
    name[k] = '\0';
  }
  return true;
}

void SimItc::deliver(itc_mbox_id_t from, itc_mbox_id_t, const Bytes& bytes) {
  // The destination is not kept: everything delivered here belongs to the daemon's mailbox.
  queue_.push_back(Waiting{from, bytes});
}

itc_msg* SimItc::receive(const uint32_t* filter, int32_t tmoMs, itc_mbox_id_t from) {
  if (own_ == ITC_NO_MBOX) return nullptr;
  if (receiveWatch_) receiveWatch_(tmoMs);
  // A negative timeout has no deadline; otherwise, e.g., 500 ms from now ends at now + 500 * kMs.
  const SimTime deadline = tmoMs < 0 ? INT64_MAX : world_.now() + static_cast<SimTime>(tmoMs) * kMs;
  for (;;) {
    // Scans in arrival order and takes the first match, leaving earlier non-matching messages
    // queued in place.
    for (auto it = queue_.begin(); it != queue_.end(); ++it) {
      if (from != ITC_ANY_SENDER && it->from != from) continue;
      // filter[0] is the count and filter[1..count] the accepted signals, e.g. {2, A, B}; a null
      // filter or a count of 0 accepts any signal.
      if (filter != nullptr && filter[0] != 0) {
        const uint32_t no = wire::loadHost32(it->bytes.data());
        bool match = false;
        for (uint32_t i = 1; i <= filter[0]; ++i) match = match || filter[i] == no;
        if (!match) continue;
      }
      if (takeWatch_) takeWatch_(it->from, it->bytes);
      itc_msg* m = make(it->bytes, it->from);
      queue_.erase(it);
      return m;
    }
    // Asked after each scan finds no match, before the world is stepped.
    if (onIdle_ && onIdle_()) return nullptr;
    // After each event the queue is scanned again, since a delivery may have arrived.
    if (!world_.step(deadline)) {
      // Nothing happens before the deadline: the wait ends in simulated time.
      if (tmoMs >= 0) world_.advanceTo(deadline);
      return nullptr;
    }
  }
}

void SimItc::send(itc_msg** msg, itc_mbox_id_t to, itc_mbox_id_t from) {
  if (msg == nullptr || *msg == nullptr) return;  // nothing to send
  Bytes b = take(msg);
  // take() has already consumed the message, so a dropped send frees it too.
  if (resolve(from) != own_ || own_ == ITC_NO_MBOX) return;  // not ours: dropped
  if (sendWatch_) sendWatch_(resolve(to), b);
  world_.send(own_, resolve(to), std::move(b));
}

itc_mbox_id_t SimItc::create_mailbox(const char* name, uint32_t) {
  // One mailbox: the main loop's.
  const itc_mbox_id_t created = own_ == ITC_NO_MBOX ? world_.create(name, this) : ITC_NO_MBOX;
  if (created == ITC_NO_MBOX) throw qel::ITCException(std::string("itc_create_mailbox(") + name + ") failed.");
  own_ = created;
  return own_;
}

void SimItc::delete_mailbox(itc_mbox_id_t mbox) {
  if (resolve(mbox) != own_ || own_ == ITC_NO_MBOX) return;
  world_.remove(own_);
  own_ = ITC_NO_MBOX;
  // Messages still waiting go with the mailbox.
  queue_.clear();
}

itc_monitor_id_t SimItc::monitor(itc_mbox_id_t who, itc_msg** msg) {
  Bytes b = take(msg);
  // Without a mailbox the notice is consumed and 0xFFFFFFFF comes back in place of a monitor id.
  if (own_ == ITC_NO_MBOX) return 0xFFFFFFFFu;
  if (prepareWatch_) prepareWatch_(true, b);
  return world_.monitor(own_, who, std::move(b));
}

void SimItc::unmonitor(itc_monitor_id_t monitorId) { world_.unmonitor(monitorId); }

NsLibrary SimItc::nsLibrary() {
  NsLibrary lib;
  lib.publish = [this](const char* name, const char* extra, itc_mbox_id_t mbox, const char*) {
    return world_.publish(name, extra ? extra : "", resolve(mbox));
  };
  lib.unpublish = [this](const char* name, const char*, itc_mbox_id_t mbox, const char*) {
    return world_.unpublish(name, resolve(mbox));
  };
  lib.subscribe = [this](const char* name, const char*, uint64_t clientRef, itc_mbox_id_t mbox) {
    world_.subscribe(name, clientRef, resolve(mbox));
    return 0;
  };
  lib.unsubscribe = [this](uint32_t id, itc_mbox_id_t mbox) {
    world_.unsubscribe(id, resolve(mbox));
    return 0;
  };
  lib.lookup = [this](const char* name, const char*, itc_mbox_id_t, uint32_t maxEntries,
                      int32_t) -> ns_lookup_entry* {
    std::vector<SimWorld::Instance> found = world_.lookup(name);
    // Truncated to maxEntries; a maxEntries of 0 returns null.
    if (found.size() > maxEntries) found.resize(maxEntries);
    if (found.empty()) return nullptr;
    // One block: each entry 8-byte aligned, next pointers into the block.
    std::vector<size_t> offsets;
    size_t total = 0;
    for (const auto& i : found) {
      offsets.push_back(total);
      // Each entry covers its header up to NS_LOOKUP_STRINGS_OFFSET plus both terminated strings,
      // rounded up to a multiple of 8; e.g. 19 bytes take 24.
      total += (NS_LOOKUP_STRINGS_OFFSET + i.huntpath.size() + 1 + i.extra.size() + 1 + 7) & ~size_t{7};
    }
    // The whole chain is one ITC message, so live_ counts it until the caller frees it.
    itc_msg* block = alloc(total, 0);
    uint8_t* base = wire::bytes(block);
    for (size_t k = 0; k < found.size(); ++k) {
      uint8_t* e = base + offsets[k];
      uint64_t slot = 0;
      // An entry's first 8 bytes hold the next entry's address, or zero for the last entry, which
      // ends the chain.
      if (k + 1 < found.size()) {
        void* next = base + offsets[k + 1];
        std::memcpy(&slot, &next, sizeof next);
      }
      std::memcpy(e, &slot, 8);
      // The huntpath length with its terminator, which is also where the extra string starts after
      // the strings offset.
      wire::storeHost32(e + 8, static_cast<uint32_t>(found[k].huntpath.size() + 1));
      std::memcpy(e + NS_LOOKUP_STRINGS_OFFSET, found[k].huntpath.c_str(), found[k].huntpath.size() + 1);
      std::memcpy(e + NS_LOOKUP_STRINGS_OFFSET + found[k].huntpath.size() + 1, found[k].extra.c_str(),
                  found[k].extra.size() + 1);
    }
    return reinterpret_cast<ns_lookup_entry*>(base);
  };
  return lib;
}

}  // namespace dsim
}  // namespace zun
