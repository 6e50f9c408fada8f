/* A stand-in for pthread_create, loaded with LD_PRELOAD by
 * tests/fault_process_test.py, that refuses threads the way a process or
 * container at its thread limit does (EAGAIN): the first
 * PIXFOLD_THREADS_ALLOWED calls (0 when unset) start their thread, every later
 * one is refused. At exit it writes how many it refused to the file named by
 * PIXFOLD_THREADS_REPORT, so a test knows the refusal really happened. Linux
 * only; built for the tests alone. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>

typedef int (*CreateFunc)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

static atomic_int calls;
static atomic_int refused;

int pthread_create(pthread_t* thread, const pthread_attr_t* attributes, void* (*body)(void*),
                   void* argument) {
  const char* allowed_text = getenv("PIXFOLD_THREADS_ALLOWED");
  int allowed = allowed_text == NULL ? 0 : atoi(allowed_text);
  if (atomic_fetch_add(&calls, 1) >= allowed) {
    atomic_fetch_add(&refused, 1);
    return EAGAIN;
  }
  CreateFunc real = (CreateFunc)dlsym(RTLD_NEXT, "pthread_create");
  if (real == NULL) return EAGAIN;
  return real(thread, attributes, body, argument);
}

__attribute__((destructor)) static void report_refusals(void) {
  const char* path = getenv("PIXFOLD_THREADS_REPORT");
  if (path == NULL) return;
  FILE* file = fopen(path, "w");
  if (file == NULL) return;
  fprintf(file, "%d\n", atomic_load(&refused));
  fclose(file);
}
