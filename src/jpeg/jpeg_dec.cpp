// Baseline JPEG decoder, first half: the state record, the public calls, and
// the marker segments that come before the entropy-coded data (ITU-T T.81
// Annex B). The scan itself and the reconstruction are in jpeg_dec_scan.cpp.
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "jpeg/jpeg_dec_internal.h"
#include "util/thread_record.h"

// One record per thread, so that threads decode at the same time without
// sharing anything. It is 512 KiB (the four Huffman lookups), too large to
// be part of every thread's static storage (that comes out of each
// thread's stack, and an engine's loading thread may have a small one): a
// thread's first decode allocates it, zeroed as jpeg_dec_init leaves it,
// and the thread's end frees it.
thread_local JpegDecState* jpeg_dec_state_pointer = nullptr;

namespace {

// Marker codes, T.81 Table B.1.
constexpr uint8_t kMarkerSof0 = 0xC0;
constexpr uint8_t kMarkerDht = 0xC4;
constexpr uint8_t kMarkerSoi = 0xD8;
constexpr uint8_t kMarkerSos = 0xDA;
constexpr uint8_t kMarkerDqt = 0xDB;
constexpr uint8_t kMarkerDri = 0xDD;
constexpr uint8_t kMarkerApp0 = 0xE0;
constexpr uint8_t kMarkerApp15 = 0xEF;
constexpr uint8_t kMarkerCom = 0xFE;

// A set status stops every later step; the handlers return right after.
void fail(int code) { jpeg_dec_state().status = code; }

bool is_power_of_two(int v) { return v > 0 && (v & (v - 1)) == 0; }

void free_buffers(JpegDecState* s) {
  for (JpegDecPlane& plane : s->planes) std::free(plane.plane);
  std::free(s->rgb_output);
}

void free_record(void* record) {
  free_buffers(static_cast<JpegDecState*>(record));
  std::free(record);
}

ThreadRecordKind record_kind = {free_record};

// False when the thread has no record and none can be had.
bool have_state() {
  if (jpeg_dec_state_pointer == nullptr) {
    jpeg_dec_state_pointer =
        static_cast<JpegDecState*>(thread_record_make(&record_kind, sizeof(JpegDecState)));
  }
  return jpeg_dec_state_pointer != nullptr;
}

}  // namespace

// A thread without a record is in the state jpeg_dec_init leaves: the
// queries answer as for a zeroed record.
void jpeg_dec_init() {
  if (jpeg_dec_state_pointer != nullptr)
    std::memset(jpeg_dec_state_pointer, 0, sizeof(JpegDecState));
}

void jpeg_dec_release() {
  if (jpeg_dec_state_pointer == nullptr) return;
  free_buffers(jpeg_dec_state_pointer);
  std::memset(jpeg_dec_state_pointer, 0, sizeof(JpegDecState));
}

int jpeg_dec_width() { return jpeg_dec_state_pointer ? jpeg_dec_state_pointer->width : 0; }
int jpeg_dec_height() { return jpeg_dec_state_pointer ? jpeg_dec_state_pointer->height : 0; }
int jpeg_dec_has_color() {
  return jpeg_dec_state_pointer == nullptr || jpeg_dec_state_pointer->component_count != 1 ? 1 : 0;
}

uint8_t* jpeg_dec_pixels() {
  if (jpeg_dec_state_pointer == nullptr) return nullptr;
  const JpegDecState& s = *jpeg_dec_state_pointer;
  return s.component_count == 1 ? s.planes[0].plane : s.rgb_output;
}

int jpeg_dec_pixels_size() {
  if (jpeg_dec_state_pointer == nullptr) return 0;
  const JpegDecState& s = *jpeg_dec_state_pointer;
  // The frame header refuses frames whose output would not fit an int, so
  // after a successful decode this never saturates.
  int64_t size = int64_t{s.width} * s.height * s.component_count;
  return size > INT_MAX ? INT_MAX : static_cast<int>(size);
}

unsigned jpeg_dec_be16(const uint8_t* p) { return unsigned{p[0]} << 8 | p[1]; }

void jpeg_dec_advance(int count) {
  // The cursor never moves past the end of the input, even when a count
  // would take it there; the status then stops the decode.
  int step = count <= jpeg_dec_state().remaining
                 ? count
                 : (jpeg_dec_state().remaining > 0 ? jpeg_dec_state().remaining : 0);
  jpeg_dec_state().cursor += step;
  jpeg_dec_state().remaining -= count;
  jpeg_dec_state().segment_left -= count;
  if (jpeg_dec_state().remaining < 0) fail(jpeg_dec_malformed);
}

