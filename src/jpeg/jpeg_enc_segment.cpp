// Segments of the scan: MCU rows coded apart from the stream (on another
// thread, or before the rows above them are known) into their own sink,
// without byte stuffing and with their first MCU held back; and the join
// that appends one to the stream's scan, the bytes being those of a scan
// coded in one pass.
#include <cstddef>
#include <cstdint>

#include "jpeg/jpeg_enc.h"
#include "jpeg/jpeg_enc_internal.h"
#include "jpeg/jpeg_enc_tables.h"

void jpeg_enc_begin_segment(JpegEncoder* e, void* handle, JpegWriteFunc sink, int32_t* byte_count,
                            int width, int quality) {
  *byte_count = 0;
  jpeg_enc_init(e, handle, sink, byte_count, width, 1, quality, jpeg_enc_use_wide());
  e->stuff = false;
  e->hold_first = true;
  e->runs = true;
}

void jpeg_enc_end_segment(JpegEncoder* e) {
  ScanBits w = scan_bits_of(e);
  flush_whole_bytes(&w);
  flush_run(&w);
  keep_scan_bits(e, w);
}

void jpeg_enc_join_segment(JpegEncoder* e, const JpegEncoder* segment, const uint8_t* bytes,
                           size_t count) {
  if (!segment->holds_first) return;
  ScanBits w = scan_bits_of(e);
  // The held MCU, with the predictors the blocks before it left...
  code_block(&w, segment->first_blocks[0], e->dc[0], jpeg_enc_luma_dc_codes.data(),
             jpeg_enc_luma_ac_codes.data());
  code_block(&w, segment->first_blocks[1], e->dc[1], jpeg_enc_chroma_dc_codes.data(),
             jpeg_enc_chroma_ac_codes.data());
  code_block(&w, segment->first_blocks[2], e->dc[2], jpeg_enc_chroma_dc_codes.data(),
             jpeg_enc_chroma_ac_codes.data());
  // ...then the segment's bits as they were coded; FF bytes among them are
  // stuffed here, where their position in the scan is known. Four bytes at
  // a time: at most 31 bits are pending, so 32 more still fit.
  size_t i = 0;
  for (; i + 4 <= count; i += 4) {
    uint32_t word = uint32_t{bytes[i]} << 24 | uint32_t{bytes[i + 1]} << 16 |
                    uint32_t{bytes[i + 2]} << 8 | bytes[i + 3];
    w.bits = w.bits << 32 | word;
    w.pending += 32;
    while (w.pending >= 32) {
      if (w.run != nullptr) {
        emit_word(&w);
      } else {
        for (int b = 0; b < 4; b++) emit_byte(&w);
      }
    }
  }
  for (; i < count; i++) put_bits(&w, bytes[i], 8);
  if (segment->pending > 0) {
    put_bits(&w, static_cast<uint32_t>(segment->bits) & ((1u << segment->pending) - 1),
             segment->pending);
  }
  for (int k = 0; k < 3; k++) e->dc[k] = segment->dc[k];
  keep_scan_bits(e, w);
}
