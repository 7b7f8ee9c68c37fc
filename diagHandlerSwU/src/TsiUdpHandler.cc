#include "TsiUdpHandler.h"

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include "TsiUdpEndianConverter.h"
#include "zun/expected_sender.h"
#include "zun/log.h"
#include "zun/wire.h"

namespace zun {

using namespace tsi;

namespace {

// Whether a received signal answers the request a session waits on.
bool answers(uint32_t awaited, uint32_t received) {
  switch (awaited) {
    case CONNECTION_ESTABLISH_REQ:
      return received == CONNECTION_ESTABLISH_CFM || received == CONNECTION_ESTABLISH_REJ;
    case PCEP_ASSOCIATE_REQ:
      return received == PCEP_ASSOCIATE_CFM || received == PCEP_ASSOCIATE_REJ;
    case IP_ADDRESS_REGISTER_REQ:
      return received == IP_ADDRESS_REGISTER_CFM || received == IP_ADDRESS_REGISTER_REJ;
    case IP_ADDRESS_REGISTER_IND:
      return received == IP_ADDRESS_REGISTER_IND;
    case SESSION_SETUP_REQ:
      return received == SESSION_SETUP_CFM;
    case SESSION_RELEASE_REQ:
      return received == SESSION_RELEASE_CFM;
    case IP_ADDRESS_UNREGISTER_REQ:
      return received == IP_ADDRESS_UNREGISTER_CFM;
    case PCEP_DEASSOCIATE_REQ:
      return received == PCEP_DEASSOCIATE_CFM;
    default:
      return false;
  }
}

bool isTeardownAnswer(uint32_t no) {
  return no == SESSION_RELEASE_CFM || no == IP_ADDRESS_UNREGISTER_CFM || no == PCEP_DEASSOCIATE_CFM;
}

unsigned u(uint32_t v) { return static_cast<unsigned>(v); }

}  // namespace

const char* stageName(TsiSessionStage stage) {
  switch (stage) {
    case TsiSessionStage::Connecting: return "connecting";
    case TsiSessionStage::Associating: return "associating";
    case TsiSessionStage::Registering: return "registering";
    case TsiSessionStage::WaitingForIndication: return "waiting for the indication";
    case TsiSessionStage::SettingUp: return "setting up";
    case TsiSessionStage::SetUp: return "set up";
    case TsiSessionStage::Releasing: return "releasing";
    case TsiSessionStage::Pausing: return "pausing";
    case TsiSessionStage::Unregistering: return "unregistering";
    case TsiSessionStage::Deassociating: return "deassociating";
    case TsiSessionStage::Closing: return "closing";
  }
  return "unknown";  // GCOVR_EXCL_LINE: the switch above names every stage
}

TsiUdpHandler::TsiUdpHandler(TimerServiceInterface& timers, DiagHandlerCounters& counters)
    : timers_(timers), counters_(counters), sessions_(4) {}

TsiUdpHandler::~TsiUdpHandler() {
  if (serviceMonitor_ != kNoMonitor) itc_->unmonitor(serviceMonitor_);
}

void TsiUdpHandler::init(qel::ITCInterface& itc, NsSubscribe& ns) {
  itc_ = &itc;
  ns_ = &ns;
  lookForService();
}

const TsiSessionRecord* TsiUdpHandler::session(uint32_t procRef) const {
  auto it = sessions_.find(procRef);
  return it == sessions_.end() ? nullptr : &it->second.record;
}

std::vector<uint32_t> TsiUdpHandler::procRefs() const {
  std::vector<uint32_t> refs;
  refs.reserve(sessions_.size());
  for (const auto& kv : sessions_) refs.push_back(kv.first);
  std::sort(refs.begin(), refs.end());
  return refs;
}

TsiSessionStage TsiUdpHandler::stage(uint32_t procRef) const { return stageOf(sessions_.at(procRef)); }

TsiSessionStage TsiUdpHandler::stageOf(const Entry& e) {
  if (e.removing()) {
    switch (e.awaitedTeardown()) {
      case SESSION_RELEASE_REQ: return TsiSessionStage::Releasing;
      case IP_ADDRESS_UNREGISTER_REQ: return TsiSessionStage::Unregistering;
      case PCEP_DEASSOCIATE_REQ: return TsiSessionStage::Deassociating;
      default:
        // Between the walk back's requests a session only ever waits for
        // the pause after its release, or for the connection answer.
        return e.record.connected() ? TsiSessionStage::Pausing : TsiSessionStage::Closing;
    }
  }
  if (e.record.setUp()) return TsiSessionStage::SetUp;
  switch (e.awaitedSetup()) {
    case PCEP_ASSOCIATE_REQ: return TsiSessionStage::Associating;
    case IP_ADDRESS_REGISTER_REQ: return TsiSessionStage::Registering;
    case IP_ADDRESS_REGISTER_IND: return TsiSessionStage::WaitingForIndication;
    case SESSION_SETUP_REQ: return TsiSessionStage::SettingUp;
    default: return TsiSessionStage::Connecting;
  }
}

TsiUdpHandler::Entry* TsiUdpHandler::find(uint32_t procRef) {
  auto it = sessions_.find(procRef);
  return it == sessions_.end() ? nullptr : &it->second;
}

// --- finding the service ---

void TsiUdpHandler::lookForService() {
  ns_->subscribe(kServiceName,
                 getKillableCallback<Ns::NsEntryS>([this](Ns::NsEntryS entry) { onServiceEntry(entry); }));
}

void TsiUdpHandler::onServiceEntry(const Ns::NsEntryS& entry) {
  // Only the first instance counts.
  if (locateOutstanding_ || serviceMailbox_ != ITC_NO_MBOX) return;
  ns_->unsubscribe(kServiceName);
  locateHuntpath_ = entry.huntpath;
  locateOutstanding_ = true;
  itc_msg* msg = itc_->alloc(kLocateSize, ITC_LOCATE);
  std::memset(wire::bytes(msg) + 4, 0, kLocateSize - 4);
  itc_->locate_async(locateHuntpath_.c_str(), &msg, ITC_OWN_MBOX);
}

// A locate reply is believed only from the mailbox that carries the name we
// located: anybody can send a signal with this number.
bool TsiUdpHandler::senderIsService(itc_mbox_id_t sender) {
  std::vector<char> name(locateHuntpath_.size() + 2, '\0');
  if (!itc_->get_name(sender, name.data(), static_cast<uint32_t>(name.size()))) return false;
  name.back() = '\0';
  return locateHuntpath_ == name.data();
}

void TsiUdpHandler::handleLocate(itc_mbox_id_t sender) {
  ZUN_DEBUG("Received TSI_UDP_ITC_LOCATE");
  if (!locateOutstanding_) return;
  if (!senderIsService(sender)) {
    ZUN_ERROR("TSI_UDP_ITC_LOCATE from unexpected mailbox %u", u(sender));
    return;
  }
  locateOutstanding_ = false;
  if (serviceMailbox_ != ITC_NO_MBOX) return;
  serviceMailbox_ = sender;
  ++counters_.serviceFound;
  watchService();

  std::vector<uint32_t> waiting;
  for (const auto& kv : sessions_) {
    const Entry& e = kv.second;
    if (!e.record.connected() && e.awaitedSetup() == 0 && !e.removing()) waiting.push_back(kv.first);
  }
  std::sort(waiting.begin(), waiting.end());
  for (uint32_t procRef : waiting) {
    if (Entry* e = find(procRef)) sendConnectionEstablish(procRef, *e);
  }
}

// ITC sends the prepared notice, as from the service, once its mailbox is
// gone.
void TsiUdpHandler::watchService() {
  itc_msg* lost = itc_->alloc(kMonitorSize, ITC_MONITOR);
  std::memset(wire::bytes(lost) + 4, 0, kMonitorSize - 4);
  serviceMonitor_ = itc_->monitor(serviceMailbox_, &lost);
}

void TsiUdpHandler::handleServiceLost(itc_mbox_id_t sender) {
  ZUN_DEBUG("Received TSI_UDP_ITC_MONITOR");
  if (serviceMailbox_ == ITC_NO_MBOX || sender != serviceMailbox_) {
    ZUN_ERROR("TSI_UDP_ITC_MONITOR from unexpected mailbox %u", u(sender));
    return;
  }
  ZUN_ERROR("TSI UDP service lost (mailbox %u): %u sessions forgotten", u(sender),
            static_cast<unsigned>(sessions_.size()));
  // The monitor is spent; nothing more goes to the dead mailbox.
  serviceMonitor_ = kNoMonitor;
  serviceMailbox_ = ITC_NO_MBOX;
  ++counters_.serviceLost;
  counters_.sessionsForgottenServiceLost += sessions_.size();

  // Everything the lost instance held went with it.  The table is emptied
  // before any callback runs, so a callback finds none of these sessions.
  std::vector<std::pair<uint32_t, std::shared_ptr<ErrorCallback>>> waiting;
  for (auto& kv : sessions_) {
    ZUN_DEBUG("Forgetting TSI session (procRef=%u, clientRef=%u)", u(kv.first), u(kv.second.record.clientRef));
    if (kv.second.transit && kv.second.transit->onError) {
      waiting.emplace_back(kv.first, std::move(kv.second.transit->onError));
    }
  }
  sessions_.clear();
  std::sort(waiting.begin(), waiting.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  for (auto& w : waiting) {
    counters_.rejected(TsiReject::ServiceLost);
    (*w.second)(w.first, kServiceLost);
  }

  lookForService();
}

// --- sessions ---

uint32_t TsiUdpHandler::createSession(uint32_t clientRef, const TsiLdn& ldn,
                                      const TsiIpAddress& receiver, uint16_t param16,
                                      uint8_t param8, const TsiPcepRequest& pcep,
                                      std::shared_ptr<SuccessCallback> onSuccess,
                                      std::shared_ptr<ErrorCallback> onError) {
  const uint32_t procRef = nextProcRef_++;
  ZUN_DEBUG("Creating TSI session (procRef=%u, clientRef=%u)", u(procRef), u(clientRef));

  Entry e;
  TsiSessionRecord& r = e.record;
  r.clientRef = clientRef;
  e.on().ldn = std::make_unique<TsiLdn>(ldn);
  r.requestedPcep = pcep.identifier;
  r.requestedMac = pcep.mac;
  r.sessionSerial = nextSessionSerial_++;
  r.sessionKey = nextSessionKey_++;
  r.param8 = param8;
  r.param16 = param16;
  r.receiver = receiver;
  e.on().onSuccess = std::move(onSuccess);
  e.on().onError = std::move(onError);
  // Dropped when the session reports; if it fires the session is walked back
  // (erased at once when the service was never even reached).
  e.on().guard = timers_.addTimer(kSetupGuard, [this, procRef] {
    fail(procRef, TsiReject::ServiceDidNotAnswer, "TSI UDP service did not answer");
  });

  Entry& stored = sessions_[procRef] = std::move(e);
  if (serviceMailbox_ != ITC_NO_MBOX) sendConnectionEstablish(procRef, stored);
  return procRef;
}

void TsiUdpHandler::removeSession(uint32_t procRef) {
  Entry* e = find(procRef);
  if (e == nullptr) {
    ZUN_DEBUG("TSI Session not found (procRef=%u)", u(procRef));
    return;
  }
  // The confirms drive a teardown once started; a second start would send
  // every request twice.
  if (e->removing()) {
    // GCOVR_EXCL_START: the proxy removes each session once
    ZUN_DEBUG("TSI session already being removed (procRef=%u)", u(procRef));
    return;
    // GCOVR_EXCL_STOP
  }
  startTeardown(procRef, *e);
}

void TsiUdpHandler::startTeardown(uint32_t procRef, Entry& e) {
  e.on().removing = true;
  ++counters_.sessionsWalkedBack;
  e.on().ldn.reset();
  e.on().onSuccess.reset();
  e.on().onError.reset();
  e.on().guard.reset();
  teardownStep(procRef);
}

// The walk back waits for this answer at most kAnswerWait.
void TsiUdpHandler::awaitAnswer(uint32_t procRef, Entry& e, uint32_t request) {
  e.on().guard = timers_.addTimer(kAnswerWait, [this, procRef, request] { forgetUnanswered(procRef, request); });
}

void TsiUdpHandler::forgetUnanswered(uint32_t procRef, uint32_t request) {
  Entry* e = find(procRef);
  if (e == nullptr) return;
  ZUN_ERROR("TSI session forgotten: no answer to %s (procRef=%u, clientRef=%u)", signalName(request), u(procRef),
            u(e->record.clientRef));
  ++counters_.sessionsForgottenUnanswered;
  const TsiSessionRecord record = e->record;
  sessions_.erase(procRef);
  // A service that is slow rather than dead would keep the connection, and
  // whatever it still holds on it, for good.
  if (record.connected()) sendConnectionClose(procRef, record);
}

// Undoes the highest stage still done; the confirm of that undo calls here
// again.
void TsiUdpHandler::teardownStep(uint32_t procRef) {
  Entry* e = find(procRef);
  if (e == nullptr) return;
  TsiSessionRecord& r = e->record;
  if (r.setUp()) {
    send(procRef, r, SESSION_RELEASE_REQ, kReleaseReqSize, [&r](uint8_t* p) {
      wire::storeHost32(p + kReleaseReqWordOffset, 1);
      wire::storeHost32(p + kReleaseReqCountOffset, 1);
      wire::storeHost32(p + kReleaseReqListOffset, r.tnSessionId);
    });
    e->on().awaitedTeardown = SESSION_RELEASE_REQ;
    awaitAnswer(procRef, *e, SESSION_RELEASE_REQ);
  } else if (r.registered()) {
    e->on().timer.reset();
    send(procRef, r, IP_ADDRESS_UNREGISTER_REQ, kUnregReqSize, [&r](uint8_t* p) {
      wire::storeHost32(p + kUnregReqIpAddressRefOffset, r.ipAddressRef);
    });
    e->on().awaitedTeardown = IP_ADDRESS_UNREGISTER_REQ;
    awaitAnswer(procRef, *e, IP_ADDRESS_UNREGISTER_REQ);
  } else if (r.associated()) {
    send(procRef, r, PCEP_DEASSOCIATE_REQ, kDeassocReqSize, [&r](uint8_t* p) {
      wire::storeHost32(p + kDeassocReqPcepRefOffset, r.pcepRef);
    });
    e->on().awaitedTeardown = PCEP_DEASSOCIATE_REQ;
    awaitAnswer(procRef, *e, PCEP_DEASSOCIATE_REQ);
  } else if (!r.connected() && e->awaitedSetup() == CONNECTION_ESTABLISH_REQ) {
    // The service may still open the connection, and only its answer tells
    // which serverRef to close: keep the record until then, but not for good.
    ZUN_DEBUG("TSI session removal waits for the connection answer (procRef=%u, clientRef=%u)", u(procRef),
              u(r.clientRef));
    awaitAnswer(procRef, *e, CONNECTION_ESTABLISH_REQ);
  } else {
    // The service sends no confirm for a close.
    if (r.connected()) sendConnectionClose(procRef, r);
    ZUN_DEBUG("Removing TSI session (procRef=%u, clientRef=%u)", u(procRef), u(r.clientRef));
    sessions_.erase(procRef);
  }
}

// --- requests ---

void TsiUdpHandler::send(uint32_t procRef, const TsiSessionRecord& r, uint32_t no, size_t size,
                         const std::function<void(uint8_t*)>& fill) {
  itc_msg* msg = itc_->alloc(size, no);
  uint8_t* p = wire::bytes(msg);
  // Nothing of this process's heap leaks out through the unwritten bytes.
  std::memset(p + 4, 0, size - 4);
  wire::storeHost32(p + kProcRefOffset, procRef);
  wire::storeHost32(p + kConnRefOffset, no == CONNECTION_ESTABLISH_REQ ? r.clientRef : r.serverRef);
  fill(p);
  ZUN_DEBUG("Sending %s (procRef=%u, clientRef=%u, serverRef=%u)", signalName(no), u(procRef),
            u(r.clientRef), u(r.serverRef));
  TsiUdpEndianConverter::convertSignalStructHton(msg, size);
  itc_->send(&msg, serviceMailbox_, ITC_OWN_MBOX);
}

void TsiUdpHandler::sendConnectionEstablish(uint32_t procRef, Entry& e) {
  send(procRef, e.record, CONNECTION_ESTABLISH_REQ, kConnEstReqSize, [](uint8_t* p) {
    wire::storeHost32(p + kConnEstReqCountOffset, 1);
    wire::storeHost32(p + kConnEstReqListOffset, 1);
  });
  e.on().awaitedSetup = CONNECTION_ESTABLISH_REQ;
}

void TsiUdpHandler::sendConnectionClose(uint32_t procRef, const TsiSessionRecord& r) {
  send(procRef, r, CONNECTION_CLOSE_FWD, kConnCloseFwdSize, [](uint8_t*) {});
}

// The confirm names the connection; nothing else of the session is left.
void TsiUdpHandler::closeForgottenConnection(uint32_t procRef, uint32_t serverRef) {
  ZUN_DEBUG("Closing the connection of a forgotten TSI session (procRef=%u, serverRef=%u)", u(procRef), u(serverRef));
  TsiSessionRecord r;
  r.clientRef = kTsiNone;
  r.serverRef = serverRef;
  sendConnectionClose(procRef, r);
}

void TsiUdpHandler::sendPcepAssociate(uint32_t procRef, Entry& e) {
  const TsiSessionRecord& r = e.record;
  send(procRef, r, PCEP_ASSOCIATE_REQ, kAssocReqSize, [&r](uint8_t* p) {
    std::memcpy(p + kAssocReqMacOffset, r.requestedMac.data(), kMacSize);
    wire::storeHost32(p + kAssocReqPcepOffset, r.requestedPcep);
    wire::storeHost32(p + kAssocReqWord1Offset, r.pcepWord1);
    wire::storeHost32(p + kAssocReqWord2Offset, r.pcepWord2);
  });
  e.on().awaitedSetup = PCEP_ASSOCIATE_REQ;
}

void TsiUdpHandler::sendIpAddressRegister(uint32_t procRef, Entry& e) {
  const TsiLdn& ldn = *e.on().ldn;
  send(procRef, e.record, IP_ADDRESS_REGISTER_REQ, kRegReqSize, [&ldn](uint8_t* p) {
    std::memcpy(p + kRegReqLdnOffset, ldn.data(), kLdnSize);
  });
  e.on().ldn.reset();  // nothing asks for it again
  e.on().awaitedSetup = IP_ADDRESS_REGISTER_REQ;
}

void TsiUdpHandler::sendSessionSetup(uint32_t procRef, Entry& e) {
  const TsiSessionRecord& r = e.record;
  send(procRef, r, SESSION_SETUP_REQ, kSetupReqSize, [&r](uint8_t* p) {
    wire::storeHost32(p + kSetupReqCountOffset, 1);
    uint8_t* entry = p + kSetupReqEntriesOffset;
    wire::storeHost32(entry + kEntrySessionKey, r.sessionKey);
    wire::storeHost32(entry + kEntrySessionSerial, r.sessionSerial);
    wire::storeHost32(entry + kEntryIpAddressRef, r.ipAddressRef);
    wire::storeHost16(entry + kEntryState, r.sessionState);
    storeIpAddress(entry + kEntryReceiver, r.receiver);
    wire::storeHost16(entry + kEntryParam16, r.param16);
    entry[kEntryParam8] = r.param8;
    wire::storeHost32(entry + kEntryPcepRef1, r.pcepRef);
    wire::storeHost32(entry + kEntryPcepRef2, r.pcepRef);
    wire::storeHost32(entry + kEntrySpare, r.spare);
  });
  e.on().awaitedSetup = SESSION_SETUP_REQ;
}

// --- received signals ---

bool TsiUdpHandler::handleSignal(itc_msg*& msg, itc_mbox_id_t sender, size_t size) {
  if (msg == nullptr || size < 4) {
    // GCOVR_EXCL_START: ITC hands over no message shorter than its number
    ZUN_ERROR("Dropped signal of %u bytes from mailbox %u", static_cast<unsigned>(size), u(sender));
    return false;
    // GCOVR_EXCL_STOP
  }
  const uint32_t no = wire::loadHost32(wire::bytes(msg));
  if (isTsiUdpSignal(no)) {
    handleTsiSignal(msg, sender, size);
    return true;
  }
  if (no == ITC_LOCATE) {
    handleLocate(sender);
    return true;
  }
  if (no == ITC_MONITOR) {
    handleServiceLost(sender);
    return true;
  }
  ZUN_ERROR("Unknown signal received, msgno=%u", u(no));
  return false;
}

void TsiUdpHandler::handleTsiSignal(itc_msg* msg, itc_mbox_id_t sender, size_t size) {
  uint8_t* p = wire::bytes(msg);
  const uint32_t no = wire::loadHost32(p);
  // Only the service we located may drive our sessions.
  if (!fromExpected(sender, serviceMailbox_, "TSI UDP signal %u", u(no))) return;
  if (size < kConnRefOffset) {
    ZUN_ERROR("Dropped TSI UDP signal %u of %u bytes: no procRef", u(no), static_cast<unsigned>(size));
    return;
  }
  const bool converted = TsiUdpEndianConverter::convertSignalStructNtoh(p, size);
  // A refused or unknown signal is left as it came: its references are
  // still big-endian.
  const uint32_t procRef = converted ? wire::loadHost32(p + kProcRefOffset) : wire::loadBe32(p + kProcRefOffset);
  uint32_t connRef = kTsiNone;
  if (size >= kHeaderSize) {
    connRef = converted ? wire::loadHost32(p + kConnRefOffset) : wire::loadBe32(p + kConnRefOffset);
  }

  Entry* e = find(procRef);
  if (e == nullptr) {
    ZUN_ERROR("Unknown TSI session (procRef=%u, connRef=%u)", u(procRef), u(connRef));
    // A session given up before its connection answer came: the service
    // holds that connection for nobody.  Only a procRef handed out counts.
    if (no == CONNECTION_ESTABLISH_CFM && converted && procRef < nextProcRef_) {
      closeForgottenConnection(procRef, connRef);
    }
    return;
  }
  if (!isReceivedSignal(no)) {
    ZUN_ERROR("Unknown TSI UDP signal: %u (procRef=%u, connRef=%u)", u(no), u(procRef), u(connRef));
    return;
  }
  const char* name = signalName(no);
  ZUN_DEBUG("Received %s (procRef=%u, connRef=%u)", name, u(procRef), u(connRef));

  // A malformed answer to a setup request still ends the setup's wait: it
  // fails and is walked back, instead of waiting for the guard.  One to a
  // walk back's request leaves that wait to its bound.
  if (!converted) {
    ZUN_ERROR("Invalid %s of %u bytes (procRef=%u)", name, static_cast<unsigned>(size), u(procRef));
    if (answers(e->awaitedSetup(), no)) {
      e->on().awaitedSetup = 0;
      fail(procRef, TsiReject::InvalidAnswer, std::string("Invalid ") + name);
    }
    return;
  }
  if (!answers(e->awaitedSetup(), no) && !answers(e->awaitedTeardown(), no)) {
    ZUN_ERROR("Unexpected %s (procRef=%u, connRef=%u)", name, u(procRef), u(connRef));
    return;
  }
  act(procRef, *e, no, p, size, connRef);
}

// The signal is converted, at least as long as its layout, and answers what
// the session waits for.
void TsiUdpHandler::act(uint32_t procRef, Entry& e, uint32_t no, const uint8_t* p, size_t size,
                        uint32_t connRef) {
  TsiSessionRecord& r = e.record;
  if (isTeardownAnswer(no)) {
    e.on().awaitedTeardown = 0;
    e.on().guard.reset();
  } else {
    e.on().awaitedSetup = 0;
  }
  // A session being removed still records what the service set up, so the
  // walk back undoes it, but it goes no further.
  switch (no) {
    case CONNECTION_ESTABLISH_CFM:
      r.serverRef = connRef;
      if (!e.removing()) {
        sendPcepAssociate(procRef, e);
      } else {
        ZUN_DEBUG("Closing the connection of a removed TSI session (procRef=%u, serverRef=%u)", u(procRef),
                  u(connRef));
        teardownStep(procRef);
      }
      break;
    case PCEP_ASSOCIATE_CFM:
      r.pcepRef = wire::loadHost32(p + kAssocCfmPcepRefOffset);
      std::memcpy(r.confirmedMac.data(), p + kAssocCfmMacOffset, kMacSize);
      if (!e.removing()) sendIpAddressRegister(procRef, e);
      break;
    case IP_ADDRESS_REGISTER_CFM:
      r.ipAddressRef = wire::loadHost32(p + kWord12Offset);
      if (!e.removing()) {
        e.on().awaitedSetup = IP_ADDRESS_REGISTER_IND;
        e.on().timer = timers_.addTimer(kIndicationWait, [this, procRef] {
          fail(procRef, TsiReject::NoRegistrationIndication, "Failed to associate PCEP: Invalid LDN");
        });
      }
      break;
    case IP_ADDRESS_REGISTER_IND:
      e.on().timer.reset();
      r.indicatedAddress = loadIpAddress(p + kRegIndAddressOffset);
      // After a failure the session is on its way back: no setup any more.
      if (!e.removing()) sendSessionSetup(procRef, e);
      break;
    case SESSION_SETUP_CFM:
      handleSetupCfm(procRef, e, p, size);
      break;
    case CONNECTION_ESTABLISH_REJ:
      failWithCause(procRef, TsiReject::ConnectionRejected, "Failed to establish connection to TSI UDP service",
                    wire::loadHost32(p + kWord12Offset));
      break;
    case PCEP_ASSOCIATE_REJ:
      failWithCause(procRef, TsiReject::AssociationRejected, "Failed to associate PCEP",
                    wire::loadHost32(p + kWord12Offset));
      break;
    case IP_ADDRESS_REGISTER_REJ:
      failWithCause(procRef, TsiReject::RegistrationRejected, "Failed to register IP address",
                    wire::loadHost32(p + kWord12Offset));
      break;
    case SESSION_RELEASE_CFM:
      r.sessionState = 0;
      e.on().timer = timers_.addTimer(kReleasePause, [this, procRef] { teardownStep(procRef); });
      break;
    case IP_ADDRESS_UNREGISTER_CFM:
      r.ipAddressRef = kTsiNone;
      r.indicatedAddress.length = 0;
      teardownStep(procRef);
      break;
    case PCEP_DEASSOCIATE_CFM:
      r.pcepRef = kTsiNone;
      teardownStep(procRef);
      break;
    // GCOVR_EXCL_START: act() is given only answers the session waits for
    default:
      break;
  }
  // GCOVR_EXCL_STOP
}

void TsiUdpHandler::handleSetupCfm(uint32_t procRef, Entry& e, const uint8_t* p, size_t size) {
  TsiSessionRecord& r = e.record;
  // The converter has checked both counts against the size.
  const uint32_t setUp = wire::loadHost32(p + kSetupCfmSetupCountOffset);
  for (uint32_t i = 0; i < setUp; ++i) {
    const size_t o = kSetupCfmSetupOffset + kSetupCfmSetupEntrySize * i;
    if (o + kSetupCfmSetupEntrySize > size) break;
    const uint8_t* entry = p + o;
    if (wire::loadHost32(entry + kSetupCfmKey) != r.sessionKey) continue;
    r.sessionState = wire::loadHost16(entry + kSetupCfmState);
    r.tnSessionId = wire::loadHost32(entry + kSetupCfmTnSessionId);
    r.sessionHandle = wire::loadHost32(entry + kSetupCfmHandle);
    ZUN_DEBUG(
        "TSI UDP Session setup cfm. Session parameters are, PCEP: %d, MAC: "
        "%02x:%02x:%02x:%02x:%02x:%02x, tnSessionId: %d",
        static_cast<int>(r.pcepRef), r.confirmedMac[0], r.confirmedMac[1], r.confirmedMac[2],
        r.confirmedMac[3], r.confirmedMac[4], r.confirmedMac[5], static_cast<int>(r.tnSessionId));
    reportSuccess(procRef);
    return;
  }
  const uint32_t failed = wire::loadHost32(p + kSetupCfmFailedCountOffset);
  for (uint32_t i = 0; i < failed && i < kSetupCfmFailedSlots; ++i) {
    const uint8_t* slot = p + kSetupCfmFailedOffset + kSetupCfmFailedSlotSize * i;
    if (wire::loadHost32(slot) != r.sessionKey) continue;
    failWithCause(procRef, TsiReject::SessionSetupFailed, "Failed to setup TSI UDP session",
                  wire::loadHost32(slot + 4));
    return;
  }
  // Answered, but not about this session: it will not be set up, so the
  // controller gets a reject instead of waiting for ever.
  ZUN_ERROR("TSI UDP Session mismatch detected");
  fail(procRef, TsiReject::SessionMismatch, "TSI UDP Session mismatch detected");
}

// --- results ---

void TsiUdpHandler::reportSuccess(uint32_t procRef) {
  Entry* e = find(procRef);
  if (e == nullptr) return;
  // A walk back keeps the bound on its own answer.
  if (!e->removing()) e->on().guard.reset();
  std::shared_ptr<SuccessCallback> callback = std::move(e->on().onSuccess);
  e->on().onSuccess.reset();
  e->on().onError.reset();
  // Set up, it waits for nothing now.
  e->settle();
  if (!callback) return;
  // A copy: the callback may remove the session.
  const TsiSessionRecord record = e->record;
  (*callback)(procRef, record);
}

void TsiUdpHandler::failWithCause(uint32_t procRef, TsiReject reason, const char* failure, uint32_t cause) {
  const std::string text = std::string(failure) + ": " + causeText(cause) + " (" +
                           std::to_string(cause) + ")";
  ZUN_INFO("%s", text.c_str());
  fail(procRef, reason, text);
}

void TsiUdpHandler::fail(uint32_t procRef, TsiReject reason, const std::string& text) {
  Entry* e = find(procRef);
  if (e == nullptr) return;
  const bool walkBack = !e->removing();
  if (walkBack) e->on().guard.reset();
  std::shared_ptr<ErrorCallback> callback = std::move(e->on().onError);
  e->on().onSuccess.reset();
  e->on().onError.reset();
  // The proxy rejects the setup with the text.
  if (callback) {
    counters_.rejected(reason);
    (*callback)(procRef, text);
  }
  e = find(procRef);
  if (e == nullptr) return;
  if (walkBack) {
    // A failed setup still holds its stages at the service: after the one
    // reject, walk it back exactly as removeSession does.
    if (!e->removing()) startTeardown(procRef, *e);
    return;
  }
  // A removal that waited for the connection answer: no connection came, so
  // nothing is left to undo.
  if (!e->record.connected() && e->awaitedSetup() == 0) {
    ZUN_DEBUG("Removed TSI session got no connection (procRef=%u)", u(procRef));
    teardownStep(procRef);
  }
}

}  // namespace zun
