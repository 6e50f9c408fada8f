// Runs a fuzz target over files, for builds without libFuzzer: each argument
// is a file or a folder of files, and every file is handed to the target once.
#include <dirent.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

bool replay_file(const std::string& path) {
  FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return false;
  std::vector<uint8_t> bytes;
  uint8_t chunk[4096];
  size_t got;
  while ((got = std::fread(chunk, 1, sizeof chunk, file)) > 0)
    bytes.insert(bytes.end(), chunk, chunk + got);
  std::fclose(file);
  LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
  return true;
}

int replay_path(const std::string& path) {
  struct stat info;
  if (stat(path.c_str(), &info) != 0) return -1;
  if (!S_ISDIR(info.st_mode)) return replay_file(path) ? 1 : -1;
  DIR* dir = opendir(path.c_str());
  if (dir == nullptr) return -1;
  int count = 0;
  while (dirent* entry = readdir(dir)) {
    std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    int r = replay_path(path + "/" + name);
    if (r < 0) count = -1;
    if (count >= 0) count += r;
  }
  closedir(dir);
  return count;
}

}  // namespace

int main(int argc, char** argv) {
  int total = 0;
  for (int i = 1; i < argc; i++) {
    int r = replay_path(argv[i]);
    if (r < 0) {
      std::printf("cannot read %s\n", argv[i]);
      return 1;
    }
    total += r;
  }
  std::printf("replayed %d inputs\n", total);
  return total > 0 ? 0 : 1;
}
