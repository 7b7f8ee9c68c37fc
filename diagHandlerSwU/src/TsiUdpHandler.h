// Drives TSI UDP sessions through the platform's TSI UDP service.
//
// One session per setup request of the TSI proxy, each on its own
// connection to the service: connect, associate the PCEP, register the IP
// address by LDN, wait (2 s at most) for the registration indication, set
// the session up.  removeSession undoes the stages from the highest one
// down: release, 3 s pause, unregister, deassociate, close.
//
// The outcome of a setup is reported exactly once, to the success or the
// error callback; once either has run, or the session is being removed, both
// are disarmed.
//
// No wait for the service is unbounded: a setup has 10 s, and each answer
// of a walk back (a connection answer that a removal still waits for
// included) 10 s more; a session whose answer does not come is forgotten,
// and its connection, if it has one, closed at the service.  A connection
// confirmed for a session already forgotten is closed at once.
// The located service's mailbox is watched.  When it goes, every session
// still waiting for its setup gets "TSI UDP service lost", every session is
// forgotten without a request to the dead mailbox, and the service is
// looked for again by name; setups meanwhile wait as at start-up.
#ifndef ZUN_TSI_UDP_HANDLER_H
#define ZUN_TSI_UDP_HANDLER_H

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "DiagHandlerCounters.h"
#include "TsiUdpSignals.h"
#include "itc.h"
#include "qel/itc_wrapper.h"
#include "zun/callback_utils.h"
#include "zun/ns_interfaces.h"
#include "zun/timer_service.h"

namespace zun {

using tsi::TsiIpAddress;
using TsiLdn = std::array<uint8_t, tsi::kLdnSize>;
using TsiMac = std::array<uint8_t, tsi::kMacSize>;

constexpr uint32_t kTsiNone = 0xFFFFFFFF;

// The PCEP a controller asks for.
struct TsiPcepRequest {
  uint32_t identifier;  // packed, see tsi::packPcep
  TsiMac mac;
};

// What the handler keeps of one session for as long as it lives.  The LDN,
// needed for the register request only, is held beside it until then.  A
// stage is done while its field is set: connected (serverRef), associated
// (pcepRef), registered (ipAddressRef), set up (sessionState != 0).
struct TsiSessionRecord {
  // connection
  uint32_t clientRef = 0;
  uint32_t serverRef = kTsiNone;
  // IP address
  uint32_t ipAddressRef = kTsiNone;
  TsiIpAddress indicatedAddress{};
  // PCEP
  uint32_t pcepWord1 = 10;
  uint32_t pcepWord2 = 0;
  uint32_t pcepRef = kTsiNone;
  TsiMac confirmedMac{};
  uint32_t requestedPcep = 0;
  TsiMac requestedMac{};
  // UDP session
  uint32_t sessionSerial = 0;
  uint32_t sessionKey = 0;
  uint32_t spare = 0;
  uint32_t tnSessionId = kTsiNone;
  uint32_t sessionHandle = kTsiNone;
  uint8_t param8 = 0;
  uint16_t sessionState = 0;
  uint16_t param16 = 0;
  TsiIpAddress receiver{};

  bool connected() const { return serverRef != kTsiNone; }
  bool associated() const { return pcepRef != kTsiNone; }
  bool registered() const { return ipAddressRef != kTsiNone; }
  bool setUp() const { return sessionState != 0; }
};

// Where a session is on its way, as the operator sees it.
enum class TsiSessionStage {
  Connecting,  // also while the service is being looked for
  Associating,
  Registering,
  WaitingForIndication,
  SettingUp,
  SetUp,
  Releasing,
  Pausing,
  Unregistering,
  Deassociating,
  Closing,  // a removed session waits for its connection answer
};
const char* stageName(TsiSessionStage stage);

// What the TSI proxy uses.
class TsiUdpHandlerInterface {
 public:
  using SuccessCallback = std::function<void(uint32_t procRef, const TsiSessionRecord& record)>;
  using ErrorCallback = std::function<void(uint32_t procRef, std::string text)>;

