// What the rest of the program sees of a name service.
//
// NsSubscribe is kept apart because the remote service discovery client
// offers it too, so a service locator can work on either source.
#ifndef ZUN_NS_INTERFACES_H
#define ZUN_NS_INTERFACES_H

#include <functional>
#include <string>
#include <vector>

namespace zun {

namespace Ns {

// One service instance as the name service reports it.
struct NsEntryS {
  std::string huntpath;  // located to find the instance's mailbox
  std::string extra;     // opaque, passed on unchanged
};

}  // namespace Ns

class NsSubscribe {
 public:
  using Callback = std::function<void(Ns::NsEntryS)>;

  virtual ~NsSubscribe() = default;
  // The callback is called once per instance reported, possibly many times.
  virtual void subscribe(const std::string& service, Callback callback) = 0;
  virtual void unsubscribe(const std::string& service) = 0;
};

class NsLookup {
 public:
  virtual ~NsLookup() = default;
  virtual std::vector<Ns::NsEntryS> lookup(const std::string& service) = 0;
  // lookup() without the instances reached over a link (huntpath with '/').
  virtual std::vector<Ns::NsEntryS> lookupLocal(const std::string& service);
};

class NsPublish {
 public:
  virtual ~NsPublish() = default;
  virtual void publish(const std::string& service) = 0;
  virtual void unpublish(const std::string& service) = 0;
};

class NsInterface : public NsSubscribe, public NsLookup, public NsPublish {};

}  // namespace zun

#endif  // ZUN_NS_INTERFACES_H
