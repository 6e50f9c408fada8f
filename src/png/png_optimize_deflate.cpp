// The optimiser's compressors: zlib at level 9 with its largest memory
// level (both strategies that suit filtered rows), and libdeflate's
// levels 7 and 9 and its near-optimal parsing levels 10..12 where the build
// has libdeflate. All write one zlib stream (RFC 1950) that any inflater
// reads.
#include <zlib.h>

#include <cstring>

#include "png/png.h"
#include "png/png_optimize.h"
#include "png/png_optimize_internal.h"
#if defined(PIXFOLD_HAVE_LIBDEFLATE)
#include <libdeflate.h>

#include <cstdlib>

#include "util/thread_record.h"
#endif

namespace {

int compress_zlib(const uint8_t* data, size_t size, int level, int strategy,
                  std::vector<uint8_t>* out) {
  z_stream z;
  std::memset(&z, 0, sizeof z);
  // memLevel 9: the largest hash table zlib has, a little better on
  // pictures at no cost worth noting.
  if (deflateInit2(&z, level, Z_DEFLATED, 15, 9, strategy) != Z_OK) return png_no_memory;
  uLong bound = deflateBound(&z, static_cast<uLong>(size));
  out->resize(bound);
  // zlib counts in uInt: the data go in by pieces that fit.
  constexpr size_t kPiece = size_t{1} << 30;
  size_t given = 0;
  z.next_out = out->data();
  z.avail_out = static_cast<uInt>(bound < kPiece ? bound : kPiece);
  int r = Z_OK;
  for (;;) {
    if (z.avail_in == 0 && given < size) {
      size_t n = size - given < kPiece ? size - given : kPiece;
      z.next_in = const_cast<Bytef*>(data + given);
      z.avail_in = static_cast<uInt>(n);
      given += n;
    }
    if (z.avail_out == 0) {
      size_t done = static_cast<size_t>(z.next_out - out->data());
      size_t room = out->size() - done;
      z.avail_out = static_cast<uInt>(room < kPiece ? room : kPiece);
    }
    r = deflate(&z, given == size ? Z_FINISH : Z_NO_FLUSH);
    if (r == Z_STREAM_END || (r != Z_OK && r != Z_BUF_ERROR)) break;
  }
  size_t written = static_cast<size_t>(z.next_out - out->data());
  deflateEnd(&z);
  if (r != Z_STREAM_END) return png_zlib_error;
  out->resize(written);
  return png_ok;
}

#if defined(PIXFOLD_HAVE_LIBDEFLATE)
// One compressor per level and thread, kept for the thread's life: making
// one for levels 10..12 costs more than compressing a small sprite, and a
// picture's trials compress many times (util/thread_record.h frees them).
struct Compressors {
  libdeflate_compressor* by_level[13];  // levels 0..12
};
thread_local Compressors* thread_set = nullptr;

void free_set(void* set) {
  for (libdeflate_compressor* c : static_cast<Compressors*>(set)->by_level) {
    libdeflate_free_compressor(c);
  }
  std::free(set);
}

ThreadRecordKind set_kind = {free_set};

// The calling thread's set; null when none can be had.
Compressors* compressors() {
  if (thread_set == nullptr) {
    thread_set = static_cast<Compressors*>(thread_record_make(&set_kind, sizeof(Compressors)));
  }
  return thread_set;
}

int compress_libdeflate(const uint8_t* data, size_t size, int level, std::vector<uint8_t>* out) {
  Compressors* set = compressors();
  if (set == nullptr) return png_no_memory;
  libdeflate_compressor*& c = set->by_level[level];
  if (c == nullptr) c = libdeflate_alloc_compressor(level);
  if (c == nullptr) return png_no_memory;
  out->resize(libdeflate_zlib_compress_bound(c, size));
  size_t n = libdeflate_zlib_compress(c, data, size, out->data(), out->size());
  // The bound always fits, so 0 is a failure of the compressor itself.
  if (n == 0) return png_zlib_error;
  out->resize(n);
  return png_ok;
}
#endif

}  // namespace

bool png_optimize_deflate_available(int deflate) {
  switch (deflate) {
    case png_optimize_deflate_default:
    case png_optimize_deflate_zlib:
    case png_optimize_deflate_zlib_filtered:
      return true;
#if defined(PIXFOLD_HAVE_LIBDEFLATE)
    case png_optimize_deflate_libdeflate_7:
    case png_optimize_deflate_libdeflate_9:
    case png_optimize_deflate_libdeflate_10:
    case png_optimize_deflate_libdeflate_11:
    case png_optimize_deflate_libdeflate_12:
      return true;
#endif
    default:
      return false;
  }
}

int png_opt_compress(const uint8_t* data, size_t size, int deflate, std::vector<uint8_t>* out) {
  switch (deflate) {
    case png_optimize_deflate_zlib:
      return compress_zlib(data, size, 9, Z_DEFAULT_STRATEGY, out);
    case png_optimize_deflate_zlib_filtered:
      return compress_zlib(data, size, 9, Z_FILTERED, out);
    case kPngOptTrialDeflate:
    case kPngOptQuickTrialDeflate:
#if defined(PIXFOLD_HAVE_LIBDEFLATE)
      return compress_libdeflate(data, size, deflate == kPngOptQuickTrialDeflate ? 4 : 6, out);
#else
      return compress_zlib(data, size, 6, Z_DEFAULT_STRATEGY, out);
#endif
#if defined(PIXFOLD_HAVE_LIBDEFLATE)
    case png_optimize_deflate_libdeflate_7:
    case png_optimize_deflate_libdeflate_9:
    case png_optimize_deflate_libdeflate_10:
    case png_optimize_deflate_libdeflate_11:
    case png_optimize_deflate_libdeflate_12:
      return compress_libdeflate(data, size, deflate, out);
#endif
    default:
      return png_bad_arguments;
  }
}
