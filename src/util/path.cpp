/*
 * Both functions look for folder separators with platform_is_separator, strip_extension from the
 * end of the path and path_file_name from its start.
 */
#include "util/path.h"

#include <cstring>

#include "platform/platform.h"

int strip_extension(char* destination, const char* source) {
  size_t n = std::strlen(source);
  // Positions n − 2 down to 0; the last character is never examined.
  for (size_t k = n >= 2 ? n - 1 : 0; k-- > 0;) {
    if (platform_is_separator(source[k])) break;
    if (source[k] == '.') {
      // A leading dot counts too: ".png" is cut at k = 0 to an empty string.
      std::memcpy(destination, source, k);
      destination[k] = '\0';
      return 0;
    }
  }
  std::memcpy(destination, source, n + 1);
  return 0;
}

const char* path_file_name(const char* path) {
  const char* name = path;
  for (const char* p = path; *p != '\0'; p++) {
    if (platform_is_separator(*p)) name = p + 1;
  }
  return name;
}
