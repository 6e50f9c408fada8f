// The streamed conversion of one PNG: rows come out of the PNG decoder eight
// at a time and go straight into the JPEG encoder, premultiplied on the way.
// The upper half of the JPEG (the colours) is coded into the output as the
// rows arrive; the lower half (the alpha as grey) is coded at the same time
// into a segment of its own, which joins the scan at the end. No picture is
// ever held whole: a few rows of pixels and the coded alpha half.
//
// Where MCU rows fall (H rows, m = H / 8, r = H mod 8, rows of the stacked
// picture numbered 0 .. 2H − 1):
//   MCU rows 0 .. m − 1       colour rows only, coded as they arrive
//   MCU row m (when r > 0)    colour rows 8m .. H − 1 above alpha rows
//                             0 .. 7 − r: coded once the last rows are in
//   MCU rows ⌈H/8⌉ ..         alpha rows only, the alpha segment; MCU row k
//                             holds alpha rows 8k − H .. 8k − H + 7, the last
//                             alpha row repeated below the bottom edge.
//
// With two threads, one decodes (inflate and unfilter) while the other
// codes; the groups of 8 rows, premultiplied by the decoding thread, pass
// through a ring of slots. Both ways run the same code on the same rows in the same order, so
// the bytes are the same; when the system refuses the second thread, the
// conversion simply runs on one.
#include "convert/convert_stream.h"

#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#include "jpeg/jpeg_enc.h"
#include "util/alloc.h"
#include "util/checked.h"
#include "util/thread.h"

namespace {

constexpr uint32_t kGroupRows = 8;
constexpr int kQuality = 80;
constexpr int kSlots = 4;

using Stacker = ConvertStacker;

size_t row_bytes(const Stacker* s, uint32_t bytes_per_pixel) {
  return size_t{s->width} * bytes_per_pixel;
}

void put_grey_row(const uint8_t* alpha, uint8_t* out, uint32_t width) {
  for (uint32_t x = 0; x < width; x++) {
    out[4 * x] = out[4 * x + 1] = out[4 * x + 2] = alpha[x];
    out[4 * x + 3] = 255;
  }
}

}  // namespace

// As premultiply_pixels with divisor 255 computes it; the alpha byte stays
// (the encoder never reads it, the alpha half does). RGB rows have alpha
// 255 and keep their colours. Done where the rows are decoded, so that the
// coding thread only codes.
void convert_premultiply_rows(uint8_t* rows, uint32_t bpp, size_t pixels) {
  if (bpp != 4) return;
  for (size_t i = 0; i < pixels * 4; i += 4) {
    uint32_t a = rows[i + 3];
    rows[i] = static_cast<uint8_t>(a * rows[i] / 255);
    rows[i + 1] = static_cast<uint8_t>(a * rows[i + 1] / 255);
    rows[i + 2] = static_cast<uint8_t>(a * rows[i + 2] / 255);
  }
}

namespace {

// A premultiplied row as RGBA (alpha byte unread by the encoder).
void widen_row(const uint8_t* source, uint32_t bpp, uint8_t* out, uint32_t width) {
  if (bpp == 4) {
    std::memcpy(out, source, size_t{width} * 4);
    return;
  }
  for (uint32_t x = 0; x < width; x++) {
    out[4 * x] = source[3 * x];
    out[4 * x + 1] = source[3 * x + 1];
    out[4 * x + 2] = source[3 * x + 2];
    out[4 * x + 3] = 255;
  }
}

void take_alpha(const uint8_t* source, uint32_t bpp, uint8_t* alpha, uint32_t width) {
  if (bpp != 4) {
    std::memset(alpha, 255, width);
    return;
  }
  for (uint32_t x = 0; x < width; x++) alpha[x] = source[4 * x + 3];
}

// Codes every alpha MCU row whose rows have all arrived (rows 0 .. last).
void code_alpha_rows(Stacker* s, uint32_t last) {
  while (s->next_alpha_row < s->mcu_rows) {
    uint32_t first = s->next_alpha_row * kGroupRows - s->height;
    uint32_t needed = first + kGroupRows - 1;
    if (needed > s->height - 1) needed = s->height - 1;
    if (needed > last) return;
    const uint8_t* rows[kGroupRows];
    for (uint32_t i = 0; i < kGroupRows; i++) {
      uint32_t a = first + i < s->height ? first + i : s->height - 1;
      rows[i] = s->alpha_ring + (a % (2 * kGroupRows)) * row_bytes(s, 1);
    }
    jpeg_enc_mcu_row(&s->alpha, rows, 1);
    s->next_alpha_row++;
  }
}

}  // namespace

