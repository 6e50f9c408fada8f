// The platform layer on Windows. Names arrive and travel through the program
// as UTF-8 and become UTF-16 only here, at the system's wide-character calls,
// so a name outside the console's code page (Chinese, accented, emoji) opens
// and is written like any other.
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/platform.h"
#include "platform/temp_registry.h"

namespace {

// Longest name the plain (not "\\?\"-prefixed) calls take: MAX_PATH less
// room for the NUL, and a folder's limit of MAX_PATH - 12 so that 8.3 names
// still fit inside it.
constexpr size_t kPlainPathLimit = MAX_PATH - 12;

bool to_wide(const char* utf8, int size, std::wstring* wide) {
  wide->clear();
  if (size == 0) return true;
  int count = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8, size, nullptr, 0);
  if (count <= 0) return false;
  wide->resize(static_cast<size_t>(count));
  return MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8, size, wide->data(), count) ==
         count;
}

// The UTF-16 name for a UTF-8 path. A name longer than the plain calls take
// is made absolute and given the "\\?\" prefix, which lifts the limit to
// about 32,767 characters (GetFullPathNameW also turns '/' into '\', which
// prefixed names require). False for text that is not UTF-8.
bool wide_path(const char* utf8, std::wstring* wide) {
  if (!to_wide(utf8, static_cast<int>(std::strlen(utf8)), wide)) return false;
  if (wide->size() < kPlainPathLimit || wide->rfind(L"\\\\?\\", 0) == 0) return true;
  DWORD needed = GetFullPathNameW(wide->c_str(), 0, nullptr, nullptr);
  if (needed == 0) return false;
  std::wstring full(needed, L'\0');
  DWORD got = GetFullPathNameW(wide->c_str(), needed, full.data(), nullptr);
  if (got == 0 || got >= needed) return false;
  full.resize(got);
  if (full.rfind(L"\\\\", 0) == 0) {
    *wide = L"\\\\?\\UNC\\" + full.substr(2);  // \\server\share\... (UNC)
  } else {
    *wide = L"\\\\?\\" + full;
  }
  return true;
}

// A console window, as opposed to a file, a pipe or the NUL device.
bool is_console(DWORD which) {
  HANDLE handle = GetStdHandle(which);
  DWORD mode;
  return handle != nullptr && handle != INVALID_HANDLE_VALUE && GetConsoleMode(handle, &mode) != 0;
}

// Writes text in the given code page to the console as UTF-16, which the
// console shows whatever its own code page is. Standard output's buffer is
// flushed first so the lines keep their order.
bool write_console(UINT code_page, const char* text, size_t size) {
  std::fflush(stdout);
  std::wstring wide;
  if (size > INT32_MAX) return false;
  int count = MultiByteToWideChar(code_page, 0, text, static_cast<int>(size), nullptr, 0);
  if (count <= 0) return size == 0;
  wide.resize(static_cast<size_t>(count));
  MultiByteToWideChar(code_page, 0, text, static_cast<int>(size), wide.data(), count);
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  const wchar_t* next = wide.data();
  DWORD left = static_cast<DWORD>(wide.size());
  while (left > 0) {
    DWORD written = 0;
    if (!WriteConsoleW(out, next, left, &written, nullptr) || written == 0) return false;
    next += written;
    left -= written;
  }
  return true;
}

// The command interpreter's "pause": its prompt, then one key.
void run_pause() {
  std::fflush(stdout);
  int ignored = std::system("pause");
  (void)ignored;  // a missing cmd.exe only means no wait
}

}  // namespace

bool platform_is_separator(char c) { return c == '/' || c == '\\'; }

FILE* platform_fopen(const char* path, const char* mode) {
  std::wstring wide_name;
  std::wstring wide_mode;
  if (!wide_path(path, &wide_name) ||
      !to_wide(mode, static_cast<int>(std::strlen(mode)), &wide_mode)) {
    return nullptr;
  }
  return _wfopen(wide_name.c_str(), wide_mode.c_str());
}

bool platform_regular_file_size(FILE* file, int64_t* size) {
  // Pipes and devices have no size here either: only disk files.
  HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(file)));
  LARGE_INTEGER length;
  if (handle == INVALID_HANDLE_VALUE || GetFileType(handle) != FILE_TYPE_DISK ||
      !GetFileSizeEx(handle, &length)) {
    return false;
  }
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(handle, &info) ||
      (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    return false;
  }
  *size = length.QuadPart;
  return true;
}

