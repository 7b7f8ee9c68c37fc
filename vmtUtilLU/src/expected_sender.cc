/*
 * Returns true when the sender is the expected mailbox; otherwise formats the caller's
 * description, logs it with the sender's number and returns false.
 */
#include "zun/expected_sender.h"

#include <cstdarg>
#include <cstdio>

#include "zun/log.h"

namespace zun {

bool fromExpected(itc_mbox_id_t from, itc_mbox_id_t expected, const char* whatFormat, ...) {
  if (from == expected) return true;
  char what[200];
  va_list args;
  va_start(args, whatFormat);
  std::vsnprintf(what, sizeof what, whatFormat, args);
  va_end(args);
  ZUN_ERROR("%s from unexpected mailbox %u", what, static_cast<unsigned>(from));
  return false;
}

}  // namespace zun