void convert_stacker_group(Stacker* s, const uint8_t* source, uint32_t first, uint32_t count) {
  if (!s->encode) return;
  const size_t source_stride = row_bytes(s, s->bpp);
  const size_t colour_stride = row_bytes(s, 4);
  for (uint32_t i = 0; i < count; i++) {
    uint32_t y = first + i;
    uint8_t* alpha = s->alpha_ring + (y % (2 * kGroupRows)) * row_bytes(s, 1);
    take_alpha(source + i * source_stride, s->bpp, alpha, s->width);
    // Alpha rows of the mixed MCU row (below the r colour rows in it).
    if (s->remainder > 0 && s->remainder + y < kGroupRows) {
      put_grey_row(alpha, s->mixed + (s->remainder + y) * colour_stride, s->width);
    }
  }
  uint32_t group = first / kGroupRows;
  if (group < s->full_colour_rows) {
    const uint8_t* rows[kGroupRows];
    for (uint32_t i = 0; i < kGroupRows; i++) rows[i] = source + i * source_stride;
    jpeg_enc_mcu_row(&s->main, rows, static_cast<int>(s->bpp));
  } else if (s->remainder > 0) {
    // The last colour rows, kept for the mixed MCU row.
    for (uint32_t i = 0; i < count; i++) {
      widen_row(source + i * source_stride, s->bpp, s->mixed + i * colour_stride, s->width);
    }
  }
  code_alpha_rows(s, first + count - 1);
}

void convert_stacker_release(Stacker* s) {
  track_free(s->alpha_ring);
  track_free(s->mixed);
  track_free(s->alpha_bytes.data);
  s->alpha_ring = s->mixed = nullptr;
  s->alpha_bytes = {};
}

bool convert_stacker_begin(Stacker* s, JpegWriteFunc sink, void* handle) {
  if (!s->encode) return true;
  if (s->alpha_ring == nullptr) {
    uint32_t colour_size, ring_size;
    if (!checked_mul3_u32(s->width, kGroupRows, 4, &colour_size) ||
        !checked_mul_u32(s->width, 2 * kGroupRows, &ring_size)) {
      return false;
    }
    s->alpha_ring = static_cast<uint8_t*>(track_alloc(ring_size));
    s->mixed = static_cast<uint8_t*>(track_alloc(colour_size));
    if (s->alpha_ring == nullptr || s->mixed == nullptr) return false;
  }
  s->alpha_bytes.size = 0;
  s->alpha_bytes.failed = false;
  s->full_colour_rows = s->height / kGroupRows;
  s->remainder = s->height % kGroupRows;
  s->next_alpha_row = (s->height + kGroupRows - 1) / kGroupRows;
  s->mcu_rows = (2 * s->height + kGroupRows - 1) / kGroupRows;
  const int quality = s->quality == 0 ? kQuality : s->quality;
  jpeg_enc_begin(&s->main, handle, sink, &s->main_count, static_cast<int>(s->width),
                 static_cast<int>(2 * s->height), quality);
  jpeg_enc_begin_segment(&s->alpha, &s->alpha_bytes, convert_bytes_sink, &s->alpha_count,
                         static_cast<int>(s->width), quality);
  return true;
}

bool convert_stacker_finish(Stacker* s) {
  if (!s->encode) return true;
  if (s->remainder > 0) {
    const size_t stride = row_bytes(s, 4);
    // Rows past the bottom of the picture repeat its last row: only when the
    // alpha half has fewer than 8 − r rows (H < 8 − r).
    for (uint32_t i = s->remainder + s->height; i < kGroupRows; i++) {
      std::memcpy(s->mixed + i * stride, s->mixed + (s->remainder + s->height - 1) * stride,
                  stride);
    }
    const uint8_t* rows[kGroupRows];
    for (uint32_t i = 0; i < kGroupRows; i++) rows[i] = s->mixed + i * stride;
    jpeg_enc_mcu_row(&s->main, rows, 4);
  }
  jpeg_enc_end_segment(&s->alpha);
  if (s->alpha_bytes.failed) return false;
  jpeg_enc_join_segment(&s->main, &s->alpha, s->alpha_bytes.data, s->alpha_bytes.size);
  jpeg_enc_finish(&s->main);
  return true;
}

