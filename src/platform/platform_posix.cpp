// The platform layer on Linux and other POSIX systems.
#include <fcntl.h>
#include <iconv.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "platform/platform.h"
#include "platform/temp_registry.h"

static_assert(kPlatformPathCapacity >= PATH_MAX);

bool platform_is_separator(char c) { return c == '/'; }

FILE* platform_fopen(const char* path, const char* mode) { return std::fopen(path, mode); }

int platform_printf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  int result = std::vprintf(format, args);
  va_end(args);
  return result;
}

namespace {

// The six characters that make a temporary file's name unique: a per-process
// counter mixed with the process id, the time and an address (splitmix64),
// so that two processes writing into one folder rarely pick the same name.
// O_EXCL keeps a clash harmless: the caller simply tries the next name.
void temp_name_suffix(char* out) {
  static std::atomic<uint64_t> counter{0};
  static const uint64_t seed = static_cast<uint64_t>(getpid()) << 32 ^
                               static_cast<uint64_t>(time(nullptr)) ^
                               reinterpret_cast<uintptr_t>(&counter);
  uint64_t z = seed + 0x9E3779B97F4A7C15u * (counter.fetch_add(1) + 1);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
  z ^= z >> 31;
  static const char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  for (int i = 0; i < 6; i++) {
    out[i] = kLetters[z % 62];
    z /= 62;
  }
}

// GBK to UTF-8 through iconv; false when the conversion is not available, so
// the caller falls back to the bytes as they stand.
bool write_gbk_as_utf8(const uint8_t* text, size_t size) {
  iconv_t converter = iconv_open("UTF-8", "GBK");
  if (converter == reinterpret_cast<iconv_t>(-1)) return false;
  char utf8[1024];  // each GBK pair becomes at most 3 bytes
  if (size * 3 / 2 + 1 > sizeof utf8) {
    iconv_close(converter);
    return false;
  }
  char* in = const_cast<char*>(reinterpret_cast<const char*>(text));
  size_t in_left = size;
  char* out = utf8;
  size_t out_left = sizeof utf8;
  bool ok = iconv(converter, &in, &in_left, &out, &out_left) != static_cast<size_t>(-1);
  iconv_close(converter);
  if (ok) std::fwrite(utf8, 1, sizeof utf8 - out_left, stdout);
  return ok;
}

}  // namespace

bool platform_file_id(const char* path, PlatformFileId* id) {
  *id = {};
  struct stat info;
  if (lstat(path, &info) != 0) return false;
  // A link is followed; anything else is its own identity, so the common
  // case takes one call.
  id->link = S_ISLNK(info.st_mode);
  if (id->link && stat(path, &info) != 0) return false;
  id->volume = static_cast<uint64_t>(info.st_dev);
  id->index = static_cast<uint64_t>(info.st_ino);
  return true;
}

bool platform_same_file(const PlatformFileId& a, const PlatformFileId& b) {
  return a.volume == b.volume && a.index == b.index;
}

namespace {

// The signals after which a temporary file is removed.
constexpr int kInterruptions[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};

// The names of the registered temporary files, by registry slot: written
// by the slot's owner before it is armed, read by the handler.
char slot_paths[kTempRegistrySlots][sizeof PlatformTempFile::path];

sigset_t interruption_set() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : kInterruptions) sigaddset(&set, sig);
  return set;
}

// A registry window with the interruptions blocked in this thread, so that
// the handler runs on another one (or right after the window) and finds the
// registry settled. False when the program is being interrupted.
bool enter_window(sigset_t* saved) {
  sigset_t block = interruption_set();
  pthread_sigmask(SIG_BLOCK, &block, saved);
  if (temp_registry_enter()) return true;
  pthread_sigmask(SIG_SETMASK, saved, nullptr);
  return false;
}

void leave_window(const sigset_t* saved) {
  temp_registry_leave();
  pthread_sigmask(SIG_SETMASK, saved, nullptr);
}

void pause_briefly() {
  timespec millisecond = {0, 1000000};
  nanosleep(&millisecond, nullptr);
}

void remove_slot(int slot) { unlink(slot_paths[slot]); }

// Only async-signal-safe calls: the registry's atomics, nanosleep, unlink,
// sigaction, sigprocmask, raise, _exit.
void on_interruption(int sig) {
  temp_registry_interrupt(pause_briefly, remove_slot);
  struct sigaction fallback = {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  sigaction(sig, &fallback, nullptr);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, sig);
  sigprocmask(SIG_UNBLOCK, &only, nullptr);
  raise(sig);
  _exit(128 + sig);  // not reached: the default action ends the program
}

// Creates the file inside an open window and arms its slot.
bool create_registered(PlatformTempFile* temp, char* suffix, int slot) {
  // Created with 0666 so that the kernel applies the umask (and a folder's
  // default ACL) exactly as for a plain create: no umask read, no fchmod, one
  // system call per file instead of four, which counts in a batch of small
  // files.
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; attempt++) {
    temp_name_suffix(suffix);
    fd = open(temp->path, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EEXIST) return false;
  }
  if (fd < 0) return false;
  temp->file = fdopen(fd, "wb");
  if (temp->file == nullptr) {
    close(fd);
    unlink(temp->path);
    return false;
  }
  std::memcpy(slot_paths[slot], temp->path, sizeof temp->path);
  temp_registry_arm(slot);
  return true;
}

}  // namespace

void platform_install_interrupt_cleanup() {
  struct sigaction action = {};
  action.sa_handler = on_interruption;
  action.sa_mask = interruption_set();  // one cleanup at a time on a thread
  action.sa_flags = SA_RESTART;
  for (int sig : kInterruptions) {
    struct sigaction old;
    if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
    sigaction(sig, &action, nullptr);
  }
  struct sigaction ignore = {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGXFSZ, &ignore, nullptr);
}

