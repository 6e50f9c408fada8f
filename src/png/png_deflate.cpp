// The compressors of the PNG writer. zlib and igzip run as one stream on
// the calling thread. The pieces compressor cuts the data into pieces and
// deflates them on two threads at once, the way pigz does: each piece is
// raw deflate primed with the 32 KiB before it (so it loses almost nothing
// to the cut) and ends with a sync flush (an empty stored block, which
// leaves the stream byte-aligned), so the pieces join into one valid
// stream; the zlib header goes before the first, the last ends with the
// final block, and the pieces' Adler-32 sums are combined behind it. Which
// thread deflates which piece does not change a byte.
#include "png/png_deflate.h"

#include <zlib.h>

#include <condition_variable>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>

#if defined(PIXFOLD_HAVE_ISAL)
#include <isa-l/igzip_lib.h>
#endif

#include "png/png_internal.h"
#include "util/thread.h"

uint32_t png_deflate_piece_size = 2u << 20;
int png_deflate_thread_limit = 2;

namespace {

constexpr uint32_t kOutputSize = 256 * 1024;  // streamed output between emits
constexpr uint32_t kWindow = 32 * 1024;       // deflate's reach back (RFC 1951)
constexpr int kSlots = 4;                     // pieces in memory at once

// One piece: its dictionary and data in, its deflate stream out.
struct Piece {
  uint8_t* input;       // kWindow bytes of dictionary room, then the piece's data
  uint32_t dictionary;  // bytes of dictionary just before input + kWindow
  uint32_t size;        // bytes of data
  uint8_t* output;      // capacity bytes
  uint32_t capacity;
  uint32_t produced;  // bytes of output once deflated
  uint32_t adler;     // Adler-32 of the data alone
  bool last;          // ends the stream
  int state;          // kFree, kQueued, kTaken, kDone
  int result;         // png_ok, or png_zlib_error
};
enum PieceState { kFree, kQueued, kTaken, kDone };

struct Pieces {
  Piece slots[kSlots];
  z_stream streams[2];  // one per thread, reset for each piece
  bool stream_ready[2];
  uint64_t filling;  // index of the piece being filled (slot filling % kSlots)
  uint64_t emitted;  // pieces emitted so far, in order
  uint32_t adler;    // of everything emitted
  std::mutex lock;
  std::condition_variable changed;
  std::thread helper;
  bool helper_tried;  // a start was attempted (it is attempted once)
  bool helper_running;
  bool stopping;
};

}  // namespace

struct PngDeflater {
  int kind;
  int level;
  PngDeflateSink sink;
  uint8_t* output;  // kOutputSize bytes (the streaming kinds)
  z_stream z;
  bool z_ready;
#if defined(PIXFOLD_HAVE_ISAL)
  isal_zstream isal;
  uint8_t* isal_level_buffer;
#endif
  Pieces* pieces;
};

