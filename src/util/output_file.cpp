#include "util/output_file.h"

#include <cstdlib>

namespace {

constexpr size_t kLargeBuffer = 1 << 16;

// Records a file just begun (created: whether its temporary file was made)
// and sets its stream's buffering. A large buffer that cannot be had leaves
// stdio's own: slower, never wrong.
bool begun(OutputFile* file, const PlatformFolder* folder, bool created, int buffer) {
  file->folder = folder;
  file->buffer = nullptr;
  file->open = created;
  if (!created) return false;
  if (buffer == output_file_buffer_none) {
    std::setvbuf(file->temp.file, nullptr, _IONBF, 0);
  } else if (buffer == output_file_buffer_large) {
    file->buffer = static_cast<char*>(std::malloc(kLargeBuffer));
    if (file->buffer != nullptr) std::setvbuf(file->temp.file, file->buffer, _IOFBF, kLargeBuffer);
  }
  return true;
}

}  // namespace

bool output_file_begin(OutputFile* file, const char* target, int buffer) {
  return begun(file, nullptr, platform_temp_create(target, &file->temp), buffer);
}

bool output_file_begin_at(OutputFile* file, const PlatformFolder* folder, int buffer) {
  return begun(file, folder, platform_temp_create_at(folder, &file->temp), buffer);
}

bool output_file_write(OutputFile* file, const void* data, size_t size) {
  if (!file->open) return false;
  return size == 0 || std::fwrite(data, 1, size, file->temp.file) == size;
}

bool output_file_finish(OutputFile* file, const char* target, bool keep) {
  if (!file->open) return false;
  file->open = false;
  // A write error may have been buffered: only the flush and the stream's
  // error flag tell whether every byte reached the system (the close, which
  // the platform layer checks too, comes after).
  bool complete = keep && std::fflush(file->temp.file) == 0 && std::ferror(file->temp.file) == 0;
  bool replaced = file->folder != nullptr
                      ? platform_temp_finish_at(&file->temp, file->folder, target, complete)
                      : platform_temp_finish(&file->temp, target, complete);
  // The stream is closed now: its buffer may go.
  std::free(file->buffer);
  file->buffer = nullptr;
  return replaced;
}

void output_file_abandon(OutputFile* file) {
  // Without keep, the platform layer never looks at the target.
  output_file_finish(file, "", false);
}

bool output_file_write_whole(const char* target, const void* data, size_t size) {
  OutputFile file;
  if (!output_file_begin(&file, target, output_file_buffer_none)) return false;
  return output_file_finish(&file, target, output_file_write(&file, data, size));
}
