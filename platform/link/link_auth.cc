#include "link_auth.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace zun::itc::link {

namespace {

// Sets the proof of this protocol apart from any other use of the key.
constexpr std::string_view kProofLabel = "zun-itc-link proof 2";

std::string mode_text(mode_t mode) {
  char b[8];
  std::snprintf(b, sizeof b, "%04o", static_cast<unsigned>(mode & 07777));
  return b;
}

}  // namespace

bool fresh_nonce(Nonce *n) { return RAND_bytes(n->data(), static_cast<int>(n->size())) == 1; }

LinkKey::~LinkKey() {
  if (!key_.empty()) OPENSSL_cleanse(key_.data(), key_.size());
}

LinkKey &LinkKey::operator=(LinkKey &&other) noexcept {
  if (this != &other) {
    if (!key_.empty()) OPENSSL_cleanse(key_.data(), key_.size());
    key_ = std::move(other.key_);
  }
  return *this;
}

std::string LinkKey::load(const std::string &path) {
  // Not blocking: opening a FIFO would wait for a writer before fstat
  // could tell it is no regular file.
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return "cannot open key file " + path + ": " + std::strerror(errno);
  struct stat st {};
  std::string why;
  if (fstat(fd, &st) != 0) {
    why = "cannot read key file " + path + ": " + std::strerror(errno);
  } else if (!S_ISREG(st.st_mode)) {
    why = "key file " + path + " is not a regular file";
  } else if (st.st_uid != geteuid()) {
    // Whoever owns the file may replace the key: only this end's own user.
    why = "key file " + path + " belongs to uid " + std::to_string(st.st_uid) + ", not to uid " +
          std::to_string(geteuid()) + " that this link end runs as: make it as that user (zun-itc-link --new-key)";
  } else if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
    why = "key file " + path + " may be read by group or others (mode " + mode_text(st.st_mode) +
          "): it must be 0600 or stricter";
  } else if (st.st_size < static_cast<off_t>(kMinKeySize) || st.st_size > static_cast<off_t>(kMaxKeySize)) {
    why = "key file " + path + " holds " + std::to_string(st.st_size) + " bytes: a key has " +
          std::to_string(kMinKeySize) + " to " + std::to_string(kMaxKeySize);
  }
  std::vector<uint8_t> key;
  if (why.empty()) {
    key.resize(static_cast<std::size_t>(st.st_size));
    std::size_t got = 0;
    while (got < key.size()) {
      const ssize_t n = read(fd, key.data() + got, key.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    if (got != key.size()) why = "cannot read key file " + path;
  }
  close(fd);
  if (!why.empty()) {
    OPENSSL_cleanse(key.data(), key.size());
    return why;
  }
  *this = LinkKey();
  key_ = std::move(key);
  return {};
}

namespace {

std::string errno_text(const std::string &what, const std::string &path) {
  return what + " " + path + ": " + std::strerror(errno);
}

bool write_all(int fd, const uint8_t *p, std::size_t n) {
  while (n > 0) {
    const ssize_t w = write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      if (w == 0) errno = EIO;
      return false;
    }
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

// The directory of path ("." for a bare name), for the temporary file and
// the fsync that makes the new name last.
std::string directory_of(const std::string &path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

bool sync_directory(const std::string &dir) {
  const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = fsync(fd) == 0;
  const int err = errno;
  close(fd);
  errno = err;
  return ok;
}

}  // namespace

std::string LinkKey::create(const std::string &path) {
  // The key is whole on disk under a temporary name before the final name
  // appears, and link() never replaces a file that is there already: a
  // failure or a power cut leaves either no key file or a whole one.
  uint8_t key[kNewKeySize];
  if (RAND_bytes(key, sizeof key) != 1) return "no randomness for a key";
  const std::string dir = directory_of(path);
  std::string tmp = dir + "/.zun-link-key-XXXXXX";
  const int fd = mkostemp(tmp.data(), O_CLOEXEC);  // O_EXCL, mode 0600
  std::string why;
  if (fd < 0) {
    OPENSSL_cleanse(key, sizeof key);
    return errno_text("cannot create a key file in", dir);
  }
  // Exactly 0600, whatever the umask.
  if (fchmod(fd, 0600) != 0 || !write_all(fd, key, sizeof key) || fsync(fd) != 0)
    why = errno_text("cannot write key file", path);
  OPENSSL_cleanse(key, sizeof key);
  if (close(fd) != 0 && why.empty()) why = errno_text("cannot write key file", path);
  bool linked = false;
  if (why.empty()) {
    linked = ::link(tmp.c_str(), path.c_str()) == 0;
    if (!linked) why = errno_text("cannot create key file", path);
  }
  unlink(tmp.c_str());
  if (why.empty() && !sync_directory(dir)) why = errno_text("cannot make the key file last in", dir);
  // A name whose entry may not last is no key: it goes too.
  if (!why.empty() && linked) unlink(path.c_str());
  return why;
}

Proof LinkKey::proof(std::string_view from, std::string_view to, const Nonce &challenge, const Nonce &own) const {
  // Lengths first: no two pairs of names read alike.
  std::vector<uint8_t> data(kProofLabel.begin(), kProofLabel.end());
  for (std::string_view name : {from, to}) {
    data.push_back(static_cast<uint8_t>(name.size()));
    data.insert(data.end(), name.begin(), name.end());
  }
  data.insert(data.end(), challenge.begin(), challenge.end());
  data.insert(data.end(), own.begin(), own.end());
  Proof p{};
  unsigned len = 0;
  HMAC(EVP_sha256(), key_.data(), static_cast<int>(key_.size()), data.data(), data.size(), p.data(), &len);
  return p;
}

bool LinkKey::proves(const uint8_t *got, std::string_view from, std::string_view to, const Nonce &challenge,
                     const Nonce &own) const {
  const Proof want = proof(from, to, challenge, own);
  return !key_.empty() && CRYPTO_memcmp(got, want.data(), want.size()) == 0;
}

}  // namespace zun::itc::link