namespace {

// Kind, size and times of what an open handle holds. With reparse_is_link,
// a reparse point (opened as itself) is a link: kind platform_entry_other,
// never what it points to.
bool fill_entry(HANDLE handle, bool reparse_is_link, PlatformEntry* entry) {
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(handle, &info)) return false;
  if (reparse_is_link && (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    entry->link = true;
    entry->kind = platform_entry_other;
  } else if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    entry->kind = platform_entry_folder;
  } else {
    entry->kind =
        GetFileType(handle) == FILE_TYPE_DISK ? platform_entry_file : platform_entry_other;
  }
  entry->size = uint64_t{info.nFileSizeHigh} << 32 | info.nFileSizeLow;
  entry->modified = static_cast<int64_t>(uint64_t{info.ftLastWriteTime.dwHighDateTime} << 32 |
                                         info.ftLastWriteTime.dwLowDateTime);
  FILE_BASIC_INFO basic;
  bool has_change = GetFileInformationByHandleEx(handle, FileBasicInfo, &basic, sizeof basic) != 0;
  entry->changed = has_change ? basic.ChangeTime.QuadPart : entry->modified;
  return true;
}

}  // namespace

bool platform_file_info(FILE* file, PlatformEntry* entry) {
  *entry = {};
  HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(file)));
  return handle != INVALID_HANDLE_VALUE && fill_entry(handle, false, entry);
}

int platform_printf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  int result;
  if (!is_console(STD_OUTPUT_HANDLE)) {
    result = std::vprintf(format, args);
  } else {
    char line[1024];
    va_list again;
    va_copy(again, args);
    result = std::vsnprintf(line, sizeof line, format, args);
    if (result >= 0 && static_cast<size_t>(result) < sizeof line) {
      if (!write_console(CP_UTF8, line, static_cast<size_t>(result))) result = -1;
    } else if (result >= 0) {
      std::string longer(static_cast<size_t>(result) + 1, '\0');
      std::vsnprintf(longer.data(), longer.size(), format, again);
      if (!write_console(CP_UTF8, longer.data(), static_cast<size_t>(result))) result = -1;
    }
    va_end(again);
  }
  va_end(args);
  return result;
}

