// A record per thread for a module that keeps working state between calls
// (the JPEG decoder's tables, libdeflate's compressors): made zeroed by the
// thread's first call, handed to the kind's release when the thread ends.
//
// The end is a thread-specific key's destructor, which is given the record
// itself. A thread_local object's destructor would have to read the
// thread-local pointer, and MinGW's emulated thread-local storage may be
// gone by the time such destructors run (pixfold-tree.exe freed a stale
// pointer that way). The main thread's record stays until the process ends.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <mutex>

struct ThreadRecordKind {
  // Frees what a record holds, then the record (std::free).
  void (*release)(void* record);
  std::once_flag once = {};
  pthread_key_t key = {};
  bool made = false;
};

// A new zeroed record of size bytes for the calling thread, released with
// it; null when none can be had. The caller keeps it in a thread_local
// pointer of its own and calls this only while that pointer is null.
void* thread_record_make(ThreadRecordKind* kind, size_t size);
