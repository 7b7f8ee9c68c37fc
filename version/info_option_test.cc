// --help and --version as every program answers them, and what is left to
// the program's own parsing.
#include "zun/info_option.h"

#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "zun/build_info.h"

namespace zun::build {
namespace {

constexpr const char* kHelp = "Usage: zun-tool [--flag]\n";

// Runs answerInfoOption with args after the program's name; text is what it wrote.
struct Answer {
  std::optional<int> code;
  std::string text;
};

Answer answer(std::vector<const char*> args) {
  args.insert(args.begin(), "/usr/bin/zun-tool");
  std::FILE* out = std::tmpfile();
  if (out == nullptr) return {std::nullopt, "tmpfile failed"};
  Answer a;
  a.code = answerInfoOption(static_cast<int>(args.size()), args.data(), "zun-tool", kHelp, out);
  std::rewind(out);
  char buf[256];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, out)) > 0;) a.text.append(buf, n);
  std::fclose(out);
  return a;
}

TEST(InfoOptionTest, FirstArgumentHelpOrVersionIsAnsweredWithZero) {
  struct Case {
    std::vector<const char*> args;
    std::string text;
  };
  const Case cases[] = {
      {{"--help"}, kHelp},
      {{"-h"}, kHelp},
      {{"--version"}, versionText("zun-tool")},
      // Whatever follows is not looked at.
      {{"--version", "--world", "x"}, versionText("zun-tool")},
      {{"--help", "--no-such"}, kHelp},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.front());
    const Answer a = answer(c.args);
    EXPECT_EQ(a.code, 0);
    EXPECT_EQ(a.text, c.text);
  }
}

TEST(InfoOptionTest, EverythingElseIsLeftToTheProgram) {
  const std::vector<std::vector<const char*>> cases = {
      {},
      {"--world", "--help"},  // a value, not the option
      {"--vers"},
      {"--version=1"},
      {"-help"},
      {"help"},
      {"-V"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(args.empty() ? "(none)" : args.front());
    const Answer a = answer(args);
    EXPECT_EQ(a.code, std::nullopt);
    EXPECT_EQ(a.text, "");
  }
}

TEST(InfoOptionTest, OutputThatCannotBeWrittenIsNoSuccess) {
  std::FILE* full = std::fopen("/dev/full", "w");
  ASSERT_NE(full, nullptr);
  const char* argv[] = {"zun-tool", "--version"};
  EXPECT_EQ(answerInfoOption(2, argv, "zun-tool", kHelp, full), 1);
  std::fclose(full);
}

TEST(BuildInfoTest, VersionTextIsTheProgramAndVersionThenTheBuild) {
  EXPECT_EQ(versionText("zun-tool"), std::string("zun-tool ") + version() + "\nbuild " + buildType() +
                                         ", platform " + platform() + ", log backend " + logBackend() + "\n");
  // The project's version leads; a revision only follows it.
  EXPECT_EQ(std::string(version()).rfind(ZUN_PROJECT_VERSION, 0), 0u) << version();
}

}  // namespace
}  // namespace zun::build
