#include "util/file.h"

#include <cstdio>

#include "platform/platform.h"
#include "util/alloc.h"

namespace {
FileReaderHook file_reader_hook = nullptr;
}

void set_file_reader(FileReaderHook hook) { file_reader_hook = hook; }

uint8_t* read_whole_file(const char* path, int32_t* size) {
  if (file_reader_hook != nullptr) return file_reader_hook(path, size);

  FILE* file = platform_fopen(path, "rb");
  if (file == nullptr) return nullptr;
  uint8_t* buffer = nullptr;
  int64_t length = -1;
  bool sized = platform_regular_file_size(file, &length);
  if (sized) {
    // One read straight into the buffer: no stdio buffer to allocate and no
    // seeks (a batch of small files pays for every system call).
    std::setvbuf(file, nullptr, _IONBF, 0);
  } else if (std::fseek(file, 0, SEEK_END) == 0) {
    length = std::ftell(file);
  }
  // A folder may open but cannot be sized (or seeks to a huge end).
  if (length >= 0 && length <= INT32_MAX && (sized || std::fseek(file, 0, SEEK_SET) == 0)) {
    // One byte more than asked for, so an empty file still gets a block that
    // track_free releases like any other.
    buffer = static_cast<uint8_t*>(track_alloc(static_cast<uint32_t>(length) + 1));
    if (buffer != nullptr) {
      // A file that shrank since it was sized is a failed read: the bytes
      // past what arrived would be undefined.
      size_t got = std::fread(buffer, 1, static_cast<size_t>(length), file);
      if (got == static_cast<size_t>(length) && !std::ferror(file)) {
        *size = static_cast<int32_t>(length);
      } else {
        track_free(buffer);
        buffer = nullptr;
      }
    }
  }
  std::fclose(file);
  return buffer;
}
