/*
 * Gives tests their file system tools: reading and writing whole files, preparing folder entries,
 * recording a folder's state for comparison, and locating test data. The two run helpers only
 * choose an executable and pass the work to run_program. Paths to the sources and executables come
 * from macros that have to be defined when this is compiled.
 */
#include "test_util.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

// Owner rights are added back first, because a test may have taken them from the folder and its
// entries could then not be removed. Errors go into ignored, so the destructor does not throw.
TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ignored);
  std::filesystem::remove_all(path_, ignored);
}

// A file that cannot be opened gives an empty vector, just like an empty file; file_exists tells
// them apart.
std::vector<uint8_t> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool file_exists(const std::string& path) { return std::filesystem::exists(path); }

void write_file(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

// Steps run in order, so a later one can use what an earlier one made. A failing step throws.
void apply_folder_steps(const TempDir& dir, const std::vector<FolderStep>& steps) {
  for (const FolderStep& step : steps) {
    switch (step.kind) {
      case FolderStep::folder:
        std::filesystem::create_directory(dir.file(step.name));
        break;
      case FolderStep::symlink:
        // The target is not put under dir, unlike the other kinds, because the system resolves it
        // from the link's own folder.
        std::filesystem::create_symlink(step.target, dir.file(step.name));
        break;
      case FolderStep::hard_link:
        std::filesystem::create_hard_link(dir.file(step.target), dir.file(step.name));
        break;
      case FolderStep::moved:
        std::filesystem::rename(dir.file(step.target), dir.file(step.name));
        break;
    }
  }
}

std::map<std::string, std::vector<uint8_t>> folder_snapshot(const std::string& dir) {
  std::map<std::string, std::vector<uint8_t>> entries;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
    // Uses forward slashes on every system, so the keys compare equal everywhere.
    std::string name = entry.path().lexically_relative(dir).generic_string();
    // Must be tested first: is_regular_file follows links and would record a link to a file as
    // that file's bytes.
    if (entry.is_symlink()) {
      std::string target = "link to " + std::filesystem::read_symlink(entry.path()).string();
      entries[name] = std::vector<uint8_t>(target.begin(), target.end());
    } else if (entry.is_regular_file()) {
      entries[name] = read_file(entry.path().string());
    } else {
      entries[name] = {};
    }
  }
  return entries;
}

std::string source_path(const std::string& relative) {
  return std::string(PIXFOLD_SOURCE_DIR) + "/" + relative;
}

std::string pngsuite_dir() { return source_path("tests/data/pngsuite"); }

// One file of the suite stands for the copy: an empty or half-made folder
// is not a PngSuite.
bool pngsuite_available() {
  return std::filesystem::is_regular_file(pngsuite_dir() + "/basn6a08.png");
}

std::vector<std::string> pngsuite_files() {
  std::vector<std::string> names;
  // Returns before the directory iterator, which would throw on a missing folder.
  if (!pngsuite_available()) return names;
  for (const auto& entry : std::filesystem::directory_iterator(pngsuite_dir())) {
    std::string name = entry.path().filename().string();
    if (name.size() > 4 && name.compare(name.size() - 4, 4, ".png") == 0) names.push_back(name);
  }
  // Directory iteration has no specified order; sorting makes it repeatable.
  std::sort(names.begin(), names.end());
  return names;
}

ProcessResult run_pixfold(const std::vector<std::string>& args, const std::string& cwd,
                          bool close_stdin) {
  return run_program(PIXFOLD_EXE, args, cwd, close_stdin);
}

ProcessResult run_unfold(const std::vector<std::string>& args, const std::string& cwd) {
  return run_program(PIXFOLD_UNFOLD_EXE, args, cwd, false);
}