  virtual ~TsiUdpHandlerInterface() = default;
  // Returns the new session's procRef.
  virtual uint32_t createSession(uint32_t clientRef, const TsiLdn& ldn, const TsiIpAddress& receiver,
                                 uint16_t param16, uint8_t param8, const TsiPcepRequest& pcep,
                                 std::shared_ptr<SuccessCallback> onSuccess,
                                 std::shared_ptr<ErrorCallback> onError) = 0;
  virtual void removeSession(uint32_t procRef) = 0;
};

class TsiUdpHandler : public TsiUdpHandlerInterface, public CallbackUtils {
 public:
  static constexpr itc_monitor_id_t kNoMonitor = 0xFFFFFFFF;
  static constexpr const char* kServiceName = "TSI_UDP_SERVICE_NAME";
  static constexpr std::chrono::seconds kIndicationWait{2};
  static constexpr std::chrono::seconds kReleasePause{3};
  // A service that never answers must not leave a controller waiting.
  static constexpr std::chrono::seconds kSetupGuard{10};
  // Nor keep a session that is on its way back for good.
  static constexpr std::chrono::seconds kAnswerWait{10};
  static constexpr const char* kServiceLost = "TSI UDP service lost";

  // counters: where its sessions' fates and the service's comings and goings
  // count; not owned, and outlives the handler.
  TsiUdpHandler(TimerServiceInterface& timers, DiagHandlerCounters& counters);
  TsiUdpHandler(const TsiUdpHandler&) = delete;
  TsiUdpHandler& operator=(const TsiUdpHandler&) = delete;
  // Drops every session and timer and stops watching the service; sends
  // nothing.
  ~TsiUdpHandler() override;

  // Starts looking for the service.  The NsHandler is an NsSubscribe.
  void init(qel::ITCInterface& itc, NsSubscribe& ns);

  uint32_t createSession(uint32_t clientRef, const TsiLdn& ldn, const TsiIpAddress& receiver,
                         uint16_t param16, uint8_t param8, const TsiPcepRequest& pcep,
                         std::shared_ptr<SuccessCallback> onSuccess,
                         std::shared_ptr<ErrorCallback> onError) override;
  void removeSession(uint32_t procRef) override;

  // Main-loop fallback.  True for TSI UDP signals, the locate reply and the
  // notice of the service's loss; the message stays with the caller.
  bool handleSignal(itc_msg*& msg, itc_mbox_id_t sender, size_t size);

  itc_mbox_id_t serviceMailbox() const { return serviceMailbox_; }
  // The mailbox name located last (empty before any).
  const std::string& serviceName() const { return locateHuntpath_; }
  bool locatingService() const { return locateOutstanding_; }
  size_t sessionCount() const { return sessions_.size(); }
  // Every procRef in the table, in order.
  std::vector<uint32_t> procRefs() const;
  // nullptr when procRef is not in the table.
  const TsiSessionRecord* session(uint32_t procRef) const;
  // REQUIRES: procRef is in the table.
  TsiSessionStage stage(uint32_t procRef) const;
  // The next values of the three counters.
  uint32_t nextProcRef() const { return nextProcRef_; }
  uint32_t nextSessionSerial() const { return nextSessionSerial_; }
  uint32_t nextSessionKey() const { return nextSessionKey_; }

 private:
  // What a session needs only on its way up or back.  A session that is
  // set up and waits for nothing holds none of it: held sessions are most
  // of the table, and each costs only its record.
  struct Transit {
    std::unique_ptr<TsiLdn> ldn;  // until the register request has gone
    std::shared_ptr<SuccessCallback> onSuccess;
    std::shared_ptr<ErrorCallback> onError;
    TimerHandle timer;  // indication wait, or the pause after a release
    // The setup guard, and in a walk back the bound on the awaited answer.
    TimerHandle guard;
    // The request whose answer is outstanding; answers to anything else are
    // dropped.  awaitedSetup is IP_ADDRESS_REGISTER_IND while the indication
    // is due.
    uint32_t awaitedSetup = 0;
    uint32_t awaitedTeardown = 0;
    bool removing = false;

