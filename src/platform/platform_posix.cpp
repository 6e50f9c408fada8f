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

// The names of the registered temporary files, by registry slot, and the
// folder each name is relative to (AT_FDCWD for a path, a held folder's
// descriptor for a name made by platform_temp_create_at): written by the
// slot's owner before it is armed, read by the handler.
char slot_paths[kTempRegistrySlots][sizeof PlatformTempFile::path];
int slot_folders[kTempRegistrySlots];

sigset_t interruption_set() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : kInterruptions) sigaddset(&set, sig);
  return set;
}

// A registry window with the interruptions blocked in this thread, so that
// the handler runs on another one (or right after the window) and finds the
// registry settled.
//
// When the program is being interrupted, the handler on another thread owns
// every armed file and ends the program once it has removed them: this
// thread waits for that end and never returns. Returning would let the
// caller fail the write and close the folder the temporary name is relative
// to, and the handler's unlinkat through that closed descriptor would leave
// the file behind.
void enter_window(sigset_t* saved) {
  sigset_t block = interruption_set();
  pthread_sigmask(SIG_BLOCK, &block, saved);
  if (temp_registry_enter()) return;
  for (;;) pause();
}

void leave_window(const sigset_t* saved) {
  temp_registry_leave();
  pthread_sigmask(SIG_SETMASK, saved, nullptr);
}

void pause_briefly() {
  timespec millisecond = {0, 1000000};
  nanosleep(&millisecond, nullptr);
}

void remove_slot(int slot) { unlinkat(slot_folders[slot], slot_paths[slot], 0); }

// Only async-signal-safe calls: the registry's atomics, nanosleep, unlinkat,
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

// Creates the file (temp->path, relative to folder) inside an open window
// and arms its slot.
bool create_registered(PlatformTempFile* temp, char* suffix, int slot, int folder) {
  // Created with 0666 so that the kernel applies the umask (and a folder's
  // default ACL) exactly as for a plain create: no umask read, no fchmod, one
  // system call per file instead of four, which counts in a batch of small
  // files.
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; attempt++) {
    temp_name_suffix(suffix);
    fd = openat(folder, temp->path, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EEXIST) return false;
  }
  if (fd < 0) return false;
  // Armed as soon as the file exists, before fdopen: fdopen takes stdio's
  // lock on the list of open streams, which another thread may hold when
  // the interruption lands on it; this thread then waits until the handler
  // has given up waiting for it and gone on, and only an armed file is
  // removed then.
  std::memcpy(slot_paths[slot], temp->path, sizeof temp->path);
  slot_folders[slot] = folder;
  temp_registry_arm(slot);
  temp->file = fdopen(fd, "wb");
  if (temp->file == nullptr) {
    close(fd);
    unlinkat(folder, temp->path, 0);
    return false;
  }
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

namespace {

// Kind, size and time from st; link as st says (the caller's when it followed one).
void fill_entry(const struct stat& st, PlatformEntry* entry) {
  entry->link = S_ISLNK(st.st_mode);
  entry->kind = S_ISREG(st.st_mode)   ? platform_entry_file
                : S_ISDIR(st.st_mode) ? platform_entry_folder
                                      : platform_entry_other;
  entry->size = static_cast<uint64_t>(st.st_size);
  entry->modified = static_cast<int64_t>(st.st_mtim.tv_sec) * 10000000 + st.st_mtim.tv_nsec / 100;
  entry->changed = static_cast<int64_t>(st.st_ctim.tv_sec) * 10000000 + st.st_ctim.tv_nsec / 100;
}

}  // namespace

bool platform_file_info(FILE* file, PlatformEntry* entry) {
  *entry = {};
  struct stat st;
  if (fstat(fileno(file), &st) != 0) return false;
  fill_entry(st, entry);
  return true;
}

std::string platform_name_key(const std::string& name) { return name; }

namespace {

// Registers and creates temp->path, whose last six characters are the
// suffix, relative to folder.
bool temp_create_in(PlatformTempFile* temp, int folder, char* suffix) {
  sigset_t saved;
  enter_window(&saved);
  int slot = temp_registry_claim();
  bool created = slot >= 0 && create_registered(temp, suffix, slot, folder);
  if (created) {
    temp->slot = slot;
  } else if (slot >= 0) {
    temp_registry_release(slot);
  }
  leave_window(&saved);
  return created;
}

// Closes temp and moves it over target (both relative to folder) or removes it.
bool temp_finish_in(PlatformTempFile* temp, int folder, const char* target, bool keep) {
  bool closed = temp->file != nullptr && std::fclose(temp->file) == 0;
  temp->file = nullptr;
  sigset_t saved;
  enter_window(&saved);
  // rename(2) replaces a link by that name, not what it points to, and
  // never puts a file over a folder.
  bool replaced = keep && closed && renameat(folder, temp->path, folder, target) == 0;
  if (!replaced) unlinkat(folder, temp->path, 0);
  if (temp->slot >= 0) temp_registry_release(temp->slot);
  temp->slot = -1;
  leave_window(&saved);
  return replaced;
}

}  // namespace