namespace {

// ---- Feeding the rows: on one thread, or through slots on two ----

// One thread: the decoder reconstructs into one group's room, which is
// coded as soon as the group is complete.
struct InlineFeed {
  Stacker* stacker;
  uint8_t* group;  // 8 rows of width × bpp
};

uint8_t* inline_strip(void* user, uint32_t first, uint32_t) {
  auto* f = static_cast<InlineFeed*>(user);
  return f->group + (first % kGroupRows) * row_bytes(f->stacker, f->stacker->bpp);
}

void inline_rows(void* user, uint32_t first, uint32_t count) {
  auto* f = static_cast<InlineFeed*>(user);
  convert_premultiply_rows(inline_strip(user, first, count), f->stacker->bpp,
                           size_t{count} * f->stacker->width);
  uint32_t end = first + count;
  if (end % kGroupRows == 0 || end == f->stacker->height) {
    uint32_t group_first = first - first % kGroupRows;
    convert_stacker_group(f->stacker, f->group, group_first, end - group_first);
  }
}

// Two threads: slots of 8 rows, filled by the decoding thread in order and
// coded by the other in the same order.
struct SlotFeed {
  Stacker* stacker;
  uint8_t* slots;  // kSlots groups of 8 rows of width × bpp
  size_t slot_size;
  std::mutex lock;
  std::condition_variable changed;
  uint32_t groups_filled;  // complete groups handed over (guarded by lock)
  uint32_t groups_coded;   // groups coded and their slots free again (guarded)
  bool decoding_done;      // the decoder returned (guarded)
  int result;              // its result, once decoding_done
};

uint8_t* slot_strip(void* user, uint32_t first, uint32_t) {
  auto* f = static_cast<SlotFeed*>(user);
  uint32_t group = first / kGroupRows;
  {
    // The slot is free once the group kSlots before this one was coded.
    std::unique_lock<std::mutex> guard(f->lock);
    f->changed.wait(guard, [&] { return group < f->groups_coded + kSlots; });
  }
  return f->slots + (group % kSlots) * f->slot_size +
         (first % kGroupRows) * row_bytes(f->stacker, f->stacker->bpp);
}

void slot_rows(void* user, uint32_t first, uint32_t count) {
  auto* f = static_cast<SlotFeed*>(user);
  uint32_t group = first / kGroupRows;
  convert_premultiply_rows(f->slots + (group % kSlots) * f->slot_size +
                               (first % kGroupRows) * row_bytes(f->stacker, f->stacker->bpp),
                           f->stacker->bpp, size_t{count} * f->stacker->width);
  uint32_t end = first + count;
  if (end % kGroupRows == 0 || end == f->stacker->height) {
    std::lock_guard<std::mutex> guard(f->lock);
    f->groups_filled++;
    f->changed.notify_all();
  }
}

struct DecodeJob {
  png_stream* stream;
  int inflater;
  const PngRowConsumer* consumer;
  SlotFeed* feed;
};

// The decoding thread: every row into the slots, then the result.
void decode_into_slots(void* user) {
  auto* job = static_cast<DecodeJob*>(user);
  int result = png_decode_rows(job->stream, job->consumer, job->inflater);
  std::lock_guard<std::mutex> guard(job->feed->lock);
  job->feed->result = result;
  job->feed->decoding_done = true;
  job->feed->changed.notify_all();
}

// The fast pass's walk over the deflate block headers, on a thread of its
// own: it reads the same bytes as ISA-L and costs about as much, so off the
// decoding thread it no longer lengthens the conversion.
struct CheckJob {
  const uint8_t* data;
  size_t size;
  int result;
};

void check_image_data(void* user) {
  auto* job = static_cast<CheckJob*>(user);
  job->result = png_check_image_data(job->data, job->size);
}

// Decodes on a second thread while this one codes the groups as they come.
// False when the system gave no thread: nothing was decoded, and the caller
// does it all on this thread instead. With the fast inflater the header walk
// gets a third thread; without one, the decoding thread walks as it goes.
bool feed_through_slots(Stacker* s, png_stream* stream, const MemorySource* source, int inflater,
                        SlotFeed* feed, int* r) {
  PngRowConsumer consumer = {slot_strip, slot_rows, feed};
  DecodeJob job = {stream, inflater, &consumer, feed};
  CheckJob check = {source->data + source->position,
                    static_cast<size_t>(source->size - source->position), png_fast_refused};
  std::thread checker;
  bool checking = inflater == png_inflater_fast && png_fast_inflater_available() &&
                  thread_start(&checker, check_image_data, &check);
  if (checking) job.inflater = png_inflater_fast_unchecked;
  std::thread decoder;
  if (!thread_start(&decoder, decode_into_slots, &job)) {
    if (checking) checker.join();
    return false;
  }
  for (uint32_t group = 0;; group++) {
    {
      std::unique_lock<std::mutex> guard(feed->lock);
      feed->changed.wait(guard, [&] { return feed->groups_filled > group || feed->decoding_done; });
      if (feed->groups_filled <= group) break;
    }
    uint32_t first = group * kGroupRows;
    uint32_t count = s->height - first < kGroupRows ? s->height - first : kGroupRows;
    convert_stacker_group(s, feed->slots + (group % kSlots) * feed->slot_size, first, count);
    std::lock_guard<std::mutex> guard(feed->lock);
    feed->groups_coded++;
    feed->changed.notify_all();
  }
  decoder.join();
  *r = feed->result;
  if (checking) {
    checker.join();
    *r = png_fast_result_after_walk(*r, check.result);
  }
  return true;
}

}  // namespace

