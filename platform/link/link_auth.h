// How the two ends of a link know each other: both hold the same
// pre-shared key, and each proves that it holds it with a keyed hash
// (HMAC-SHA256) over a fresh nonce of the other end, so the key never
// crosses the wire, an old proof does not answer a new nonce, and a proof
// one end made cannot be sent back to it as the other's (the names of both
// units, in the order of who proves to whom, are part of it).
#ifndef ZUN_PLATFORM_LINK_AUTH_H
#define ZUN_PLATFORM_LINK_AUTH_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zun::itc::link {

constexpr std::size_t kNonceSize = 32;
constexpr std::size_t kProofSize = 32;  // HMAC-SHA256
constexpr std::size_t kMinKeySize = 16;
constexpr std::size_t kMaxKeySize = 4096;
constexpr std::size_t kNewKeySize = 32;
using Nonce = std::array<uint8_t, kNonceSize>;
using Proof = std::array<uint8_t, kProofSize>;

// A fresh random nonce; false when the system has no randomness to give.
bool fresh_nonce(Nonce *n);

class LinkKey {
 public:
  LinkKey() = default;
  ~LinkKey();
  LinkKey(LinkKey &&other) noexcept : key_(std::move(other.key_)) {}
  LinkKey &operator=(LinkKey &&other) noexcept;
  LinkKey(const LinkKey &) = delete;
  LinkKey &operator=(const LinkKey &) = delete;

  // Reads the key: the whole content of a regular file that belongs to the
  // effective user and that neither group nor others may access,
  // kMinKeySize to kMaxKeySize bytes.  Returns an
  // empty string, or what is wrong.
  std::string load(const std::string &path);
  // Writes a fresh random key of kNewKeySize bytes to a new file of mode
  // 0600 (an existing file is left alone): whole and synced under a
  // temporary name in the same directory, then linked to path.  Nothing is
  // left behind when it fails.  Returns an empty string, or what failed.
  static std::string create(const std::string &path);

  bool empty() const { return key_.empty(); }

  // What unit `from` sends unit `to` to prove it holds the key: a keyed
  // hash over both names, the nonce `to` sent (the challenge) and from's
  // own.
  Proof proof(std::string_view from, std::string_view to, const Nonce &challenge, const Nonce &own) const;
  // Whether got is that proof; in constant time.
  bool proves(const uint8_t *got, std::string_view from, std::string_view to, const Nonce &challenge,
              const Nonce &own) const;

 private:
  std::vector<uint8_t> key_;
};

}  // namespace zun::itc::link

#endif