namespace {

// ---- One stream on this thread ------------------------------------------

int emit(PngDeflater* d, const uint8_t* data, uint32_t size) {
  if (size == 0) return png_ok;
  return d->sink.emit(d->sink.user, data, size);
}

int zlib_put(PngDeflater* d, const uint8_t* data, uint32_t size, bool finish) {
  z_stream* z = &d->z;
  z->next_in = const_cast<uint8_t*>(data);
  z->avail_in = size;
  const int flush = finish ? Z_FINISH : Z_NO_FLUSH;
  for (;;) {
    int status = deflate(z, flush);
    if (status != Z_OK && status != Z_STREAM_END && status != Z_BUF_ERROR) return png_zlib_error;
    bool full = z->avail_out == 0;
    bool done = status == Z_STREAM_END;
    if (full || done) {
      int r = emit(d, d->output, kOutputSize - z->avail_out);
      if (r != png_ok) return r;
      z->next_out = d->output;
      z->avail_out = kOutputSize;
    }
    if (done) return png_ok;
    if (!full && z->avail_in == 0 && flush == Z_NO_FLUSH) return png_ok;
  }
}

#if defined(PIXFOLD_HAVE_ISAL)
uint32_t isal_level_buffer_size(int level) {
  switch (level) {
    case 1:
      return ISAL_DEF_LVL1_DEFAULT;
    case 2:
      return ISAL_DEF_LVL2_DEFAULT;
    case 3:
      return ISAL_DEF_LVL3_DEFAULT;
    default:
      return ISAL_DEF_LVL0_DEFAULT;
  }
}

int isal_put(PngDeflater* d, const uint8_t* data, uint32_t size, bool finish) {
  isal_zstream* z = &d->isal;
  z->next_in = const_cast<uint8_t*>(data);
  z->avail_in = size;
  z->end_of_stream = finish ? 1 : 0;
  for (;;) {
    if (isal_deflate(z) != COMP_OK) return png_zlib_error;
    bool done = finish && z->internal_state.state == ZSTATE_END;
    if (z->avail_out == 0 || done) {
      int r = emit(d, d->output, kOutputSize - z->avail_out);
      if (r != png_ok) return r;
      z->next_out = d->output;
      z->avail_out = kOutputSize;
    }
    if (done || (!finish && z->avail_in == 0)) return png_ok;
  }
}
#endif

// ---- Pieces on two threads ----------------------------------------------

// zlib's own header for a level (RFC 1950: CM 8, a 32 KiB window, FLEVEL
// as zlib's deflate sets it, FCHECK making it a multiple of 31).
void zlib_header(int level, uint8_t out[2]) {
  unsigned level_flags = level < 2 ? 0 : level < 6 ? 1 : level == 6 ? 2 : 3;
  unsigned header = (0x78u << 8) | (level_flags << 6);
  header += 31 - header % 31;
  out[0] = static_cast<uint8_t>(header >> 8);
  out[1] = static_cast<uint8_t>(header);
}

// Deflates one piece with the stream of thread t (0: the caller, 1: the
// helper); the lock is not held.
void deflate_piece(PngDeflater* d, int t, Piece* p) {
  z_stream* z = &d->pieces->streams[t];
  p->result = png_zlib_error;
  p->produced = 0;
  p->adler = static_cast<uint32_t>(adler32(1, p->input + kWindow, p->size));
  if (deflateReset(z) != Z_OK) return;
  if (p->dictionary > 0 &&
      deflateSetDictionary(z, p->input + kWindow - p->dictionary, p->dictionary) != Z_OK) {
    return;
  }
  z->next_in = p->input + kWindow;
  z->avail_in = p->size;
  z->next_out = p->output;
  z->avail_out = p->capacity;
  int status = deflate(z, p->last ? Z_FINISH : Z_SYNC_FLUSH);
  // The output room is deflateBound's and more: one call does it all.
  bool complete =
      p->last ? status == Z_STREAM_END : (status == Z_OK && z->avail_in == 0 && z->avail_out > 0);
  if (!complete) return;
  p->produced = p->capacity - z->avail_out;
  p->result = png_ok;
}

// The oldest queued piece, taken (lock held), or null.
Piece* take_queued(Pieces* ps) {
  for (uint64_t i = ps->emitted; i <= ps->filling; i++) {
    Piece* p = &ps->slots[i % kSlots];
    if (p->state == kQueued) {
      p->state = kTaken;
      return p;
    }
  }
  return nullptr;
}

void helper_loop(void* user) {
  auto* d = static_cast<PngDeflater*>(user);
  Pieces* ps = d->pieces;
  std::unique_lock<std::mutex> guard(ps->lock);
  for (;;) {
    Piece* p = nullptr;
    ps->changed.wait(guard, [&] { return ps->stopping || (p = take_queued(ps)) != nullptr; });
    if (p == nullptr) return;
    guard.unlock();
    deflate_piece(d, 1, p);
    guard.lock();
    p->state = kDone;
    ps->changed.notify_all();
  }
}

// Emits the done pieces at the head, in order (lock held on entry and exit,
// released while emitting). png_ok or the first failure.
int emit_done(PngDeflater* d, std::unique_lock<std::mutex>& guard) {
  Pieces* ps = d->pieces;
  for (;;) {
    Piece* p = &ps->slots[ps->emitted % kSlots];
    if (ps->emitted > ps->filling || p->state != kDone) return png_ok;
    guard.unlock();
    int r = p->result;
    if (r == png_ok && ps->emitted == 0) {
      uint8_t header[2];
      zlib_header(d->level, header);
      r = emit(d, header, 2);
    }
    if (r == png_ok) r = emit(d, p->output, p->produced);
    if (r == png_ok) {
      ps->adler = static_cast<uint32_t>(adler32_combine(ps->adler, p->adler, p->size));
      if (p->last) {
        uint8_t trailer[4];
        png_store_u32(trailer, ps->adler);
        r = emit(d, trailer, 4);
      }
    }
    guard.lock();
    if (r != png_ok) return r;
    p->state = kFree;
    ps->emitted++;
  }
}

// Waits until the slot of piece index is free (with all, until every piece
// is emitted), deflating queued pieces on this thread meanwhile and
// emitting what is done (lock held).
int wait_for_slot(PngDeflater* d, uint64_t index, bool all, std::unique_lock<std::mutex>& guard) {
  Pieces* ps = d->pieces;
  for (;;) {
    int r = emit_done(d, guard);
    if (r != png_ok) return r;
    if (all ? ps->emitted > ps->filling : ps->slots[index % kSlots].state == kFree) return png_ok;
    Piece* p = take_queued(ps);
    if (p != nullptr) {
      guard.unlock();
      deflate_piece(d, 0, p);
      guard.lock();
      p->state = kDone;
      continue;
    }
    ps->changed.wait(guard);
  }
}

void start_helper_thread(PngDeflater* d) {
  // Without a second thread, this one deflates every piece: the same bytes.
  d->pieces->helper_running = thread_start(&d->pieces->helper, helper_loop, d);
}

// Queues the piece being filled and starts filling the next one, primed
// with the last 32 KiB before it.
int submit_piece(PngDeflater* d, bool last) {
  Pieces* ps = d->pieces;
  std::unique_lock<std::mutex> guard(ps->lock);
  Piece* p = &ps->slots[ps->filling % kSlots];
  p->last = last;
  p->state = kQueued;
  ps->changed.notify_all();
  if (!last && !ps->helper_tried && png_deflate_thread_limit > 1) {
    ps->helper_tried = true;
    guard.unlock();
    start_helper_thread(d);
    guard.lock();
  }
  if (last) return png_ok;
  uint64_t next = ps->filling + 1;
  int r = wait_for_slot(d, next, false, guard);
  if (r != png_ok) return r;
  Piece* n = &ps->slots[next % kSlots];
  // The previous piece's input stays until it is emitted, and it cannot
  // be emitted before this copy: this thread is the only one that emits.
  uint32_t from_previous = p->size < kWindow ? p->size : kWindow;
  uint32_t from_earlier =
      kWindow - from_previous < p->dictionary ? kWindow - from_previous : p->dictionary;
  std::memcpy(n->input + kWindow - from_previous, p->input + kWindow + p->size - from_previous,
              from_previous);
  std::memcpy(n->input + kWindow - from_previous - from_earlier, p->input + kWindow - from_earlier,
              from_earlier);
  n->dictionary = from_previous + from_earlier;
  n->size = 0;
  n->result = png_ok;
  ps->filling = next;
  return png_ok;
}

int pieces_put(PngDeflater* d, const uint8_t* data, uint32_t size) {
  Pieces* ps = d->pieces;
  while (size > 0) {
    Piece* p = &ps->slots[ps->filling % kSlots];
    if (p->size == png_deflate_piece_size) {
      int r = submit_piece(d, false);
      if (r != png_ok) return r;
      continue;
    }
    uint32_t room = png_deflate_piece_size - p->size;
    uint32_t n = size < room ? size : room;
    std::memcpy(p->input + kWindow + p->size, data, n);
    p->size += n;
    data += n;
    size -= n;
  }
  return png_ok;
}

int pieces_finish(PngDeflater* d) {
  Pieces* ps = d->pieces;
  int r = submit_piece(d, true);
  if (r != png_ok) return r;
  std::unique_lock<std::mutex> guard(ps->lock);
  return wait_for_slot(d, 0, true, guard);
}

void free_pieces(PngDeflater* d) {
  Pieces* ps = d->pieces;
  if (ps == nullptr) return;
  if (ps->helper_running) {
    {
      std::lock_guard<std::mutex> guard(ps->lock);
      ps->stopping = true;
      ps->changed.notify_all();
    }
    ps->helper.join();
  }
  for (Piece& p : ps->slots) {
    png_free(p.input);
    png_free(p.output);
  }
  for (int t = 0; t < 2; t++) {
    if (ps->stream_ready[t]) deflateEnd(&ps->streams[t]);
  }
  ps->~Pieces();
  png_free(ps);
  d->pieces = nullptr;
}

int start_pieces(PngDeflater* d) {
  void* memory = png_alloc(sizeof(Pieces));
  if (memory == nullptr) return png_no_memory;
  Pieces* ps = new (memory) Pieces();
  d->pieces = ps;
  for (Piece& p : ps->slots) {
    p.capacity = static_cast<uint32_t>(compressBound(png_deflate_piece_size)) + 64;
    p.input = static_cast<uint8_t*>(png_alloc(kWindow + png_deflate_piece_size));
    p.output = static_cast<uint8_t*>(png_alloc(p.capacity));
    if (p.input == nullptr || p.output == nullptr) return png_no_memory;
  }
  for (int t = 0; t < 2; t++) {
    // The settings of the zlib stream kind, raw (the header is ours).
    int started = deflateInit2(&ps->streams[t], d->level, Z_DEFLATED, -15, 9, Z_FILTERED);
    if (started != Z_OK) return started == Z_MEM_ERROR ? png_no_memory : png_zlib_error;
    ps->stream_ready[t] = true;
  }
  ps->adler = 1;
  return png_ok;
}

}  // namespace