void jpeg_dec_begin_segment() {
  if (jpeg_dec_state().remaining < 2) return fail(jpeg_dec_malformed);
  int length = static_cast<int>(jpeg_dec_be16(jpeg_dec_state().cursor));
  if (length < 2 || length > jpeg_dec_state().remaining) return fail(jpeg_dec_malformed);
  jpeg_dec_state().segment_left = length;
  jpeg_dec_advance(2);
}

void jpeg_dec_skip_segment() {
  jpeg_dec_begin_segment();
  if (jpeg_dec_state().status != 0) return;
  jpeg_dec_advance(jpeg_dec_state().segment_left);
}

// SOF0, T.81 B.2.2: P, Y, X, Nf, then Nf × (C, H|V, Tq).
void jpeg_dec_parse_frame() {
  JpegDecState& s = jpeg_dec_state();
  jpeg_dec_begin_segment();
  if (s.status != 0) return;
  if (s.segment_left < 9) return fail(jpeg_dec_malformed);
  const uint8_t* p = s.cursor;
  if (p[0] != 8) return fail(jpeg_dec_unsupported_feature);
  s.height = static_cast<int>(jpeg_dec_be16(p + 1));
  s.width = static_cast<int>(jpeg_dec_be16(p + 3));
  s.component_count = p[5];
  jpeg_dec_advance(6);
  if (s.component_count != 1 && s.component_count != 3) {
    return fail(jpeg_dec_unsupported_feature);
  }
  if (s.segment_left < 3 * s.component_count) return fail(jpeg_dec_malformed);

  int h_max = 0;
  int v_max = 0;
  for (int c = 0; c < s.component_count; c++) {
    JpegDecPlane& plane = s.planes[c];
    p = s.cursor;
    plane.id = p[0];
    plane.h_factor = p[1] >> 4;
    plane.v_factor = p[1] & 15;
    if (plane.h_factor == 0) return fail(jpeg_dec_malformed);
    if (!is_power_of_two(plane.h_factor)) return fail(jpeg_dec_unsupported_feature);
    if (plane.v_factor == 0) return fail(jpeg_dec_malformed);
    if (!is_power_of_two(plane.v_factor)) return fail(jpeg_dec_unsupported_feature);
    plane.quant_index = p[2];
    if (plane.quant_index > 3) return fail(jpeg_dec_malformed);
    jpeg_dec_advance(3);
    if (plane.h_factor > h_max) h_max = plane.h_factor;
    if (plane.v_factor > v_max) v_max = plane.v_factor;
  }
  if (s.component_count == 1) {
    // A lone component is one block per MCU whatever its factors say
    // (T.81 A.2.2: a non-interleaved scan).
    s.planes[0].h_factor = s.planes[0].v_factor = 1;
    h_max = v_max = 1;
  }

  // A zero height would be given later by DNL, which baseline streams here
  // never carry; either zero leaves planes without samples while the scan
  // always decodes at least one MCU. Refused before anything is allocated.
  if (s.width == 0 || s.height == 0) return fail(jpeg_dec_unsupported_feature);
  // The output's byte count must be expressible as jpeg_dec_pixels_size.
  if (int64_t{s.width} * s.height * s.component_count > INT_MAX) {
    return fail(jpeg_dec_no_memory);
  }

  s.convert_per_mcu_row = 0;
  if (s.component_count == 3) {
    s.convert_per_mcu_row = 1;
    for (int c = 0; c < 3; c++) {
      if (s.planes[c].h_factor != h_max || s.planes[c].v_factor != v_max) s.convert_per_mcu_row = 0;
    }
  }

  s.mcu_width = 8 * h_max;
  s.mcu_height = 8 * v_max;
  s.mcu_cols = (s.width + s.mcu_width - 1) / s.mcu_width;
  s.mcu_rows = (s.height + s.mcu_height - 1) / s.mcu_height;
  for (int c = 0; c < s.component_count; c++) {
    JpegDecPlane& plane = s.planes[c];
    plane.plane_width = (s.width * plane.h_factor + h_max - 1) / h_max;
    plane.plane_height = (s.height * plane.v_factor + v_max - 1) / v_max;
    plane.row_pitch = 8 * plane.h_factor * s.mcu_cols;
    // The 2× filter of the finishing step reads three neighbours.
    if ((plane.plane_width < 3 && plane.h_factor != h_max) ||
        (plane.plane_height < 3 && plane.v_factor != v_max)) {
      return fail(jpeg_dec_unsupported_feature);
    }
    std::free(plane.plane);
    plane.plane = nullptr;
    // Whole MCUs: block decoding writes every byte, so no clearing.
    // At most 65,536 × 65,536 bytes: 64-bit arithmetic.
    // Converted row by row, a plane needs to hold only one MCU row.
    uint64_t rows = uint64_t{8} * static_cast<uint64_t>(plane.v_factor) *
                    static_cast<uint64_t>(s.convert_per_mcu_row ? 1 : s.mcu_rows);
    uint64_t bytes = static_cast<uint64_t>(plane.row_pitch) * rows;
    if (bytes > SIZE_MAX) return fail(jpeg_dec_no_memory);
    plane.plane = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(bytes)));
    if (plane.plane == nullptr) return fail(jpeg_dec_no_memory);
  }
  // Decoded row by row, a 4:4:4 frame goes to the caller's rows instead.
  if (s.component_count == 3 && !(s.rows_requested && s.convert_per_mcu_row)) {
    std::free(s.rgb_output);
    s.rgb_output = nullptr;
    uint64_t bytes = uint64_t{3} * static_cast<uint64_t>(s.width) * static_cast<uint64_t>(s.height);
    if (bytes > SIZE_MAX) return fail(jpeg_dec_no_memory);
    s.rgb_output = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(bytes)));
    if (s.rgb_output == nullptr) return fail(jpeg_dec_no_memory);
  }
  jpeg_dec_advance(s.segment_left);
}

