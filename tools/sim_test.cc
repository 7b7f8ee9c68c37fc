// zun-sim as the demo runs it: every kind of peer started from flags, the
// test playing the daemon against each of them, and the simulator's lines
// telling what happened.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "peers_test_util.h"
#include "zun/testing/child_process.h"

namespace zun {
namespace peers {
namespace {

using test::bytesOf;
using test::Msg;
using test::kSub;
using test::sizeOf;
using test::subMsg;
using zun::testing::ChildProcess;

class SimTest : public test::PeersTest {
 protected:
  // Fixture that runs the simulator binary as a child process and reads its output lines; as a
  // PeersTest it also plays the daemon side through send, receive, lookup and itc_locate.
  void startSim(const std::vector<std::string>& args) {
    // The binary path goes first as argv[0], ahead of the test's flags.
    std::vector<std::string> argv{ZUN_SIM_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    sim_ = ChildProcess::spawn(argv, true);
    // The peer checks run only after this line naming this fixture's world is seen. An ASSERT
    // inside a void helper returns only from the helper, so the calling test goes on even if the
    // simulator never got ready.
    ASSERT_TRUE(waitLine("zun-sim ready world=" + world_.name()));
  }

  // Reads the simulator's lines until one contains text.
  bool waitLine(const std::string& text) {
    // Waits at most kLongWaitMs. On timeout it records a non-fatal failure with every line the
    // child printed so far and returns false, so callers can wrap it in EXPECT_TRUE or
    // ASSERT_TRUE.
    if (sim_.wait_for_line(text, std::chrono::milliseconds(test::kLongWaitMs))) return true;
    ADD_FAILURE() << "no line with \"" << text << "\"; seen:\n" << sim_.seen();
    return false;
  }

  // The simulator for the running test; the full-run test stops it with SIGTERM and checks its
  // exit code.
  ChildProcess sim_;
};

TEST_F(SimTest, RejectsUnknownFlags) {
  // Each list is wrong in one way. For every one, the simulator must exit by itself with status 2
  // instead of starting.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"--bogus"}, {"--fru", "no-colon"}, {"--trace-controller"}, {"--release-after", "soon"},
           {"--listen", "unitB@127.0.0.1:0"}, {"--connect", "no-unit-given"}, {"--linked-fru", "ldn"}}) {
    // The first flag of the list labels any failure, so it shows which list misbehaved.
    SCOPED_TRACE(args[0]);
    std::vector<std::string> argv{ZUN_SIM_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    ChildProcess sim = ChildProcess::spawn(argv, true);
    // wait_for must see the child exit within the timeout. ASSERT stops the loop before exit_code
    // is read from a process that is still running.
    ASSERT_TRUE(sim.wait_for(std::chrono::milliseconds(test::kLongWaitMs)));
    EXPECT_EQ(2, sim.exit_code());
  }
}

TEST_F(SimTest, RunsEveryPeerTheDemoNeeds) {
  // One simulator with every peer enabled. With --release-after 0, the test expects the release as
  // the next sub-message after its confirm.
  startSim({"--tsi", "--trace-controller", "tc1", "--fru", "ldn-1:unitA", "--remote-unit", "unitB", "--setup",
            "--release-after", "0"});
  // Each local service must be published exactly once. The remote unit's peers are not looked up
  // as services; they are found by their "unitB/" link names.
  EXPECT_EQ(1u, lookup("TSI_UDP_SERVICE_NAME").size());
  EXPECT_EQ(1u, lookup("zun-tracecontroller").size()) << "the remote controller is not published";
  EXPECT_EQ(1u, lookup("ORN_IW_FRURII").size());
  EXPECT_EQ(1u, lookup("ORN_IW_USI:ldn-1").size());
  EXPECT_NE(ITC_NO_MBOX, itc_locate("unitB/zun-diagns"));
  EXPECT_NE(ITC_NO_MBOX, itc_locate("unitB/zun-tracecontroller"));

  // The daemon's side towards the local controller: connect, and with
  // --setup a setup request follows; a confirm brings the release.
  const itc_mbox_id_t tc = itc_locate("tc1");
  // The same connect request the controller tests use: routine 1190 to routine 8, message number
  // 0, 16 bytes, with word 2 at offset 12.
  send(subMsg(8, 1190, 0, 16).be32(12, 2), tc);
  Msg cfm = receive(kSub, tc);
  ASSERT_TRUE(cfm);
  // Message number 1 at offset 8 is the connect confirm. The setup that --setup asks for must come
  // after it.
  EXPECT_EQ(1, wire::loadBe16(bytesOf(cfm) + 8));
  Msg setup = receive(kSub, tc);
  ASSERT_TRUE(setup);
  ASSERT_EQ(562u, sizeOf(setup));
  EXPECT_EQ(1u, wire::loadBe32(bytesOf(setup) + 12)) << "sessionRef";
  const uint8_t mac[6] = {0x02, 0x7A, 0x3C, 0x00, 0x01, 0x04};
  // The confirm goes back to the setup's source routine, read from offset 6. It has message number
  // 1 and 36 bytes: handle at 12, PCEP number and sub-number at 16 and 20, MAC at 22. The
  // simulator's line below echoes exactly these values.
  Image ok = subMsg(wire::loadBe16(bytesOf(setup) + 6), 0, 1, 36);
  send(ok.be32(12, 0x00E00007).be32(16, 5).be16(20, 3).raw(22, mac, 6), tc);
  Msg release = receive(kSub, tc);
  ASSERT_TRUE(release);
  // The release is message number 3 and carries the same sessionRef, 1, as the setup.
  EXPECT_EQ(3, wire::loadBe16(bytesOf(release) + 8));
  EXPECT_EQ(1u, wire::loadBe32(bytesOf(release) + 12));
  EXPECT_TRUE(waitLine("tc tc1: setup confirmed: handle 0x00e00007, PCEP 5/3, MAC 02:7a:3c:00:01:04"));

  // FruRii: the FRU given on the command line is created once announced.
  const itc_mbox_id_t frurii = itc_locate("frurii-server");
  // The word at 8 of this signal's answer is echoed at offset 8 of the 52-byte message after it,
  // which also carries the client name at 12.
  send(Image(0x01743100, 20).be32(4, 1).be32(12, 1).be32(16, 1), frurii);
  Msg conn = receive(0x01743101, frurii);
  ASSERT_TRUE(conn);
  send(Image(0x01743103, 52).be32(8, wire::loadBe32(bytesOf(conn) + 8)).text(12, "ZunDiagnostics").be32(44, 1)
           .be32(48, 1),
       frurii);
  Msg rreq = receive(0x01743104, frurii);
  ASSERT_TRUE(rreq);
  // The final answer carries, at offset 44, the FRU name taken from the part of --fru before the
  // colon.
  EXPECT_EQ("ldn-1", std::string(reinterpret_cast<const char*>(bytesOf(rreq)) + 44));

  // Its unit reports itself operational at the given address.
  const itc_mbox_id_t usi = itc_locate(lookup("ORN_IW_USI:ldn-1").at(0).first.c_str());
  // These fields are written in host byte order, unlike the big-endian sub-messages used elsewhere
  // in this test.
  send(Image(0x01742B00, 32).host32(4, 3).host32(12, 1).host32(16, 2).host32(20, 5).text(24, "ldn-1"), usi);
  ASSERT_TRUE(receive(0x01742B01, usi));
  Msg ind = receive(0x01742B03, usi);
  ASSERT_TRUE(ind);
  EXPECT_EQ(1u, wire::loadHost32(bytesOf(ind) + 16));
  // "unitA" is the part of --fru after the colon. It appears at offset 84 of the indication.
  EXPECT_EQ("unitA", std::string(reinterpret_cast<const char*>(bytesOf(ind)) + 84));

  // The remote unit's name service reports its controller.
  const itc_mbox_id_t diagns = itc_locate("unitB/zun-diagns");
  const std::string service = "zun-tracecontroller";
  // Subscription request: destination 0, source 70, message number 3. A 16-bit name length at 20
  // is followed by the name at 22, so "zun-tracecontroller" gives 22 + 19 = 41 bytes.
  send(subMsg(0, 70, 3, 22 + service.size()).be16(20, static_cast<uint16_t>(service.size())).text(22, service),
       diagns);
  ASSERT_TRUE(receive(kSub, diagns));
  // The first answer is only required to be a sub-message. The second, message number 7, names the
  // found service at offset 32.
  Msg found = receive(kSub, diagns);
  ASSERT_TRUE(found);
  EXPECT_EQ(7, wire::loadBe16(bytesOf(found) + 8));
  EXPECT_EQ("zun-tracecontroller", std::string(reinterpret_cast<const char*>(bytesOf(found)) + 32));

  EXPECT_TRUE(waitLine("zun-diagns unitB: subscription to \"zun-tracecontroller\""));

  // SIGTERM must end the simulator with exit code 0, not by the signal.
  sim_.kill(SIGTERM);
  ASSERT_TRUE(sim_.wait_for(std::chrono::milliseconds(test::kLongWaitMs)));
  EXPECT_EQ(0, sim_.exit_code());
}

}  // namespace
}  // namespace peers
}  // namespace zun
