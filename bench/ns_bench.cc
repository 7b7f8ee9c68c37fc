// The name-server stand-in over the real broker:
//  - ns_lookup of a name with 1 and with 1,000 instances (walk and free of the
//    chain included), published by other processes;
//  - subscribe to located: ns_subscribe, NGNS_SUBSCRIBE_RSP and
//    NGNS_SERVICE_ADDED_IND received, itc_locate_async of the huntpath, its
//    reply received (then ns_unsubscribe), the path by which the daemon
//    finds a service;
//  - itc_locate, one plain broker round trip, for scale.
//
// Starts its own broker in a private world; ZUN_BROKER_PATH names it.
#include <benchmark/benchmark.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "itc.h"
#include "ns.h"
#include "ratio_reporter.h"

#include "bench_broker.h"

namespace {

// Message numbers private to this bench: each publisher sends kReady once it has published and
// then waits for kStop, and kLocated tags the probe passed to itc_locate_async.
constexpr uint32_t kReady = 0x4E42001;
constexpr uint32_t kStop = 0x4E42002;
constexpr uint32_t kLocated = 0x4E42003;

// Each publisher takes 1000 / 4 = 250 instances; kManyInstances must stay a multiple of
// kPublishers, or the integer division publishes fewer than ns_lookup/1000 expects and that
// benchmark stops with an error.
constexpr int kPublishers = 4;  // 250 mailboxes each: well below any fd limit
constexpr int kManyInstances = 1000;


// Publishes "bench-many" from its share of the mailboxes; the first one
// also publishes "bench-one" from one mailbox.  Stays until told to stop.
[[noreturn]] void publisher(int index) {
  // A forked publisher that cannot set up exits with 1 and so never sends kReady; main then sees
  // fewer than kPublishers ready messages and runs no benchmark.
  if (itc_init(0, 0, nullptr, nullptr, 0) != 0) _exit(1);
  const int share = kManyInstances / kPublishers;
  for (int i = 0; i < share; ++i) {
    char name[64];
    std::snprintf(name, sizeof name, "bench-instance-%d-%03d", index, i);
    itc_mbox_id_t id = itc_create_mailbox(name, 0);
    if (id == ITC_NO_MBOX || ns_publish("bench-many", "", id, "") != NS_OK) _exit(1);
  }
  // bm_locate hunts "bench-ctl-0" by name, so publisher 0 must create this mailbox before
  // reporting ready.
  if (itc_create_mailbox(("bench-ctl-" + std::to_string(index)).c_str(), 0) == ITC_NO_MBOX)
    _exit(1);
  // Only publisher 0 publishes "bench-one", so ns_lookup/1 expects exactly one instance.
  if (index == 0 && ns_publish("bench-one", "port=1", ITC_OWN_MBOX, "") != NS_OK) _exit(1);
  itc_msg *ready = itc_alloc(4, kReady);
  // The ready message goes to main's "bench" mailbox, and main keeps its sender as the address to
  // which it later sends kStop.
  itc_send(&ready, itc_locate("bench"), ITC_OWN_MBOX);
  const uint32_t stop[] = {1, kStop};
  // The filter holds a count, 1, followed by that many message numbers, so this wait ends only on
  // kStop.
  itc_msg *m = itc_receive(stop, ITC_WAIT_FOREVER, ITC_ANY_SENDER);
  itc_free(&m);
  itc_exit();
  _exit(0);
}

// Touching strings[0] of each entry keeps the chain walk inside the timed loop; only the first
// entry is then freed, as one itc_msg.
std::size_t walk_and_free(ns_lookup_entry *first) {
  std::size_t n = 0;
  for (ns_lookup_entry *e = first; e != nullptr; e = e->link.next) {
    benchmark::DoNotOptimize(e->strings[0]);
    ++n;
  }
  itc_msg *block = reinterpret_cast<itc_msg *>(first);
  itc_free(&block);
  return n;
}

void bm_lookup(benchmark::State &state, const char *service, std::size_t expected) {
  for (auto _ : state) {
    std::size_t n = walk_and_free(ns_lookup(service, "", ITC_OWN_MBOX, 0xFFFFFFFFu, 1000));
    // A wrong count ends the benchmark with an error instead of timing a bad answer.
    if (n != expected) {
      state.SkipWithError("lookup returned the wrong number of instances");
      break;
    }
  }
}

uint32_t u32_at(itc_msg *m, std::size_t offset) {
  uint32_t v;
  // memcpy reads a 32-bit field at any byte offset, whatever its alignment.
  std::memcpy(&v, reinterpret_cast<uint8_t *>(m) + offset, 4);
  return v;
}

void bm_subscribe_to_located(benchmark::State &state) {
  static const uint32_t kRsp[] = {1, NGNS_SUBSCRIBE_RSP};
  static const uint32_t kAdded[] = {1, NGNS_SERVICE_ADDED_IND};
  static const uint32_t kLoc[] = {1, kLocated};
  // Incremented each iteration, so every subscription carries its own reference.
  uint64_t ref = 0;
  for (auto _ : state) {
    ns_subscribe("bench-one", "legacy", ref++, ITC_OWN_MBOX);
    itc_msg *rsp = itc_receive(kRsp, 10000, ITC_ANY_SENDER);
    itc_msg *added = itc_receive(kAdded, 10000, ITC_ANY_SENDER);
    // Requiring two bytes past NGNS_IND_STRINGS_OFFSET keeps the huntpath read below inside the
    // message.
    if (rsp == nullptr || added == nullptr || itc_size(added) < NGNS_IND_STRINGS_OFFSET + 2) {
      state.SkipWithError("no subscription answer");
      itc_free(&rsp);
      itc_free(&added);
      break;
    }
    const uint32_t sub = u32_at(rsp, NGNS_RSP_SUBSCRIPTION_ID_OFFSET);
    const char *huntpath = reinterpret_cast<const char *>(added) + NGNS_IND_STRINGS_OFFSET;
    itc_msg *probe = itc_alloc(4, kLocated);
    itc_locate_async(huntpath, &probe, ITC_OWN_MBOX);
    itc_msg *located = itc_receive(kLoc, 10000, ITC_ANY_SENDER);
    // Success is a kLocated reply whose sender is a real mailbox.
    const bool ok = located != nullptr && itc_sender(located) != ITC_NO_MBOX;
    itc_free(&located);
    itc_free(&rsp);
    itc_free(&added);
    // Unsubscribing inside the timed loop keeps subscriptions from piling up across iterations,
    // and its cost is part of the figure.
    ns_unsubscribe(sub, ITC_OWN_MBOX);
    if (!ok) {
      state.SkipWithError("locate reply missing");
      break;
    }
  }
}

void bm_locate(benchmark::State &state) {
  for (auto _ : state) benchmark::DoNotOptimize(itc_locate("bench-ctl-0"));
}


}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  // The pid in the world name keeps concurrent runs apart; it is set in the environment before
  // start_broker and itc_init.
  const std::string world = "nsbench" + std::to_string(getpid());
  setenv("ZUN_ITC_WORLD", world.c_str(), 1);
  pid_t broker = start_broker(world);
  if (broker < 0) {
    std::fprintf(stderr, "cannot start %s\n", ZUN_BROKER_PATH);
    return 1;
  }
  int rc = 1;
  std::vector<pid_t> publishers;
  if (itc_init(0, 0, nullptr, nullptr, 0) == 0 && itc_create_mailbox("bench", 0) != ITC_NO_MBOX) {
    for (int i = 0; i < kPublishers; ++i) {
      pid_t pid = fork_child();
      // fork_child returns 0 in the child, where publisher never returns.
      if (pid == 0) publisher(i);
      publishers.push_back(pid);
    }
    const uint32_t ready[] = {1, kReady};
    std::vector<itc_mbox_id_t> ctl;
    for (int i = 0; i < kPublishers; ++i) {
      // Each wait is bounded; the first timeout stops the count, so a missing publisher leaves ctl
      // short.
      itc_msg *m = itc_receive(ready, 30000, ITC_ANY_SENDER);
      if (m == nullptr) break;
      ctl.push_back(itc_sender(m));
      itc_free(&m);
    }
    // The benchmarks are registered only when all four publishers have reported ready.
    if (static_cast<int>(ctl.size()) == kPublishers) {
      benchmark::RegisterBenchmark("ns_lookup/1", bm_lookup, "bench-one", std::size_t{1})
          ->UseRealTime()
          ->Repetitions(5)
          ->ReportAggregatesOnly(true);
      benchmark::RegisterBenchmark("ns_lookup/1000", bm_lookup, "bench-many",
                                   std::size_t{kManyInstances})
          ->UseRealTime()
          ->Repetitions(5)
          ->ReportAggregatesOnly(true);
      benchmark::RegisterBenchmark("subscribe_to_located", bm_subscribe_to_located)
          ->UseRealTime()
          ->Repetitions(5)
          ->ReportAggregatesOnly(true);
      benchmark::RegisterBenchmark("itc_locate", bm_locate)
          ->UseRealTime()
          ->Repetitions(5)
          ->ReportAggregatesOnly(true);
      zun::bench::RatioReporter reporter;
      benchmark::RunSpecifiedBenchmarks(&reporter);
      // Medians, and each against one plain broker round trip.
      const auto &t = reporter.nsPerIteration;
      // Without an itc_locate figure, base is 0 and every ratio prints as 0.
      const double base = t.count("itc_locate") != 0 ? t.at("itc_locate") : 0.0;
      std::printf("\n%-24s %12s %14s\n", "median", "us per op", "x itc_locate");
      for (const char *name :
           {"ns_lookup/1", "ns_lookup/1000", "subscribe_to_located", "itc_locate"}) {
        auto it = t.find(name);
        if (it == t.end()) continue;
        std::printf("%-24s %12.2f %14.2f\n", name, it->second / 1000.0,
                    base > 0 ? it->second / base : 0.0);
      }
      if (t.count("ns_lookup/1") != 0 && t.count("ns_lookup/1000") != 0) {
        // With medians of 50000 ns for 1000 instances and 5000 ns for one, extra is 45000, and
        // dividing by 999 gives about 45 ns per further instance.
        const double extra = t.at("ns_lookup/1000") - t.at("ns_lookup/1");
        if (extra > 0)
          std::printf("ns_lookup cost per further instance: %.0f ns\n",
                      extra / (kManyInstances - 1));
        else
          std::printf("ns_lookup/1000 not above ns_lookup/1: the machine is too busy to tell\n");
      }
      rc = 0;
    } else {
      std::fprintf(stderr, "publishers did not start\n");
    }
    // kStop goes only to publishers that reported ready; the others are killed below.
    for (itc_mbox_id_t id : ctl) {
      itc_msg *stop = itc_alloc(4, kStop);
      itc_send(&stop, id, ITC_OWN_MBOX);
    }
    itc_exit();
  }
  for (pid_t pid : publishers) {
    // One that never reported ready may wait for ever.
    if (rc != 0) kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  // The broker is stopped only after every publisher has been reaped.
  kill(broker, SIGTERM);
  waitpid(broker, nullptr, 0);
  benchmark::Shutdown();
  return rc;
}