namespace {

// A symbolic link or a junction at the path itself. Other reparse points
// (cloud placeholders, deduplicated files) are plain files to a reader; the
// tag, which the directory listing carries, tells. When it cannot be read
// the answer is the cautious one.
bool is_link(const std::wstring& wide) {
  DWORD attributes = GetFileAttributesW(wide.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
    return false;
  }
  WIN32_FIND_DATAW found;
  HANDLE search = FindFirstFileW(wide.c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return true;
  FindClose(search);
  return found.dwReserved0 == IO_REPARSE_TAG_SYMLINK ||
         found.dwReserved0 == IO_REPARSE_TAG_MOUNT_POINT;
}

}  // namespace

bool platform_file_id(const char* path, PlatformFileId* id) {
  *id = {};
  std::wstring wide;
  if (!wide_path(path, &wide)) return false;
  id->link = is_link(wide);
  // Attributes only, shared in every way, so that a file another program
  // holds open is still examined and nobody is kept from it meanwhile;
  // FILE_FLAG_BACKUP_SEMANTICS lets a folder be opened too. Links and
  // junctions are followed, as a read of the path would.
  HANDLE handle = CreateFileW(wide.c_str(), FILE_READ_ATTRIBUTES,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return false;
  BY_HANDLE_FILE_INFORMATION info;
  bool known = GetFileInformationByHandle(handle, &info) != 0;
  CloseHandle(handle);
  // Some network file systems give every file the index 0: no identity at
  // all, which callers must not take for one file.
  if (!known || (info.nFileIndexHigh == 0 && info.nFileIndexLow == 0)) return false;
  id->volume = info.dwVolumeSerialNumber;
  id->index = uint64_t{info.nFileIndexHigh} << 32 | info.nFileIndexLow;
  return true;
}

bool platform_same_file(const PlatformFileId& a, const PlatformFileId& b) {
  return a.volume == b.volume && a.index == b.index;
}

namespace {

// The names of the registered temporary files, by registry slot, as
// DeleteFileW takes them: written by the slot's owner before it is armed,
// read by the console handler.
constexpr size_t kSlotPathCapacity = kPlatformPathCapacity + 64;
wchar_t slot_paths[kTempRegistrySlots][kSlotPathCapacity];

void pause_briefly() { Sleep(1); }

// The file is open on another thread: it was opened with FILE_SHARE_DELETE,
// so the name goes now and the file with the process's handles.
void remove_slot(int slot) { DeleteFileW(slot_paths[slot]); }

// Windows runs the handler on a thread of its own while the others go on.
// The program ends with TerminateProcess rather than ExitProcess: ExitProcess
// would flush the C runtime's streams, whose locks a thread it has just
// stopped may hold.
BOOL WINAPI on_console_event(DWORD event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT) {
    return FALSE;
  }
  temp_registry_interrupt(pause_briefly, remove_slot);
  TerminateProcess(GetCurrentProcess(), STATUS_CONTROL_C_EXIT);
  return TRUE;
}

// Creates the file at wide (which must be new) as temp's stream inside an
// open window and arms slot. *clash: the name was taken, try another.
bool create_wide(const std::wstring& wide, PlatformTempFile* temp, int slot, bool* clash) {
  *clash = false;
  if (wide.size() >= kSlotPathCapacity) return false;
  // CREATE_NEW never opens a file that is already there (nor, with
  // FILE_FLAG_OPEN_REPARSE_POINT, what a link by that name points to); the
  // default security gives the folder's inherited permissions, as a plain
  // create.
  HANDLE handle = CreateFileW(wide.c_str(), GENERIC_WRITE, FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    *clash = GetLastError() == ERROR_FILE_EXISTS || GetLastError() == ERROR_ALREADY_EXISTS;
    return false;
  }
  // Armed as soon as the file exists: the CRT calls below take locks that
  // other threads may hold while the interruption's handler waits.
  std::memcpy(slot_paths[slot], wide.c_str(), (wide.size() + 1) * sizeof(wchar_t));
  temp_registry_arm(slot);
  int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_WRONLY | _O_BINARY);
  if (fd < 0) {
    CloseHandle(handle);
    DeleteFileW(wide.c_str());
    return false;
  }
  temp->file = _fdopen(fd, "wb");
  if (temp->file == nullptr) {
    _close(fd);
    DeleteFileW(wide.c_str());
    return false;
  }
  return true;
}

// Creates the file with the next free name inside an open window and arms
// its slot.
bool create_registered(PlatformTempFile* temp, size_t folder_length, const char* target, int slot) {
  // Threads make names at once.
  static std::atomic<unsigned> serial{0};
  for (int attempt = 0; attempt < 100; attempt++) {
    int written = std::snprintf(
        temp->path, sizeof temp->path, "%.*s.pixfold-%lx-%x", static_cast<int>(folder_length),
        target, static_cast<unsigned long>(GetCurrentProcessId()),
        static_cast<unsigned>((GetTickCount() ^ (serial.fetch_add(1) * 0x9E3779B9u)) & 0xFFFFFFu));
    if (written < 0 || static_cast<size_t>(written) >= sizeof temp->path) return false;
    std::wstring wide;
    if (!wide_path(temp->path, &wide)) return false;
    bool clash;
    if (create_wide(wide, temp, slot, &clash)) return true;
    if (!clash) return false;
  }
  return false;
}

// Closes temp's stream and moves wide_temp over wide_target, or removes it.
bool finish_wide(PlatformTempFile* temp, const std::wstring& wide_temp,
                 const std::wstring& wide_target, bool keep) {
  bool closed = temp->file != nullptr && std::fclose(temp->file) == 0;
  temp->file = nullptr;
  // During an interruption the handler removes the file; nothing else may
  // happen to it.
  if (!temp_registry_enter()) return false;
  bool replaced = false;
  if (keep && closed) {
    // A read-only output is one the user asked to keep: Windows refuses to
    // replace it, and the check makes every file system (and Wine) agree.
    DWORD attributes = GetFileAttributesW(wide_target.c_str());
    bool read_only =
        attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) != 0;
    // One step: either the old bytes or the new ones, never a mixture. An
    // output held open by another program makes the move fail.
    replaced = !read_only && MoveFileExW(wide_temp.c_str(), wide_target.c_str(),
                                         MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
  }
  if (!replaced) DeleteFileW(wide_temp.c_str());
  if (temp->slot >= 0) temp_registry_release(temp->slot);
  temp->slot = -1;
  temp_registry_leave();
  return replaced;
}

}  // namespace

void platform_install_interrupt_cleanup() { SetConsoleCtrlHandler(on_console_event, TRUE); }

bool platform_temp_create(const char* target, PlatformTempFile* temp) {
  temp->file = nullptr;
  temp->slot = -1;
  // The folder part ends at the last separator, or at the colon of a
  // drive-relative name such as "C:logo_png.jpg".
  size_t folder_length = 0;
  for (size_t i = 0; target[i] != '\0'; i++) {
    if (platform_is_separator(target[i]) || target[i] == ':') folder_length = i + 1;
  }
  if (!temp_registry_enter()) return false;
  int slot = temp_registry_claim();
  bool created = slot >= 0 && create_registered(temp, folder_length, target, slot);
  if (created) {
    temp->slot = slot;
  } else if (slot >= 0) {
    temp_registry_release(slot);
  }
  temp_registry_leave();
  return created;
}

