// The link's key and proofs without sockets: which key files are taken, and
// that a proof answers only the nonce, the direction and the key it was
// made for.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

#include "link_auth.h"

namespace zun::itc::link {
namespace {

class LinkKeyFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/zun-link-auth-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(dir));
    dir_ = dir;
  }
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  std::string write(const std::string &name, const std::string &content, mode_t mode) {
    const std::string path = dir_ + "/" + name;
    std::ofstream(path) << content;
    chmod(path.c_str(), mode);
    return path;
  }

  // Nobody writes to it: opening it to read would wait for good.
  std::string fifo(const std::string &name) {
    const std::string path = dir_ + "/" + name;
    EXPECT_EQ(0, mkfifo(path.c_str(), 0600));
    return path;
  }

  std::string dir_;
};

TEST_F(LinkKeyFileTest, TakesOnlyAKeyFileNobodyElseMayRead) {
  const std::string key(32, 'k');
  struct Case {
    const char *what;
    std::string path;
    const char *says;  // nullptr: taken
  } cases[] = {
      {"mode 0600", write("ok", key, 0600), nullptr},
      {"mode 0400", write("read-only", key, 0400), nullptr},
      {"mode 0644", write("world", key, 0644), "may be read by group or others (mode 0644)"},
      {"mode 0640", write("group", key, 0640), "(mode 0640)"},
      {"mode 0602", write("others-write", key, 0602), "(mode 0602)"},
      {"15 bytes", write("short", std::string(15, 'k'), 0600), "holds 15 bytes"},
      {"a directory", dir_, "not a regular file"},
      {"a FIFO", fifo("fifo"), "not a regular file"},
      {"no file", dir_ + "/none", "cannot open"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    LinkKey k;
    const std::string err = k.load(c.path);
    if (c.says == nullptr) {
      EXPECT_EQ("", err);
      EXPECT_FALSE(k.empty());
    } else {
      EXPECT_NE(std::string::npos, err.find(c.says)) << err;
      EXPECT_TRUE(k.empty());
    }
  }
}

// Whoever owns the file can replace the key, whatever its mode: only the
// user the link end runs as may.  Root makes such a file for another user.
TEST_F(LinkKeyFileTest, RefusesAKeyFileOfAnotherUser) {
  if (geteuid() != 0) GTEST_SKIP() << "only root can give a file to another user";
  const std::string path = write("theirs", std::string(32, 'k'), 0600);
  const uid_t other = 12345;
  ASSERT_EQ(0, chown(path.c_str(), other, other));
  LinkKey k;
  const std::string err = k.load(path);
  EXPECT_NE(std::string::npos, err.find("belongs to uid 12345, not to uid 0 that this link end runs as")) << err;
  EXPECT_NE(std::string::npos, err.find("--new-key")) << err;
  EXPECT_TRUE(k.empty());
  // Given back to this user, the same file is taken.
  ASSERT_EQ(0, chown(path.c_str(), geteuid(), getegid()));
  EXPECT_EQ("", k.load(path));
}

TEST_F(LinkKeyFileTest, NewKeyIsFreshAndOnlyTheOwnersAndNeverOverwrites) {
  const std::string a = dir_ + "/a", b = dir_ + "/b";
  ASSERT_EQ("", LinkKey::create(a));
  ASSERT_EQ("", LinkKey::create(b));
  struct stat st {};
  ASSERT_EQ(0, stat(a.c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 0777);
  EXPECT_EQ(static_cast<off_t>(kNewKeySize), st.st_size);
  EXPECT_NE(std::string::npos, LinkKey::create(a).find("cannot create")) << "an existing key was overwritten";

  LinkKey ka, kb;
  ASSERT_EQ("", ka.load(a));
  ASSERT_EQ("", kb.load(b));
  const Nonce n1{1}, n2{2};
  EXPECT_NE(ka.proof("unitA", "unitB", n1, n2), kb.proof("unitA", "unitB", n1, n2)) << "two new keys alike";
}

// What the directory holds, by name.
std::set<std::string> entries(const std::string &dir) {
  std::set<std::string> names;
  for (const auto &e : std::filesystem::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

TEST_F(LinkKeyFileTest, NewKeyIsExactly0600WhateverTheUmask) {
  for (mode_t mask : {mode_t{0}, mode_t{0777}}) {
    SCOPED_TRACE("umask " + std::to_string(mask));
    const std::string path = dir_ + "/key" + std::to_string(mask);
    const mode_t saved = umask(mask);
    const std::string err = LinkKey::create(path);
    umask(saved);
    ASSERT_EQ("", err);
    struct stat st {};
    ASSERT_EQ(0, stat(path.c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 07777);
  }
  EXPECT_EQ((std::set<std::string>{"key0", "key511"}), entries(dir_)) << "a temporary file was left";
}

// A key that cannot be made whole leaves no file: neither a half-written key
// under its name (which a second --new-key would refuse to replace) nor a
// temporary one beside it.
TEST_F(LinkKeyFileTest, NewKeyLeavesNothingBehindWhenItFails) {
  const std::string taken = write("taken", "old", 0600);
  ASSERT_EQ(0, symlink((dir_ + "/nowhere").c_str(), (dir_ + "/dangling").c_str()));
  const std::set<std::string> before = entries(dir_);
  struct Case {
    const char *what;
    std::string path;
    bool no_room;  // the write fails: no byte fits the file size limit
    const char *says;
  } cases[] = {
      {"the write fails", dir_ + "/new", true, "cannot write key file"},
      {"the name is taken", taken, false, "cannot create key file"},
      {"the name is a dangling symlink", dir_ + "/dangling", false, "cannot create key file"},
      {"no such directory", dir_ + "/none/key", false, "cannot create a key file in"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::string err;
    if (c.no_room) {
#ifdef ZUN_TEST_UNDER_EMULATOR
      // qemu-user takes the file size limit for itself and the child dies.
      continue;
#endif
      // In a child: the limit and the ignored signal are the process's.
      int out[2];
      ASSERT_EQ(0, pipe(out));
      const pid_t pid = fork();
      ASSERT_NE(-1, pid);
      if (pid == 0) {
        close(out[0]);
        signal(SIGXFSZ, SIG_IGN);
        const rlimit none{0, 0};
        setrlimit(RLIMIT_FSIZE, &none);
        const std::string why = LinkKey::create(c.path);
        _exit(::write(out[1], why.data(), why.size()) == static_cast<ssize_t>(why.size()) ? 0 : 1);
      }
      close(out[1]);
      char buf[512];
      ssize_t n;
      while ((n = read(out[0], buf, sizeof buf)) > 0) err.append(buf, static_cast<std::size_t>(n));
      close(out[0]);
      int status = 0;
      ASSERT_EQ(pid, waitpid(pid, &status, 0));
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    } else {
      err = LinkKey::create(c.path);
    }
    EXPECT_NE(std::string::npos, err.find(c.says)) << err;
    EXPECT_EQ(before, entries(dir_));
  }
  std::ifstream in(taken);
  EXPECT_EQ("old", std::string(std::istreambuf_iterator<char>(in), {})) << "an existing file was changed";
}

TEST(LinkProof, AnswersOnlyItsNonceDirectionAndKey) {
  char dir[] = "/tmp/zun-link-proof-XXXXXX";
  ASSERT_NE(nullptr, mkdtemp(dir));
  const std::string path = std::string(dir) + "/key", other_path = std::string(dir) + "/other";
  ASSERT_EQ("", LinkKey::create(path));
  ASSERT_EQ("", LinkKey::create(other_path));
  LinkKey key, other;
  ASSERT_EQ("", key.load(path));
  ASSERT_EQ("", other.load(other_path));
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);

  Nonce challenge, own, old;
  ASSERT_TRUE(fresh_nonce(&challenge));
  ASSERT_TRUE(fresh_nonce(&own));
  ASSERT_TRUE(fresh_nonce(&old));
  EXPECT_NE(challenge, own) << "two fresh nonces alike";
  // unitB proves to unitA, answering unitA's challenge.
  const Proof good = key.proof("unitB", "unitA", challenge, own);
  EXPECT_TRUE(key.proves(good.data(), "unitB", "unitA", challenge, own));

  Proof flipped = good;
  flipped[17] ^= 0x04;
  struct Case {
    const char *what;
    Proof proof;
  } cases[] = {
      {"made with another key", other.proof("unitB", "unitA", challenge, own)},
      {"made for an old challenge (a replay)", key.proof("unitB", "unitA", old, own)},
      {"made the other way (a reflection)", key.proof("unitA", "unitB", challenge, own)},
      {"made for other units", key.proof("unitC", "unitA", challenge, own)},
      {"one bit changed", flipped},
      {"no proof at all", Proof{}},
  };
  for (const Case &c : cases)
    EXPECT_FALSE(key.proves(c.proof.data(), "unitB", "unitA", challenge, own)) << c.what;
  EXPECT_FALSE(LinkKey().proves(good.data(), "unitB", "unitA", challenge, own)) << "proved without a key";
}

}  // namespace
}  // namespace zun::itc::link
