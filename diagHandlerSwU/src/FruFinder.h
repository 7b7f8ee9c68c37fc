// Turns the platform's FRUs of part type "ZunDiagnostics" into links to
// their units.
//
// Locates the FruRii server and subscribes there; follows the unit status of
// every FRU created; while a unit is operational the link handler keeps a
// link to its address prefix.  Also the receiver of every FruRii and USI
// signal.
#ifndef ZUN_FRU_FINDER_H
#define ZUN_FRU_FINDER_H

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "FruRiiClient.h"
#include "itc.h"
#include "qel/itc_wrapper.h"
#include "zun/callback_utils.h"
#include "zun/service_locator.h"
#include "zuntrace/AbstractUsiClient.h"
#include "zuntrace/LinkHandler.h"

namespace zun {

class FruFinder : public CallbackUtils {
 public:
  static constexpr const char* kPartType = "ZunDiagnostics";

  // Starts locating the FruRii server.
  FruFinder(qel::ITCInterface& itc, ServiceLocator& locator, LinkHandler& links, std::unique_ptr<AbstractUsiClient> usi);
  FruFinder(const FruFinder&) = delete;
  FruFinder& operator=(const FruFinder&) = delete;
  ~FruFinder() override = default;

  // USI numbers first, then FruRii's.
  static std::vector<uint32_t> getSignals();

  // Main-loop handler of every number of getSignals(); the message stays the caller's.
  void handle(itc_mbox_id_t sender, itc_msg*& msg, size_t size);

  // The current FruRii client, null until the server is located.
  FruRiiClient* fruRiiClient() const { return fruRii_.get(); }

 private:
  void handleFruRiiLocated(itc_mbox_id_t mbox);
  void handleFruCreated(const std::string& ldn);
  void handleFruDeleted(const std::string& ldn);
  void handleUnitInfo(const UnitInfo& info);

  qel::ITCInterface& itc_;
  std::unique_ptr<FruRiiClient> fruRii_;
  LinkHandler& links_;
  std::unique_ptr<AbstractUsiClient> usi_;
  std::map<std::string, uint64_t> usiHandles_;       // ldn -> USI subscription
  std::map<std::string, std::string> linkAddresses_;  // ldn -> address prefix last reported operational
};

}  // namespace zun

#endif  // ZUN_FRU_FINDER_H