bool platform_temp_create(const char* target, PlatformTempFile* temp) {
  temp->file = nullptr;
  temp->slot = -1;
  const char* slash = std::strrchr(target, '/');
  int folder_length = slash == nullptr ? 0 : static_cast<int>(slash - target + 1);
  int written =
      std::snprintf(temp->path, sizeof temp->path, "%.*s.pixfold-XXXXXX", folder_length, target);
  if (written < 0 || static_cast<size_t>(written) >= sizeof temp->path) return false;
  return temp_create_in(temp, AT_FDCWD, temp->path + written - 6);
}

bool platform_temp_finish(PlatformTempFile* temp, const char* target, bool keep) {
  return temp_finish_in(temp, AT_FDCWD, target, keep);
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
  bool link = entry->link;
  fill_entry(st, entry);
  entry->link = link;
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

// ---- Folders held open -------------------------------------------------------

#include <sys/file.h>

namespace {

// One component: never empty, ".", ".." or a path of several.
bool single_name(const char* name) {
  return name[0] != '\0' && std::strcmp(name, ".") != 0 && std::strcmp(name, "..") != 0 &&
         std::strchr(name, '/') == nullptr;
}

// What a failed call on name means, looked at again without following it:
// the open or removal refused, and this says why.
int classify_failure(int folder, const char* name, int error, bool folder_wanted) {
  if (error == ENOENT) return platform_at_missing;
  struct stat st;
  if (fstatat(folder, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return errno == ENOENT ? platform_at_missing : platform_at_failed;
  }
  if (S_ISLNK(st.st_mode)) return platform_at_link;
  if (S_ISDIR(st.st_mode) != folder_wanted) return platform_at_wrong_kind;
  return platform_at_failed;
}

bool same_folder_stat(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

int platform_folder_open(const char* path, PlatformFolder* folder) {
  folder->fd = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder->fd >= 0) return platform_at_ok;
  if (errno == ENOENT) return platform_at_missing;
  return errno == ENOTDIR ? platform_at_wrong_kind : platform_at_failed;
}

int platform_folder_open_at(const PlatformFolder* parent, const char* name, bool create,
                            PlatformFolder* child) {
  child->fd = -1;
  if (!single_name(name)) return platform_at_failed;
  // O_NOFOLLOW refuses a link by this name, O_DIRECTORY anything but a
  // folder: whatever the name is, only a folder in this one is opened.
  constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  child->fd = openat(parent->fd, name, kFlags);
  if (child->fd < 0 && errno == ENOENT && create) {
    // Made by someone else meanwhile is as good (EEXIST): the open decides.
    if (mkdirat(parent->fd, name, 0777) != 0 && errno != EEXIST) {
      return errno == ENOTDIR ? platform_at_wrong_kind : platform_at_failed;
    }
    child->fd = openat(parent->fd, name, kFlags);
  }
  if (child->fd >= 0) return platform_at_ok;
  return classify_failure(parent->fd, name, errno, true);
}

bool platform_folder_duplicate(const PlatformFolder* folder, PlatformFolder* copy) {
  copy->fd = fcntl(folder->fd, F_DUPFD_CLOEXEC, 0);
  return copy->fd >= 0;
}

void platform_folder_close(PlatformFolder* folder) {
  if (folder->fd >= 0) close(folder->fd);
  folder->fd = -1;
}

bool platform_folder_id(const PlatformFolder* folder, PlatformFileId* id) {
  *id = {};
  struct stat st;
  if (fstat(folder->fd, &st) != 0) return false;
  id->volume = static_cast<uint64_t>(st.st_dev);
  id->index = static_cast<uint64_t>(st.st_ino);
  return true;
}

void platform_entry_at(const PlatformFolder* folder, const char* name, PlatformEntry* entry) {
  *entry = {};
  struct stat st;
  if (single_name(name) && fstatat(folder->fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
    fill_entry(st, entry);
  }
}

bool platform_list_folder_at(const PlatformFolder* folder,
                             void (*each)(void* user, const char* name), void* user) {
  struct Pass {
    void (*each)(void*, const char*);
    void* user;
  } pass = {each, user};
  auto names_only = [](void* p, const char* name, bool) {
    Pass* q = static_cast<Pass*>(p);
    q->each(q->user, name);
  };
  return platform_list_folder_kinds_at(folder, names_only, &pass);
}

bool platform_list_folder_kinds_at(const PlatformFolder* folder,
                                   void (*each)(void* user, const char* name, bool not_folder),
                                   void* user) {
  // A descriptor of its own: fdopendir takes it over, and reading moves its
  // offset, which the held one must not share.
  int fd = openat(folder->fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  DIR* listing = fdopendir(fd);
  if (listing == nullptr) {
    close(fd);
    return false;
  }
  while (const dirent* d = readdir(listing)) {
    if (std::strcmp(d->d_name, ".") == 0 || std::strcmp(d->d_name, "..") == 0) continue;
#if defined(_DIRENT_HAVE_D_TYPE) || defined(DT_UNKNOWN)
    each(user, d->d_name, d->d_type != DT_UNKNOWN && d->d_type != DT_DIR);
#else
    each(user, d->d_name, false);
#endif
  }
  closedir(listing);
  return true;
}

bool platform_temp_create_at(const PlatformFolder* folder, PlatformTempFile* temp) {
  temp->file = nullptr;
  temp->slot = -1;
  std::strcpy(temp->path, ".pixfold-XXXXXX");
  return temp_create_in(temp, folder->fd, temp->path + 9);
}

bool platform_temp_finish_at(PlatformTempFile* temp, const PlatformFolder* folder, const char* name,
                             bool keep) {
  return temp_finish_in(temp, folder->fd, name, keep && single_name(name));
}

int platform_open_read_at(const PlatformFolder* folder, const char* name, FILE** file) {
  *file = nullptr;
  if (!single_name(name)) return platform_at_failed;
  // O_NOFOLLOW refuses a link by this name; O_NONBLOCK keeps a FIFO put
  // there from blocking the open (a regular file ignores it).
  int fd = openat(folder->fd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return classify_failure(folder->fd, name, errno, false);
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return platform_at_wrong_kind;
  }
  *file = fdopen(fd, "rb");
  if (*file == nullptr) {
    close(fd);
    return platform_at_failed;
  }
  return platform_at_ok;
}

int platform_remove_at(const PlatformFolder* folder, const char* name) {
  if (!single_name(name)) return platform_at_failed;
  // unlinkat without AT_REMOVEDIR removes a link itself and refuses a folder.
  if (unlinkat(folder->fd, name, 0) == 0) return platform_at_ok;
  int result = classify_failure(folder->fd, name, errno, false);
  return result == platform_at_missing ? platform_at_ok : result;
}

int platform_remove_folder_at(const PlatformFolder* folder, const char* name) {
  if (!single_name(name)) return platform_at_failed;
  if (unlinkat(folder->fd, name, AT_REMOVEDIR) == 0) return platform_at_ok;
  if (errno == ENOTEMPTY || errno == EEXIST) return platform_at_wrong_kind;
  return classify_failure(folder->fd, name, errno, true);
}

int platform_folder_inside(const char* inner, const PlatformFolder* outer) {
  struct stat target;
  if (fstat(outer->fd, &target) != 0) return -1;
  int here = open(inner, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (here < 0) return -1;
  // Each step opens ".." from the folder held, so a path of any length (or
  // one renamed meanwhile) is walked; the root is its own parent.
  int result = -1;
  for (;;) {
    struct stat st;
    if (fstat(here, &st) != 0) break;
    if (same_folder_stat(st, target)) {
      result = 1;
      break;
    }
    int up = openat(here, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    struct stat parent;
    if (up < 0 || fstat(up, &parent) != 0) {
      if (up >= 0) close(up);
      break;
    }
    close(here);
    here = up;
    if (same_folder_stat(parent, st)) {
      result = 0;
      break;
    }
  }
  close(here);
  return result;
}

int platform_folder_lock(PlatformFolder* folder) {
  // flock belongs to the open file description: another open of the folder,
  // in this process or any other, is refused; closing the descriptor (or
  // the process ending) releases it.
  if (flock(folder->fd, LOCK_EX | LOCK_NB) == 0) return platform_lock_taken;
  return errno == EWOULDBLOCK ? platform_lock_busy : platform_lock_unavailable;
}

bool platform_current_folder(char* buffer, size_t capacity) {
  return getcwd(buffer, capacity) != nullptr;
}

// ---- Processors -----------------------------------------------------------------

#if defined(__linux__)
#include <sched.h>
#endif

namespace {

// A small system file whole ("" when it cannot be read).
std::string read_small_file(const char* path) {
  std::string text;
  FILE* file = std::fopen(path, "rb");
  if (file == nullptr) return text;
  char block[4096];
  size_t got;
  while (text.size() < (1 << 16) && (got = std::fread(block, 1, sizeof block, file)) > 0) {
    text.append(block, got);
  }
  std::fclose(file);
  return text;
}

}  // namespace

int platform_usable_cores() {
  long online = sysconf(_SC_NPROCESSORS_ONLN);
  int cores = online > 0 ? static_cast<int>(online > 4096 ? 4096 : online) : 1;
#if defined(__linux__)
  cpu_set_t mask;
  if (sched_getaffinity(0, sizeof mask, &mask) == 0) {
    int allowed = CPU_COUNT(&mask);
    if (allowed > 0) cores = allowed;
  }
  // The quota of the process's cgroup, and of each one above it: the
  // tightest holds.
  std::string path;
  if (platform_cgroup_v2_path(read_small_file("/proc/self/cgroup"), &path)) {
    for (;;) {
      std::string file = "/sys/fs/cgroup" + (path == "/" ? std::string() : path) + "/cpu.max";
      int quota = platform_cpu_max_cores(read_small_file(file.c_str()));
      if (quota > 0 && quota < cores) cores = quota;
      size_t cut = path.rfind('/');
      if (path == "/" || cut == std::string::npos) break;
      path = cut == 0 ? "/" : path.substr(0, cut);
    }
  }
#endif
  return cores;
}
