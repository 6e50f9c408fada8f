/* A stand-in for fstat, loaded with LD_PRELOAD by tests/tree_trust_test.py,
 * that makes a file look rewritten while it is being read, the way an
 * editor half-way through saving it does: every fstat of an open file whose
 * name ends with PIXFOLD_CHANGING_SUFFIX answers, then gives the file a new
 * modification time, so the next look at it (the reader's check after
 * reading) finds it changed. Linux only; built for the tests alone. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

typedef int (*FstatFunc)(int, struct stat64*);

static atomic_long bumps;

static int watched(int fd) {
  const char* suffix = getenv("PIXFOLD_CHANGING_SUFFIX");
  if (suffix == NULL || suffix[0] == '\0') return 0;
  char link[64], path[4096];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t n = readlink(link, path, sizeof path - 1);
  if (n <= 0) return 0;
  path[n] = '\0';
  size_t length = strlen(suffix);
  return (size_t)n >= length && strcmp(path + n - length, suffix) == 0;
}

int fstat64(int fd, struct stat64* st) {
  FstatFunc real = (FstatFunc)dlsym(RTLD_NEXT, "fstat64");
  int result = real(fd, st);
  if (result == 0 && S_ISREG(st->st_mode) && watched(fd)) {
    struct timespec times[2];
    times[0].tv_sec = 0;
    times[0].tv_nsec = UTIME_OMIT;
    times[1] = st->st_mtim;
    times[1].tv_nsec = (times[1].tv_nsec + 1000 + atomic_fetch_add(&bumps, 1)) % 1000000000;
    futimens(fd, times);
  }
  return result;
}
