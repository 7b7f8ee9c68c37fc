// Two units joined by a link, each with its own broker and link end: the
// message round trip from unit A to a mailbox of unit B and back, against a
// plain TCP ping-pong between the same two network namespaces, and against
// raw relays that take the same path (sender, relay, TCP, relay, echo and
// back: six process wake-ups where the ping-pong has two), with a round trip
// within one world for reference; the one-way throughput of 600-byte
// messages; and the time from the link coming up to a remote Trace
// Controller connected by unit A's daemon.
//
// As root each unit is a network namespace of its own joined by a veth pair
// (this process enters unit A's); otherwise both are worlds on this host and
// the link and the TCP baseline run over loopback.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "itc.h"
#include "ratio_reporter.h"
#include "zun/testing/child_process.h"
#include "zun/testing/net_namespace.h"
#include "zun/testing/run_program.h"
#include "zun/testing/scoped_world.h"

namespace {

using zun::testing::ChildProcess;
using zun::testing::NetNamespace;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kPing = 0x20;
constexpr uint32_t kStop = 0x21;
constexpr uint32_t kAck = 0x22;
constexpr uint32_t kBatch = 256;  // one-way messages per acknowledgement

struct Units {
  std::unique_ptr<NetNamespace> nsA, nsB;
  std::string hostA = "127.0.0.1", hostB = "127.0.0.1";
  std::string keyDir, keyFile;  // the link ends' key, removed at the end
  std::string worldB;
  std::unique_ptr<zun::testing::ScopedWorld> brokerB, worldA;
  ChildProcess linkA, linkB;
  std::string netnsB;  // empty without namespaces
};
Units *g_units = nullptr;

std::string dirOf(const std::string &path) { return path.substr(0, path.rfind('/')); }

// A process of unit B: world B, and its namespace if there is one.
ChildProcess in_b(const std::function<int()> &fn) {
  const std::string world = g_units->worldB, netns = g_units->netnsB;
  return ChildProcess::fork_run([world, netns, fn] {
    if (!netns.empty() && !zun::testing::enter_netns(netns)) return 126;
    setenv("ZUN_ITC_WORLD", world.c_str(), 1);
    return fn();
  });
}

int echo_main(const char *name) {
  if (itc_init(0, 0, nullptr, nullptr, 0) != 0 || itc_create_mailbox(name, 0) == ITC_NO_MBOX) return 1;
  uint32_t count = 0;
  for (;;) {
    itc_msg *m = itc_receive(nullptr, ITC_WAIT_FOREVER, ITC_ANY_SENDER);
    if (m == nullptr) continue;
    if (m->msgno == kStop) break;
    if (m->msgno == kPing) {
      itc_send(&m, itc_sender(m), ITC_OWN_MBOX);
      continue;
    }
    // One-way: every batch is acknowledged.
    const itc_mbox_id_t from = itc_sender(m);
    itc_free(&m);
    if (++count % kBatch == 0) {
      itc_msg *ack = itc_alloc(4, kAck);
      itc_send(&ack, from, ITC_OWN_MBOX);
    }
  }
  itc_exit();
  return 0;
}

itc_mbox_id_t locate(const char *name) {
  for (int i = 0; i < 2000; ++i) {
    const itc_mbox_id_t id = itc_locate(name);
    if (id != ITC_NO_MBOX) return id;
    usleep(5000);
  }
  return ITC_NO_MBOX;
}

void stop_echo(itc_mbox_id_t id, ChildProcess &child) {
  itc_msg *stop = itc_alloc(4, kStop);
  itc_send(&stop, id, ITC_OWN_MBOX);
  child.wait_for(std::chrono::seconds(10));
}

void itc_roundtrip(benchmark::State &state, int64_t msg_size, bool across) {
  const auto size = static_cast<std::size_t>(msg_size);
  // A fresh name each run: an old one may still stand for the echo of the run before.
  static int run = 0;
  const std::string name = "echo" + std::to_string(++run);
  ChildProcess echo = across ? in_b([name] { return echo_main(name.c_str()); })
                             : ChildProcess::fork_run([name] { return echo_main(name.c_str()); });
  const itc_mbox_id_t id = locate(((across ? "unitB/" : "") + name).c_str());
  if (id == ITC_NO_MBOX) {
    state.SkipWithError("echo not found");
    return;
  }
  for (auto _ : state) {
    itc_msg *m = itc_alloc(size, kPing);
    itc_send(&m, id, ITC_OWN_MBOX);
    itc_msg *back = itc_receive(nullptr, 10000, id);
    if (back == nullptr) {
      state.SkipWithError("a message was lost");
      break;
    }
    itc_free(&back);
  }
  stop_echo(id, echo);
}

bool full_io(int fd, char *buf, std::size_t n, bool write_it) {
  for (std::size_t done = 0; done < n;) {
    const ssize_t r = write_it ? send(fd, buf + done, n - done, MSG_NOSIGNAL) : recv(fd, buf + done, n - done, 0);
    if (r <= 0) return false;
    done += static_cast<std::size_t>(r);
  }
  return true;
}

// One TCP connection between the namespaces: unit B's end listens (in a
// child that goes on in body), unit A's connects.  Returns A's socket.
int tcp_pair(const std::function<int(int)> &body, ChildProcess *child) {
  const std::string host = g_units->hostB;
  int ready[2];
  if (pipe(ready) != 0) return -1;
  *child = in_b([&ready, &body, host] {
    int l = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, host.c_str(), &a.sin_addr);
    socklen_t len = sizeof a;
    if (bind(l, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(l, 1) != 0 ||
        getsockname(l, reinterpret_cast<sockaddr *>(&a), &len) != 0)
      return 1;
    const uint16_t port = ntohs(a.sin_port);
    if (write(ready[1], &port, sizeof port) != sizeof port) return 1;
    int c = accept(l, nullptr, nullptr);
    int one = 1;
    setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return body(c);
  });
  close(ready[1]);
  uint16_t port = 0;
  const bool told = read(ready[0], &port, sizeof port) == sizeof port;
  close(ready[0]);
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, host.c_str(), &a.sin_addr);
  if (!told || connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// Passes datagrams of dgram to tcp as frames of size bytes and back, until
// either side ends.
int relay(int dgram, int tcp, std::size_t size) {
  std::vector<char> buf(size);
  pollfd p[2] = {{dgram, POLLIN, 0}, {tcp, POLLIN, 0}};
  for (;;) {
    if (poll(p, 2, -1) < 0) continue;
    if (p[0].revents != 0) {
      if (recv(dgram, buf.data(), size, 0) <= 0 || !full_io(tcp, buf.data(), size, true)) return 0;
    }
    if (p[1].revents != 0) {
      if (!full_io(tcp, buf.data(), size, false) || send(dgram, buf.data(), size, 0) <= 0) return 0;
    }
  }
}

void tcp_pingpong(benchmark::State &state, int64_t msg_size) {
  const auto size = static_cast<std::size_t>(msg_size);
  ChildProcess echo;
  int fd = tcp_pair(
      [size](int c) {
        std::vector<char> buf(size);
        while (full_io(c, buf.data(), size, false) && full_io(c, buf.data(), size, true)) {
        }
        return 0;
      },
      &echo);
  if (fd < 0) {
    state.SkipWithError("no TCP echo");
    return;
  }
  std::vector<char> buf(size, 'x');
  for (auto _ : state) {
    if (!full_io(fd, buf.data(), size, true) || !full_io(fd, buf.data(), size, false)) {
      state.SkipWithError("TCP echo lost");
      break;
    }
  }
  close(fd);
  echo.wait_for(std::chrono::seconds(10));
}

void relay_roundtrip(benchmark::State &state, int64_t msg_size) {
  const auto size = static_cast<std::size_t>(msg_size);
  int toRelayA[2];
  socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, toRelayA);
  // Unit B: its relay and, behind a datagram pair, the echo.
  ChildProcess relayB;
  int tcp = tcp_pair(
      [size](int c) {
        int toEcho[2];
        socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, toEcho);
        ChildProcess echo = ChildProcess::fork_run([&toEcho, size] {
          std::vector<char> buf(size);
          for (ssize_t n; (n = recv(toEcho[1], buf.data(), size, 0)) > 0;) send(toEcho[1], buf.data(), n, 0);
          return 0;
        });
        close(toEcho[1]);
        return relay(toEcho[0], c, size);
      },
      &relayB);
  if (tcp < 0) {
    state.SkipWithError("no TCP between the relays");
    return;
  }
  ChildProcess relayA = ChildProcess::fork_run([&] { return relay(toRelayA[1], tcp, size); });
  close(tcp);
  close(toRelayA[1]);
  std::vector<char> buf(size, 'x');
  for (auto _ : state) {
    send(toRelayA[0], buf.data(), size, 0);
    recv(toRelayA[0], buf.data(), size, 0);
  }
  close(toRelayA[0]);  // the relays and the echo end one after the other
  relayA.wait_for(std::chrono::seconds(10));
  relayB.stop(SIGKILL, std::chrono::seconds(5));
}