int convert_bytes_sink(const void* data, int size, int count, void* handle) {
  auto* b = static_cast<ConvertBytes*>(handle);
  size_t n = static_cast<size_t>(size) * static_cast<size_t>(count);
  if (b->failed) return 0;
  if (b->size + n > b->capacity) {
    // Grows by doubling; blocks stay within the allocator's 32-bit sizes.
    size_t capacity = b->capacity * 2 + n + 4096;
    auto* grown = capacity > UINT32_MAX
                      ? nullptr
                      : static_cast<uint8_t*>(track_alloc(static_cast<uint32_t>(capacity)));
    if (grown == nullptr) {
      b->failed = true;
      return 0;
    }
    if (b->size > 0) std::memcpy(grown, b->data, b->size);
    track_free(b->data);
    b->data = grown;
    b->capacity = capacity;
  }
  if (n == 1) {
    b->data[b->size] = *static_cast<const uint8_t*>(data);
  } else {
    std::memcpy(b->data + b->size, data, n);
  }
  b->size += n;
  return count;
}

bool convert_stream_worth_threads(uint32_t width, uint32_t height) {
  return uint64_t{width} * height >= kConvertThreadedPixels;
}

int convert_stream_png(png_stream* stream, MemorySource* source, const ConvertOutput* output,
                       bool threads, bool* written) {
  void* handle = output->handle;
  *written = false;
  Stacker s = {};
  s.width = stream->width;
  s.height = stream->height;
  s.bpp = stream->color_type == 6 ? 4 : 3;
  s.encode = handle != nullptr;
  uint32_t group_size;
  uint32_t slots_size;
  if (!checked_mul3_u32(s.width, kGroupRows, s.bpp, &group_size) ||
      !checked_mul_u32(group_size, kSlots, &slots_size)) {
    return png_no_memory;
  }

  const int32_t start = source->position;
  int r = png_fast_refused;
  for (int inflater : {png_inflater_fast, png_inflater_zlib}) {
    if (r != png_fast_refused) break;
    if (inflater == png_inflater_zlib) {
      // Starting again after the fast pass gave up: nothing of it stays.
      source->position = start;
      if (s.encode) handle = output->restart(output->user);
      s.encode = handle != nullptr;
    }
    if (!convert_stacker_begin(&s, output->sink, handle)) {
      convert_stacker_release(&s);
      return png_no_memory;
    }
    bool decoded = false;
    if (threads) {
      SlotFeed feed;
      feed.stacker = &s;
      feed.slot_size = group_size;
      feed.slots = static_cast<uint8_t*>(track_alloc(slots_size));
      feed.groups_filled = feed.groups_coded = 0;
      feed.decoding_done = false;
      feed.result = png_ok;
      if (feed.slots == nullptr) {
        convert_stacker_release(&s);
        return png_no_memory;
      }
      decoded = feed_through_slots(&s, stream, source, inflater, &feed, &r);
      track_free(feed.slots);
    }
    if (!decoded) {
      InlineFeed feed = {&s, static_cast<uint8_t*>(track_alloc(group_size))};
      if (feed.group == nullptr) {
        convert_stacker_release(&s);
        return png_no_memory;
      }
      PngRowConsumer consumer = {inline_strip, inline_rows, &feed};
      r = png_decode_rows(stream, &consumer, inflater);
      track_free(feed.group);
    }
  }
  if (r == png_ok) *written = s.encode && convert_stacker_finish(&s);
  if (r == png_ok && !s.encode) *written = false;
  convert_stacker_release(&s);
  return r;
}
