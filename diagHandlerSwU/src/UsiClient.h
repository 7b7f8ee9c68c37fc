// Follows the unit status of any number of FRUs, one USI server each.
//
// Per subscription: locate "ORN_IW_USI:" + ldn, connect, and turn every
// unit info indication into a UnitInfo for the subscriber.  Signals are
// matched to a subscription by the procedureRef of its connect request and
// count only from the server that request went to; indications only on the
// connection that server confirmed.
#ifndef ZUN_USI_CLIENT_H
#define ZUN_USI_CLIENT_H

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "itc.h"
#include "qel/itc_wrapper.h"
#include "zun/callback_utils.h"
#include "zun/service_locator.h"
#include "zuntrace/AbstractUsiClient.h"
#include "zuntrace/UsiProxy.h"

namespace zun {

class UsiClient : public AbstractUsiClient, public CallbackUtils {
 public:
  enum class State { Locating = 0, Connecting = 1, Connected = 2 };

  UsiClient(qel::ITCInterface& itc, ServiceLocator& locator);
  // Tells the servers nothing and cancels no locate; late locate results
  // find a killed callback.
  ~UsiClient() override = default;

  uint64_t subscribe(const std::string& ldn, Callback callback) override;
  void unsubscribe(uint64_t handle) override;
  bool subscribed(uint64_t handle) const override { return records_.count(handle) != 0; }
  void handle(itc_msg* msg, size_t size) override;

  static std::vector<uint32_t> getSignals();

  // For tests and status output: the state of a subscription, if it exists.
  bool state(uint64_t handle, State& out) const;

 private:
  struct Record {
    uint32_t connectionRef = 0;
    uint32_t procedureRef = 0;  // of the connect request; meaningless while locating
    State state = State::Locating;
    std::string ldn;
    itc_mbox_id_t mbox = ITC_NO_MBOX;
    Callback callback;
  };

  void handleUsiLocated(uint64_t handle, const std::string& ldn, itc_mbox_id_t mbox);
  // The record whose connect request carried procedureRef, or end().
  std::map<uint64_t, Record>::iterator findByProcedure(uint32_t procedureRef);
  void sendClose(uint32_t connectionRef, itc_mbox_id_t to);
  // Logs and refuses a signal that does not come from the record's server.
  template <class T>
  bool fromItsServer(T* msg, const Record& record);

  void handleCloseCfm(zuntrace::usi::ConnCloseCfm* msg, size_t size);
  void handleConnectCfm(zuntrace::usi::ConnEstablishCfm* msg, size_t size);
  void handleConnectRej(zuntrace::usi::ConnEstablishRej* msg, size_t size);
  template <class IndT>
  void handleUnitInfo(IndT* msg, size_t size);

  ServiceLocator& locator_;
  uint64_t nextHandle_ = 0;
  uint32_t procedureRef_ = 0;  // counts connect requests
  std::map<uint64_t, Record> records_;
  zuntrace::UsiProxy proxy_;
};

}  // namespace zun

#endif  // ZUN_USI_CLIENT_H