bool platform_temp_finish(PlatformTempFile* temp, const char* target, bool keep) {
  // The temporary name converted when it was made, so it converts again.
  std::wstring wide_temp;
  std::wstring wide_target;
  wide_path(temp->path, &wide_temp);
  return finish_wide(temp, wide_temp, wide_target, keep && wide_path(target, &wide_target));
}

void platform_write_gbk(const uint8_t* text, size_t size) {
  if (is_console(STD_OUTPUT_HANDLE) &&
      write_console(936, reinterpret_cast<const char*>(text), size)) {
    return;
  }
  std::fwrite(text, 1, size, stdout);
}

// The pause is the command interpreter's own, run where a person can answer
// it: standard input is a console. A pipe, a file, the NUL device or no
// input at all never waits, so a script never hangs on it.
void platform_pause_after_usage() {
  if (is_console(STD_INPUT_HANDLE)) run_pause();
}

bool platform_stderr_is_terminal() { return is_console(STD_ERROR_HANDLE); }

// A console window that the program owns alone was opened for it by the
// system, as when files are dropped on its icon in Explorer; it closes as
// soon as the program ends. A console started from cmd, PowerShell or a
// script also lists the shell among its processes, so the count tells the
// two apart (and with no console at all it is 0).
void platform_before_exit(bool any_failed) {
  if (!any_failed || !is_console(STD_INPUT_HANDLE)) return;
  DWORD processes[2];
  if (GetConsoleProcessList(processes, 2) == 1) run_pause();
}

// Windows has large pages only for processes holding a special privilege;
// there is nothing to advise.
void platform_advise_huge_pages(void*, size_t) {}

// ---- Processors ---------------------------------------------------------------

// The process affinity mask: what a "start /affinity" or a job object left
// this process. It covers one processor group (64 processors), which is
// what the process's threads run on unless they are moved.
int platform_usable_cores() {
  DWORD_PTR process_mask = 0, system_mask = 0;
  if (GetProcessAffinityMask(GetCurrentProcess(), &process_mask, &system_mask) &&
      process_mask != 0) {
    int cores = 0;
    for (; process_mask != 0; process_mask &= process_mask - 1) cores++;
    return cores;
  }
  SYSTEM_INFO info;
  GetSystemInfo(&info);
  return info.dwNumberOfProcessors > 0 ? static_cast<int>(info.dwNumberOfProcessors) : 1;
}

// ---- Folders -------------------------------------------------------------------

namespace {

std::string to_utf8(const wchar_t* wide) {
  int count = WideCharToMultiByte(CP_UTF8, 0, wide, -1, nullptr, 0, nullptr, nullptr);
  if (count <= 1) return std::string();
  std::string utf8(static_cast<size_t>(count), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide, -1, utf8.data(), count, nullptr, nullptr);
  utf8.resize(static_cast<size_t>(count - 1));
  return utf8;
}

}  // namespace

