// Helpers shared by the tests: temporary folders, whole files and running
// the pixfold executable as a process.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

// A fresh folder under the system's temporary folder, removed with its
// contents when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

std::vector<uint8_t> read_file(const std::string& path);
bool file_exists(const std::string& path);
void write_file(const std::string& path, const std::vector<uint8_t>& bytes);

// A change a test makes to a folder's entries before a run: a new folder, a
// symbolic link (which may dangle; target as written, relative to the
// link's folder), a hard link to an existing file, or an existing entry
// moved to a new name (target: the old name). Names are relative to dir.
struct FolderStep {
  enum Kind { folder, symlink, hard_link, moved } kind;
  std::string name;
  std::string target;
};
void apply_folder_steps(const TempDir& dir, const std::vector<FolderStep>& steps);

// Every entry under dir by its name relative to dir ("sub/x.png"): a file's
// bytes, a symbolic link's target as the text "link to TARGET" (so that a
// link replaced by a file, or the other way round, shows), a folder as no
// bytes. Links to folders are listed, not entered.
std::map<std::string, std::vector<uint8_t>> folder_snapshot(const std::string& dir);

// A path in the project's folder; the repository's copy of PngSuite
// (tests/data/pngsuite), and whether it is there: the tests that read it
// fail without it rather than pass over nothing.
std::string source_path(const std::string& relative);
std::string pngsuite_dir();
bool pngsuite_available();
// The names of PngSuite's .png files, sorted (none when it is absent).
std::vector<std::string> pngsuite_files();

struct ProcessResult {
  int exit_code;       // exit status, or -1 when the process did not exit normally
  std::string output;  // everything written to standard output
  std::string errors;  // everything written to standard error
  long peak_kib;       // the process's largest resident memory in KiB; -1 where not known
};

// Runs the pixfold executable with args in working folder cwd (empty: the
// current one). Standard input is /dev/null, or closed when close_stdin.
// Runs a program with args in working folder cwd (empty: the current one).
// Standard input is the null device, or closed when close_stdin. One
// implementation per system (test_util_posix.cpp, test_util_win.cpp).
ProcessResult run_program(const std::string& exe, const std::vector<std::string>& args,
                          const std::string& cwd, bool close_stdin);

ProcessResult run_pixfold(const std::vector<std::string>& args, const std::string& cwd = "",
                          bool close_stdin = false);

// Runs the pixfold-unfold executable the same way (standard input /dev/null).
ProcessResult run_unfold(const std::vector<std::string>& args, const std::string& cwd = "");

// Captures what a call prints on standard output (the codecs' diagnostic
// lines go there).
class StdoutCapture {
 public:
  StdoutCapture();
  ~StdoutCapture();
  std::string finish();  // stops capturing and returns the text

 private:
  int saved_fd_;
  std::string path_;
  bool done_;
};
