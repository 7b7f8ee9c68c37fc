// What one link session knows of the mailboxes that cross it, and the order
// in which things cross, in one place: the peer's mailboxes that have a
// proxy here (imports), this unit's mailboxes that the peer knows (exports),
// and what an export, a gone, a message, a datagram to a proxy and a death
// do.  No sockets: the link end carries out its decisions through Port, and
// a new session begins with every connection.
//
// The rules (platform/README.md, "Order of deaths and messages"):
// - A message of the peer is delivered from the proxy of its sender, which
//   stands from the sender's export to its gone frame: every message of a
//   remote mailbox comes from one proxy id.
// - A gone frame retires the proxy at once: its name goes (whoever hears of
//   a successor under the same name locates the successor), its id stays
//   until what it still has to deliver has gone, and then its monitors fire:
//   each receiver has its messages, from that one id, before its death
//   notice.
// - An export under a name that another import holds retires that import
//   first: names are unique over there, so its mailbox is gone.
// - A datagram to a proxy crosses with its sender exported first.  A death
//   crosses as a gone frame after every datagram that the dead mailbox left
//   in the proxies and what was queued before those in the same proxy
//   (sent before the death); what was queued after stays for later, since
//   it may be a reaction to the death.
// - An export under a name that another export holds means that one is
//   dead: its death crosses first.
#ifndef ZUN_PLATFORM_LINK_SESSION_H
#define ZUN_PLATFORM_LINK_SESSION_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace zun::itc::link {

class LinkSession {
 public:
  // A datagram taken from a proxy's socket; the bytes stay valid until the
  // next call of the port.
  struct Datagram {
    uint32_t sender;
    const uint8_t *msg;  // the message, signal number in host order
    std::size_t len;
  };
  enum class Take { kEmpty, kSkipped, kDatagram };

  class Port {
   public:
    // The proxy "PEER/name", made and bound; kNoMbox when it cannot be.
    virtual uint32_t create_proxy(std::string_view name) = 0;
    // The proxy's name goes now; the proxy (and with it its monitors) once
    // what it still has to deliver has gone.
    virtual void retire_proxy(uint32_t proxy) = 0;
    // A message of the peer (signal number in wire order) to a mailbox here,
    // from the proxy of its sender.
    virtual void deliver(uint32_t to, uint32_t proxy, const uint8_t *msg, std::size_t len) = 0;

    // The name of a mailbox here; false when there is none (any more).
    virtual bool name_of(uint32_t id, std::string *name) = 0;
    // Monitors an exported mailbox; its death comes back through died().
    virtual void monitor(uint32_t id) = 0;
    // The senders of the datagrams that wait in a proxy's socket, in order,
    // at most max, without taking them; kNoMbox for one that is malformed
    // or not from the sender it names.
    virtual void peek(uint32_t proxy, std::size_t max, std::vector<uint32_t> *senders) = 0;
    // Takes the next datagram from a proxy's socket; kSkipped (and counted)
    // for one that is malformed or not from the sender it names.
    virtual Take take(uint32_t proxy, Datagram *d) = 0;

    // Frames to the peer.  False once the link is down: the session is over
    // and returns at once.
    virtual bool send_export(uint32_t id, std::string_view name) = 0;
    virtual bool send_gone(uint32_t id) = 0;
    virtual bool send_message(uint32_t to, uint32_t from, const uint8_t *msg, std::size_t len) = 0;

    // To or from a mailbox the link does not know (any more).
    virtual void dropped_stale() = 0;
    virtual void log(const std::string &line) = 0;

   protected:
    ~Port() = default;
  };

  // max_mailboxes bounds imports and exports each; peek_depth is how many
  // datagrams a proxy's socket can hold at most (the kernel's queue length
  // and one), how far a death looks for what the dead mailbox left.
  LinkSession(Port *port, std::size_t max_mailboxes, std::size_t peek_depth)
      : port_(port), max_mailboxes_(max_mailboxes), peek_depth_(peek_depth) {}

  // Frames from the peer.
  void on_export(uint32_t remote, std::string_view name);
  void on_gone(uint32_t remote);
  void on_message(uint32_t to, uint32_t from, const uint8_t *msg, std::size_t len);

  // Takes up to budget datagrams from a proxy's socket across.  False once
  // the link is down.
  bool read_proxy(uint32_t proxy, int budget);
  // Mailboxes here that are gone (exported or not, in the order their deaths
  // were reported).  False once the link is down.
  bool died(const std::vector<uint32_t> &ids);

  enum class Export { kDone, kRefused, kLinkDown };
  // Exports a mailbox the peer asked for (looked up or watched): the export
  // frame goes again for one exported already.
  Export export_mailbox(uint32_t id, const std::string &name);

  bool is_proxy(uint32_t local) const { return proxies_.count(local) != 0; }
  std::vector<uint32_t> proxy_ids() const;
  std::size_t imports() const { return imports_.size(); }
  std::size_t exports() const { return exports_.size(); }

 private:
  struct Import {
    uint32_t proxy;
    std::string name;  // over there
  };
  struct Proxy {
    uint32_t remote;
    uint64_t taken = 0;  // datagrams taken from its socket so far
  };
  enum class Step { kEmpty, kMore, kLinkDown };

  void retire(uint32_t remote);
  Step take_one(uint32_t proxy);
  bool forward(uint32_t remote, const Datagram &d);
  Export export_new(uint32_t id, const std::string &name);

  Port *port_;
  std::size_t max_mailboxes_;
  std::size_t peek_depth_;
  std::unordered_map<uint32_t, Import> imports_;             // remote id -> its proxy here
  std::unordered_map<uint32_t, Proxy> proxies_;              // proxy -> remote id
  std::unordered_map<std::string, uint32_t> import_names_;   // remote name -> remote id
  std::unordered_map<uint32_t, std::string> exports_;        // local id -> name
  std::unordered_map<std::string, uint32_t> export_names_;   // name -> local id
};

}  // namespace zun::itc::link

#endif
