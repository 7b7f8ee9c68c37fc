// The broker connection of the client library (itc_client.cc), for the other
// parts of the library that talk to the broker (ns_client.cc).  Same rules
// as the C API: one thread at a time, nothing before itc_init.
#ifndef ZUN_PLATFORM_ITC_CLIENT_INTERNAL_H
#define ZUN_PLATFORM_ITC_CLIENT_INTERNAL_H

#include <cstdint>
#include <vector>

#include "itc_wire.h"

namespace zun::itc::client {

// True between a successful itc_init and itc_exit (false in a forked child).
bool connected();
// ITC_OWN_MBOX becomes the calling thread's mailbox (kNoMbox when it has
// none); every other value is returned as it is.
uint32_t resolve_mbox(uint32_t id);
uint32_t next_request_seq();
// Sends a request that has no answer.  False when the broker is not reached.
bool post_request(const Writer &w);
// Sends a request and waits up to timeout_ms (negative: until the broker
// answers or the connection ends) for the answer with this type and seq.
// body gets what follows the answer's type and seq.  Answers larger than
// kMaxAnswer are not taken.
bool call_broker(const Writer &w, Req type, uint32_t seq, int timeout_ms,
                 std::vector<uint8_t> *body);

}  // namespace zun::itc::client

#endif
