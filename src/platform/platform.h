// Everything that differs between the systems pixfold runs on sits behind
// this header: console text, the wait for a key, opening files by UTF-8 name,
// creating and atomically replacing output files, path rules, memory advice
// and the program's start-up. One implementation per system
// (platform_posix.cpp, platform_win.cpp); the codecs, the image layer and the
// driver never name a system.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#if defined(_WIN32)
#include <memory>
#include <vector>
#endif

// ---- Start-up -------------------------------------------------------------

// Each program defines tool_main. The system's entry point
// (entry_posix.cpp / entry_win.cpp, linked into the program alone) calls it
// with the command-line words as UTF-8, the program's name first, after the
// start-up expansion the system gives (the shell's on POSIX, the runtime's
// wildcard expansion on Windows). Its result is the exit status.
int tool_main(int argc, char** argv);

// ---- Paths ------------------------------------------------------------------

// Room for a path and its NUL in the tool's path buffers (Linux's PATH_MAX;
// on Windows, UTF-8 text of a long path).
constexpr size_t kPlatformPathCapacity = 4096;

// True for a character that separates folders: '/' everywhere, and '\' too
// on Windows.
bool platform_is_separator(char c);

// fopen for a UTF-8 path; mode is "rb" or "wb".
FILE* platform_fopen(const char* path, const char* mode);

// The size of an open regular file in one system call; false for anything
// else (a folder, a pipe, a device), which the caller then sizes the slow
// way or refuses.
bool platform_regular_file_size(FILE* file, int64_t* size);

// What an open file is now (kind, size, last modification), as
// platform_entry_info gives for a path: one call on the open handle, so
// that a reader can tell whether the file changed under it. False when it
// cannot be asked.
struct PlatformEntry;
bool platform_file_info(FILE* file, PlatformEntry* entry);

// The longest name of one file or folder, in bytes of UTF-8 (POSIX's
// NAME_MAX; Windows counts UTF-16 units, of which a UTF-8 byte is at most
// one).
constexpr size_t kPlatformNameMax = 255;

// A name (or '/'-separated path) as the file system compares it: the name
// itself on POSIX systems; on Windows, where NTFS and FAT take names that
// differ only in letter case for one, the name in upper case (the
// invariant, simple mapping the file systems' case tables hold). Two names
// with one key must not be given to two files.
std::string platform_name_key(const std::string& name);
// Whether every name is its own key (POSIX systems): callers may then
// compare names as they are, without making keys.
#if defined(_WIN32)
constexpr bool kPlatformNamesAreKeys = false;
#else
constexpr bool kPlatformNamesAreKeys = true;
#endif

// Unlocked stdio for the encoders' byte sinks, which write one byte per
// call: the stream belongs to one thread, so the lock is pure cost.
#if defined(_WIN32)
inline int platform_putc_unlocked(int c, FILE* file) { return _putc_nolock(c, file); }
// msvcrt.dll, the runtime MinGW-w64 links by default, has no unlocked
// fwrite; a bulk write takes the lock once per call, which costs nothing.
inline size_t platform_fwrite_unlocked(const void* data, size_t size, size_t count, FILE* file) {
  return std::fwrite(data, size, count, file);
}
#else
inline int platform_putc_unlocked(int c, FILE* file) { return putc_unlocked(c, file); }
inline size_t platform_fwrite_unlocked(const void* data, size_t size, size_t count, FILE* file) {
  return fwrite_unlocked(data, size, count, file);
}
#endif

// ---- File identity ----------------------------------------------------------

// Which file a path names, whatever its spelling: "x.png", "./x.png",
// "../here/x.png", a symbolic link to it and a hard link all give one
// identity. POSIX: the device and inode numbers (st_dev, st_ino); Windows: the
// volume serial number and the file index.
struct PlatformFileId {
  uint64_t volume;  // st_dev, or the volume serial number
  uint64_t index;   // st_ino, or the 64-bit file index
  // The path's last component is itself a symbolic link (on Windows also a
  // junction), whether or not what it points to exists. Writing a file at
  // the path through the temporary-file calls below replaces the link, not
  // what it points to.
  bool link;
};

