// The name server of the broker: published service instances and the
// subscriptions to service names, with the NGNS signals they cause.
//
// Knows nothing of connections: the broker checks that the mailboxes named in
// a request belong to the requester, and tells the registry when a mailbox
// goes.  Signals leave through the send function given at construction.
//
// Cost: every event touches only the service it names, so publishing or
// unpublishing costs O(subscribers of that name), subscribing O(instances of
// that name), and a mailbox going O(what it published and subscribed to),
// each times a logarithm of what is held.  The containers are ordered, so the
// signals of one event leave in an order that depends on nothing but the
// events before it: the deterministic simulator serves its names with this
// same registry.
#ifndef ZUN_PLATFORM_NS_REGISTRY_H
#define ZUN_PLATFORM_NS_REGISTRY_H

#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <set>
#include <string>
#include <string_view>

namespace zun::itc {

class NsRegistry {
 public:
  struct Instance {
    uint32_t mbox;
    std::string huntpath;  // the publishing mailbox's name
    std::string extra;
  };
  // Delivers one signal (the complete message bytes) to a mailbox.
  using Send = std::function<void(uint32_t to, std::string_view msg)>;

  explicit NsRegistry(Send send) : send_(std::move(send)) {}

  // NS_OK, NS_ERR_EXISTS when mbox publishes the name already.  Arguments are
  // valid (the broker checks names, extra and the mailbox).
  int publish(std::string_view name, std::string_view extra, uint32_t mbox,
              std::string_view huntpath);
  // NS_OK or NS_ERR_NOT_FOUND.
  int unpublish(std::string_view name, uint32_t mbox);

  // Answers NGNS_SUBSCRIBE_RSP to mbox, then ADDED for every instance.
  // Returns false, and sends nothing, when the ids are used up.
  bool subscribe(std::string_view name, uint64_t client_ref, uint32_t mbox);
  // Ends subscription id when mbox holds it; false otherwise.
  bool unsubscribe(uint32_t id, uint32_t mbox);

  // Calls fn for each instance of name in publishing order until it returns
  // false.
  void for_each_instance(std::string_view name,
                         const std::function<bool(const Instance &)> &fn) const;

  // Drops the mailbox's subscriptions, then removes its instances (REMOVED
  // to their subscribers).
  void mailbox_gone(uint32_t mbox);

  // What is held, for tests: nothing may stay behind once unused.
  std::size_t instance_count() const { return instances_; }
  std::size_t subscription_count() const { return subs_.size(); }
  std::size_t service_count() const { return services_.size(); }
  std::size_t mailbox_count() const { return mboxes_.size(); }
  // Subscriptions one mailbox holds.
  std::size_t subscriptions_of(uint32_t mbox) const;

 private:
  struct Service {
    std::list<Instance> instances;  // publishing order
    std::map<uint32_t, std::list<Instance>::iterator> by_mbox;
    std::set<uint32_t> subs;  // told in id order
  };
  struct Subscription {
    std::string name;
    uint32_t mbox;
  };
  struct MboxRefs {
    std::set<std::string> published;
    std::set<uint32_t> subs;
  };
  using Services = std::map<std::string, Service, std::less<>>;
  using Subscriptions = std::map<uint32_t, Subscription>;
  using Mailboxes = std::map<uint32_t, MboxRefs>;

  void remove_instance(Services::iterator svc, std::list<Instance>::iterator inst);
  void drop_subscription(Subscriptions::iterator sub);
  void forget_if_unused(Services::iterator svc);
  void forget_if_unused(Mailboxes::iterator refs);
  // ADDED or REMOVED of inst for subscription id into buf_.
  void build_ind(uint32_t msgno, const Instance &inst);
  void send_ind(uint32_t sub_id, uint32_t to);

  Send send_;
  Services services_;
  Subscriptions subs_;
  Mailboxes mboxes_;
  std::size_t instances_ = 0;
  uint32_t next_sub_ = 1;  // never 0, never 0xFFFFFFFF, never reused
  std::string buf_;        // the signal being built
};

}  // namespace zun::itc

#endif
