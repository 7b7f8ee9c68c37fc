// The unit status interface (USI): one server per FRU, published as
// "ORN_IW_USI:" + ldn, that tells a connected client whether the unit is
// operational and under which address prefix it is reached.
//
// The head is FruRii's (ConnectionHead.h), but the payload travels in host
// byte order: the conversions change nothing.
#ifndef ZUNTRACE_USI_PROXY_H
#define ZUNTRACE_USI_PROXY_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "ConnectionHead.h"
#include "zun/log.h"
#include "zun/template_itc_proxy.h"
#include "zun/wire.h"

namespace zuntrace {
namespace usi {

constexpr const char* kServicePrefix = "ORN_IW_USI:";

constexpr uint32_t kConnEstablishReq = 0x01742B00;
constexpr uint32_t kConnEstablishCfm = 0x01742B01;
constexpr uint32_t kConnEstablishRej = 0x01742B02;
constexpr uint32_t kUnitInfoUpdateInd = 0x01742B03;
constexpr uint32_t kConnCloseReq = 0x01742B04;
constexpr uint32_t kConnCloseCfm = 0x01742B05;
constexpr uint32_t kUnitInfoUpdateInd2 = 0x01742B06;

// The numbers a client receives, in the proxy's matching order.
constexpr uint32_t kReceivedSignals[] = {kConnCloseCfm, kConnEstablishCfm, kConnEstablishRej, kUnitInfoUpdateInd,
                                         kUnitInfoUpdateInd2};

using head::connectionRef;
using head::kConnectionRefOffset;
using head::kHeadSize;
using head::kProcedureRefOffset;
using head::procedureRef;
using head::setHead;

// Variable layout: n versions, then the name's length L and its L
// characters without NUL.  Allocated as sizeof - 1 + 4 * (n - 1) + L bytes
// (27 + L for one version), so the fields below name only the first
// version; the proxy lays the message out from a ConnEstablishReqDesc.
struct ConnEstablishReq {
  static constexpr const char* kName = "ORN_IW_USI_CONN_ESTABLISH_REQ";
  uint32_t msgNo;
  uint32_t procedureRef;
  uint32_t connectionRef;
  uint32_t noOfProtocolVersions;
  uint32_t protocolVersions[1];
  uint32_t serverInstanceNameLength;
  char serverInstanceName[1];
};
static_assert(sizeof(ConnEstablishReq) == 28, "CONN_ESTABLISH_REQ with one version and one character");
static_assert(offsetof(ConnEstablishReq, protocolVersions) == 16, "versions at 16");

struct ConnEstablishReqDesc {
  uint32_t procedureRef = 0;
  uint32_t connectionRef = 0;
  std::string serverInstanceName;
  std::vector<uint32_t> protocolVersions;
};

struct ConnEstablishCfm {
  static constexpr const char* kName = "ORN_IW_USI_CONN_ESTABLISH_CFM";
  uint32_t msgNo;
  uint32_t procedureRef;
  uint32_t connectionRef;
  static constexpr size_t kFixedSize = kHeadSize;
};
static_assert(sizeof(ConnEstablishCfm) == 12, "CONN_ESTABLISH_CFM head");

struct ConnEstablishRej {
  static constexpr const char* kName = "ORN_IW_USI_CONN_ESTABLISH_REJ";
  uint32_t msgNo;
  uint32_t procedureRef;
  uint32_t connectionRef;
  uint32_t rejectCause;
  static constexpr size_t kFixedSize = 16;
};
static_assert(sizeof(ConnEstablishRej) == ConnEstablishRej::kFixedSize, "CONN_ESTABLISH_REJ is 16 bytes");

// The address prefix runs from offset 84 to its NUL or to the end of the
// message; at least one byte of it (the NUL of an empty prefix) must be there.
struct UnitInfoUpdateInd {
  static constexpr const char* kName = "ORN_IW_USI_UNIT_INFO_UPDATE_IND";
  uint32_t msgNo;
  uint32_t procedureRef;
  uint32_t connectionRef;
  uint32_t availabilityStatus;
  uint32_t operationalState;
  uint8_t notRead[64];
  char addressPrefix[1];
  static constexpr size_t kFixedSize = 85;
};
static_assert(offsetof(UnitInfoUpdateInd, availabilityStatus) == 12, "availabilityStatus at 12");
static_assert(offsetof(UnitInfoUpdateInd, operationalState) == 16, "operationalState at 16");
static_assert(offsetof(UnitInfoUpdateInd, addressPrefix) == 84, "addressPrefix at 84");
static_assert(UnitInfoUpdateInd::kFixedSize == offsetof(UnitInfoUpdateInd, addressPrefix) + 1, "one text byte");
static_assert(sizeof(UnitInfoUpdateInd) == 88, "padded past kFixedSize: sizes come from kFixedSize");

// Same fields at the same offsets as UnitInfoUpdateInd.
struct UnitInfoUpdateInd2 {
  static constexpr const char* kName = "ORN_IW_USI_UNIT_INFO_UPDATE_IND2";
  uint32_t msgNo;
  uint32_t procedureRef;
  uint32_t connectionRef;
  uint32_t availabilityStatus;
  uint32_t operationalState;
  uint8_t notRead[64];
  char addressPrefix[1];
  static constexpr size_t kFixedSize = 85;
};
static_assert(offsetof(UnitInfoUpdateInd2, operationalState) == offsetof(UnitInfoUpdateInd, operationalState),
              "IND2 mirrors IND");
static_assert(offsetof(UnitInfoUpdateInd2, addressPrefix) == offsetof(UnitInfoUpdateInd, addressPrefix),
              "IND2 mirrors IND");

struct ConnCloseReq {
  static constexpr const char* kName = "ORN_IW_USI_CONN_CLOSE_REQ";
  uint32_t msgNo;
  uint32_t procedureRef;
  uint32_t connectionRef;
  static constexpr size_t kFixedSize = kHeadSize;
};
static_assert(sizeof(ConnCloseReq) == ConnCloseReq::kFixedSize, "CONN_CLOSE_REQ is 12 bytes");

struct ConnCloseCfm {
  static constexpr const char* kName = "ORN_IW_USI_CONN_CLOSE_CFM";
  uint32_t msgNo;
  uint32_t procedureRef;
  uint32_t connectionRef;
  static constexpr size_t kFixedSize = kHeadSize;
};
static_assert(sizeof(ConnCloseCfm) == 12, "CONN_CLOSE_CFM head");

// --- field access ---

// REQUIRES: size >= T::kFixedSize.
template <class T>
inline std::string addressPrefix(const T* m, size_t size) {
  const size_t offset = offsetof(T, addressPrefix);
  return boundedText(msgBytes(m) + offset, size - offset);
}

// --- the connect request's variable layout ---

inline size_t wireSize(const ConnEstablishReqDesc& d) {
  return sizeof(ConnEstablishReq) - 1 - sizeof(uint32_t) + sizeof(uint32_t) * d.protocolVersions.size() +
         d.serverInstanceName.size();
}

// REQUIRES: size == wireSize(d).
inline void layOut(const ConnEstablishReqDesc& d, ConnEstablishReq* m, size_t size) {
  uint8_t* p = msgBytes(m);
  setHead(m, d.procedureRef, d.connectionRef);
  size_t at = offsetof(ConnEstablishReq, noOfProtocolVersions);
  zun::wire::storeHost32(p + at, static_cast<uint32_t>(d.protocolVersions.size()));
  at += 4;
  for (uint32_t v : d.protocolVersions) {
    zun::wire::storeHost32(p + at, v);
    at += 4;
  }
  zun::wire::storeHost32(p + at, static_cast<uint32_t>(d.serverInstanceName.size()));
  at += 4;
  if (at + d.serverInstanceName.size() <= size) {
    std::memcpy(p + at, d.serverInstanceName.data(), d.serverInstanceName.size());
  }
}

// The name of a laid-out request, read within size; empty when it does not fit.
inline std::string serverInstanceName(const ConnEstablishReq* m, size_t size) {
  zun::wire::Reader r(msgBytes(m), size);
  r.seek(offsetof(ConnEstablishReq, noOfProtocolVersions));
  const uint32_t n = r.host32();
  if (!r.ok() || n > r.remaining() / 4) return std::string();
  r.skip(4 * static_cast<size_t>(n));
  const uint32_t length = r.host32();
  std::string name = r.text(length);
  return r.ok() ? name : std::string();
}

// --- byte order: host order on the wire, nothing to do ---

template <class T>
inline void hostToNetwork(T*, size_t) {}
template <class T>
inline void networkToHost(T*, size_t) {}

// --- log lines ---

inline void logSent(const ConnEstablishReq* m, size_t size) {
  ZUN_DEBUG("Sent signal ORN_IW_USI_CONN_ESTABLISH_REQ, connectionRef %u, procedureRef %u, serverInstanceName %s",
            connectionRef(m), procedureRef(m), serverInstanceName(m, size).c_str());
}
inline void logSent(const ConnCloseReq* m, size_t) {
  ZUN_DEBUG("Sent signal ORN_IW_USI_CONN_CLOSE_REQ, connectionRef %u, procedureRef %u", connectionRef(m),
            procedureRef(m));
}
inline void logReceived(const ConnCloseCfm* m, size_t) {
  ZUN_DEBUG("Received signal ORN_IW_USI_CONN_CLOSE_CFM, connectionRef %u, procedureRef %u", connectionRef(m),
            procedureRef(m));
}
inline void logReceived(const ConnEstablishCfm* m, size_t) {
  ZUN_DEBUG("Received signal ORN_IW_USI_CONN_ESTABLISH_CFM, connectionRef %u, procedureRef %u", connectionRef(m),
            procedureRef(m));
}
inline void logReceived(const ConnEstablishRej* m, size_t) {
  ZUN_DEBUG("Received signal ORN_IW_USI_CONN_ESTABLISH_REJ, connectionRef %u, procedureRef %u", connectionRef(m),
            procedureRef(m));
}
namespace detail {
template <class T>
inline void logUnitInfo(const T* m, size_t size) {
  const uint8_t* prefix = msgBytes(m) + offsetof(T, addressPrefix);
  const size_t room = size - offsetof(T, addressPrefix);
  ZUN_DEBUG("Received signal %s, connectionRef %u, procedureRef %u, addressPrefix %.*s, operationalState %u, "
            "availabilityStatus 0x%x",
            T::kName, connectionRef(m), procedureRef(m), textLength(prefix, room),
            reinterpret_cast<const char*>(prefix), get32(m, offsetof(T, operationalState)),
            get32(m, offsetof(T, availabilityStatus)));
}
}  // namespace detail
inline void logReceived(const UnitInfoUpdateInd* m, size_t size) { detail::logUnitInfo(m, size); }
inline void logReceived(const UnitInfoUpdateInd2* m, size_t size) { detail::logUnitInfo(m, size); }

}  // namespace usi

// Built with server mailbox 0xFFFFFFFF: every send names its receiver.
// Receivers outermost first: close confirm, connect confirm, connect reject,
// the two unit info indications.
using UsiProxy = ItcProxyBuilder<
    usi::kConnEstablishReq, usi::ConnEstablishReq, usi::ConnEstablishReqDesc,
    ItcProxySender<
        usi::kConnCloseReq, usi::ConnCloseReq,
        ItcProxyReceiver<
            usi::kConnCloseCfm, usi::ConnCloseCfm,
            ItcProxyReceiver<
                usi::kConnEstablishCfm, usi::ConnEstablishCfm,
                ItcProxyReceiver<usi::kConnEstablishRej, usi::ConnEstablishRej,
                                 ItcProxyReceiver<usi::kUnitInfoUpdateInd, usi::UnitInfoUpdateInd,
                                                  ItcProxyReceiver<usi::kUnitInfoUpdateInd2, usi::UnitInfoUpdateInd2,
                                                                   TemplateItcProxy>>>>>>>;

}  // namespace zuntrace

#endif  // ZUNTRACE_USI_PROXY_H
