#include "TsiProxy.h"

#include <cstring>

#include "TsiUdpSignals.h"
#include "zun/log.h"
#include "zun/routine_table.h"
#include "zun/submessage.h"
#include "zun/wire.h"

namespace zun {

namespace {

// Setup request offsets.
constexpr size_t kSessionRefOffset = 12;
constexpr size_t kLdnOffset = 16;
constexpr size_t kIpVersionOffset = 528;
constexpr size_t kIpAddressOffset = 530;
constexpr size_t kParam16Offset = 546;
constexpr size_t kParam8Offset = 548;
constexpr size_t kPcepNumberOffset = 550;
constexpr size_t kPcepSubNumberOffset = 554;
constexpr size_t kMacOffset = 556;

// Setup confirm offsets.
constexpr size_t kCfmHandleOffset = 12;
constexpr size_t kCfmPcepNumberOffset = 16;
constexpr size_t kCfmPcepSubNumberOffset = 20;
constexpr size_t kCfmMacOffset = 22;
constexpr size_t kCfmWord1Offset = 28;
constexpr size_t kCfmWord2Offset = 32;

// Setup reject offsets.
constexpr size_t kRejLengthOffset = 12;
constexpr size_t kRejTextOffset = 14;

// What a controller on another unit is told instead of the session's own MAC.
constexpr uint8_t kRemoteMac[tsi::kMacSize] = {0x02, 0x7A, 0x3C, 0x00, 0x01, 0x04};
constexpr uint32_t kRemoteWord1 = 770;
constexpr uint32_t kRemoteWord2 = 10;

unsigned u(uint32_t v) { return static_cast<unsigned>(v); }

}  // namespace

TsiProxy::TsiProxy(TsiUdpHandlerInterface& handler, DiagHandlerCounters& counters,
                   const ControllerLimits& limits)
    : handler_(handler), counters_(counters), limits_(limits) {}

TsiProxy::~TsiProxy() = default;

void TsiProxy::itc_message(itc_msg*& msg, size_t size) {
  const itc_mbox_id_t mbox = RoutineTable::s_itcsys->sender(msg);
  const ZunObsRoutineId src = submsg::srcRoutine(msg);
  const uint16_t no = submsg::subMsgNo(msg);
  ZUN_DEBUG("Received TsiProxyMessage[srcRoutine=%u, destRoutineId=%u, submsgno=%u] from %u\n",
            static_cast<unsigned>(src), static_cast<unsigned>(submsg::destRoutine(msg)),
            static_cast<unsigned>(no), u(mbox));
  switch (no) {
    case kSetupRequest:
      setup(msg, size, mbox, src);
      break;
    case kReleaseRequest:
      release(msg, size, mbox);
      break;
    default:
      ZUN_ERROR("TsiProxy can not handle submsgno %d", static_cast<int>(no));
      break;
  }
}

void TsiProxy::setup(itc_msg* msg, size_t size, itc_mbox_id_t mbox, ZunObsRoutineId srcRoutine) {
  ++counters_.setupsRequested;
  // The controller waits for an answer, so even a malformed request gets one.
  if (size != kSetupRequestSize) {
    ZUN_ERROR("Invalid TSI setup request of %u bytes from %u", static_cast<unsigned>(size), u(mbox));
    counters_.rejected(TsiReject::InvalidRequest);
    reportError("Invalid TSI setup request", mbox, srcRoutine);
    return;
  }
  const uint8_t* p = wire::bytes(msg);
  const uint32_t sessionRef = wire::loadBe32(p + kSessionRefOffset);
  const uint16_t ipVersion = wire::loadBe16(p + kIpVersionOffset);

  TsiIpAddress receiver;
  std::memset(&receiver, 0, sizeof receiver);
  if (ipVersion == 4) {
    receiver.length = 4;
    receiver.family = tsi::kFamilyIpv4;
  } else if (ipVersion == 6) {
    receiver.length = 16;
    receiver.family = tsi::kFamilyIpv6;
  } else {
    counters_.rejected(TsiReject::InvalidRequest);
    reportError("Invalid IP version " + std::to_string(ipVersion) + ", aborting TSI setup", mbox,
                srcRoutine);
    return;
  }
  // Checked before anything is made for the setup: a flood beyond the
  // bounds costs a reject and no more.
  if (const char* limit = overLimit(mbox, sessionRef)) {
    counters_.rejected(limit == kTooManySetupsInFlight ? TsiReject::TooManySetupsInFlight
                                                       : TsiReject::TooManySessionsHeld);
    reportError(limit, mbox, srcRoutine);
    return;
  }
  std::memcpy(receiver.address, p + kIpAddressOffset, receiver.length);

  TsiLdn ldn;
  std::memcpy(ldn.data(), p + kLdnOffset, ldn.size());
  TsiPcepRequest pcep;
  pcep.identifier = tsi::packPcep(wire::loadBe32(p + kPcepNumberOffset), wire::loadBe16(p + kPcepSubNumberOffset));
  std::memcpy(pcep.mac.data(), p + kMacOffset, pcep.mac.size());
  const uint16_t param16 = wire::loadBe16(p + kParam16Offset);
  const uint8_t param8 = static_cast<uint8_t>(wire::loadBe16(p + kParam8Offset));

  const uint32_t clientRef = nextClientRef_++;
  ControllerSetups& setups = setupsOf(mbox);
  const uint32_t procRef =
      handler_.createSession(clientRef, ldn, receiver, param16, param8, pcep, setups.onSuccess, setups.onError);
  ++setups.inFlight;
  pending_[procRef] = PendingSetup{mbox, srcRoutine};
  std::map<uint32_t, uint32_t>& controllerSessions = sessions_[mbox];
  auto it = controllerSessions.find(sessionRef);
  if (it == controllerSessions.end()) {
    controllerSessions.emplace(sessionRef, procRef);
    return;
  }
  const uint32_t older = it->second;
  it->second = procRef;
  // No release or disconnect can name the older session any more.  Its own
  // result still reaches the controller: a reject if it fails, nothing if it
  // succeeds (it is released then).
  if (pending_.count(older) != 0) {
    ZUN_DEBUG("Controller sessionRef %u of remoteMbox %u set up again: procRef %u released when its setup reports",
              u(sessionRef), u(mbox), u(older));
    deferred_.insert(older);
  } else {
    ZUN_DEBUG("Controller sessionRef %u of remoteMbox %u set up again: releasing procRef %u", u(sessionRef),
              u(mbox), u(older));
    handler_.removeSession(older);
  }
}

void TsiProxy::release(itc_msg* msg, size_t size, itc_mbox_id_t mbox) {
  ++counters_.releasesRequested;
  // Releases get no answer, so a short one is only logged.
  if (size < kReleaseRequestSize) {
    ZUN_ERROR("Invalid TSI release request of %u bytes from %u", static_cast<unsigned>(size), u(mbox));
    return;
  }
  const uint32_t sessionRef = wire::loadBe32(wire::bytes(msg) + kSessionRefOffset);
  auto controller = sessions_.find(mbox);
  if (controller == sessions_.end() || controller->second.count(sessionRef) == 0) {
    ZUN_DEBUG("Controller sessionRef %u not known for remoteMbox %u", u(sessionRef), u(mbox));
    return;
  }
  const uint32_t procRef = controller->second[sessionRef];
  if (pending_.count(procRef) != 0) {
    // Released as soon as its setup reports; the entry stays until then.
    deferred_.insert(procRef);
    return;
  }
  controller->second.erase(sessionRef);
  if (controller->second.empty()) sessions_.erase(controller);
  handler_.removeSession(procRef);
}

void TsiProxy::recordController(itc_mbox_id_t mbox, uint32_t controllerRef, bool remote,
                                const std::string& mailboxName) {
  // A confirm again from a controller already connected is no new connection.
  if (controllers_.count(mbox) == 0) {
    ++(remote ? counters_.remoteControllersConnected : counters_.localControllersConnected);
  }
  controllers_[mbox] = Controller{controllerRef, remote, mailboxName};
}

void TsiProxy::forgetController(itc_mbox_id_t mbox) {
  auto controller = sessions_.find(mbox);
  if (controller != sessions_.end()) {
    const std::map<uint32_t, uint32_t> sessions = std::move(controller->second);
    sessions_.erase(controller);
    for (const auto& s : sessions) {
      if (pending_.count(s.second) != 0) {
        deferred_.insert(s.second);
      } else {
        handler_.removeSession(s.second);
      }
    }
  }
  auto record = controllers_.find(mbox);
  if (record == controllers_.end()) return;
  ++(record->second.remote ? counters_.remoteControllersLost : counters_.localControllersLost);
  controllers_.erase(record);
}

TsiProxy::ControllerSetups& TsiProxy::setupsOf(itc_mbox_id_t mbox) {
  ControllerSetups& setups = setups_[mbox];
  if (!setups.onSuccess) {
    // The pending table tells which setup a result belongs to and where
    // its answer goes.
    setups.onSuccess = std::make_shared<TsiUdpHandlerInterface::SuccessCallback>(
        getKillableCallback<uint32_t, const TsiSessionRecord&>(
            [this, mbox](uint32_t procRef, const TsiSessionRecord& record) { onSuccess(procRef, record, mbox); }));
    setups.onError = std::make_shared<TsiUdpHandlerInterface::ErrorCallback>(getKillableCallback<uint32_t, std::string>(
        [this, mbox](uint32_t procRef, std::string text) { onError(procRef, text, mbox); }));
  }
  return setups;
}

uint32_t TsiProxy::inFlight(itc_mbox_id_t mbox) const {
  auto it = setups_.find(mbox);
  return it == setups_.end() ? 0 : it->second.inFlight;
}

const char* TsiProxy::overLimit(itc_mbox_id_t mbox, uint32_t sessionRef) {
  if (inFlight(mbox) >= limits_.setupsInFlight) return kTooManySetupsInFlight;
  auto held = sessions_.find(mbox);
  // A setup again under a sessionRef it holds replaces that session.
  if (held != sessions_.end() && held->second.size() >= limits_.sessionsHeld && held->second.count(sessionRef) == 0) {
    return kTooManySessionsHeld;
  }
  return nullptr;
}

bool TsiProxy::settle(uint32_t procRef, itc_mbox_id_t mbox, PendingSetup& setup) {
  auto it = pending_.find(procRef);
  if (it == pending_.end() || it->second.mbox != mbox) {
    // GCOVR_EXCL_START: the handler reports each of the proxy's sessions once
    ZUN_ERROR("Result of TSI session procRef %u for remoteMbox %u not waited for", u(procRef), u(mbox));
    return false;
    // GCOVR_EXCL_STOP
  }
  setup = it->second;
  pending_.erase(it);
  auto setups = setups_.find(mbox);
  // The handler holds its own reference to the callback it runs.
  if (setups != setups_.end() && --setups->second.inFlight == 0) setups_.erase(setups);
  return true;
}

void TsiProxy::onSuccess(uint32_t procRef, const TsiSessionRecord& record, itc_mbox_id_t mbox) {
  PendingSetup setup;
  if (!settle(procRef, mbox, setup)) return;
  const ZunObsRoutineId srcRoutine = setup.srcRoutine;
  if (deferred_.erase(procRef) != 0) {
    ++counters_.setupsWithdrawn;
    handler_.removeSession(procRef);
    eraseSession(mbox, procRef);
    return;
  }
  auto controller = controllers_.find(mbox);
  if (controller == controllers_.end()) {
    // Never connected (and not a deferred release): nobody would release
    // this session, so it goes at once and the requester learns why.
    handler_.removeSession(procRef);
    eraseSession(mbox, procRef);
    counters_.rejected(TsiReject::ControllerNotConnected);
    reportError("Trace Controller not connected", mbox, srcRoutine);
    return;
  }
  const bool remote = controller->second.remote;

  itc_msg* msg = allocSubMessage(kSetupConfirmSize);
  uint8_t* p = wire::bytes(msg);
  std::memset(p + submsg::kHeaderSize, 0, kSetupConfirmSize - submsg::kHeaderSize);
  wire::storeBe32(p + kCfmHandleOffset, record.sessionHandle);
  wire::storeBe32(p + kCfmPcepNumberOffset, tsi::pcepNumber(record.pcepRef));
  wire::storeBe16(p + kCfmPcepSubNumberOffset, static_cast<uint16_t>(tsi::pcepSubNumber(record.pcepRef)));
  std::memcpy(p + kCfmMacOffset, remote ? kRemoteMac : record.confirmedMac.data(), tsi::kMacSize);
  wire::storeBe32(p + kCfmWord1Offset, remote ? kRemoteWord1 : 0);
  wire::storeBe32(p + kCfmWord2Offset, remote ? kRemoteWord2 : 0);
  sendSubMessage(msg, mbox, getRoutineId(), srcRoutine, kSetupConfirm);
  ++counters_.setupsConfirmed;
}

void TsiProxy::onError(uint32_t procRef, const std::string& text, itc_mbox_id_t mbox) {
  PendingSetup setup;
  if (!settle(procRef, mbox, setup)) return;
  // The handler walks a failed session back itself; a release that waited
  // for this result has nothing left to do.
  deferred_.erase(procRef);
  reportError(text, mbox, setup.srcRoutine);
  eraseSession(mbox, procRef);
}

void TsiProxy::reportError(const std::string& text, itc_mbox_id_t mbox, ZunObsRoutineId srcRoutine) {
  ZUN_ERROR("TsiUdpHandler setup error: %s", text.c_str());
  // The length field is 16 bits.
  const size_t n = text.size() < 0xFFFF ? text.size() : 0xFFFF;
  itc_msg* msg = allocSubMessage(n + kRejectOverhead);
  uint8_t* p = wire::bytes(msg);
  std::memset(p + submsg::kHeaderSize, 0, n + kRejectOverhead - submsg::kHeaderSize);
  wire::storeBe16(p + kRejLengthOffset, static_cast<uint16_t>(n));
  std::memcpy(p + kRejTextOffset, text.data(), n);
  p[kRejTextOffset + n] = 0;
  sendSubMessage(msg, mbox, getRoutineId(), srcRoutine, kSetupReject);
}

// The entry whose value is procRef: a newer setup may have taken its sessionRef.
void TsiProxy::eraseSession(itc_mbox_id_t mbox, uint32_t procRef) {
  auto controller = sessions_.find(mbox);
  if (controller == sessions_.end()) return;
  for (auto it = controller->second.begin(); it != controller->second.end(); ++it) {
    if (it->second == procRef) {
      controller->second.erase(it);
      break;
    }
  }
  if (controller->second.empty()) sessions_.erase(controller);
}

}  // namespace zun
