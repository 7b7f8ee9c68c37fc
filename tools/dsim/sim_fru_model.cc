/*
 * Checks the daemon's traffic to the FruRii server and the unit status servers against what a
 * client of theirs may send, and fails the run through ctx_ otherwise. The FruRii server may be
 * sent three message kinds. A unit status server may be sent connect requests, and close requests
 * naming a connection that same mailbox confirmed earlier, as daemonTookFromUsi records. Confirmed
 * connections are never forgotten, so a repeated close passes.
 */
#include "sim_fru_model.h"

#include <string>

#include "zun/peers/frurii_server.h"
#include "zun/peers/peer.h"
#include "zun/peers/usi_server.h"
#include "zun/wire.h"

namespace zun {
namespace dsim {

namespace {

// Of every unit status message: the connection, in host order.
constexpr size_t kConnectionRefOffset = 8;

// Messages under 4 bytes read as signal 0, which no case accepts.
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

void FruModel::daemonTookFromUsi(itc_mbox_id_t from, const Bytes& b) {
  // Confirms shorter than the head carry no usable connection and are not recorded.
  if (signalOf(b) == peers::usi::kConnEstablishCfm && b.size() >= peers::usi::kHeadSize)
    confirmed_[from].insert(wire::loadHost32(b.data() + kConnectionRefOffset));
}

void FruModel::daemonSentToUsi(itc_mbox_id_t to, const Bytes& b) {
  switch (signalOf(b)) {
    case peers::usi::kConnEstablishReq:
      return;
    case peers::usi::kConnCloseReq: {
      const bool whole = b.size() >= peers::usi::kHeadSize;
      // A close too short for its connection field fails, and is reported with connectionRef 0.
      const uint32_t connection = whole ? wire::loadHost32(b.data() + kConnectionRefOffset) : 0;
      auto it = confirmed_.find(to);
      if (!whole || it == confirmed_.end() || it->second.count(connection) == 0)
        ctx_.fail("the daemon closes only a connection the unit status server confirmed to it: " + described(to, b) +
                  ", closing connectionRef " + std::to_string(connection));
      return;
    }
    default:
      ctx_.fail("the daemon sends a unit status server only connect and close requests: " + described(to, b));
  }
}

}  // namespace dsim
}  // namespace zun
