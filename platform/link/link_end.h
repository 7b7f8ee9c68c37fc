// One end of a link between two units (see platform/README.md, "Units and
// links"): the TCP connection to the other end, and the proxy mailboxes
// through which the mailboxes of the two units reach each other.
// Single-threaded, driven by epoll.
#ifndef ZUN_PLATFORM_LINK_END_H
#define ZUN_PLATFORM_LINK_END_H

#include <sys/socket.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "broker_conn.h"
#include "dgram_outbox.h"
#include "itc_wire.h"
#include "link_auth.h"
#include "link_frame.h"
#include "link_session.h"
#include "refusal_report.h"

namespace zun::itc::link {

// The least --queue-bytes: the largest message with its frame (towards the
// peer) and with its bookkeeping (towards local receivers) must fit, or
// every large message would be dropped.
constexpr std::size_t kMinQueueBytes = std::max(kLengthSize + kMaxFrame, kMaxMsgSize + kWaitingOverhead);

struct LinkConfig {
  std::string world;
  std::string unit;  // this unit's name
  std::string peer;  // the other unit's name: the prefix of its mailboxes here
  bool listen = false;
  sockaddr_storage address{};  // to listen on or connect to
  socklen_t address_len = 0;
  // Where a listening end takes its peer from (ports do not count).
  std::vector<sockaddr_storage> peer_hosts;
  LinkKey key;  // what both ends hold; a connection proves it before the link is up
  int retry_ms = 500;
  int dead_after_ms = 3000;
  std::size_t queue_bytes = 4u << 20;
  std::size_t max_mailboxes = 1000;
};

// "HOST:PORT" with a numeric IPv4 host, or "[HOST]:PORT" with IPv6.
bool parse_address(std::string_view text, sockaddr_storage *addr, socklen_t *len);
// A numeric host alone: IPv4, IPv6, or IPv6 in brackets.
bool parse_host(std::string_view text, sockaddr_storage *addr);
std::string address_text(const sockaddr *addr, socklen_t len);
// Whether two addresses name the same host (an IPv4 address and its
// IPv4-mapped IPv6 form alike); ports do not count.
bool same_host(const sockaddr_storage &a, const sockaddr_storage &b);

class LinkEnd : private Outbox::Watcher, private LinkSession::Port {
 public:
  explicit LinkEnd(LinkConfig config);
  ~LinkEnd();
  LinkEnd(const LinkEnd &) = delete;
  LinkEnd &operator=(const LinkEnd &) = delete;

  // Connects to the broker, registers the peer's prefix and starts to
  // listen.  Returns an empty string or what failed.
  std::string start();
  // The address listened on (with the port taken), after start().
  std::string listen_address() const;
  // Serves until stop_fd turns readable.  Returns 0, or 1 when the broker
  // is gone or epoll fails.
  int run(int stop_fd);

 private:
  // One TCP connection: saying hello and proving the key, or the link.
  struct Tcp {
    int fd = -1;
    std::string peer_address;
    bool connecting = false;  // non-blocking connect in progress
    bool hello_seen = false;
    Nonce nonce{};       // in our hello: what the other end's proof answers
    Nonce peer_nonce{};  // in its hello: what our proof answers
    int64_t deadline = 0;  // of the hello and the proof
    std::vector<uint8_t> in;
    std::size_t in_len = 0;
    std::vector<uint8_t> out;
    std::size_t out_off = 0;
    bool want_out = false;  // EPOLLOUT armed
  };
  // Outbox::Watcher
  void watch(int fd, uint32_t dest) override;
  void unwatch(int fd) override;

  // LinkSession::Port
  uint32_t create_proxy(std::string_view name) override;
  void retire_proxy(uint32_t proxy) override;
  void deliver(uint32_t to, uint32_t proxy, const uint8_t *msg, std::size_t len) override;
  bool name_of(uint32_t id, std::string *name) override;
  void monitor(uint32_t id) override;
  void peek(uint32_t proxy, std::size_t max, std::vector<uint32_t> *senders) override;
  LinkSession::Take take(uint32_t proxy, LinkSession::Datagram *d) override;
  bool send_export(uint32_t id, std::string_view name) override;
  bool send_gone(uint32_t id) override;
  bool send_message(uint32_t to, uint32_t from, const uint8_t *msg, std::size_t len) override;
  void dropped_stale() override { ++dropped_stale_; }
  void log(const std::string &line) override;

