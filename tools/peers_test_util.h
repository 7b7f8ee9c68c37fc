// Shared by the peers' tests: a private ITC world with a control channel,
// and the raw side of each protocol, played by the test on the control
// mailbox.  Expected bytes in the tests are written with literal offsets, not
// with the peers' own constants, so a wrong constant shows.
#ifndef ZUN_TOOLS_PEERS_TEST_UTIL_H
#define ZUN_TOOLS_PEERS_TEST_UTIL_H

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "itc.h"
#include "ns.h"
#include "zun/peers/peers.h"
#include "zun/testing/scoped_world.h"
#include "zun/wire.h"

namespace zun {
namespace peers {
namespace test {

struct MsgFree {
  void operator()(itc_msg* m) const { itc_free(&m); }
};
using Msg = std::unique_ptr<itc_msg, MsgFree>;

constexpr int32_t kLongWaitMs = 10000;  // only reached when something is broken
constexpr uint32_t kSub = 0x0170802D;

// A sub-message image with its header fields big-endian.
inline Image subMsg(uint16_t dest, uint16_t src, uint16_t no, size_t size) {
  Image m(kSub, size);
  return m.be16(4, dest).be16(6, src).be16(8, no);
}

// A message a peer must drop: counted as malformed, never answered.
struct Malformed {
  const char* what;
  Image message;
};

inline const uint8_t* bytesOf(const Msg& m) { return wire::bytes(m.get()); }
inline size_t sizeOf(const Msg& m) { return itc_size(m.get()); }
inline std::vector<uint8_t> vec(const Msg& m) { return std::vector<uint8_t>(bytesOf(m), bytesOf(m) + sizeOf(m)); }

class PeersTest : public ::testing::Test {
 protected:
  // Sends a message image from the control mailbox.
  void send(const Image& m, itc_mbox_id_t to) {
    itc_msg* msg = itc_alloc(m.size(), m.bytes().size() >= 4 ? wire::loadHost32(m.bytes().data()) : 0);
    std::copy(m.bytes().begin(), m.bytes().end(), wire::bytes(msg));
    itc_send(&msg, to, peers_.mailbox());
  }
  // The next message with this signal number from peer; null when none came.
  Msg receive(uint32_t signal, const PeerHandle& peer) { return receive(signal, peer.mailbox()); }
  Msg receive(uint32_t signal, itc_mbox_id_t from) {
    const uint32_t filter[] = {1, signal};
    return Msg(itc_receive(filter, kLongWaitMs, from));
  }
  // True when peer, having handled everything sent to it so far, sent
  // nothing more to the test: its answers would come before the ping's.
  bool quiet(PeerHandle& peer) {
    peer.ping();
    Msg m(itc_receive(nullptr, 0, peer.mailbox()));
    if (m) ADD_FAILURE() << "unexpected signal 0x" << std::hex << m->msgno << " of " << std::dec << sizeOf(m)
                         << " bytes";
    return m == nullptr;
  }
  // Sends each case in turn to a fresh peer; each must be dropped unanswered
  // and counted.
  void expectEachDropped(PeerHandle& peer, const std::vector<Malformed>& cases) {
    uint32_t expected = 0;
    for (const Malformed& c : cases) {
      SCOPED_TRACE(c.what);
      send(c.message, peer.mailbox());
      EXPECT_TRUE(quiet(peer));
      EXPECT_EQ(++expected, peer.malformedCount());
    }
  }
  // Instances of a service as the name server lists them: (huntpath, extra).
  std::vector<std::pair<std::string, std::string>> lookup(const std::string& service) {
    std::vector<std::pair<std::string, std::string>> all;
    ns_lookup_entry* first = ns_lookup(service.c_str(), "", ITC_OWN_MBOX, 0xFFFFFFFFu, kLongWaitMs);
    for (ns_lookup_entry* e = first; e != nullptr; e = e->link.next)
      all.emplace_back(e->strings, e->strings + e->extra_pos);
    if (first != nullptr) {
      itc_msg* m = reinterpret_cast<itc_msg*>(first);
      itc_free(&m);
    }
    return all;
  }

  zun::testing::ScopedWorld world_;
  PeerControl peers_;
};

}  // namespace test
}  // namespace peers
}  // namespace zun

#endif  // ZUN_TOOLS_PEERS_TEST_UTIL_H