bool png_deflate_available(int deflate_kind, int level) {
  if (deflate_kind == png_deflate_zlib || deflate_kind == png_deflate_zlib_pieces) {
    return level >= 0 && level <= kPngMaxLevel;
  }
#if defined(PIXFOLD_HAVE_ISAL)
  if (deflate_kind == png_deflate_isal) return level >= 0 && level <= ISAL_DEF_MAX_LEVEL;
#endif
  return false;
}

int png_deflater_start(PngDeflater** deflater, int deflate_kind, int level,
                       const PngDeflateSink* sink) {
  *deflater = nullptr;
  if (!png_deflate_available(deflate_kind, level)) return png_bad_arguments;
  void* memory = png_alloc(sizeof(PngDeflater));
  if (memory == nullptr) return png_no_memory;
  auto* d = new (memory) PngDeflater();
  d->kind = deflate_kind;
  d->level = level;
  d->sink = *sink;
  *deflater = d;
  if (deflate_kind == png_deflate_zlib_pieces) return start_pieces(d);
  d->output = static_cast<uint8_t*>(png_alloc(kOutputSize));
  if (d->output == nullptr) return png_no_memory;
#if defined(PIXFOLD_HAVE_ISAL)
  if (deflate_kind == png_deflate_isal) {
    uint32_t size = isal_level_buffer_size(level);
    d->isal_level_buffer = static_cast<uint8_t*>(png_alloc(size > 0 ? size : 1));
    if (d->isal_level_buffer == nullptr) return png_no_memory;
    isal_deflate_init(&d->isal);
    d->isal.level = static_cast<uint32_t>(level);
    d->isal.level_buf = d->isal_level_buffer;
    d->isal.level_buf_size = size;
    d->isal.gzip_flag = IGZIP_ZLIB;
    d->isal.flush = NO_FLUSH;
    d->isal.next_out = d->output;
    d->isal.avail_out = kOutputSize;
    return png_ok;
  }
#endif
  // Filtered rows are small differences with few long repeats: Z_FILTERED
  // favours Huffman coding over short matches there, and the largest hash
  // (memory level 9) finds more of the matches that remain. On a 4092 ×
  // 4092 emoji atlas that is 4 % smaller than zlib's defaults at the same
  // level.
  int started = deflateInit2(&d->z, level, Z_DEFLATED, 15, 9, Z_FILTERED);
  if (started != Z_OK) return started == Z_MEM_ERROR ? png_no_memory : png_zlib_error;
  d->z_ready = true;
  d->z.next_out = d->output;
  d->z.avail_out = kOutputSize;
  return png_ok;
}

int png_deflater_put(PngDeflater* d, const uint8_t* data, uint32_t size) {
  if (d->kind == png_deflate_zlib_pieces) return pieces_put(d, data, size);
#if defined(PIXFOLD_HAVE_ISAL)
  if (d->kind == png_deflate_isal) return isal_put(d, data, size, false);
#endif
  return zlib_put(d, data, size, false);
}

int png_deflater_finish(PngDeflater* d) {
  if (d->kind == png_deflate_zlib_pieces) return pieces_finish(d);
#if defined(PIXFOLD_HAVE_ISAL)
  if (d->kind == png_deflate_isal) return isal_put(d, nullptr, 0, true);
#endif
  return zlib_put(d, nullptr, 0, true);
}

void png_deflater_free(PngDeflater* d) {
  if (d == nullptr) return;
  free_pieces(d);
  if (d->z_ready) deflateEnd(&d->z);
#if defined(PIXFOLD_HAVE_ISAL)
  png_free(d->isal_level_buffer);
#endif
  png_free(d->output);
  d->~PngDeflater();
  png_free(d);
}
