// Finds services on remote units.
//
// Keeps a set of links, one per remote unit's address prefix; every active
// link runs a service discovery client against that unit's "zun-diagns"
// with a service locator on top.  A locate request is handed to every link
// that exists and to every link created later, until it is cancelled.
#ifndef ZUN_REMOTE_SERVICE_LOCATOR_H
#define ZUN_REMOTE_SERVICE_LOCATOR_H

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ServiceDiscoveryClient.h"
#include "qel/itc_wrapper.h"
#include "zun/async_locate_routine.h"
#include "zun/monitor_routine.h"
#include "zun/ns_service_locator.h"
#include "zun/routine_table.h"
#include "zun/service_locator.h"
#include "zuntrace/LinkHandler.h"

namespace zun {

class RemoteServiceLocator : public ServiceLocator, public LinkHandler {
 public:
  // Adds its own async-locate and monitor routines to the table.
  RemoteServiceLocator(RoutineTable& table, qel::ITCInterface& itc);
  RemoteServiceLocator(const RemoteServiceLocator&) = delete;
  RemoteServiceLocator& operator=(const RemoteServiceLocator&) = delete;
  // Ends every link, then removes the two routines from the table.
  ~RemoteServiceLocator() override;

  // ServiceLocator.  The first callback stored for a name stays; every call
  // still reaches the existing links with its own callback.
  void locate(const std::string& service, LocateCallback callback) override;
  void cancelLocate(const std::string& service) override;

  // LinkHandler
  bool addLink(const std::string& address) override;
  bool removeLink(const std::string& address) override;
  bool deactivateLink(const std::string& address) override;
  std::vector<std::string> activeLinks() const override;
  std::vector<std::string> inactiveLinks() const override;

  // The discovery client of an active link, or null.
  ServiceDiscoveryClient* client(const std::string& address) const;

 private:
  struct Link {
    std::string address;
    // Declared before the locator, which uses it: destroyed after it.
    std::unique_ptr<ServiceDiscoveryClient> client;
    std::unique_ptr<NsServiceLocator> locator;
    bool active = false;
  };

  void createLink(const std::string& address);
  // Unsubscribes at the remote unit, then destroys locator and client.
  static void endLink(Link& link);

  RoutineTable& table_;
  qel::ITCInterface& itc_;
  AsyncLocateRoutine* asyncLocate_;  // owned by the table
  MonitorRoutine* monitor_;          // owned by the table
  ZunObsRoutineId asyncLocateId_ = 0;
  ZunObsRoutineId monitorId_ = 0;
  std::map<std::string, LocateCallback> requests_;
  std::map<std::string, Link> links_;
};

}  // namespace zun

#endif  // ZUN_REMOTE_SERVICE_LOCATOR_H
