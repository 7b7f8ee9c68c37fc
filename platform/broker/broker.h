// The broker of one world: hands out mailbox ids, keeps names unique,
// answers locate/get_name, holds asynchronous locates and monitors until
// they are due, and serves the name server (ns.h) through NsRegistry.
// Single-threaded, driven by epoll.
#ifndef ZUN_PLATFORM_BROKER_H
#define ZUN_PLATFORM_BROKER_H

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "dgram_outbox.h"
#include "itc_wire.h"
#include "ns_registry.h"

namespace zun::itc {

class Broker : private Outbox::Watcher {
 public:
  explicit Broker(std::string world);
  ~Broker();
  Broker(const Broker &) = delete;
  Broker &operator=(const Broker &) = delete;

  // Starts listening.  Returns 0 or an errno value; EADDRINUSE means another
  // broker serves the world.
  int listen();
  // Serves until stop_fd turns readable.  Returns 0, or 1 when epoll fails.
  int run(int stop_fd);

 private:
  struct Conn {
    int fd = -1;
    pid_t pid = 0;
    std::unordered_set<uint32_t> mailboxes;
    std::unordered_map<uint32_t, uint64_t> monitors;  // client's monitor id -> order
    std::unordered_set<uint64_t> locates;             // orders
    std::unordered_set<std::string> served;           // link prefixes
  };
  struct Mbox {
    std::string name;
    uint64_t conn = 0;
    bool active = false;  // bound by its owner; visible to locate
    bool retired = false;  // its name went for good: never active again
    std::unordered_set<uint64_t> watchers;  // monitors watching it
    std::unordered_set<uint64_t> replies;   // orders that deliver to it
  };
  struct Monitor {
    uint64_t conn;
    uint32_t client_id;
    uint32_t watched;
    uint32_t reply_to;
    std::string bytes;
  };
  struct Locate {
    uint64_t conn;
    std::string name;
    uint32_t reply_to;
    std::string bytes;
  };

  // Outbox::Watcher
  void watch(int fd, uint32_t dest) override;
  void unwatch(int fd) override;

  void accept_all();
  void read_conn(uint64_t cid);
  void close_conn(uint64_t cid);
  // false: malformed, the request is dropped.
  bool dispatch(uint64_t cid, const uint8_t *p, std::size_t n);
  void answer(Conn &c, const Writer &w);

  bool on_create(Conn &c, uint64_t cid, uint32_t seq, Reader &r);
  bool on_activate(Conn &c, Reader &r);
  bool on_delete(Conn &c, Reader &r);
  bool on_locate(Conn &c, uint64_t cid, uint32_t seq, Reader &r);
  bool on_get_name(Conn &c, uint32_t seq, Reader &r);
  bool on_locate_async(Conn &c, uint64_t cid, Reader &r);
  bool on_monitor(Conn &c, uint64_t cid, Reader &r);
  bool on_unmonitor(Conn &c, Reader &r);
  bool on_ns_publish(Conn &c, uint32_t seq, Reader &r);
  bool on_ns_unpublish(Conn &c, uint32_t seq, Reader &r);
  bool on_ns_subscribe(Conn &c, Reader &r);
  bool on_ns_unsubscribe(Conn &c, Reader &r);
  bool on_ns_lookup(Conn &c, uint32_t seq, Reader &r);
  bool on_link_serve(Conn &c, uint64_t cid, uint32_t seq, Reader &r);
  bool on_link_resolved(Conn &c, uint64_t cid, Reader &r);
  bool on_retire(Conn &c, uint32_t seq, Reader &r);

  // Links: the connection that serves the prefix of name, 0 when none.
  uint64_t link_server(std::string_view name) const;
  void notify(uint64_t server, Notice what, std::string_view name);
  // Answers the locates held for name with what a locate finds now.
  void answer_held(const std::string &name);

  bool owns(const Conn &c, uint32_t id) const { return c.mailboxes.count(id) != 0; }
  // Owned and bound: what the name server accepts as publisher or subscriber.
  bool owns_active(const Conn &c, uint32_t id) const {
    return owns(c, id) && mboxes_.at(id).active;
  }
  void remove_mailbox(uint32_t id);
  void drop_monitor(uint64_t order);
  void drop_locate(uint64_t order);
  void deliver(uint32_t to, uint32_t sender, std::string_view bytes);
  void log_bad(const Conn &c, const char *what, std::size_t n);
  void log_refused(const Conn &c, const char *what, uint32_t mbox);

  std::string world_;
  MboxAddressBook book_;
  int listen_fd_ = -1;
  int epoll_fd_ = -1;
  int send_fd_ = -1;
  Outbox outbox_;
  bool conn_broken_ = false;  // an answer could not be sent: close after the request
  // Other connections that did not take a packet sent to them (a link end
  // its notice, a client its held answer): closed after the request.
  std::vector<uint64_t> to_close_;

  std::unordered_map<uint64_t, Conn> conns_;
  std::unordered_map<uint32_t, Mbox> mboxes_;
  std::unordered_map<std::string, uint32_t> names_;
  std::unordered_map<std::string, std::unordered_set<uint64_t>> waiting_;  // name -> locates
  std::unordered_map<uint64_t, Monitor> monitors_;
  std::unordered_map<uint64_t, Locate> locates_;
  std::unordered_map<std::string, uint64_t> links_;  // served prefix -> connection
  // Locates of names under a served prefix, waiting for the link end:
  // name -> (connection, seq) of each request.
  std::unordered_map<std::string, std::vector<std::pair<uint64_t, uint32_t>>> held_;
  uint64_t next_conn_ = 1;
  uint64_t next_order_ = 1;
  uint32_t next_id_ = kFirstMboxId;
  std::vector<uint8_t> buf_;
  NsRegistry ns_;
};

}  // namespace zun::itc

#endif
