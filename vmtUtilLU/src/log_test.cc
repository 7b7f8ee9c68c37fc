/*
 * Tests for the ZUN_ logging macros, checked through log::capture. Each test starts with an empty
 * store and capture enabled. TearDown resets the trace proc field to "vmtutil" so that a test
 * changing it does not affect the next one. The tests cover the fields of a record and which
 * provider an event gets from the source it is logged in. They also cover the 255-character cut,
 * skipped formatting when capture is disabled, and the typed fields of command events.
 */
#include "zun/log.h"

#include <gtest/gtest.h>

#include <string>

#include "zun/log_capture.h"

// Defined in a source built as application code, so its events carry the DiagHandler provider and
// an empty proc.
void logFromApplicationSource(const char* text);  // log_test_app.cc

namespace zun {
namespace {

using log::Level;
using log::Provider;

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log::capture::clear();
    log::capture::setEnabled(true);
  }
  void TearDown() override {
    log::capture::setEnabled(true);
    zunVmtUtilSetTraceProcField("vmtutil");
  }
};

// Counts calls to costly(), so a test can tell whether macro arguments were evaluated.
int formatted = 0;
const char* costly() {
  ++formatted;
  return "costly";
}

TEST_F(LogTest, RecordsProviderLevelPidProcSiteAndMessage) {
  // line is taken on the same line as the macro, so it matches fileAndLine, which is the file name
  // without directory plus the line.
  ZUN_ERROR("value %d and %s", 7, "x"); const int line = __LINE__;
  ASSERT_EQ(log::capture::records().size(), 1u);
  const log::Record& r = log::capture::records()[0];
  EXPECT_EQ(r.provider, Provider::VmtUtil);
  EXPECT_EQ(r.level, Level::ERROR);
  EXPECT_EQ(r.pid, getpid());
  EXPECT_EQ(r.proc, "vmtutil");
  EXPECT_EQ(r.fileAndLine, "log_test.cc:" + std::to_string(line));
  EXPECT_EQ(r.msg, "value 7 and x");
}

TEST_F(LogTest, ProcFollowsTheSetterApplicationEventsHaveNone) {
  ZUN_INFO("before");
  static const char name[] = "zun_diaghandler";
  // The new proc applies only to events logged after this call; the "before" record keeps
  // "vmtutil".
  zunVmtUtilSetTraceProcField(name);
  ZUN_DEBUG("after");
  logFromApplicationSource("app");
  const auto& r = log::capture::records();
  // Two events from this file plus one from the application source.
  ASSERT_EQ(r.size(), 2u + 1u);
  EXPECT_EQ(r[0].proc, "vmtutil");
  EXPECT_EQ(r[1].proc, "zun_diaghandler");
  EXPECT_EQ(r[2].provider, Provider::DiagHandler);
  EXPECT_EQ(r[2].proc, "");
  EXPECT_EQ(r[2].msg, "app");
}

TEST_F(LogTest, MessagesAreCutAt255Characters) {
  const std::string longText(400, 'z');
  ZUN_DEBUG("%s", longText.c_str());
  ZUN_ERROR_TEXT(longText);  // whole texts are passed uncut
  const auto& r = log::capture::records();
  ASSERT_EQ(r.size(), 2u);
  // The formatted form is cut to 255 characters, while the text form keeps all 400.
  EXPECT_EQ(r[0].msg, std::string(255, 'z'));
  EXPECT_EQ(r[1].msg, longText);
  EXPECT_EQ(r[1].level, Level::ERROR);
}

TEST_F(LogTest, DisabledCallsNeitherFormatNorEvaluateArguments) {
  log::capture::setEnabled(false);
  formatted = 0;
  // While disabled, neither the formatted nor the text macro runs costly(), so formatted stays 0
  // until capture is enabled again.
  ZUN_DEBUG("%s", costly());
  ZUN_ERROR_TEXT(std::string(costly()));
  EXPECT_EQ(formatted, 0);
  EXPECT_TRUE(log::capture::records().empty());
  log::capture::setEnabled(true);
  ZUN_DEBUG("%s", costly());
  EXPECT_EQ(formatted, 1);
}

TEST_F(LogTest, CommandEventsCarryTheirTypedFields) {
  // 70000 % 65536 is 4464, the value that fits a 16-bit id. 300 % 256 is 44, for the 8-bit return
  // value.
  ZUN_CMD_START(70000 % 65536, "bbts fru status");
  ZUN_CMD_END(4464, 300 % 256);
  const auto& r = log::capture::records();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].level, Level::CMD_START);
  EXPECT_EQ(r[0].cmdId, 4464);
  EXPECT_EQ(r[0].msg, "bbts fru status");
  EXPECT_EQ(r[1].level, Level::CMD_END);
  EXPECT_EQ(r[1].retVal, 44);
}

}  // namespace
}  // namespace zun
