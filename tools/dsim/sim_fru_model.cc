#include "sim_fru_model.h"

#include <string>

#include "zun/peers/frurii_server.h"
#include "zun/peers/peer.h"
#include "zun/peers/usi_server.h"
#include "zun/wire.h"

namespace zun {
namespace dsim {

namespace {

uint32_t signalOf(const Bytes& b) { return b.size() >= 4 ? wire::loadHost32(b.data()) : 0; }

std::string described(itc_mbox_id_t to, const Bytes& b) {
  return "mailbox " + std::to_string(to) + " is sent " + peers::hexWord(signalOf(b)) + " of " +
         std::to_string(b.size()) + " bytes";
}

}  // namespace

void FruModel::daemonSentToFruRii(itc_mbox_id_t to, const Bytes& b) {
  switch (signalOf(b)) {
    case peers::frurii::kConnEstablishReq:
    case peers::frurii::kAnnounceFwd:
    case peers::frurii::kCreateRcfm:
      return;
    default:
      ctx_.fail("the daemon sends the FruRii server only its client's requests and confirms: " + described(to, b));
  }
}

void FruModel::daemonSentToUsi(itc_mbox_id_t to, const Bytes& b) {
  switch (signalOf(b)) {
    case peers::usi::kConnEstablishReq:
    case peers::usi::kConnCloseReq:
      return;
    default:
      ctx_.fail("the daemon sends a unit status server only connect and close requests: " + described(to, b));
  }
}

}  // namespace dsim
}  // namespace zun
