/*
 * Builds the abstract unix socket addresses of a world (broker, broker outbox, mailboxes), checks
 * world names taken from the environment, and opens datagram sockets with a larger send buffer.
 * Every address starts with "zun-itc/<world>/". MboxAddressBook formats that prefix once; each
 * address() call then writes only the id. abstract_address cuts names that do not fit sun_path, so
 * world names are checked with valid_world before they go into an address.
 */
#include "itc_wire.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace zun::itc {

bool valid_world(std::string_view world) {
  if (world.empty() || world.size() > kMaxWorldLen) return false;
  for (char c : world) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '.' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::string world_from_env() {
  const char *w = std::getenv("ZUN_ITC_WORLD");
  if (w == nullptr) return "default";
  // A variable that is set but invalid gives an empty string, which callers can tell apart from
  // the "default" of an unset variable.
  if (!valid_world(w)) return {};
  return w;
}

namespace {

// Abstract address: sun_path[0] is NUL, the name follows without terminator.
SockAddr abstract_address(std::string_view name) {
  SockAddr a;
  a.sun.sun_family = AF_UNIX;
  std::size_t n = name.size();
  if (n > sizeof(a.sun.sun_path) - 1) n = sizeof(a.sun.sun_path) - 1;
  std::memcpy(a.sun.sun_path + 1, name.data(), n);
  // The length counts the leading NUL and the name, with no terminator: "ab" gives offsetof + 3.
  a.len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + n);
  return a;
}

}  // namespace

SockAddr broker_address(std::string_view world) {
  std::string name = "zun-itc/";
  name.append(world).append("/broker");
  return abstract_address(name);
}

SockAddr broker_outbox_address(std::string_view world) {
  std::string name = "zun-itc/";
  name.append(world).append("/broker-out");
  return abstract_address(name);
}

MboxAddressBook::MboxAddressBook(std::string_view world) {
  std::string name = "zun-itc/";
  name.append(world).append("/m/");
  base_ = abstract_address(name);
  // Includes the leading NUL, so it indexes sun_path directly.
  prefix_len_ = 1 + name.size();
}

SockAddr MboxAddressBook::address(uint32_t id) const {
  static const char kHex[] = "0123456789abcdef";
  SockAddr a = base_;
  char *p = a.sun.sun_path + prefix_len_;
  // Eight lowercase hex digits, most significant first: 0x00010001 becomes "00010001".
  for (int i = 7; i >= 0; --i) *p++ = kHex[(id >> (i * 4)) & 0xF];
  a.len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + prefix_len_ + 8);
  return a;
}

void enlarge_send_buffer(int fd) {
  int want = kSendBufferBytes;
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &want, sizeof want);
  int got = 0;
  socklen_t len = sizeof got;
  // The kernel doubles the request; below that net.core.wmem_max capped it.
  // Privileged processes may go past the cap.
  if (getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &got, &len) == 0 && got < 2 * want)
    setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &want, sizeof want);
}

int make_dgram_socket() {
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // Results of setsockopt are not checked, so the socket is returned even when the buffer stays
  // small.
  enlarge_send_buffer(fd);
  return fd;
}

}  // namespace zun::itc
