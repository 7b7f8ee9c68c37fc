// How a link end tells refused connections: the first of a kind at once,
// the rest as counts per interval, however many addresses they come from.
#include "refusal_report.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zun::itc::link {
namespace {

constexpr int64_t kInterval = 10000;

std::string stranger(int i) {
  return "refused connection from 127.0.0." + std::to_string(2 + i % 2) + ":" + std::to_string(40000 + i) +
         ": not an address of the peer";
}

// What the review saw: strangers taking turns from two addresses, each
// told as a line of its own.
TEST(RefusalReport, StrangersFromManyAddressesCostTwoLinesAnInterval) {
  RefusalReport report(kInterval);
  std::vector<std::string> told;
  for (int i = 0; i < 200; ++i) {
    const std::string now = report.add(Refusal::kNotPeer, stranger(i), 1000 + i);
    if (!now.empty()) told.push_back(now);
  }
  EXPECT_EQ(told, std::vector<std::string>{stranger(0)});
  EXPECT_EQ("", report.due(1000 + kInterval - 1)) << "before the interval is over";
  EXPECT_EQ("refused 199 more connections in 10 s (199 not from an address of the peer); the last: " + stranger(199),
            report.due(1000 + kInterval));
  EXPECT_EQ("", report.due(1000 + 2 * kInterval)) << "nothing counted since";
}

TEST(RefusalReport, EachKindIsToldOnceAndCountedInOneLine) {
  RefusalReport report(kInterval);
  struct Step {
    Refusal kind;
    std::string line;
    bool told;
  } const steps[] = {
      {Refusal::kBadProof, "a: its proof does not match the key", true},
      {Refusal::kTimedOut, "no hello from b within 3 s", true},
      {Refusal::kBadProof, "c: its proof does not match the key", false},
      {Refusal::kWrongUnits, "d: it says it is \"x\" and wants \"y\"", true},
      {Refusal::kTimedOut, "no proof from e within 3 s", false},
      {Refusal::kBadProof, "f: its proof does not match the key", false},
  };
  for (const Step &s : steps) {
    SCOPED_TRACE(s.line);
    EXPECT_EQ(s.told ? s.line : "", report.add(s.kind, s.line, 0));
  }
  EXPECT_EQ(
      "refused 3 more connections in 10 s (2 with a proof that does not match the key, 1 without a connection, "
      "hello or proof in time); the last: f: its proof does not match the key",
      report.due(kInterval));
}

// A refusal that goes on is counted in every interval, not told again; one
// that stopped for a whole interval is told in full the next time.
TEST(RefusalReport, KindIsToldAgainOnlyAfterAQuietInterval) {
  RefusalReport report(kInterval);
  const std::string line = "refused connection with p: it speaks version 1 of the link, this end version 2";
  int64_t t = 0;
  EXPECT_EQ(line, report.add(Refusal::kOtherVersion, line, t));
  for (int interval = 0; interval < 3; ++interval) {
    SCOPED_TRACE(interval);
    for (int i = 0; i < 20; ++i) {
      t += kInterval / 20;
      EXPECT_EQ("", report.add(Refusal::kOtherVersion, line, t));
      if (const std::string counts = report.due(t); !counts.empty()) {
        EXPECT_NE(std::string::npos, counts.find("(20 of another version of the link)")) << counts;
      }
    }
  }
  // Late in an interval whose report came: still counted.
  EXPECT_EQ("", report.add(Refusal::kOtherVersion, line, t + kInterval - 1));
  t += kInterval;
  EXPECT_NE("", report.due(t));
  t += kInterval;
  EXPECT_EQ("", report.due(t)) << "a quiet interval";
  EXPECT_EQ(line, report.add(Refusal::kOtherVersion, line, t + 1)) << "told again after a quiet interval";
}

TEST(RefusalReport, FlushTellsWhatIsCountedWhateverTheTime) {
  RefusalReport report(kInterval);
  EXPECT_EQ("", report.flush(0));
  report.add(Refusal::kClosed, "x closed", 0);
  EXPECT_EQ("", report.flush(5)) << "nothing counted: the one refusal was told";
  report.add(Refusal::kClosed, "y closed", 1000);
  EXPECT_EQ("refused 1 more connection in 1 s (1 closed by the other side before the link was up); the last: y closed",
            report.flush(1000));
  EXPECT_EQ("", report.flush(1000));
}

}  // namespace
}  // namespace zun::itc::link