// 600-byte messages from unit A to unit B; one iteration is one batch, sent
// as fast as the sender may and acknowledged by the receiver, so nothing
// waits in the link beyond one batch.
void link_one_way(benchmark::State &state) {
  static int run = 0;
  const std::string name = "sink" + std::to_string(++run);
  ChildProcess sink = in_b([name] { return echo_main(name.c_str()); });
  const itc_mbox_id_t id = locate(("unitB/" + name).c_str());
  if (id == ITC_NO_MBOX) {
    state.SkipWithError("sink not found");
    return;
  }
  const uint32_t ack[] = {1, kAck};
  for (auto _ : state) {
    for (uint32_t i = 0; i < kBatch; ++i) {
      itc_msg *m = itc_alloc(600, 0x30);
      itc_send(&m, id, ITC_OWN_MBOX);
    }
    itc_msg *a = itc_receive(ack, 10000, id);
    if (a == nullptr) {
      state.SkipWithError("batch not acknowledged (dropped?)");
      break;
    }
    itc_free(&a);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kBatch);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBatch * 600);
  stop_echo(id, sink);
}

// Unit A's daemon (with the FruRii and unit status servers that make it
// link to unit B) and unit B's zun-diagns and Trace Controller run in two
// more worlds of the same namespaces; unit B's link end is started and
// stopped here.  Returns the milliseconds from its "link up" line to the
// controller's "connected" line, once per round.
std::vector<double> link_up_to_controller(int rounds) {
  const std::string path = dirOf(ZUN_BROKER_PATH) + ":" + dirOf(ZUN_LINK_PATH) + ":" + dirOf(ZUN_DIAGNS_PATH) + ":" +
                           dirOf(ZUN_DAEMON_PATH) + ":" + std::getenv("PATH");
  const std::string wa = zun::testing::ScopedWorld::unique_name(), wb = zun::testing::ScopedWorld::unique_name();
  zun::testing::SpawnOptions oa, ob;
  oa.capture_stdout = ob.capture_stdout = true;
  oa.env = ob.env = {"PATH=" + path};
  if (g_units->nsA) oa.netns = g_units->nsA->path();
  ob.netns = g_units->netnsB;
  ChildProcess a = ChildProcess::spawn({ZUN_SIM_PATH, "--world", wa, "--unit", "unitA", "--listen",
                                        "unitB@" + g_units->hostA + ":0", "--link-key", g_units->keyFile,
                                        "--peer-host", "unitB@" + g_units->hostB, "--linked-fru", "ldn-b:unitB",
                                        "--daemon"},
                                       oa);
  ChildProcess b = ChildProcess::spawn(
      {ZUN_SIM_PATH, "--world", wb, "--unit", "unitB", "--diagns", "--trace-controller", "zun-tracecontroller"}, ob);
  std::vector<double> ms;
  if (!a.wait_for_line("link unitB: zun-itc-link ready", std::chrono::seconds(20)) ||
      !b.wait_for_line("zun-sim ready", std::chrono::seconds(20)) ||
      !a.wait_for_line("zun-sim ready", std::chrono::seconds(20))) {
    std::fprintf(stderr, "the units for the link-up figure did not start\n");
    return ms;
  }
  std::string listen;
  for (std::size_t at = a.seen().find("listen="); at != std::string::npos; at = std::string::npos)
    listen = a.seen().substr(at + 7, a.seen().find('\n', at) - at - 7);
  zun::testing::SpawnOptions ol;
  ol.capture_stdout = true;
  ol.netns = g_units->netnsB;
  for (int i = 0; i < rounds; ++i) {
    ChildProcess link = ChildProcess::spawn({ZUN_LINK_PATH, "--world", wb, "--unit", "unitB", "--peer", "unitA",
                                             "--connect", listen, "--retry-ms", "50", "--key-file", g_units->keyFile},
                                            ol);
    if (!link.wait_for_line("link up", std::chrono::seconds(20))) break;
    const auto up = Clock::now();
    if (!b.wait_for_line("connected by unitA/zun-diaghandler", std::chrono::seconds(20))) break;
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - up).count());
    link.stop(SIGKILL, std::chrono::seconds(5));
    // Unit A's daemon sees its unit go before the next round.
    a.wait_for_line("unit reported not operational", std::chrono::seconds(20));
  }
  return ms;
}