  // Connections
  void accept_all();
  void start_connect();
  void on_tcp(uint64_t id, uint32_t events);
  void read_tcp(uint64_t id);
  bool handle_frames(uint64_t id);
  // The hello, then the proof: the connecting end proves first, the
  // listening end only to one that proved itself.
  bool handle_hello(uint64_t id, const Parsed &f);
  bool refuse(uint64_t id, Refusal kind, const std::string &why);
  // Every hello slot taken: makes room for a new connection (see
  // platform/README.md, "The connection").
  void make_room();
  // A new connection that says hello first; false when no nonce can be had.
  bool add_tcp(int fd, const std::string &where, bool connecting, uint64_t *id);
  bool handle_frame(const Parsed &f);
  void flush_tcp(uint64_t id);
  void close_tcp(uint64_t id);
  void link_up(uint64_t id);
  void link_down(const std::string &why);
  bool up() const { return active_ != 0; }
  Tcp *link();
  void arm(uint64_t id, Tcp &t);

  // Sending to the peer.  Control frames always go out; a message frame is
  // dropped when the bytes waiting would pass the bound.
  std::vector<uint8_t> *control_out();
  bool control_sent();

  // Proxies and the session mailbox
  void read_proxy(uint32_t local);
  void read_session();
  // Passes the deaths gathered so far on; false once the link is down.
  bool pass_deaths(std::vector<uint32_t> *deaths);
  // A proxy whose remote mailbox is gone, nameless already: deleted (its
  // monitors fire) once nothing waits to leave from its socket, or after
  // kRetiredDrainMs, or when all go.
  struct Retired {
    uint32_t proxy;
    int fd;
    int64_t until;
  };
  void retire(uint32_t proxy, int fd);
  void delete_retired(const Retired &r);
  void close_retired(bool all);
  bool own_prefix(std::string_view name) const;
  bool bind_mailbox(uint32_t id, int *fd, uint64_t token);

  // The broker
  void drain_broker();
  void on_broker_packet(const std::vector<uint8_t> &p);
  void resolved(const std::string &full_name);

  void tick();
  // Logs line unless the last failure logged this way had the same key:
  // a peer this end cannot reach is told once per outage.
  void log_once(const std::string &key, const std::string &line);
  // A connection refused or failed before the link was up: told at once or
  // counted (RefusalReport).
  void tell_refusal(Refusal kind, const std::string &line);
  void report_drops();

  LinkConfig cfg_;
  std::string label_;
  BrokerConn broker_;
  MboxAddressBook book_;
  int epoll_fd_ = -1;
  int timer_fd_ = -1;
  int listen_fd_ = -1;
  Outbox outbox_;
  SockAddr broker_out_;  // where the broker's own messages come from

  std::unordered_map<uint64_t, Tcp> tcps_;
  uint64_t next_tcp_ = 1;
  uint64_t active_ = 0;  // the link's connection, 0 while down
  int64_t next_connect_ = 0;
  std::string last_failure_;
  int64_t last_rx_ = 0;
  int64_t last_tx_ = 0;

  // Per link session; all of it goes when the link drops.
  uint64_t session_id_ = 0;
  std::unique_ptr<LinkSession> session_;
  // The session of a link that dropped while one of its calls ran: kept
  // until that call has returned.
  std::unique_ptr<LinkSession> ended_session_;
  uint32_t session_mbox_ = kNoMbox;
  int session_fd_ = -1;
  std::unordered_map<uint32_t, int> proxy_fds_;  // proxy id -> its socket
  std::unordered_set<std::string> watches_;
  struct Lookup {
    std::string full_name;
    int64_t deadline;
  };
  std::unordered_map<uint32_t, Lookup> lookups_;  // token -> locate held here
  struct PeerLookup {
    uint32_t token;
    std::string name;
    uint64_t session;
  };
  std::unordered_map<uint32_t, PeerLookup> peer_lookups_;  // broker seq -> peer's lookup
  uint32_t next_token_ = 1;
  uint32_t next_monitor_ = 1;

  std::size_t peek_depth_ = 11;  // datagrams a mailbox socket holds at most
  bool peek_failed_ = false;
  std::vector<uint8_t> rx_;  // one datagram from a proxy or the session mailbox
  uint64_t dropped_tx_ = 0;     // queue to the peer full
  uint64_t dropped_local_ = 0;  // queue to local receivers full
  uint64_t dropped_stale_ = 0;  // to or from a mailbox the link does not know
  uint64_t dropped_forged_ = 0;  // not from the sender its header names
  std::vector<Retired> retired_;
  uint64_t reported_drops_ = 0;
  int64_t last_drop_report_ = 0;
  RefusalReport refusals_;
};

}  // namespace zun::itc::link

#endif
