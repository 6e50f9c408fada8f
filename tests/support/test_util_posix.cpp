// The helpers that talk to a POSIX system: temporary folders, processes and
// standard output's file descriptor.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "test_util.h"

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "pixfold-test-XXXXXX").string();
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (mkdtemp(buffer.data()) == nullptr) std::abort();
  path_ = buffer.data();
}

namespace {

std::string drain(int fd) {
  std::string text;
  char chunk[4096];
  ssize_t got;
  while ((got = read(fd, chunk, sizeof chunk)) > 0) text.append(chunk, static_cast<size_t>(got));
  return text;
}

}  // namespace

ProcessResult run_program(const std::string& exe, const std::vector<std::string>& args,
                          const std::string& cwd, bool close_stdin) {
  // Output goes through files rather than pipes, so a chatty child can never
  // block on a full pipe while we wait for it.
  FILE* out = std::tmpfile();
  FILE* err = std::tmpfile();
  std::fflush(stdout);
  pid_t pid = fork();
  if (pid == 0) {
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(127);
    if (close_stdin) {
      close(STDIN_FILENO);
    } else {
      int null_fd = open("/dev/null", O_RDONLY);
      dup2(null_fd, STDIN_FILENO);
    }
    dup2(fileno(out), STDOUT_FILENO);
    dup2(fileno(err), STDERR_FILENO);
    std::vector<char*> argv;
    std::string program = exe;
    argv.push_back(program.data());
    std::vector<std::string> copies = args;
    for (auto& a : copies) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  int status = 0;
  struct rusage usage = {};
  ProcessResult result;
  // wait4 gives this child's own figures, where getrusage would pool every
  // child the tests ever ran.
  result.peak_kib = wait4(pid, &status, 0, &usage) == pid ? usage.ru_maxrss : -1;
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  std::rewind(out);
  std::rewind(err);
  result.output = drain(fileno(out));
  result.errors = drain(fileno(err));
  std::fclose(out);
  std::fclose(err);
  return result;
}

StdoutCapture::StdoutCapture() : done_(false) {
  std::fflush(stdout);
  char name[] = "/tmp/pixfold-stdout-XXXXXX";
  int fd = mkstemp(name);
  if (fd < 0) std::abort();
  path_ = name;
  saved_fd_ = dup(STDOUT_FILENO);
  dup2(fd, STDOUT_FILENO);
  close(fd);
}

StdoutCapture::~StdoutCapture() { finish(); }

std::string StdoutCapture::finish() {
  if (done_) return "";
  done_ = true;
  std::fflush(stdout);
  dup2(saved_fd_, STDOUT_FILENO);
  close(saved_fd_);
  std::vector<uint8_t> bytes = read_file(path_);
  std::string text(bytes.begin(), bytes.end());
  unlink(path_.c_str());
  return text;
}
