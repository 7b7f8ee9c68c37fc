// Locates services announced by a NsSubscribe source.
//
// Each service entry the source reports starts one asynchronous locate of
// its huntpath; each finished locate calls the client's callback.  Every
// callback handed to the source or the async locator is killable, so after
// destruction late entries and locate results do nothing; the locator does
// not unsubscribe or cancel anything itself.
#ifndef ZUN_NS_SERVICE_LOCATOR_H
#define ZUN_NS_SERVICE_LOCATOR_H

#include <map>
#include <string>

#include "zun/async_locate_routine.h"
#include "zun/callback_utils.h"
#include "zun/ns_interfaces.h"
#include "zun/service_locator.h"

namespace zun {

class NsServiceLocator : public ServiceLocator, public CallbackUtils {
 public:
  NsServiceLocator(NsSubscribe& source, AsyncLocateRoutine& asyncLocator);
  ~NsServiceLocator() override = default;

  void locate(const std::string& service, LocateCallback callback) override;
  void cancelLocate(const std::string& service) override;

 private:
  void handleNsService(std::string service, Ns::NsEntryS entry);
  void handleLocate(std::string service, unsigned int mbox, std::string huntpath, std::string extra);

  NsSubscribe& source_;
  AsyncLocateRoutine& asyncLocator_;
  std::map<std::string, LocateCallback> callbacks_;  // services being located
};

}  // namespace zun

#endif  // ZUN_NS_SERVICE_LOCATOR_H
