// Replays fuzz inputs without libFuzzer: every file argument, and every file
// of every directory argument, is fed once to LLVMFuzzerTestOneInput.
// Arguments starting with '-' (libFuzzer options) are ignored.
#include <dirent.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

int runFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "cannot read %s\n", path.c_str());
    return 1;
  }
  std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  LLVMFuzzerTestOneInput(data.data(), data.size());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  int failures = 0;
  int files = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (!arg.empty() && arg[0] == '-') continue;
    struct stat st;
    if (stat(arg.c_str(), &st) != 0) {
      std::fprintf(stderr, "no such input %s\n", arg.c_str());
      ++failures;
    } else if (S_ISDIR(st.st_mode)) {
      DIR* dir = opendir(arg.c_str());
      int inDir = 0;
      while (dirent* e = dir ? readdir(dir) : nullptr) {
        if (e->d_name[0] == '.') continue;
        failures += runFile(arg + "/" + e->d_name);
        ++inDir;
      }
      if (dir) closedir(dir);
      if (inDir == 0) {
        // An empty or unreadable corpus would make the replay pass vacuously.
        std::fprintf(stderr, "no inputs in %s\n", arg.c_str());
        ++failures;
      }
      files += inDir;
    } else {
      failures += runFile(arg);
      ++files;
    }
  }
  std::printf("replayed %d inputs\n", files);
  return failures == 0 ? 0 : 1;
}