// The identity of the file or folder at path, symbolic links followed. True
// when there is one; false, with volume and index zero, when nothing can be
// found there now (no such file, a dangling link, a folder on the way that
// cannot be searched) or when the file system keeps no identity (on Windows,
// a network share that numbers every file 0). link is filled in either way.
// One system call on POSIX for a path that is not a link. Opens nothing for
// reading or writing and blocks no other program.
bool platform_file_id(const char* path, PlatformFileId* id);

// True when both identities are one file (volume and index; link aside).
bool platform_same_file(const PlatformFileId& a, const PlatformFileId& b);

// ---- Output files that never lose the old one -----------------------------

struct PlatformTempFile {
  FILE* file;  // open for writing ("wb"), null when none
  // The temporary file's name, beside the target; made by
  // platform_temp_create_at, the name alone, inside the folder it was given.
  char path[kPlatformPathCapacity + 32];
  int slot;  // its entry in the interruption registry
};

// Creates a new, empty temporary file in the folder of target (so that it
// can replace target within one file system), with the permissions a plain
// create would give, and registers it so that an interruption removes it
// (see platform_install_interrupt_cleanup). Any thread may call it; at most
// 1024 temporary files are open at once, over all threads. False when it
// cannot be made (or the program is being interrupted); nothing is left
// behind.
bool platform_temp_create(const char* target, PlatformTempFile* temp);

// Closes the temporary file and, when keep is true and the close succeeded,
// moves it over target in one step; either way it leaves the interruption
// registry. True when target now holds the new bytes; otherwise the
// temporary file is removed and target is untouched. Every successful
// platform_temp_create is paired with exactly one call.
bool platform_temp_finish(PlatformTempFile* temp, const char* target, bool keep);

// ---- Interruption -----------------------------------------------------------

// Called once, first thing, by every program that writes files. From then
// on an interruption removes every temporary file being written (from any
// thread) before the program ends, so the user's folders hold what they held
// before or the finished outputs, never a temporary file; older outputs are
// never touched.
// - POSIX systems: SIGINT, SIGTERM, SIGHUP and SIGPIPE (a closed pipe on
//   standard output). The program then ends by the same signal with its
//   default action, so a shell sees status 128 + the signal's number. A
//   signal the program was started with ignored (nohup) stays ignored.
//   SIGXFSZ is ignored: a file over the size limit (ulimit -f) is a write
//   error, reported like a full disk.
// - Windows: Ctrl+C, Ctrl+Break and the console window's closing; the
//   program then ends with STATUS_CONTROL_C_EXIT (0xC000013A), the status
//   Windows gives a program ended by Ctrl+C.
void platform_install_interrupt_cleanup();

// ---- Console --------------------------------------------------------------

// printf for the lines that carry a path (UTF-8): on a console window the
// text is shown as the Unicode it is, whatever the console's code page;
// written to a file or a pipe it is the UTF-8 bytes. On POSIX systems it is
// printf itself.
int platform_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Writes text held as GBK (code page 936) bytes to standard output: as text
// a person can read when standard output is a console or terminal, as the
// GBK bytes themselves when it is a file or a pipe.
void platform_write_gbk(const uint8_t* text, size_t size);

// The wait after the usage text: the system's "press any key" where there is
// a person to press it. It never waits when standard input is a pipe, a file
// or closed.
void platform_pause_after_usage();

// True when standard error is a console or terminal that a person watches
// (pixfold-unfold shows its progress line only then).
bool platform_stderr_is_terminal();

// Called once before the program ends with the outcome of the run: where the
// program owns its console window alone (started by dropping files on its
// icon) and something failed, it waits for a key so the window stays open
// long enough to be read. Elsewhere it returns at once.
void platform_before_exit(bool any_failed);

// ---- Memory -----------------------------------------------------------------

// Advice that a large block, touched once front to back, is best backed by
// huge pages. Does nothing where the system has no such advice.
void platform_advise_huge_pages(void* block, size_t size);

// ---- Processors ---------------------------------------------------------------

// The processors this process may use at once, 1 or more: the ones its
// affinity mask allows (sched_getaffinity on Linux, the process affinity
// mask on Windows), not the machine's count, and on Linux no more than its
// cgroup v2 quota (cpu.max of its cgroup and of every cgroup above it)
// rounded up. A container given 1.5 of 64 processors gets 2 workers, not 64.
int platform_usable_cores();

