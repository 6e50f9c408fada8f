// Internals of the baseline JPEG encoder shared by its files: the scan's
// bit writer and the Huffman coding of one block. They are inline because
// the MCU loop (jpeg_enc_block.cpp) runs them for every code of every block
// and must keep the writer's bits in registers; a segment's join
// (jpeg_enc_segment.cpp) and the end of the stream (jpeg_enc.cpp) use them
// too. Only the encoder's own files include this; everyone else uses
// jpeg_enc.h.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "jpeg/jpeg_enc.h"
#include "jpeg/jpeg_enc_tables.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

// ---- Bit budget of the writer ----
// Between writes at most 7 bits are pending and no code or run of magnitude
// bits is longer than 16, so at most 23 bits are pending inside a write: the
// next byte sits in bits 23..16 of the 32-bit buffer and nothing valid is
// shifted out of it. Magnitudes stay within 11 bits: a quantiser of 1 leaves
// at most |1024| for a coefficient of 8-bit samples, and DC differences
// within 2047.
constexpr int kMaxCodeLength = 16;
constexpr int kMaxMagnitudeBits = 11;
static_assert(7 + kMaxCodeLength <= 24 && kMaxMagnitudeBits <= kMaxCodeLength);

// Sets up an encoder for a width × height stream at quality: the sink (a
// null one selects fwrite on handle), the tables of the quality, an empty
// scan and zero predictors; wide picks the AVX2 block pipeline.
void jpeg_enc_init(JpegEncoder* e, void* handle, JpegWriteFunc sink, int32_t* byte_count, int width,
                   int height, int quality, bool wide);

// True when this processor runs the AVX2 block pipeline (decided once).
bool jpeg_enc_use_wide();

// ---- Walking a quantised block in zig-zag order ----

// Natural index of each zig-zag position.
constexpr std::array<uint8_t, 64> jpeg_enc_make_natural_order() {
  std::array<uint8_t, 64> table{};
  for (int i = 0; i < 64; i++) table[jpeg_enc_zigzag[i]] = static_cast<uint8_t>(i);
  return table;
}
inline constexpr std::array<uint8_t, 64> jpeg_enc_natural_order = jpeg_enc_make_natural_order();

// The zig-zag bits of each byte of a natural-order mask: entry [row][b]
// holds, for every column c set in b, bit jpeg_enc_zigzag[row × 8 + c].
// Eight lookups reorder a whole mask (16 KiB of table).
constexpr std::array<std::array<uint64_t, 256>, 8> jpeg_enc_make_zigzag_mask_table() {
  std::array<std::array<uint64_t, 256>, 8> table{};
  for (int row = 0; row < 8; row++) {
    for (int bits = 0; bits < 256; bits++) {
      uint64_t mask = 0;
      for (int c = 0; c < 8; c++) {
        if (bits >> c & 1) mask |= uint64_t{1} << jpeg_enc_zigzag[row * 8 + c];
      }
      table[row][bits] = mask;
    }
  }
  return table;
}
inline constexpr std::array<std::array<uint64_t, 256>, 8> jpeg_enc_zigzag_mask_table =
    jpeg_enc_make_zigzag_mask_table();

