// The helpers that talk to Windows: temporary folders, processes and
// standard output's file descriptor. Names cross the system boundary as
// UTF-16, converted from the tests' UTF-8.
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "test_util.h"

namespace {

std::wstring widen(const std::string& utf8) {
  if (utf8.empty()) return std::wstring();
  int count =
      MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring wide(static_cast<size_t>(count), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), wide.data(), count);
  return wide;
}

// A name no other test process or earlier run uses.
std::string unique_name(const char* prefix) {
  static unsigned serial = 0;
  char name[64];
  std::snprintf(name, sizeof name, "%s%lx-%x-%lx", prefix,
                static_cast<unsigned long>(GetCurrentProcessId()), serial++,
                static_cast<unsigned long>(GetTickCount()));
  return name;
}

// One word of a command line, quoted so that the runtime's splitting gives
// it back unchanged: backslashes are literal except before a quote, where
// they (and the quote) are escaped.
std::wstring quote_word(const std::wstring& word) {
  if (!word.empty() && word.find_first_of(L" \t\"") == std::wstring::npos) return word;
  std::wstring quoted = L"\"";
  size_t backslashes = 0;
  for (wchar_t c : word) {
    if (c == L'\\') {
      backslashes++;
      continue;
    }
    if (c == L'"') backslashes = backslashes * 2 + 1;
    quoted.append(backslashes, L'\\');
    backslashes = 0;
    quoted += c;
  }
  quoted.append(backslashes * 2, L'\\');
  quoted += L'"';
  return quoted;
}

HANDLE capture_file(const std::wstring& path) {
  SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
  return CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &inherit,
                     CREATE_ALWAYS, FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
}

// Everything in the file, with the console's CRLF line ends made '\n' so
// that the lines compare with those of the other systems.
std::string drain(HANDLE file) {
  SetFilePointer(file, 0, nullptr, FILE_BEGIN);
  std::string text;
  char chunk[4096];
  DWORD got = 0;
  while (ReadFile(file, chunk, sizeof chunk, &got, nullptr) && got > 0) text.append(chunk, got);
  std::string lines;
  for (size_t i = 0; i < text.size(); i++) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    lines += text[i];
  }
  return lines;
}

}  // namespace

TempDir::TempDir() {
  std::filesystem::path path =
      std::filesystem::temp_directory_path() / unique_name("pixfold-test-");
  if (!CreateDirectoryW(path.wstring().c_str(), nullptr)) std::abort();
  path_ = path.string();
}

ProcessResult run_program(const std::string& program, const std::vector<std::string>& args,
                          const std::string& cwd, bool close_stdin) {
  ProcessResult result = {-1, "", "", -1};
  // The program's full name: the child may start in another folder (and
  // drive) than this process.
  std::wstring exe = std::filesystem::absolute(widen(program)).wstring();
  std::wstring command = quote_word(exe);
  for (const std::string& arg : args) command += L" " + quote_word(widen(arg));

  std::filesystem::path folder = std::filesystem::temp_directory_path();
  HANDLE out = capture_file((folder / unique_name("pixfold-out-")).wstring());
  HANDLE err = capture_file((folder / unique_name("pixfold-err-")).wstring());
  SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
  HANDLE in = close_stdin ? nullptr
                          : CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                        &inherit, OPEN_EXISTING, 0, nullptr);
  STARTUPINFOW startup = {};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = in;
  startup.hStdOutput = out;
  startup.hStdError = err;
  PROCESS_INFORMATION process = {};
  std::wstring wide_cwd = widen(cwd);
  std::fflush(stdout);
  if (CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr,
                     cwd.empty() ? nullptr : wide_cwd.c_str(), &startup, &process)) {
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD code = 0;
    if (GetExitCodeProcess(process.hProcess, &code)) result.exit_code = static_cast<int>(code);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
  }
  result.output = drain(out);
  result.errors = drain(err);
  if (in != nullptr && in != INVALID_HANDLE_VALUE) CloseHandle(in);
  CloseHandle(out);
  CloseHandle(err);
  return result;
}

StdoutCapture::StdoutCapture() : done_(false) {
  std::fflush(stdout);
  path_ = (std::filesystem::temp_directory_path() / unique_name("pixfold-stdout-")).string();
  // Binary, so the captured lines end in '\n' as the code wrote them.
  int fd = _open(path_.c_str(), _O_CREAT | _O_TRUNC | _O_WRONLY | _O_BINARY, _S_IREAD | _S_IWRITE);
  if (fd < 0) std::abort();
  saved_fd_ = _dup(_fileno(stdout));
  _dup2(fd, _fileno(stdout));
  _close(fd);
}

StdoutCapture::~StdoutCapture() { finish(); }

std::string StdoutCapture::finish() {
  if (done_) return "";
  done_ = true;
  std::fflush(stdout);
  _dup2(saved_fd_, _fileno(stdout));
  _close(saved_fd_);
  std::vector<uint8_t> bytes = read_file(path_);
  std::string text(bytes.begin(), bytes.end());
  std::remove(path_.c_str());
  return text;
}