// The parts of that rule that read text, apart from the system, so that
// each is tested on sample files (platform_cores.cpp, on every system):
// The cgroup v2 path of the process in the text of /proc/self/cgroup (the
// line "0::/path"), "/" for the root; false when there is none (cgroup v1
// alone).
bool platform_cgroup_v2_path(const std::string& proc_self_cgroup, std::string* path);
// The processors a cpu.max text allows ("QUOTA PERIOD", quota and period
// in microseconds): QUOTA / PERIOD rounded up, at least 1; 0 for no limit
// ("max ...") and for a text of another shape, which limits nothing.
int platform_cpu_max_cores(const std::string& cpu_max);

// ---- Folders (pixfold-tree) ---------------------------------------------------

enum PlatformEntryKind {
  platform_entry_missing = 0,  // nothing there (or it cannot be looked at)
  platform_entry_file = 1,     // a regular file
  platform_entry_folder = 2,
  platform_entry_other = 3,  // a device, a pipe, a socket, ...
};

struct PlatformEntry {
  int kind;          // a PlatformEntryKind: of the link itself, or of what it names when followed
  bool link;         // the name itself is a symbolic link (or a Windows junction)
  uint64_t size;     // bytes of a file
  int64_t modified;  // last modification, in 100 ns steps since an epoch of the system's
  // The last change of the file's status, in the same steps: a rename or a
  // new link sets it where the modification time stays (POSIX ctime; the
  // NTFS change time; the modification time where a file system keeps no
  // change time).
  int64_t changed;
};

// Looks at path; with follow, through a symbolic link to what it names
// (link is still set). A missing path is kind platform_entry_missing. Which
// file it is: platform_file_id.
void platform_entry_info(const char* path, bool follow, PlatformEntry* entry);

// Calls each with every name in the folder (UTF-8, no "." or ".."), in the
// system's order. False when the folder cannot be read.
bool platform_list_folder(const char* path, void (*each)(void* user, const char* name), void* user);

// Creates one folder; true when it exists as a folder afterwards.
bool platform_make_folder(const char* path);

// Removes one file (never a folder); true when it is gone.
bool platform_remove_file(const char* path);

// Removes one empty folder; true when it is gone.
bool platform_remove_folder(const char* path);

// ---- Folders held open (pixfold-tree's OUT) ---------------------------------
//
// A folder held open is reached again through its handle, not its name, so
// nothing done to the names above it (a folder renamed, replaced by a
// symbolic link) can move what the calls below touch. Below the folder the
// user named, every name is taken one component at a time and a symbolic
// link (on Windows any reparse point: a link, a junction, a mount point) is
// never followed: it is reported, removed or replaced as itself.

struct PlatformFolder {
#if defined(_WIN32)
  // Windows has no calls relative to a folder handle outside its native
  // layer, so names are full paths; what keeps them honest is that the
  // folder and every folder between OUT and it are held open, each with
  // FILE_FLAG_BACKUP_SEMANTICS and without FILE_SHARE_DELETE, so none of
  // them can be renamed, removed or replaced by a link while it is used.
  // Shared: a folder opened below this one holds these too.
  std::shared_ptr<void> handle;
  std::vector<std::shared_ptr<void>> above;  // the held folders from OUT down to the parent
  void* lock = nullptr;                      // the named mutex of platform_folder_lock, or null
  std::wstring path;                         // full, "\\?\"-prefixed
#else
  int fd = -1;  // O_DIRECTORY | O_CLOEXEC; -1 when none (a folder never opened, or closed)
#endif
};

enum PlatformAtResult {
  platform_at_ok = 0,
  platform_at_missing = 1,
  platform_at_link = 2,        // a symbolic link or reparse point by that name: never followed
  platform_at_wrong_kind = 3,  // a file where a folder is wanted, or the other way round
  platform_at_failed = 4,      // anything else (permissions, no space, a name not allowed, ...)
};

// Opens the folder at path, the user's own spelling: links in it are
// followed. platform_at_wrong_kind when it is not a folder.
int platform_folder_open(const char* path, PlatformFolder* folder);

