// Two units, each a world of its own run by zun-sim (broker, link end,
// zun-diagns, TSI UDP service, Trace Controller, FruRii and unit status
// servers, and zun-diaghandler), joined by a link.  Each unit lives in a
// network namespace of its own with a veth pair between them where this
// process may make namespaces; the loopback case runs two worlds on one
// host, always.  Each daemon finds the other unit's controller through the
// link and sets up a session with the remote values; the link is cut, the
// sessions of the other unit's controller are walked back and the link shows
// inactive; the link comes back and a new setup is confirmed.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "e2e_support.h"
#include "zun/testing/child_process.h"
#include "zun/testing/net_namespace.h"
#include "zun/testing/run_program.h"
#include "zun/testing/scoped_world.h"

namespace zun {
namespace e2e {
namespace {

using zun::testing::ChildProcess;
using zun::testing::NetNamespace;

constexpr const char* kLdnA = "ManagedElement=1,Equipment=1,FieldReplaceableUnit=unitA";
constexpr const char* kLdnB = "ManagedElement=1,Equipment=1,FieldReplaceableUnit=unitB";
// What a controller of another unit is told (and the MAC address for it).
constexpr const char* kRemoteValues = "MAC 02:7a:3c:00:01:04, words 770/10";

std::string dirOf(const std::string& path) { return path.substr(0, path.rfind('/')); }

// The word after key in line ("0x00e00002" of "handle 0x00e00002, ...").
std::string wordAfter(const std::string& line, const std::string& key) {
  const size_t at = line.find(key);
  if (at == std::string::npos) return "";
  const size_t from = at + key.size();
  return line.substr(from, line.find_first_of(" ,", from) - from);
}

// The key both units' link ends hold: a fresh one, in a directory of its own
// that goes with the object.
class LinkKey {
 public:
  LinkKey() {
    char dir[] = "/tmp/zun-e2e-link-XXXXXX";
    if (mkdtemp(dir) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir_ = dir;
    path_ = dir_ + "/link.key";
    const zun::testing::ProgramRun r = zun::testing::runToEnd({ZUN_LINK_PATH, "--new-key", path_}, {}, kAnswerBound);
    if (r.exitCode != 0) throw std::runtime_error("no key: " + r.err);
  }
  ~LinkKey() {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  const std::string& path() const { return path_; }

 private:
  std::string dir_;
  std::string path_;
};

// One unit: zun-sim running all of it, in a namespace or not.
class Unit {
 public:
  // peerHost: where a listening end takes the other unit from.
  Unit(const std::string& name, const std::string& peer, const std::string& linkOption, const std::string& peerHost,
       const LinkKey& key, const NetNamespace* ns)
      : name_(name), world_(zun::testing::ScopedWorld::unique_name()), netns_(ns ? ns->path() : "") {
    zun::testing::SpawnOptions o;
    o.capture_stdout = true;
    o.feed_stdin = true;
    o.netns = netns_;
    const std::string path = dirOf(ZUN_BROKER_PATH) + ":" + dirOf(ZUN_LINK_PATH) + ":" + dirOf(ZUN_DIAGNS_PATH) +
                             ":" + dirOf(ZUN_DAEMON_PATH) + ":" + std::getenv("PATH");
    o.env = {"PATH=" + path};
    std::vector<std::string> argv{ZUN_SIM_PATH, "--world", world_, "--unit", name, linkOption, peer,
                                  "--link-key", key.path(), "--diagns", "--tsi", "--trace-controller",
                                  "zun-tracecontroller", "--linked-fru",
                                  std::string(name == "unitA" ? kLdnB : kLdnA) + ":" + peerName(peer), "--daemon",
                                  "--setup"};
    if (!peerHost.empty()) argv.insert(argv.end(), {"--peer-host", peerName(peer) + "@" + peerHost});
    sim_ = ChildProcess::spawn(argv, o);
  }
  ~Unit() {
    sim_.write_line("quit");
    sim_.close_stdin();
    if (!sim_.wait_for(kStopBound)) sim_.stop(SIGKILL, kStopBound);
  }

  // Lines count from the last mark() on, in any order: the peers of a unit
  // print concurrently.
  void mark() { from_ = lines_.size(); }
  bool await(const std::string& text) {
    const auto deadline = std::chrono::steady_clock::now() + kAnswerBound;
    for (size_t i = from_;; ++i) {
      for (; i < lines_.size(); ++i) {
        if (lines_[i].find(text) != std::string::npos) {
          matched_ = lines_[i];
          return true;
        }
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      auto line = left.count() > 0 ? sim_.read_line(left) : std::nullopt;
      if (!line) break;
      lines_.push_back(*line);
      --i;
    }
    std::string seen;
    for (const std::string& l : lines_) seen += l + "\n";
    ADD_FAILURE() << name_ << ": no line with \"" << text << "\" after line " << from_ << "; seen:\n" << seen;
    return false;
  }
  const std::string& matched() const { return matched_; }
  void command(const std::string& line) { ASSERT_TRUE(sim_.write_line(line)); }
  // zun-cmd bbts fru status in this unit.
  std::string fruStatus() const {
    const zun::testing::ProgramRun r =
        zun::testing::runToEnd({ZUN_CMD_PATH, "bbts", "fru", "status"}, {"ZUN_ITC_WORLD=" + world_}, 60s, netns_);
    return r.exitCode == 0 ? r.out : "exit " + std::to_string(r.exitCode) + ": " + r.err;
  }
  bool fruStatusBecomes(const std::string& want) {
    std::string got;
    if (waitUntil([&] { return (got = fruStatus()) == want; }, kAnswerBound, 100ms)) return true;
    ADD_FAILURE() << name_ << ": bbts fru status says\n" << got << "instead of\n" << want;
    return false;
  }

 private:
  static std::string peerName(const std::string& peerOption) { return peerOption.substr(0, peerOption.find('@')); }

  std::string name_;
  std::string world_;
  std::string netns_;
  ChildProcess sim_;
  std::vector<std::string> lines_;
  size_t from_ = 0;
  std::string matched_;
};

enum class Mode { kNamespaces, kLoopback };

class TwoUnitsTest : public ::testing::TestWithParam<Mode> {};

TEST_P(TwoUnitsTest, EachFindsTheOthersControllerAndFollowsTheLink) {
  std::unique_ptr<NetNamespace> nsA, nsB;
  std::string listenA, hostB;
  const std::string vethA = "zuA" + std::to_string(getpid() % 100000);
  if (GetParam() == Mode::kNamespaces) {
    std::string why;
    if (!NetNamespace::available(&why))
      GTEST_SKIP() << "no network namespaces here (" << why << "): the loopback case runs the two units as two "
                   << "worlds on one host instead";
    nsA = std::make_unique<NetNamespace>();
    nsB = std::make_unique<NetNamespace>();
    NetNamespace::veth(*nsA, vethA, "10.213.0.1/30", *nsB, "zuB" + vethA.substr(3), "10.213.0.2/30");
    listenA = "10.213.0.1:7101";
    hostB = "10.213.0.2";
  } else {
    listenA = "127.0.0.1:0";
    hostB = "127.0.0.1";
  }

  const LinkKey key;
  Unit a("unitA", "unitB@" + listenA, "--listen", hostB, key, nsA.get());
  ASSERT_TRUE(a.await("link unitB: zun-itc-link ready"));
  const std::string addressA = a.matched().substr(a.matched().rfind('=') + 1);
  ASSERT_TRUE(a.await("zun-sim ready"));
  Unit b("unitB", "unitA@" + addressA, "--connect", "", key, nsB.get());
  ASSERT_TRUE(b.await("zun-sim ready"));

  // Each daemon finds the other unit's controller through the link and that
  // unit's zun-diagns, and is confirmed a session with the remote values.
  // Which of a TSI service's two sessions is the remote controller's
  // depends on which setup came first: it is read off the lines.
  std::map<const Unit*, std::string> remoteSession;  // in each unit's TSI service
  for (Unit* u : {&a, &b}) {
    const std::string remoteDaemon = u == &a ? "unitB/zun-diaghandler" : "unitA/zun-diaghandler";
    EXPECT_TRUE(u->await("diagns: client " + remoteDaemon + " connected for \"" + (u == &a ? "unitA" : "unitB")));
    ASSERT_TRUE(u->await(std::string(kRemoteValues) + ", from " + remoteDaemon));
    Unit* other = u == &a ? &b : &a;
    ASSERT_TRUE(other->await(", handle " + wordAfter(u->matched(), "handle ")));
    remoteSession[other] = wordAfter(other->matched(), "tnSessionId ");
  }
  EXPECT_TRUE(a.fruStatusBecomes("Active links:\nunitB\n\nInactive links:\n"));
  EXPECT_TRUE(b.fruStatusBecomes("Active links:\nunitA\n\nInactive links:\n"));

  // The cable (the veth) or, over loopback, unit B's link end.
  const auto setLink = [&](const char* state) {
    a.mark();
    b.mark();
    if (GetParam() == Mode::kNamespaces)
      ASSERT_TRUE(nsA->run({"ip", "link", "set", vethA, state}));
    else
      b.command(std::string("link unitA ") + state);
  };

  // The link is cut: each daemon walks back the session of the other unit's
  // controller, and the link shows inactive.
  setLink("down");
  const bool killed = GetParam() == Mode::kLoopback;  // B's link end, rather than the cable
  for (Unit* u : {&a, &b}) {
    EXPECT_TRUE(u->await(u == &a ? "link unitB: link down" : killed ? "link unitA: link end stopped"
                                                                     : "link unitA: link down"));
    EXPECT_TRUE(u->await(" unit reported not operational"));
    EXPECT_TRUE(u->await("tsi: session " + remoteSession[u] + " released"));
    EXPECT_TRUE(u->await(" closed; "));
    u->command("status");
    EXPECT_TRUE(u->await("tsi: 1 connections, 1 associations, 1 registrations, 1 sessions held"))
        << "only the session of the unit's own controller stays";
  }
  EXPECT_TRUE(a.fruStatusBecomes("Active links:\n\nInactive links:\nunitB\n"));
  EXPECT_TRUE(b.fruStatusBecomes("Active links:\n\nInactive links:\nunitA\n"));

  // It comes back: a new setup is confirmed over it.
  setLink("up");
  for (Unit* u : {&a, &b}) {
    const std::string remoteDaemon = u == &a ? "unitB/zun-diaghandler" : "unitA/zun-diaghandler";
    EXPECT_TRUE(u->await(u == &a ? "link unitB: link up" : "link unitA: link up"));
    EXPECT_TRUE(u->await(std::string(kRemoteValues) + ", from " + remoteDaemon));
  }
  EXPECT_TRUE(a.fruStatusBecomes("Active links:\nunitB\n\nInactive links:\n"));

  for (Unit* u : {&b, &a}) {
    u->command("quit");
    EXPECT_TRUE(u->await("daemon: zun-diaghandler exited with 0"));
  }
}

INSTANTIATE_TEST_SUITE_P(Units, TwoUnitsTest, ::testing::Values(Mode::kNamespaces, Mode::kLoopback),
                         [](const ::testing::TestParamInfo<Mode>& i) {
                           return i.param == Mode::kNamespaces ? "InNetworkNamespaces" : "TwoWorldsOverLoopback";
                         });

}  // namespace
}  // namespace e2e
}  // namespace zun
