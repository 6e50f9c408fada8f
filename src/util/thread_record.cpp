/*
 * Ties a zeroed record to the calling thread through a key made once per kind.
 */
#include "util/thread_record.h"

#include <cstdlib>

void* thread_record_make(ThreadRecordKind* kind, size_t size) {
  std::call_once(kind->once,
                 [kind] { kind->made = pthread_key_create(&kind->key, kind->release) == 0; });
  // A failed key creation is not tried again.
  if (!kind->made) return nullptr;
  void* record = std::calloc(1, size);
  if (record == nullptr) return nullptr;
  if (pthread_setspecific(kind->key, record) != 0) {
    std::free(record);
    return nullptr;
  }
  return record;
}