namespace {

// The counter is a signed 32-bit count that the caller reads; a stream of
// 2 GiB or more wraps it instead of overflowing a signed integer.
inline void count_bytes(int32_t* byte_count, int bytes) {
  *byte_count =
      static_cast<int32_t>(static_cast<uint32_t>(*byte_count) + static_cast<uint32_t>(bytes));
}

inline void put(void* handle, JpegWriteFunc sink, int32_t* byte_count, const uint8_t* data,
                int size) {
  sink(data, size, 1, handle);
  count_bytes(byte_count, size);
}

// The inline body of jpeg_enc_magnitude_bits, for the coder.
inline JpegEncBitCode magnitude_bits(int32_t value) {
  uint32_t magnitude = value < 0 ? 0u - static_cast<uint32_t>(value) : static_cast<uint32_t>(value);
  int length = 32 - __builtin_clz(magnitude);
  // Negative values send value − 1 in length bits: the one's complement of
  // the magnitude.
  uint32_t bits = static_cast<uint32_t>(value < 0 ? value - 1 : value) & ((1u << length) - 1);
  return {static_cast<uint16_t>(bits), static_cast<uint16_t>(length)};
}

// Bit i set when natural coefficient i is non-zero.
inline uint64_t natural_mask(const int32_t quantized[64]) {
#if defined(__SSE2__)
  // Saturating packs keep every non-zero value non-zero: 16 coefficients
  // become 16 bytes and one movemask.
  uint64_t mask = 0;
  for (int i = 0; i < 64; i += 16) {
    const auto* from = reinterpret_cast<const __m128i*>(quantized + i);
    __m128i low = _mm_packs_epi32(_mm_loadu_si128(from), _mm_loadu_si128(from + 1));
    __m128i high = _mm_packs_epi32(_mm_loadu_si128(from + 2), _mm_loadu_si128(from + 3));
    __m128i bytes = _mm_packs_epi16(low, high);
    int zero = _mm_movemask_epi8(_mm_cmpeq_epi8(bytes, _mm_setzero_si128()));
    mask |= uint64_t{static_cast<uint16_t>(~zero)} << i;
  }
  return mask;
#else
  uint64_t mask = 0;
  for (int i = 0; i < 64; i++) mask |= uint64_t{quantized[i] != 0} << i;
  return mask;
#endif
}

inline uint64_t zigzag_mask(uint64_t natural) {
  uint64_t mask = 0;
  for (int row = 0; row < 8; row++) {
    mask |= jpeg_enc_zigzag_mask_table[row][natural >> (row * 8) & 0xFF];
  }
  return mask;
}

// The scan's bit writer: the writer of jpeg_enc_write_bits with the pending
// bits right-aligned in 64 bits instead of at the top of a 24-bit window.
// A Huffman code and its magnitude bits (at most 16 + 11) go in together,
// and whole bytes leave four at a time; the bytes and the sink calls are
// the same.
struct ScanBits {
  void* handle;
  JpegWriteFunc sink;
  int32_t* byte_count;
  uint64_t bits;    // the low `pending` bits are waiting
  int32_t pending;  // 0..31 between writes
  bool stuff;       // false for a segment kept aside: stuffing waits for the join
  uint8_t* run;     // the encoder's run buffer, or null: one sink call per byte
  uint8_t* out;     // next free byte of run
};
static_assert(31 + kMaxCodeLength + kMaxMagnitudeBits <= 64);
// The most a word of 32 bits becomes: four FF bytes, each stuffed.
constexpr int kMostBytesPerWord = 8;
static_assert(kJpegEncRunBytes > 2 * kMostBytesPerWord);

// Hands the gathered bytes to the sink in one call.
inline void flush_run(ScanBits* w) {
  if (w->run == nullptr || w->out == w->run) return;
  put(w->handle, w->sink, w->byte_count, w->run, static_cast<int>(w->out - w->run));
  w->out = w->run;
}

inline void gather(ScanBits* w, uint8_t byte) {
  *w->out++ = byte;
  // T.81 F.1.2.3: a coded FF is followed by a stuffed zero byte, so that no
  // marker can appear inside the scan.
  if (byte == 0xFF && w->stuff) *w->out++ = 0x00;
}

inline void emit_byte(ScanBits* w) {
  w->pending -= 8;
  uint8_t byte = static_cast<uint8_t>(w->bits >> w->pending);
  if (w->run != nullptr) {
    gather(w, byte);
    if (w->out - w->run > kJpegEncRunBytes - kMostBytesPerWord) flush_run(w);
    return;
  }
  put(w->handle, w->sink, w->byte_count, &byte, 1);
  if (byte == 0xFF && w->stuff) {
    static const uint8_t kStuffed = 0x00;
    put(w->handle, w->sink, w->byte_count, &kStuffed, 1);
  }
}

// The four oldest of 32 or more pending bits into the run: one store when
// none of the bytes is FF, which is nearly always.
inline void emit_word(ScanBits* w) {
  w->pending -= 32;
  uint32_t word = static_cast<uint32_t>(w->bits >> w->pending);
  // Nonzero when some byte of word is FF (a zero byte of ~word).
  bool any_ff = ((~word - 0x01010101u) & word & 0x80808080u) != 0;
  if (any_ff && w->stuff) {
    gather(w, static_cast<uint8_t>(word >> 24));
    gather(w, static_cast<uint8_t>(word >> 16));
    gather(w, static_cast<uint8_t>(word >> 8));
    gather(w, static_cast<uint8_t>(word));
  } else {
    uint32_t big_endian = __builtin_bswap32(word);
    std::memcpy(w->out, &big_endian, 4);
    w->out += 4;
  }
  if (w->out - w->run > kJpegEncRunBytes - kMostBytesPerWord) flush_run(w);
}

inline void put_bits(ScanBits* w, uint32_t code, int length) {
  w->bits = w->bits << length | code;
  w->pending += length;
  if (w->pending >= 32) {
    if (w->run != nullptr) {
      emit_word(w);
      return;
    }
    emit_byte(w);
    emit_byte(w);
    emit_byte(w);
    emit_byte(w);
  }
}

// Sends every whole byte, leaving 0..7 bits pending.
inline void flush_whole_bytes(ScanBits* w) {
  while (w->pending >= 8) emit_byte(w);
}

// From and back to the 24-bit window of jpeg_enc_write_bits, whose pending
// bits sit in bits 23 and down.
inline ScanBits scan_bits_from_window(void* handle, JpegWriteFunc sink, int32_t* byte_count,
                                      uint32_t buffer, int32_t count) {
  return {handle, sink, byte_count, (buffer >> (24 - count)) & ((1u << count) - 1),
          count,  true, nullptr,    nullptr};
}

inline void scan_bits_to_window(ScanBits* w, uint32_t* buffer, int32_t* count) {
  flush_whole_bytes(w);
  *buffer = static_cast<uint32_t>(w->bits << (24 - w->pending)) & 0xFFFFFF;
  *count = w->pending;
}

// Huffman coding of one quantised block in natural order; see
// jpeg_enc_code_block.
inline void code_block(ScanBits* scan_bits, const int32_t quantized[64], int32_t previous_dc,
                       const JpegEncBitCode* dc_codes, const JpegEncBitCode* ac_codes) {
  // A copy whose address the sink cannot know, so that the bits stay in
  // registers across the sink calls.
  ScanBits local = *scan_bits;
  ScanBits* w = &local;
  int32_t diff = quantized[0] - previous_dc;
  if (diff == 0) {
    put_bits(w, dc_codes[0].code, dc_codes[0].length);
  } else {
    JpegEncBitCode extra = magnitude_bits(diff);
    const JpegEncBitCode& code = dc_codes[extra.length];
    put_bits(w, uint32_t{code.code} << extra.length | extra.code, code.length + extra.length);
  }

  // Bit k set when AC coefficient k (zig-zag order) is non-zero; the walk
  // then jumps from one to the next instead of testing every zero.
  uint64_t nonzero = zigzag_mask(natural_mask(quantized)) & ~uint64_t{1};
  int previous = 0;
  while (nonzero != 0) {
    int k = __builtin_ctzll(nonzero);
    nonzero &= nonzero - 1;
    int run = k - previous - 1;
    for (; run >= 16; run -= 16) put_bits(w, ac_codes[0xF0].code, ac_codes[0xF0].length);
    JpegEncBitCode extra = magnitude_bits(quantized[jpeg_enc_natural_order[k]]);
    const JpegEncBitCode& code = ac_codes[run * 16 + extra.length];
    put_bits(w, uint32_t{code.code} << extra.length | extra.code, code.length + extra.length);
    previous = k;
  }
  if (previous != 63) put_bits(w, ac_codes[0x00].code, ac_codes[0x00].length);
  *scan_bits = local;
}

// The encoder's scan state as a writer, and back after the writes.
inline ScanBits scan_bits_of(JpegEncoder* e) {
  uint8_t* run = e->runs ? e->run : nullptr;
  return {e->handle,  e->sink,  e->byte_count, e->bits,
          e->pending, e->stuff, run,           run != nullptr ? run + e->run_used : nullptr};
}

inline void keep_scan_bits(JpegEncoder* e, const ScanBits& w) {
  e->bits = w.bits;
  e->pending = w.pending;
  e->run_used = w.run != nullptr ? static_cast<int32_t>(w.out - w.run) : 0;
}

}  // namespace