bool platform_regular_file_size(FILE* file, int64_t* size) {
  struct stat st;
  if (fstat(fileno(file), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  *size = static_cast<int64_t>(st.st_size);
  return true;
}

bool platform_temp_create(const char* target, PlatformTempFile* temp) {
  temp->file = nullptr;
  temp->slot = -1;
  const char* slash = std::strrchr(target, '/');
  int folder_length = slash == nullptr ? 0 : static_cast<int>(slash - target + 1);
  int written =
      std::snprintf(temp->path, sizeof temp->path, "%.*s.pixfold-XXXXXX", folder_length, target);
  if (written < 0 || static_cast<size_t>(written) >= sizeof temp->path) return false;
  sigset_t saved;
  if (!enter_window(&saved)) return false;
  int slot = temp_registry_claim();
  bool created = slot >= 0 && create_registered(temp, temp->path + written - 6, slot);
  if (created) {
    temp->slot = slot;
  } else if (slot >= 0) {
    temp_registry_release(slot);
  }
  leave_window(&saved);
  return created;
}

bool platform_temp_finish(PlatformTempFile* temp, const char* target, bool keep) {
  bool closed = temp->file != nullptr && std::fclose(temp->file) == 0;
  temp->file = nullptr;
  sigset_t saved;
  // During an interruption the handler removes the file; nothing else may
  // happen to it.
  if (!enter_window(&saved)) return false;
  bool replaced = keep && closed && std::rename(temp->path, target) == 0;
  if (!replaced) unlink(temp->path);
  if (temp->slot >= 0) temp_registry_release(temp->slot);
  temp->slot = -1;
  leave_window(&saved);
  return replaced;
}

void platform_write_gbk(const uint8_t* text, size_t size) {
  std::fflush(stdout);
  if (!isatty(STDOUT_FILENO) || !write_gbk_as_utf8(text, size)) {
    std::fwrite(text, 1, size, stdout);
  }
}

void platform_pause_after_usage() {
  if (!isatty(STDIN_FILENO)) return;
  std::fputs("Press any key to continue . . . ", stdout);
  std::fflush(stdout);
  termios saved;
  bool raw = tcgetattr(STDIN_FILENO, &saved) == 0;
  if (raw) {
    termios single_key = saved;
    single_key.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
    single_key.c_cc[VMIN] = 1;
    single_key.c_cc[VTIME] = 0;
    raw = tcsetattr(STDIN_FILENO, TCSANOW, &single_key) == 0;
  }
  char key;
  ssize_t got = read(STDIN_FILENO, &key, 1);
  (void)got;  // a key, end of input or an error all end the wait
  if (raw) tcsetattr(STDIN_FILENO, TCSANOW, &saved);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

bool platform_stderr_is_terminal() { return isatty(STDERR_FILENO) == 1; }

// A terminal window on these systems belongs to a shell, which keeps it open
// after the program ends: there is never a reason to wait.
void platform_before_exit(bool) {}

// Image-sized blocks (the file, the inflated rows, the pixels, the stacked
// picture) are touched once, front to back, right after they are allocated.
// In 4 KiB pages a 4096 × 4096 conversion takes close to 100,000 page faults,
// which cost more than the decoding and encoding together; asking for
// transparent huge pages makes that a few hundred. It is only advice: where
// the kernel declines, nothing changes.
void platform_advise_huge_pages(void* block, size_t size) {
#ifdef MADV_HUGEPAGE
  constexpr uintptr_t kHugePage = uintptr_t{2} << 20;
  uintptr_t start = reinterpret_cast<uintptr_t>(block);
  uintptr_t first = (start + kHugePage - 1) & ~(kHugePage - 1);
  uintptr_t last = (start + size) & ~(kHugePage - 1);
  if (last > first) madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
#else
  (void)block;
  (void)size;
#endif
}

// ---- Folders -------------------------------------------------------------------

#include <dirent.h>

void platform_entry_info(const char* path, bool follow, PlatformEntry* entry) {
  *entry = {};
  struct stat st;
  if (lstat(path, &st) != 0) return;
  entry->link = S_ISLNK(st.st_mode);
  if (entry->link && follow && stat(path, &st) != 0) return;
  entry->kind = S_ISREG(st.st_mode)   ? platform_entry_file
                : S_ISDIR(st.st_mode) ? platform_entry_folder
                                      : platform_entry_other;
  entry->size = static_cast<uint64_t>(st.st_size);
  entry->modified = static_cast<int64_t>(st.st_mtim.tv_sec) * 10000000 + st.st_mtim.tv_nsec / 100;
}

bool platform_list_folder(const char* path, void (*each)(void* user, const char* name),
                          void* user) {
  DIR* folder = opendir(path);
  if (folder == nullptr) return false;
  while (const dirent* d = readdir(folder)) {
    if (std::strcmp(d->d_name, ".") == 0 || std::strcmp(d->d_name, "..") == 0) continue;
    each(user, d->d_name);
  }
  closedir(folder);
  return true;
}

bool platform_make_folder(const char* path) {
  if (mkdir(path, 0777) == 0) return true;
  struct stat st;
  return errno == EEXIST && stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

bool platform_remove_file(const char* path) { return unlink(path) == 0 || errno == ENOENT; }

bool platform_remove_folder(const char* path) { return rmdir(path) == 0 || errno == ENOENT; }

bool platform_current_folder(char* buffer, size_t capacity) {
  return getcwd(buffer, capacity) != nullptr;
}