// DHT, T.81 B.2.4.2: per table Tc|Th, 16 code counts, then the symbols.
// Codes are assigned canonically (T.81 Annex C) and seen through a 16-bit
// window: a code of length L owns 2^(16−L) consecutive entries, so one read
// of the next 16 bits finds any code.
void jpeg_dec_parse_huffman() {
  JpegDecState& s = jpeg_dec_state();
  jpeg_dec_begin_segment();
  if (s.status != 0) return;
  while (s.segment_left >= 17) {
    unsigned b = s.cursor[0];
    if (b & 0xEC) return fail(jpeg_dec_malformed);
    if (b & 0x02) return fail(jpeg_dec_unsupported_feature);
    uint8_t counts[16];
    std::memcpy(counts, s.cursor + 1, sizeof counts);
    jpeg_dec_advance(17);
    int index = static_cast<int>(2 * (b >> 4 & 1) + (b & 1));
    JpegDecLookupEntry* table = s.huffman_lookup[index];
    int unassigned = kJpegDecLookupSize;
    int next = 0;
    for (int length = 1; length <= 16; length++) {
      int n = counts[length - 1];
      if (n == 0) continue;
      if (s.segment_left < n) return fail(jpeg_dec_malformed);
      int span = 1 << (16 - length);
      unassigned -= n * span;
      if (unassigned < 0) return fail(jpeg_dec_malformed);
      for (int i = 0; i < n; i++) {
        uint8_t symbol = s.cursor[i];
        for (int j = 0; j < span; j++) table[next + j] = {static_cast<uint8_t>(length), symbol};
        next += span;
      }
      jpeg_dec_advance(n);
    }
    // Unassigned windows: no code begins there.
    for (; next < kJpegDecLookupSize; next++) table[next].code_length = 0;
    jpeg_dec_build_fast_table(index);
  }
  if (s.segment_left != 0) return fail(jpeg_dec_malformed);
}

// DQT, T.81 B.2.4.1: per table Pq|Tq and 64 entries in zig-zag order.
void jpeg_dec_parse_quant() {
  JpegDecState& s = jpeg_dec_state();
  jpeg_dec_begin_segment();
  if (s.status != 0) return;
  while (s.segment_left >= 65) {
    unsigned b = s.cursor[0];
    if (b > 3) return fail(jpeg_dec_malformed);  // 16-bit entries or Tq above 3
    std::memcpy(s.quant_tables[b], s.cursor + 1, 64);
    jpeg_dec_advance(65);
  }
  if (s.segment_left != 0) return fail(jpeg_dec_malformed);
}

// DRI, T.81 B.2.4.4.
void jpeg_dec_parse_restart() {
  JpegDecState& s = jpeg_dec_state();
  jpeg_dec_begin_segment();
  if (s.status != 0) return;
  if (s.segment_left < 2) return fail(jpeg_dec_malformed);
  s.restart_interval = static_cast<int>(jpeg_dec_be16(s.cursor));
  jpeg_dec_advance(s.segment_left);
}