    bool empty() const {
      return !ldn && !onSuccess && !onError && !timer && !guard && awaitedSetup == 0 && awaitedTeardown == 0 &&
             !removing;
    }
  };

  struct Entry {
    TsiSessionRecord record;
    std::unique_ptr<Transit> transit;  // see Transit; made when needed

    Transit& on() {
      if (!transit) transit = std::make_unique<Transit>();
      return *transit;
    }
    // Drops the transit part once nothing is left in it.
    void settle() {
      if (transit && transit->empty()) transit.reset();
    }
    // Without a transit part a session waits for nothing and is not removed.
    uint32_t awaitedSetup() const { return transit ? transit->awaitedSetup : 0; }
    uint32_t awaitedTeardown() const { return transit ? transit->awaitedTeardown : 0; }
    bool removing() const { return transit && transit->removing; }
  };

  void lookForService();
  void onServiceEntry(const Ns::NsEntryS& entry);
  void handleLocate(itc_mbox_id_t sender);
  void watchService();
  void handleServiceLost(itc_mbox_id_t sender);
  bool senderIsService(itc_mbox_id_t sender);
  void handleTsiSignal(itc_msg* msg, itc_mbox_id_t sender, size_t size);
  void act(uint32_t procRef, Entry& e, uint32_t no, const uint8_t* p, size_t size, uint32_t connRef);
  void handleSetupCfm(uint32_t procRef, Entry& e, const uint8_t* p, size_t size);

  // Requests.
  void send(uint32_t procRef, const TsiSessionRecord& r, uint32_t no, size_t size,
            const std::function<void(uint8_t*)>& fill);
  void sendConnectionEstablish(uint32_t procRef, Entry& e);
  void sendConnectionClose(uint32_t procRef, const TsiSessionRecord& r);
  void closeForgottenConnection(uint32_t procRef, uint32_t serverRef);
  void sendPcepAssociate(uint32_t procRef, Entry& e);
  void sendIpAddressRegister(uint32_t procRef, Entry& e);
  void sendSessionSetup(uint32_t procRef, Entry& e);

  // Results.
  void reportSuccess(uint32_t procRef);
  void failWithCause(uint32_t procRef, TsiReject reason, const char* failure, uint32_t cause);
  void fail(uint32_t procRef, TsiReject reason, const std::string& text);

  // Teardown.
  void startTeardown(uint32_t procRef, Entry& e);
  void teardownStep(uint32_t procRef);
  void awaitAnswer(uint32_t procRef, Entry& e, uint32_t request);
  void forgetUnanswered(uint32_t procRef, uint32_t request);

  Entry* find(uint32_t procRef);
  static TsiSessionStage stageOf(const Entry& e);

  TimerServiceInterface& timers_;
  DiagHandlerCounters& counters_;
  qel::ITCInterface* itc_ = nullptr;
  NsSubscribe* ns_ = nullptr;
  std::unordered_map<uint32_t, Entry> sessions_;
  itc_mbox_id_t serviceMailbox_ = ITC_NO_MBOX;
  itc_monitor_id_t serviceMonitor_ = kNoMonitor;
  std::string locateHuntpath_;
  bool locateOutstanding_ = false;
  // One handler per process, so these are the process-wide counters.
  uint32_t nextProcRef_ = 0;
  uint32_t nextSessionSerial_ = 0;
  uint32_t nextSessionKey_ = 0;
};

}  // namespace zun

#endif  // ZUN_TSI_UDP_HANDLER_H