void platform_entry_info(const char* path, bool follow, PlatformEntry* entry) {
  *entry = {};
  std::wstring wide;
  if (!wide_path(path, &wide)) return;
  DWORD attributes = GetFileAttributesW(wide.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return;
  entry->link = (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
  DWORD flags = FILE_FLAG_BACKUP_SEMANTICS;  // folders open only with this
  if (entry->link && !follow) flags |= FILE_FLAG_OPEN_REPARSE_POINT;
  HANDLE handle = CreateFileW(wide.c_str(), FILE_READ_ATTRIBUTES,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, flags, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return;
  fill_entry(handle, !follow, entry);
  CloseHandle(handle);
}

namespace {

// Every name a search pattern ("folder\\*") finds but "." and "..".
bool list_names(const std::wstring& wide, void (*each)(void* user, const char* name), void* user) {
  WIN32_FIND_DATAW found;
  HANDLE search =
      FindFirstFileExW(wide.c_str(), FindExInfoBasic, &found, FindExSearchNameMatch, nullptr, 0);
  if (search == INVALID_HANDLE_VALUE) return GetLastError() == ERROR_FILE_NOT_FOUND;
  do {
    if (std::wcscmp(found.cFileName, L".") == 0 || std::wcscmp(found.cFileName, L"..") == 0) {
      continue;
    }
    std::string name = to_utf8(found.cFileName);
    if (!name.empty()) each(user, name.c_str());
  } while (FindNextFileW(search, &found));
  FindClose(search);
  return true;
}

}  // namespace

bool platform_list_folder(const char* path, void (*each)(void* user, const char* name),
                          void* user) {
  std::wstring wide;
  if (!wide_path(path, &wide)) return false;
  if (!wide.empty() && wide.back() != L'\\' && wide.back() != L'/') wide += L'\\';
  wide += L'*';
  return list_names(wide, each, user);
}

bool platform_make_folder(const char* path) {
  std::wstring wide;
  if (!wide_path(path, &wide)) return false;
  if (CreateDirectoryW(wide.c_str(), nullptr)) return true;
  DWORD attributes = GetFileAttributesW(wide.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

bool platform_remove_file(const char* path) {
  std::wstring wide;
  if (!wide_path(path, &wide)) return false;
  return DeleteFileW(wide.c_str()) || GetLastError() == ERROR_FILE_NOT_FOUND ||
         GetLastError() == ERROR_PATH_NOT_FOUND;
}

bool platform_remove_folder(const char* path) {
  std::wstring wide;
  if (!wide_path(path, &wide)) return false;
  return RemoveDirectoryW(wide.c_str()) || GetLastError() == ERROR_FILE_NOT_FOUND ||
         GetLastError() == ERROR_PATH_NOT_FOUND;
}

// ---- Folders held open -------------------------------------------------------

namespace {

// What a held folder is opened for: its listing and attributes. Without
// FILE_SHARE_DELETE, so that it cannot be renamed or removed meanwhile.
constexpr DWORD kFolderAccess = FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES;
constexpr DWORD kFolderShare = FILE_SHARE_READ | FILE_SHARE_WRITE;

std::shared_ptr<void> hold(HANDLE handle) {
  return std::shared_ptr<void>(handle, [](void* h) { CloseHandle(static_cast<HANDLE>(h)); });
}

// One component: not empty, "." or "..", and nothing Windows reads as a
// separator, a drive or a stream (':').
bool single_name(const char* name, std::wstring* wide) {
  if (name[0] == '\0' || std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0 ||
      std::strpbrk(name, "/\\:") != nullptr) {
    return false;
  }
  return to_wide(name, static_cast<int>(std::strlen(name)), wide);
}

// folder's full name joined with name; false for a name that is not one
// component.
bool child_path(const PlatformFolder* folder, const char* name, std::wstring* full) {
  std::wstring wide;
  if (!single_name(name, &wide)) return false;
  *full = folder->path;
  if (full->empty() || full->back() != L'\\') *full += L'\\';
  *full += wide;
  return true;
}

bool is_missing_error(DWORD error) {
  return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
}

// The held handle's own full name, "\\?\"-prefixed; the name the folder
// was opened by, made absolute, where the system cannot say.
std::wstring final_path(HANDLE handle, const std::wstring& opened) {
  DWORD needed = GetFinalPathNameByHandleW(handle, nullptr, 0, FILE_NAME_NORMALIZED);
  if (needed > 0) {
    std::wstring path(needed, L'\0');
    DWORD got = GetFinalPathNameByHandleW(handle, path.data(), needed, FILE_NAME_NORMALIZED);
    if (got > 0 && got < needed) {
      path.resize(got);
      return path;
    }
  }
  DWORD size = GetFullPathNameW(opened.c_str(), 0, nullptr, nullptr);
  std::wstring full(size, L'\0');
  DWORD got = size == 0 ? 0 : GetFullPathNameW(opened.c_str(), size, full.data(), nullptr);
  full.resize(got < size ? got : 0);
  if (full.rfind(L"\\\\?\\", 0) == 0) return full;
  if (full.rfind(L"\\\\", 0) == 0) return L"\\\\?\\UNC\\" + full.substr(2);
  return L"\\\\?\\" + full;
}

// Opens a folder for holding; with no_follow a link by that name is opened
// as itself (and then refused by the caller).
HANDLE open_folder_handle(const std::wstring& wide, bool no_follow) {
  DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | (no_follow ? FILE_FLAG_OPEN_REPARSE_POINT : 0);
  return CreateFileW(wide.c_str(), kFolderAccess, kFolderShare, nullptr, OPEN_EXISTING, flags,
                     nullptr);
}

// Attributes of full, read without following; INVALID_FILE_ATTRIBUTES when
// there is nothing (or it cannot be looked at).
DWORD attributes_of(const std::wstring& full) { return GetFileAttributesW(full.c_str()); }

int classify(const std::wstring& full, bool folder_wanted) {
  DWORD attributes = attributes_of(full);
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    return is_missing_error(GetLastError()) ? platform_at_missing : platform_at_failed;
  }
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return platform_at_link;
  if (((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) != folder_wanted) {
    return platform_at_wrong_kind;
  }
  return platform_at_failed;
}

void clear_folder(PlatformFolder* folder) {
  folder->handle.reset();
  folder->above.clear();
  folder->lock = nullptr;
  folder->path.clear();
}

// The root of a full "\\?\" name: "\\?\C:\", "\\?\UNC\server\share\" or
// "\\?\Volume{...}\"; its length, 0 when the name has no such root.
size_t root_length(const std::wstring& path) {
  size_t skip;
  size_t parts;
  if (path.rfind(L"\\\\?\\UNC\\", 0) == 0) {
    skip = 8;
    parts = 2;
  } else if (path.rfind(L"\\\\?\\", 0) == 0) {
    skip = 4;
    parts = 1;
  } else {
    return 0;
  }
  size_t at = skip;
  for (size_t i = 0; i < parts; i++) {
    at = path.find(L'\\', at);
    if (at == std::wstring::npos) return 0;
    at++;
  }
  return at;
}

bool same_identity(const BY_HANDLE_FILE_INFORMATION& a, const BY_HANDLE_FILE_INFORMATION& b) {
  return a.dwVolumeSerialNumber == b.dwVolumeSerialNumber && a.nFileIndexHigh == b.nFileIndexHigh &&
         a.nFileIndexLow == b.nFileIndexLow;
}

}  // namespace

int platform_folder_open(const char* path, PlatformFolder* folder) {
  clear_folder(folder);
  std::wstring wide;
  if (!wide_path(path, &wide)) return platform_at_failed;
  HANDLE handle = open_folder_handle(wide, false);
  if (handle == INVALID_HANDLE_VALUE) {
    return is_missing_error(GetLastError()) ? platform_at_missing : platform_at_failed;
  }
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(handle, &info)) {
    CloseHandle(handle);
    return platform_at_failed;
  }
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    CloseHandle(handle);
    return platform_at_wrong_kind;
  }
  folder->path = final_path(handle, wide);
  folder->handle = hold(handle);
  return platform_at_ok;
}

int platform_folder_open_at(const PlatformFolder* parent, const char* name, bool create,
                            PlatformFolder* child) {
  clear_folder(child);
  std::wstring full;
  if (!child_path(parent, name, &full)) return platform_at_failed;
  // FILE_FLAG_OPEN_REPARSE_POINT opens a link or junction as itself, which
  // the attributes below then refuse: a link is never entered.
  HANDLE handle = open_folder_handle(full, true);
  if (handle == INVALID_HANDLE_VALUE && is_missing_error(GetLastError()) && create) {
    if (!CreateDirectoryW(full.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
      return classify(full, true);
    }
    handle = open_folder_handle(full, true);
  }
  if (handle == INVALID_HANDLE_VALUE) return classify(full, true);
  BY_HANDLE_FILE_INFORMATION info;
  int result = platform_at_ok;
  if (!GetFileInformationByHandle(handle, &info)) {
    result = platform_at_failed;
  } else if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    result = platform_at_link;
  } else if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    result = platform_at_wrong_kind;
  }
  if (result != platform_at_ok) {
    CloseHandle(handle);
    return result;
  }
  child->handle = hold(handle);
  child->above = parent->above;
  child->above.push_back(parent->handle);
  child->path = full;
  return platform_at_ok;
}

bool platform_folder_duplicate(const PlatformFolder* folder, PlatformFolder* copy) {
  clear_folder(copy);
  copy->handle = folder->handle;
  copy->above = folder->above;
  copy->path = folder->path;
  return copy->handle != nullptr;
}

void platform_folder_close(PlatformFolder* folder) {
  if (folder->lock != nullptr) CloseHandle(static_cast<HANDLE>(folder->lock));
  clear_folder(folder);
}

bool platform_folder_id(const PlatformFolder* folder, PlatformFileId* id) {
  *id = {};
  BY_HANDLE_FILE_INFORMATION info;
  if (folder->handle == nullptr ||
      !GetFileInformationByHandle(static_cast<HANDLE>(folder->handle.get()), &info) ||
      (info.nFileIndexHigh == 0 && info.nFileIndexLow == 0)) {
    return false;
  }
  id->volume = info.dwVolumeSerialNumber;
  id->index = uint64_t{info.nFileIndexHigh} << 32 | info.nFileIndexLow;
  return true;
}

void platform_entry_at(const PlatformFolder* folder, const char* name, PlatformEntry* entry) {
  *entry = {};
  std::wstring full;
  if (!child_path(folder, name, &full)) return;
  HANDLE handle = CreateFileW(
      full.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return;
  fill_entry(handle, true, entry);
  CloseHandle(handle);
}

bool platform_list_folder_at(const PlatformFolder* folder,
                             void (*each)(void* user, const char* name), void* user) {
  std::wstring pattern = folder->path;
  if (pattern.empty() || pattern.back() != L'\\') pattern += L'\\';
  pattern += L'*';
  return list_names(pattern, each, user);
}

// The listing's attributes would tell, but a look at each entry is what
// the rest of this layer trusts on Windows: nothing is said here.
bool platform_list_folder_kinds_at(const PlatformFolder* folder,
                                   void (*each)(void* user, const char* name, bool not_folder),
                                   void* user) {
  struct Pass {
    void (*each)(void*, const char*, bool);
    void* user;
  } pass = {each, user};
  auto plain = [](void* p, const char* name) {
    Pass* q = static_cast<Pass*>(p);
    q->each(q->user, name, false);
  };
  return platform_list_folder_at(folder, plain, &pass);
}

bool platform_temp_create_at(const PlatformFolder* folder, PlatformTempFile* temp) {
  temp->file = nullptr;
  temp->slot = -1;
  if (!temp_registry_enter()) return false;
  int slot = temp_registry_claim();
  bool created = false;
  // ".pixfold-" and six letters or digits, as on every system, so that a
  // later run knows its own stale files by name.
  static const char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  // Threads make names at once.
  static std::atomic<unsigned> serial{0};
  for (int attempt = 0; slot >= 0 && attempt < 100 && !created; attempt++) {
    uint64_t z = (uint64_t{GetCurrentProcessId()} << 32 ^ GetTickCount()) +
                 0x9E3779B97F4A7C15u * (serial.fetch_add(1) + 1);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
    z ^= z >> 31;
    std::strcpy(temp->path, ".pixfold-XXXXXX");
    for (int i = 0; i < 6; i++) {
      temp->path[9 + i] = kLetters[z % 62];
      z /= 62;
    }
    std::wstring full;
    bool clash = false;
    created = child_path(folder, temp->path, &full) && create_wide(full, temp, slot, &clash);
    if (!created && !clash) break;
  }
  if (created) {
    temp->slot = slot;
  } else if (slot >= 0) {
    temp_registry_release(slot);
  }
  temp_registry_leave();
  return created;
}

bool platform_temp_finish_at(PlatformTempFile* temp, const PlatformFolder* folder, const char* name,
                             bool keep) {
  std::wstring wide_temp;
  std::wstring wide_target;
  child_path(folder, temp->path, &wide_temp);
  if (keep && child_path(folder, name, &wide_target)) {
    DWORD attributes = attributes_of(wide_target);
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      // A folder is never replaced; a link or junction to one is removed as
      // itself first, since no move replaces a name that is a folder.
      keep = (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 &&
             RemoveDirectoryW(wide_target.c_str()) != 0;
    }
  } else {
    keep = false;
  }
  return finish_wide(temp, wide_temp, wide_target, keep);
}

int platform_open_read_at(const PlatformFolder* folder, const char* name, FILE** file) {
  *file = nullptr;
  std::wstring full;
  if (!child_path(folder, name, &full)) return platform_at_failed;
  // FILE_FLAG_OPEN_REPARSE_POINT opens a link as itself, which the
  // attributes below then refuse: what it points to is never read.
  HANDLE handle = CreateFileW(full.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return classify(full, false);
  BY_HANDLE_FILE_INFORMATION info;
  int result = platform_at_ok;
  if (!GetFileInformationByHandle(handle, &info)) {
    result = platform_at_failed;
  } else if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    result = platform_at_link;
  } else if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ||
             GetFileType(handle) != FILE_TYPE_DISK) {
    result = platform_at_wrong_kind;
  }
  if (result != platform_at_ok) {
    CloseHandle(handle);
    return result;
  }
  int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_RDONLY | _O_BINARY);
  if (fd < 0) {
    CloseHandle(handle);
    return platform_at_failed;
  }
  *file = _fdopen(fd, "rb");
  if (*file == nullptr) {
    _close(fd);
    return platform_at_failed;
  }
  return platform_at_ok;
}

int platform_remove_at(const PlatformFolder* folder, const char* name) {
  std::wstring full;
  if (!child_path(folder, name, &full)) return platform_at_failed;
  DWORD attributes = attributes_of(full);
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    return is_missing_error(GetLastError()) ? platform_at_ok : platform_at_failed;
  }
  bool folder_kind = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0 && folder_kind) {
    return platform_at_wrong_kind;
  }
  // A link or junction to a folder is itself a folder entry: RemoveDirectoryW
  // removes the link, never what it points to. DeleteFileW refuses folders.
  bool removed = folder_kind ? RemoveDirectoryW(full.c_str()) : DeleteFileW(full.c_str());
  if (removed || is_missing_error(GetLastError())) return platform_at_ok;
  return platform_at_failed;
}

