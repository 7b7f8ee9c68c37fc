// The link end's connection to the broker of its world.  It speaks the same
// requests as the client library, and also takes the notices that the broker
// sends to the link end that serves a prefix.  Requests that the broker
// answers at once (create, get_name, link_serve, retire) are waited for;
// packets that arrive meanwhile are kept in order for take().
#ifndef ZUN_PLATFORM_LINK_BROKER_CONN_H
#define ZUN_PLATFORM_LINK_BROKER_CONN_H

#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "itc_wire.h"

namespace zun::itc::link {

class BrokerConn {
 public:
  explicit BrokerConn(std::string world) : world_(std::move(world)) {}
  ~BrokerConn();
  BrokerConn(const BrokerConn &) = delete;
  BrokerConn &operator=(const BrokerConn &) = delete;

  int connect();  // 0 or an errno value
  int fd() const { return fd_; }
  bool lost() const { return fd_ < 0; }

  uint32_t next_seq();
  // A request without an answer (or whose answer comes through take()).
  bool post(const Writer &w);
  // A request and its answer: body gets what follows type and seq.
  bool call(const Writer &w, Req type, uint32_t seq, std::vector<uint8_t> *body);

  // Mailbox requests the link end waits for.  create returns the status
  // (0 or an errno value; ECONNRESET when the broker is gone).
  uint32_t create(std::string_view name, uint32_t *id);
  // False when the mailbox does not exist (or the broker is gone).
  bool get_name(uint32_t id, std::string *name);
  uint32_t serve(std::string_view prefix);
  // Takes a mailbox's name away (see Req::kRetire); returns once the broker
  // has done so.  False when the broker is gone.
  bool retire(uint32_t id);

  // The next packet that came from the broker and was not the answer of a
  // call: kept ones first, then what can be read without waiting.
  bool take(std::vector<uint8_t> *packet);
  bool has_kept() const { return !kept_.empty(); }

 private:
  enum class Got { kPacket, kNothing, kLost };
  Got read_packet(int timeout_ms, std::vector<uint8_t> *packet);
  void lose();

  std::string world_;
  int fd_ = -1;
  uint32_t seq_ = 1;
  std::deque<std::vector<uint8_t>> kept_;
  std::vector<uint8_t> buf_;
};

}  // namespace zun::itc::link

#endif
