// The build-time script that writes the build-info header, run as the build
// runs it, over scratch git checkouts: the revision of this tree only, and a
// header that is left alone while its text stays the same.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;

int sh(const std::string& command) { return std::system(("set -e; " + command + " >/dev/null 2>&1").c_str()); }

std::string read(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string versionLine(const std::string& version) { return "#define ZUN_BUILD_VERSION \"" + version + "\"\n"; }

class WriteBuildInfoTest : public ::testing::Test {
 protected:
  WriteBuildInfoTest() {
    char dir[] = "/tmp/zun-build-info-XXXXXX";
    if (mkdtemp(dir) == nullptr) throw std::runtime_error("mkdtemp failed");
    root_ = dir;
    repo_ = root_ / "src";
    fs::create_directories(repo_ / "sub");
    std::ofstream(repo_ / "file") << "one\n";
    std::ofstream(repo_ / "sub" / "file") << "two\n";
    const std::string git = "git -C " + repo_.string() + " -c user.name=t -c user.email=t@t.invalid ";
    EXPECT_EQ(sh(git + "init -q && " + git + "add -A && " + git + "commit -q -m one"), 0);
  }
  ~WriteBuildInfoTest() override {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  // Runs the script for sourceDir; the header's text, or why there is none.
  std::string write(const fs::path& sourceDir, const std::string& revision = "", const std::string& git = ZUN_GIT) {
    const std::string command = std::string(ZUN_CMAKE) + " -DSOURCE_DIR=" + sourceDir.string() +
                                " -DOUTPUT=" + header().string() + " -DGIT=" + git + " -DREVISION=" + revision +
                                " -DVERSION=1.2 -DBUILD_TYPE=Release -DPLATFORM=unit -DLOG_BACKEND=none -P " +
                                ZUN_WRITE_BUILD_INFO;
    if (sh(command) != 0) return "the script failed: " + command;
    return read(header());
  }
  fs::path header() const { return root_ / "out" / "zun_build_info.h"; }
  // The abbreviated commit id of the scratch checkout, as git describe gives it.
  std::string head() {
    std::string out;
    if (FILE* p = popen(("git -C " + repo_.string() + " rev-parse --short HEAD").c_str(), "r")) {
      char buf[64];
      while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
      pclose(p);
    }
    return out.empty() ? "no head" : out.substr(0, out.size() - 1);
  }

  fs::path root_;
  fs::path repo_;
};

TEST_F(WriteBuildInfoTest, ACheckoutGivesItsRevisionAndTheBuild) {
  const std::string text = write(repo_);
  EXPECT_NE(text.find(versionLine("1.2 (" + head() + ")")), std::string::npos) << text;
  EXPECT_NE(text.find("#define ZUN_BUILD_TYPE \"Release\"\n"), std::string::npos) << text;
  EXPECT_NE(text.find("#define ZUN_BUILD_PLATFORM \"unit\"\n"), std::string::npos) << text;
  EXPECT_NE(text.find("#define ZUN_BUILD_LOG_BACKEND \"none\"\n"), std::string::npos) << text;
}

TEST_F(WriteBuildInfoTest, ChangedTrackedFilesMarkTheRevisionDirty) {
  std::ofstream(repo_ / "file") << "changed\n";
  EXPECT_NE(write(repo_).find(versionLine("1.2 (" + head() + "-dirty)")), std::string::npos) << read(header());
}

TEST_F(WriteBuildInfoTest, NoRevisionWhereTheTreeIsNoCheckoutOfItsOwn) {
  struct Case {
    const char* what;
    fs::path source;
    std::string git;
  };
  const Case cases[] = {
      // An exported tree unpacked inside some other repository.
      {"inside another checkout", repo_ / "sub", ZUN_GIT},
      {"no checkout at all", root_, ZUN_GIT},
      {"no git installed", repo_, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_NE(write(c.source, "", c.git).find(versionLine("1.2")), std::string::npos) << read(header());
  }
}

TEST_F(WriteBuildInfoTest, AGivenRevisionIsTakenAsItIs) {
  EXPECT_NE(write(root_, "release-7").find(versionLine("1.2 (release-7)")), std::string::npos) << read(header());
}

// Nothing that includes the header is compiled again while the revision stays.
TEST_F(WriteBuildInfoTest, TheSameTextLeavesTheHeaderUntouched) {
  const std::string first = write(repo_);
  // Back-dated, so a rewrite shows even within the file system's time grain.
  const fs::file_time_type old = fs::last_write_time(header()) - std::chrono::hours(1);
  fs::last_write_time(header(), old);
  EXPECT_EQ(write(repo_), first);
  EXPECT_EQ(fs::last_write_time(header()), old) << "rewritten with the same text";

  std::ofstream(repo_ / "file") << "changed\n";
  EXPECT_NE(write(repo_), first);
  EXPECT_NE(fs::last_write_time(header()), old);
}

}  // namespace