int platform_remove_folder_at(const PlatformFolder* folder, const char* name) {
  std::wstring full;
  if (!child_path(folder, name, &full)) return platform_at_failed;
  DWORD attributes = attributes_of(full);
  if (attributes == INVALID_FILE_ATTRIBUTES) return classify(full, true);
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return platform_at_link;
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) return platform_at_wrong_kind;
  if (RemoveDirectoryW(full.c_str())) return platform_at_ok;
  if (GetLastError() == ERROR_DIR_NOT_EMPTY) return platform_at_wrong_kind;
  return is_missing_error(GetLastError()) ? platform_at_missing : platform_at_failed;
}

int platform_folder_inside(const char* inner, const PlatformFolder* outer) {
  BY_HANDLE_FILE_INFORMATION target;
  if (outer->handle == nullptr ||
      !GetFileInformationByHandle(static_cast<HANDLE>(outer->handle.get()), &target)) {
    return -1;
  }
  PlatformFolder start;
  if (platform_folder_open(inner, &start) != platform_at_ok) return -1;
  // Walks up the held folder's own full name, each folder on the way held
  // until the walk ends, so nothing can be renamed under it meanwhile.
  std::vector<std::shared_ptr<void>> held = {start.handle};
  std::wstring path = start.path;
  size_t root = root_length(path);
  int result = -1;
  for (;;) {
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(static_cast<HANDLE>(held.back().get()), &info)) break;
    if (same_identity(info, target)) {
      result = 1;
      break;
    }
    if (root == 0) break;  // no name to walk up: cannot tell
    if (path.size() <= root) {
      result = 0;  // the root was the last step
      break;
    }
    size_t cut = path.rfind(L'\\');
    path.resize(cut >= root ? cut : root);
    HANDLE up = open_folder_handle(path, false);
    if (up == INVALID_HANDLE_VALUE) break;
    held.push_back(hold(up));
  }
  platform_folder_close(&start);
  return result;
}

