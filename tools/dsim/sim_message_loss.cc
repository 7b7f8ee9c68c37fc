#include "sim_message_loss.h"

#include "zun/peers/frurii_server.h"
#include "zun/peers/usi_server.h"

namespace zun {
namespace dsim {

bool mayLoseToDaemon(ServiceRole from, uint32_t signal) {
  switch (from) {
    case ServiceRole::Tsi:
      // Its silence is its own switch (a request it leaves unanswered holds
      // nothing).
      return false;
    case ServiceRole::RemoteNameService:
      // It answers every request and tells every subscriber of every
      // instance, as the name server it passes on does: the daemon would
      // wait for good for a confirm, or never hear of a controller that lives.
      return false;
    case ServiceRole::UnitStatus:
      // It takes a connection as made once it confirms it and reports the
      // unit on it unasked from then on: one that never sent the confirm
      // would report nothing either, so the confirm is never lost alone.
      return signal != peers::usi::kConnEstablishCfm;
    case ServiceRole::FruRii:
      // A FRU's creation and deletion are its own requests, not answers: it
      // holds the FRU as announced to the client and never tells of it again.
      return signal != peers::frurii::kCreateRreq && signal != peers::frurii::kDeleteRfwd;
  }
  return false;
}

}  // namespace dsim
}  // namespace zun