// SOS, T.81 B.2.3: Ns, Ns × (Cs, Td|Ta), Ss, Se, Ah|Al; then the MCUs.
void jpeg_dec_decode_scan() {
  JpegDecState& s = jpeg_dec_state();
  jpeg_dec_begin_segment();
  if (s.status != 0) return;
  if (s.segment_left < 2 * s.component_count + 4) return fail(jpeg_dec_malformed);
  int scan_components = s.cursor[0];
  if (scan_components != s.component_count) return fail(jpeg_dec_unsupported_feature);
  // Before any frame header only an empty component list gets here; it is
  // invalid in T.81 and would leave a "successful" decode without an image.
  if (scan_components == 0) return fail(jpeg_dec_malformed);
  jpeg_dec_advance(1);
  for (int c = 0; c < s.component_count; c++) {
    JpegDecPlane& plane = s.planes[c];
    if (s.cursor[0] != plane.id) return fail(jpeg_dec_malformed);
    unsigned tables = s.cursor[1];
    if (tables & 0xEE) return fail(jpeg_dec_malformed);
    plane.dc_table = static_cast<int>(tables >> 4);
    plane.ac_table = 2 + static_cast<int>(tables & 1);
    jpeg_dec_advance(2);
  }
  if (s.cursor[0] != 0 || s.cursor[1] != 63 || s.cursor[2] != 0) {
    return fail(jpeg_dec_unsupported_feature);
  }
  jpeg_dec_advance(s.segment_left);
  if (s.status != 0) return;
  if (s.rows_requested) {
    s.status = jpeg_dec_scan_ready;
    return;
  }
  jpeg_dec_decode_mcus();
}

namespace {

// Reads the stream up to the first scan's MCUs and, unless rows are asked
// for, decodes them; the status it leaves is the result.
void parse_stream(const uint8_t* data, int size, bool rows) {
  JpegDecState& s = jpeg_dec_state();
  jpeg_dec_release();
  s.rows_requested = rows ? 1 : 0;
  s.cursor = data;
  s.remaining = size;
  if (data == nullptr || s.remaining < 2 || data[0] != 0xFF || data[1] != kMarkerSoi) {
    s.cursor = nullptr;
    s.remaining = 0;
    s.status = jpeg_dec_no_soi;
    return;
  }
  jpeg_dec_advance(2);
  while (s.status == 0) {
    if (s.remaining < 2 || s.cursor[0] != 0xFF) {
      fail(jpeg_dec_malformed);
      break;
    }
    uint8_t marker = s.cursor[1];
    jpeg_dec_advance(2);
    if (marker == kMarkerSof0) {
      jpeg_dec_parse_frame();
    } else if (marker == kMarkerDht) {
      jpeg_dec_parse_huffman();
    } else if (marker == kMarkerDqt) {
      jpeg_dec_parse_quant();
    } else if (marker == kMarkerDri) {
      jpeg_dec_parse_restart();
    } else if (marker == kMarkerSos) {
      jpeg_dec_decode_scan();
    } else if (marker == kMarkerCom || (marker >= kMarkerApp0 && marker <= kMarkerApp15)) {
      jpeg_dec_skip_segment();
    } else {
      // Other frame types (progressive, lossless, arithmetic, ...), fill
      // bytes, RSTn, a second SOI, EOI before the scan.
      fail(jpeg_dec_unsupported_feature);
    }
  }
}

}  // namespace

int jpeg_dec_decode(const uint8_t* data, int size) {
  if (!have_state()) return jpeg_dec_no_memory;
  JpegDecState& s = jpeg_dec_state();
  parse_stream(data, size, false);
  if (s.status == jpeg_dec_scan_complete) {
    s.status = jpeg_dec_ok;
    jpeg_dec_finish_image();
  }
  return s.status;
}

int jpeg_dec_open_rows(const uint8_t* data, int size) {
  if (!have_state()) return jpeg_dec_unsupported_feature;  // jpeg_dec_decode then says why
  JpegDecState& s = jpeg_dec_state();
  parse_stream(data, size, true);
  if (s.status != jpeg_dec_scan_ready || !s.convert_per_mcu_row) {
    // Whatever went wrong (or is not 4:4:4), jpeg_dec_decode says it
    // the way it always does.
    jpeg_dec_release();
    return jpeg_dec_unsupported_feature;
  }
  s.status = jpeg_dec_ok;
  s.rows_ready = 1;
  std::memset(s.coefficients, 0, sizeof s.coefficients);
  return jpeg_dec_ok;
}

int jpeg_dec_mcu_height() {
  return jpeg_dec_state_pointer ? jpeg_dec_state_pointer->mcu_height : 0;
}
