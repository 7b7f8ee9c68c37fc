// The real libns behind NsHandler.  Kept apart from ns_handler.cc so that
// tests, which pass their own NsLibrary, link without libns.
#include "ns.h"
#include "zun/ns_handler.h"

namespace zun {

const NsLibrary& NsLibrary::platform() {
  static const NsLibrary lib{ns_publish, ns_unpublish, ns_subscribe, ns_unsubscribe, ns_lookup};
  return lib;
}

NsHandler::NsHandler(uint32_t mailboxDesignator, qel::ITCInterface& itc)
    : NsHandler(mailboxDesignator, itc, NsLibrary::platform()) {}

}  // namespace zun