int platform_folder_lock(PlatformFolder* folder) {
  PlatformFileId id;
  if (folder->lock != nullptr) return platform_lock_busy;
  if (!platform_folder_id(folder, &id)) return platform_lock_unavailable;
  // One name per folder on this machine, whatever it is called: its volume
  // and index. The mutex lives while any handle to it is open, so the
  // second to create it, in any process, learns that it exists.
  std::wstring key = L"pixfold-out-";
  for (uint64_t part : {id.volume, id.index}) {
    for (int shift = 60; shift >= 0; shift -= 4) key += L"0123456789abcdef"[(part >> shift) & 15];
    key += L'-';
  }
  for (const wchar_t* space : {L"Global\\", L"Local\\"}) {
    std::wstring name = space + key;
    HANDLE mutex = CreateMutexW(nullptr, FALSE, name.c_str());
    if (mutex == nullptr) {
      // Another user's mutex refuses us: held. The global name space
      // closed to this process: the session's will do.
      if (GetLastError() == ERROR_ACCESS_DENIED) return platform_lock_busy;
      continue;
    }
    if (GetLastError() == ERROR_ALREADY_EXISTS) {
      CloseHandle(mutex);
      return platform_lock_busy;
    }
    folder->lock = mutex;
    return platform_lock_taken;
  }
  return platform_lock_unavailable;
}

bool platform_current_folder(char* buffer, size_t capacity) {
  DWORD needed = GetCurrentDirectoryW(0, nullptr);
  if (needed == 0) return false;
  std::wstring wide(needed, L'\0');
  DWORD got = GetCurrentDirectoryW(needed, wide.data());
  if (got == 0 || got >= needed) return false;
  wide.resize(got);
  std::string utf8 = to_utf8(wide.c_str());
  if (utf8.empty() || utf8.size() >= capacity) return false;
  std::memcpy(buffer, utf8.c_str(), utf8.size() + 1);
  return true;
}

std::string platform_name_key(const std::string& name) {
  std::wstring wide;
  if (!to_wide(name.data(), static_cast<int>(name.size()), &wide) || wide.empty()) return name;
  std::wstring upper(wide.size(), L'\0');
  int made = LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_UPPERCASE, wide.data(),
                           static_cast<int>(wide.size()), upper.data(),
                           static_cast<int>(upper.size()), nullptr, nullptr, 0);
  if (made <= 0) return name;
  upper.resize(static_cast<size_t>(made));
  return to_utf8(upper.c_str());
}
