// The daemon's client of the FruRii server.
//
// Connects as soon as it is created, announces the part types it is asked
// to subscribe to (once connected), confirms every representation request of
// a subscribed part type and reports creations and deletions by ldn.
// Signals count only from the server's mailbox, and requests and forwards
// only on the connection that the server confirmed.
#ifndef ZUN_FRURII_CLIENT_H
#define ZUN_FRURII_CLIENT_H

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "itc.h"
#include "qel/itc_wrapper.h"
#include "zuntrace/AbstractFruRiiClient.h"
#include "zuntrace/FruRiiProxy.h"

namespace zun {

class FruRiiClient : public AbstractFruRiiClient {
 public:
  // Sends the connect request at once.
  FruRiiClient(qel::ITCInterface& itc, itc_mbox_id_t serverMbox);
  FruRiiClient(const FruRiiClient&) = delete;
  FruRiiClient& operator=(const FruRiiClient&) = delete;
  // Tells the server nothing.
  ~FruRiiClient() override = default;

  void subscribe(const std::string& partType, Callback created, Callback deleted) override;

  // A received FruRii signal of size bytes; the message stays the caller's.
  void handle(itc_msg* msg, size_t size);

  itc_mbox_id_t serverMbox() const { return proxy_.serverMbox(); }

  bool connected() const { return connected_; }

 private:
  struct Subscription {
    Callback created;
    Callback deleted;
    std::map<uint32_t, std::string> representations;  // representationIdentifier -> ldn
  };

  void announce(const std::string& partType);
  // Logs and refuses a request or forward of another connection.
  template <class T>
  bool ofOurConnection(const T* msg) const;
  void handleConnectCfm(zuntrace::frurii::ConnEstablishCfm* msg, size_t size);
  void handleConnectRej(zuntrace::frurii::ConnEstablishRej* msg, size_t size);
  void handleCreateRreq(zuntrace::frurii::CreateFruPartRepresentationRreq* msg, size_t size);
  void handleDeleteRfwd(zuntrace::frurii::DeleteFruPartRepresentationRfwd* msg, size_t size);

  uint32_t procedureRef_ = 0;  // consumed by the connect request only
  uint32_t connectionRef_ = 0;
  bool connected_ = false;
  zuntrace::FruRiiProxy proxy_;
  uint32_t representationIdentifier_ = 0;  // only grows: an identifier is handed out once
  std::map<std::string, Subscription> subscriptions_;
};

}  // namespace zun

#endif  // ZUN_FRURII_CLIENT_H
