// Who may send a message.
//
// Any local process can address any mailbox, so every receiver that talks
// to one peer names that peer's mailbox and drops what anybody else sends:
// a name-server signal must come from the name server, a TSI UDP answer
// from the located service, a FruRii or USI signal from the server it
// answers for, a sub-message answer from the peer that was asked.
#ifndef ZUN_EXPECTED_SENDER_H
#define ZUN_EXPECTED_SENDER_H

#include "itc.h"

namespace zun {

// True when from is expected.  Otherwise logs "<what> from unexpected
// mailbox <from>" at ERROR, with what formatted from whatFormat and the
// arguments after it, and returns false; the caller drops the message.
bool fromExpected(itc_mbox_id_t from, itc_mbox_id_t expected, const char* whatFormat, ...)
    __attribute__((format(printf, 3, 4)));

}  // namespace zun

#endif  // ZUN_EXPECTED_SENDER_H