bool setUp(Units &u) {
  std::string why;
  if (std::getenv("LINK_BENCH_LOOPBACK") == nullptr && NetNamespace::available(&why)) {
    u.nsA = std::make_unique<NetNamespace>();
    u.nsB = std::make_unique<NetNamespace>();
    const std::string tag = std::to_string(getpid() % 100000);
    NetNamespace::veth(*u.nsA, "zbA" + tag, "10.214.0.1/30", *u.nsB, "zbB" + tag, "10.214.0.2/30");
    u.hostA = "10.214.0.1";
    u.hostB = "10.214.0.2";
    u.netnsB = u.nsB->path();
    if (!zun::testing::enter_netns(u.nsA->path())) return false;
    std::printf("units: two network namespaces joined by a veth pair\n");
  } else {
    std::printf("units: two worlds on this host over loopback (%s)\n", why.c_str());
  }
  // World B's broker in its namespace; world A's here (it sets ZUN_ITC_WORLD last).
  u.worldB = zun::testing::ScopedWorld::unique_name();
  zun::testing::SpawnOptions ob;
  ob.capture_stdout = true;
  ob.netns = u.netnsB;
  static ChildProcess brokerB;
  brokerB = ChildProcess::spawn({ZUN_BROKER_PATH, "--world", u.worldB}, ob);
  if (!brokerB.wait_for_line("zun-itc-broker ready", std::chrono::seconds(10))) return false;
  u.worldA = std::make_unique<zun::testing::ScopedWorld>(ZUN_BROKER_PATH);
  char keyDir[] = "/tmp/zun-link-bench-XXXXXX";
  if (mkdtemp(keyDir) == nullptr) return false;
  u.keyDir = keyDir;
  u.keyFile = u.keyDir + "/link.key";
  if (zun::testing::runToEnd({ZUN_LINK_PATH, "--new-key", u.keyFile}, {}, std::chrono::seconds(10)).exitCode != 0)
    return false;
  u.linkA = ChildProcess::spawn({ZUN_LINK_PATH, "--world", u.worldA->name(), "--unit", "unitA", "--peer", "unitB",
                                 "--listen", u.hostA + ":0", "--key-file", u.keyFile, "--peer-host", u.hostB},
                                true);
  if (!u.linkA.wait_for_line("zun-itc-link ready", std::chrono::seconds(10))) return false;
  const std::string ready = u.linkA.matched();
  u.linkB = ChildProcess::spawn({ZUN_LINK_PATH, "--world", u.worldB, "--unit", "unitB", "--peer", "unitA",
                                 "--connect", ready.substr(ready.rfind('=') + 1), "--key-file", u.keyFile},
                                ob);
  return u.linkA.wait_for_line("link up", std::chrono::seconds(10)) && itc_init(0, 0, nullptr, nullptr, 0) == 0 &&
         itc_create_mailbox("bench", 0) != ITC_NO_MBOX;
}

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  Units units;
  g_units = &units;
  if (!setUp(units)) {
    std::fprintf(stderr, "the two units did not come up\n");
    return 1;
  }
  // The variants of one size run back to back and repeat, so drifting load
  // hits them alike; the ratios use the medians.
  for (int64_t size : {64, 600}) {
    const std::string s = "/" + std::to_string(size);
    for (auto *b : {benchmark::RegisterBenchmark(("tcp_pingpong" + s).c_str(), tcp_pingpong, size),
                    benchmark::RegisterBenchmark(("relay_roundtrip" + s).c_str(), relay_roundtrip, size),
                    benchmark::RegisterBenchmark(("link_roundtrip" + s).c_str(), itc_roundtrip, size, true),
                    benchmark::RegisterBenchmark(("world_roundtrip" + s).c_str(), itc_roundtrip, size, false)})
      b->UseRealTime()->Repetitions(3)->ReportAggregatesOnly(true);
  }
  benchmark::RegisterBenchmark("link_one_way_600", link_one_way)->UseRealTime()->Repetitions(3)->ReportAggregatesOnly(true);
  zun::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);

  std::printf("\nround trip, across the link / plain TCP between the same namespaces (medians, ns):\n");
  for (const char *size : {"64", "600"})
    reporter.printRatio(std::string("link / tcp ") + size, std::string("link_roundtrip/") + size,
                        std::string("tcp_pingpong/") + size, 1.3);
  std::printf("round trip, across the link / raw relays on the same path (what the link ends add):\n");
  for (const char *size : {"64", "600"})
    reporter.printRatio(std::string("link / relays ") + size, std::string("link_roundtrip/") + size,
                        std::string("relay_roundtrip/") + size, 1.3);
  std::printf("round trip, across the link / within one world (for reference):\n");
  for (const char *size : {"64", "600"})
    reporter.printRatio(std::string("link / world ") + size, std::string("link_roundtrip/") + size,
                        std::string("world_roundtrip/") + size, 1000);

  std::vector<double> ms = link_up_to_controller(5);
  if (!ms.empty()) {
    std::sort(ms.begin(), ms.end());
    std::printf("\nlink up -> remote Trace Controller connected: median %.1f ms (min %.1f, max %.1f, %zu rounds)\n",
                ms[ms.size() / 2], ms.front(), ms.back(), ms.size());
  }
  itc_exit();
  benchmark::Shutdown();
  std::error_code ignored;
  std::filesystem::remove_all(units.keyDir, ignored);
  return 0;
}