// Opens the folder name (one component: no separator, not "." or "..") in
// parent, never following a link; with create, a missing one is made first.
int platform_folder_open_at(const PlatformFolder* parent, const char* name, bool create,
                            PlatformFolder* child);

// A second handle on the same folder, closed on its own (a lock is not
// carried over, and closing the copy does not release it).
bool platform_folder_duplicate(const PlatformFolder* folder, PlatformFolder* copy);

// Releases the handle (and a lock taken through it). Safe on a folder that
// failed to open.
void platform_folder_close(PlatformFolder* folder);

// The held folder's identity (see platform_file_id; link is false).
bool platform_folder_id(const PlatformFolder* folder, PlatformFileId* id);

// Looks at name in folder without following it: a link is kind
// platform_entry_other with link set. Missing: platform_entry_missing.
void platform_entry_at(const PlatformFolder* folder, const char* name, PlatformEntry* entry);

// platform_list_folder for a held folder.
bool platform_list_folder_at(const PlatformFolder* folder,
                             void (*each)(void* user, const char* name), void* user);

// platform_list_folder_at, each name with what the listing itself says of
// it, which costs no look: true for an entry that is surely not a folder
// (a file, a link, a device, as d_type tells on POSIX). False when it may
// be one, or the listing does not say (some file systems; Windows here):
// a look at the entry tells then.
bool platform_list_folder_kinds_at(const PlatformFolder* folder,
                                   void (*each)(void* user, const char* name, bool not_folder),
                                   void* user);

// Creates a new temporary file ".pixfold-" and six letters or digits in
// folder, registered for the interruption cleanup like platform_temp_create;
// temp->path holds the name alone. The folder stays open until the paired
// platform_temp_finish_at: the cleanup reaches the file through it.
bool platform_temp_create_at(const PlatformFolder* folder, PlatformTempFile* temp);

// platform_temp_finish for a file from platform_temp_create_at, renamed in
// one step over name in the same folder: a file or a link by that name is
// replaced (the link itself, never what it points to), a folder never.
bool platform_temp_finish_at(PlatformTempFile* temp, const PlatformFolder* folder, const char* name,
                             bool keep);

// Opens the file name in folder for reading ("rb"), never following a link:
// a reader that must stay inside the folder (an engine loading OUT) cannot
// be sent elsewhere by a link swapped in. platform_at_ok with *file set, or
// platform_at_missing, platform_at_link, platform_at_wrong_kind (a folder,
// a device, a pipe: anything but a regular file), platform_at_failed.
int platform_open_read_at(const PlatformFolder* folder, const char* name, FILE** file);

// Removes name in folder when it is a file or a link (the link itself);
// a missing name is platform_at_ok, a folder platform_at_wrong_kind.
int platform_remove_at(const PlatformFolder* folder, const char* name);

// Removes name in folder when it is an empty folder: platform_at_link for a
// link, platform_at_wrong_kind for a file or a folder that is not empty.
int platform_remove_folder_at(const PlatformFolder* folder, const char* name);

// Whether the folder at inner (links followed) is outer or lies anywhere
// below it, by identity: walks up from inner through each parent, held
// open, to the root. 1 inside, 0 not, -1 when a step cannot be opened (the
// caller cannot tell and refuses).
int platform_folder_inside(const char* inner, const PlatformFolder* outer);

enum PlatformLockResult {
  platform_lock_taken = 0,
  platform_lock_busy = 1,         // another holder has it (another process, or another handle)
  platform_lock_unavailable = 2,  // the file system or system cannot lock it (some network
                                  //   and FUSE file systems): nobody can tell who writes
};

// Takes the folder for this run, so that two runs never write one OUT at
// once: POSIX flock on the folder's own descriptor (no lock file is left
// behind), Windows a named mutex keyed by the folder's volume and index.
// Released by platform_folder_close or when the process ends.
int platform_folder_lock(PlatformFolder* folder);

// The process's current folder as an absolute UTF-8 path into buffer
// (capacity bytes). False when it cannot be had or does not fit.
bool platform_current_folder(char* buffer, size_t capacity);
