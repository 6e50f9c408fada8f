// The stream around the optimised tables: a baseline JPEG's segments read
// with the three guards (bytes present, fields in range, segment consumed
// exactly), its scan walked twice with its own tables (ITU-T T.81 F.2.2),
// once to count the symbols and once to write them under the tables of
// jpeg_huffman_opt.cpp. The walk only moves symbols and their extra bits:
// the coefficients, and so the pixels, stay as they were.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "jpeg/jpeg_huffman_opt.h"

namespace {

// Marker codes, T.81 Table B.1.
constexpr uint8_t kMarkerSof0 = 0xC0;
constexpr uint8_t kMarkerDht = 0xC4;
constexpr uint8_t kMarkerDac = 0xCC;
constexpr uint8_t kMarkerRst0 = 0xD0;
constexpr uint8_t kMarkerSoi = 0xD8;
constexpr uint8_t kMarkerEoi = 0xD9;
constexpr uint8_t kMarkerSos = 0xDA;
constexpr uint8_t kMarkerDnl = 0xDC;
constexpr uint8_t kMarkerDri = 0xDD;

// Baseline limits (T.81 B.2.2, B.2.3, F.1.2): tables 0 and 1 of each
// class, DC categories up to 11 and AC sizes up to 10 for 8-bit samples,
// ten blocks in an interleaved MCU.
constexpr int kTableIds = 2;
constexpr int kMostDcCategory = 11;
constexpr int kMostAcSize = 10;
constexpr int kMostMcuBlocks = 10;
constexpr int kMostComponents = 4;

// Codes up to this long are found with one table read; longer ones with
// T.81 Figure F.16's MAXCODE walk.
constexpr int kFastBits = 9;

// A table of the input, ready for decoding.
struct DecodeTable {
  bool defined;
  uint8_t values[256];
  int32_t min_code[17];                 // by length: the first code of that length
  int32_t max_code[18];                 // by length: the last code, −1 when none; [17] a sentinel
  int32_t first_value[17];              // by length: index in values of min_code's symbol
  uint8_t fast_length[1 << kFastBits];  // 0: the code is longer than kFastBits
  uint8_t fast_symbol[1 << kFastBits];
};

// A table of the output: each symbol's code, right-aligned.
struct EncodeTable {
  uint16_t code[256];
  uint8_t length[256];  // 0 for a symbol without a code
};

struct Component {
  int id;      // identifier byte from the frame header
  int h, v;    // sampling factors, 1..4
  int dc, ac;  // table ids 0..1, from the scan header
};

struct Stream {
  const uint8_t* data;
  size_t size;
  // --- frame ---
  bool has_frame;
  uint32_t width, height;  // 1..65535
  int component_count;     // 1..4
  Component components[kMostComponents];
  uint32_t restart_interval;  // MCUs, 0..65535; 0 for none
  // --- tables: [0] DC, [1] AC ---
  DecodeTable tables[2][kTableIds];
  // --- scan ---
  size_t scan_start;  // first byte of entropy-coded data
  size_t header_end;  // end of the SOS segment
  size_t sos_start;   // the SOS marker's FF
};

uint32_t be16(const uint8_t* p) { return uint32_t{p[0]} << 8 | p[1]; }

// ---- Tables: DHT in, decoding lookups out ----

// T.81 C and F.2.2.3: codes of each length follow each other, a longer
// length appends a zero bit. False when the lengths claim more codes than
// fit (no prefix code has them).
bool build_decode_table(const uint8_t bits[16], const uint8_t* values, int count, DecodeTable* t) {
  std::memset(t, 0, sizeof *t);
  std::memcpy(t->values, values, static_cast<size_t>(count));
  int32_t code = 0;
  int k = 0;
  for (int length = 1; length <= 16; length++) {
    t->first_value[length] = k;
    t->min_code[length] = code;
    code += bits[length - 1];
    if (code > (int32_t{1} << length)) return false;
    t->max_code[length] = bits[length - 1] > 0 ? code - 1 : -1;
    if (length <= kFastBits) {
      for (int i = 0; i < bits[length - 1]; i++) {
        int32_t c = t->min_code[length] + i;
        int shift = kFastBits - length;
        for (int32_t fill = 0; fill < (int32_t{1} << shift); fill++) {
          t->fast_length[c << shift | fill] = static_cast<uint8_t>(length);
          t->fast_symbol[c << shift | fill] = values[k + i];
        }
      }
    }
    k += bits[length - 1];
    code <<= 1;
  }
  t->max_code[17] = INT32_MAX;
  t->defined = true;
  return true;
}

// Reads the tables of one DHT segment (payload at p, n bytes).
int parse_dht(Stream* s, const uint8_t* p, size_t n) {
  while (n > 0) {
    if (n < 17) return jpeg_opt_malformed;
    int table_class = p[0] >> 4, id = p[0] & 15;
    if (table_class > 1) return jpeg_opt_malformed;
    if (id >= kTableIds) return jpeg_opt_not_handled;
    int count = 0;
    for (int i = 0; i < 16; i++) count += p[1 + i];
    if (count > 256 || n < 17 + static_cast<size_t>(count)) return jpeg_opt_malformed;
    if (!build_decode_table(p + 1, p + 17, count, &s->tables[table_class][id])) {
      return jpeg_opt_malformed;
    }
    p += 17 + count;
    n -= 17 + static_cast<size_t>(count);
  }
  return jpeg_opt_ok;
}

int parse_frame(Stream* s, const uint8_t* p, size_t n) {
  if (s->has_frame) return jpeg_opt_malformed;
  if (n < 6) return jpeg_opt_malformed;
  if (p[0] != 8) return jpeg_opt_malformed;
  s->height = be16(p + 1);
  s->width = be16(p + 3);
  int count = p[5];
  // A height of 0 is given later by DNL: not handled here.
  if (s->height == 0) return jpeg_opt_not_handled;
  if (s->width == 0 || count < 1 || count > kMostComponents) return jpeg_opt_malformed;
  if (n != 6 + 3 * static_cast<size_t>(count)) return jpeg_opt_malformed;
  for (int i = 0; i < count; i++) {
    const uint8_t* c = p + 6 + 3 * i;
    Component& component = s->components[i];
    component.id = c[0];
    component.h = c[1] >> 4;
    component.v = c[1] & 15;
    if (component.h < 1 || component.h > 4 || component.v < 1 || component.v > 4 || c[2] > 3) {
      return jpeg_opt_malformed;
    }
    for (int j = 0; j < i; j++) {
      if (s->components[j].id == component.id) return jpeg_opt_malformed;
    }
  }
  s->component_count = count;
  s->has_frame = true;
  return jpeg_opt_ok;
}

// The scan header: every component of the frame in its order (one scan
// makes the whole picture), tables that exist, the full spectrum at once.
int parse_scan_header(Stream* s, const uint8_t* p, size_t n) {
  if (!s->has_frame) return jpeg_opt_malformed;
  if (n < 1) return jpeg_opt_malformed;
  int count = p[0];
  if (n != 4 + 2 * static_cast<size_t>(count) || count < 1) return jpeg_opt_malformed;
  if (count != s->component_count) return jpeg_opt_not_handled;
  int blocks = 0;
  for (int i = 0; i < count; i++) {
    Component& component = s->components[i];
    if (p[1 + 2 * i] != component.id) return jpeg_opt_not_handled;
    component.dc = p[2 + 2 * i] >> 4;
    component.ac = p[2 + 2 * i] & 15;
    if (component.dc >= kTableIds || component.ac >= kTableIds) return jpeg_opt_malformed;
    if (!s->tables[0][component.dc].defined || !s->tables[1][component.ac].defined) {
      return jpeg_opt_malformed;
    }
    blocks += component.h * component.v;
  }
  if (count > 1 && blocks > kMostMcuBlocks) return jpeg_opt_malformed;
  const uint8_t* tail = p + 1 + 2 * count;
  if (tail[0] != 0 || tail[1] != 63 || tail[2] != 0) return jpeg_opt_malformed;
  return jpeg_opt_ok;
}

// Walks the segments from SOI to SOS. Every segment but DHT is kept for
// the output (header receives their bytes, SOI included).
int parse_header(Stream* s, std::vector<uint8_t>* header) {
  const uint8_t* data = s->data;
  const size_t size = s->size;
  if (size < 2 || data[0] != 0xFF || data[1] != kMarkerSoi) return jpeg_opt_malformed;
  header->insert(header->end(), data, data + 2);
  size_t pos = 2;
  for (;;) {
    if (pos >= size || data[pos] != 0xFF) return jpeg_opt_malformed;
    // T.81 B.1.1.2: any number of FF fill bytes may precede a marker.
    while (pos < size && data[pos] == 0xFF) pos++;
    if (pos >= size) return jpeg_opt_malformed;
    const uint8_t marker = data[pos++];
    const size_t marker_start = pos - 2;
    if (marker == 0x00 || marker == 0x01 || (marker >= kMarkerRst0 && marker <= kMarkerEoi)) {
      return jpeg_opt_malformed;
    }
    if (size - pos < 2) return jpeg_opt_malformed;
    const size_t length = be16(data + pos);
    if (length < 2 || length > size - pos) return jpeg_opt_malformed;
    const uint8_t* payload = data + pos + 2;
    const size_t n = length - 2;
    const size_t end = pos + length;
    int code = jpeg_opt_ok;
    if (marker == kMarkerSof0) {
      code = parse_frame(s, payload, n);
    } else if (marker == kMarkerDht) {
      code = parse_dht(s, payload, n);
    } else if (marker == kMarkerDri) {
      if (n != 2) return jpeg_opt_malformed;
      s->restart_interval = be16(payload);
    } else if (marker == kMarkerSos) {
      code = parse_scan_header(s, payload, n);
      if (code != jpeg_opt_ok) return code;
      s->sos_start = marker_start;
      s->header_end = end;
      s->scan_start = end;
      return jpeg_opt_ok;
    } else if ((marker >= 0xC1 && marker <= 0xCF) || marker == kMarkerDac || marker == kMarkerDnl) {
      // Other frames, arithmetic conditioning, a height given later.
      return jpeg_opt_not_handled;
    }
    if (code != jpeg_opt_ok) return code;
    if (marker != kMarkerDht) {
      // The marker without its fill bytes, then the segment as it was.
      header->push_back(0xFF);
      header->push_back(marker);
      header->insert(header->end(), data + pos, data + end);
    }
    pos = end;
  }
}

// ---- The scan's bits ----

// Reads entropy-coded bytes (FF 00 is one FF) and stops at a marker or at
// the end. Bits past what was read never count as data.
struct BitReader {
  const uint8_t* data;
  size_t size;
  size_t pos;     // next unread byte
  uint64_t bits;  // unread bits at the top, zeros below
  int count;      // 0..64 unread bits
  bool stuffed;   // FF 00 stands for FF and FF with anything else is a marker
};

void fill(BitReader* r) {
  while (r->count <= 56 && r->pos < r->size) {
    uint8_t byte = r->data[r->pos];
    if (!r->stuffed) {
      r->pos++;
    } else if (byte == 0xFF) {
      if (r->pos + 1 >= r->size || r->data[r->pos + 1] != 0x00) return;
      r->pos += 2;
    } else {
      r->pos++;
    }
    r->bits |= uint64_t{byte} << (56 - r->count);
    r->count += 8;
  }
}

// The next symbol under t, or −1 when the bits are no code of t or run
// past the data. Afterwards its extra bits are at hand, should the data
// hold them: a code and its extra bits take at most 16 + 11 bits, and the
// reader holds 32 or more unless the data ends first.
int read_symbol(BitReader* r, const DecodeTable& t) {
  if (r->count < 32) fill(r);
  uint32_t peek = static_cast<uint32_t>(r->bits >> 48);
  int length = t.fast_length[peek >> (16 - kFastBits)];
  int symbol;
  if (length > 0) {
    symbol = t.fast_symbol[peek >> (16 - kFastBits)];
  } else {
    // T.81 Figure F.16: lengthen the code until it is no greater than the
    // last code of its length.
    length = kFastBits + 1;
    while (length <= 16 && static_cast<int32_t>(peek >> (16 - length)) > t.max_code[length]) {
      length++;
    }
    if (length > 16) return -1;
    int32_t code = static_cast<int32_t>(peek >> (16 - length));
    symbol = t.values[t.first_value[length] + code - t.min_code[length]];
  }
  if (length > r->count) return -1;
  r->bits <<= length;
  r->count -= length;
  return symbol;
}

// n (0..11) extra bits right after a symbol, or −1 past the data.
int32_t read_bits(BitReader* r, int n) {
  if (n == 0) return 0;
  if (r->count < n) return -1;
  int32_t value = static_cast<int32_t>(r->bits >> (64 - n));
  r->bits <<= n;
  r->count -= n;
  return value;
}

// Writes the new scan, stuffing a zero after every FF (T.81 F.1.2.3), into
// out's bytes from used on; out grows ahead of the writing, and is cut to
// what was written by finish_bytes.
struct BitWriter {
  std::vector<uint8_t>* out;
  size_t used;    // bytes of out written
  uint64_t bits;  // the low `count` bits are waiting
  int count;      // 0..31 between writes
};

// The most one write adds: four bytes, each stuffed.
constexpr size_t kMostWriteBytes = 8;
static_assert(31 + 16 + 11 <= 64);

void put_bits(BitWriter* w, uint32_t code, int length) {
  w->bits = w->bits << length | code;
  w->count += length;
  if (w->count < 32) return;
  if (w->out->size() - w->used < kMostWriteBytes) w->out->resize(w->out->size() * 2 + 64);
  w->count -= 32;
  const uint32_t word = static_cast<uint32_t>(w->bits >> w->count);
  uint8_t* at = w->out->data() + w->used;
  // Nonzero when some byte of word is FF (a zero byte of ~word).
  if (((~word - 0x01010101u) & word & 0x80808080u) == 0) {
    at[0] = static_cast<uint8_t>(word >> 24);
    at[1] = static_cast<uint8_t>(word >> 16);
    at[2] = static_cast<uint8_t>(word >> 8);
    at[3] = static_cast<uint8_t>(word);
    w->used += 4;
    return;
  }
  for (int shift = 24; shift >= 0; shift -= 8) {
    const uint8_t byte = static_cast<uint8_t>(word >> shift);
    *at++ = byte;
    if (byte == 0xFF) *at++ = 0x00;
  }
  w->used = static_cast<size_t>(at - w->out->data());
}

// Sends the whole bytes still waiting, the last completed with one bits
// (T.81 F.1.2.3), and cuts out to what was written.
void flush_bits(BitWriter* w) {
  if (w->count % 8 != 0) put_bits(w, (1u << (8 - w->count % 8)) - 1, 8 - w->count % 8);
  if (w->out->size() - w->used < kMostWriteBytes) w->out->resize(w->out->size() + kMostWriteBytes);
  while (w->count >= 8) {
    w->count -= 8;
    const uint8_t byte = static_cast<uint8_t>(w->bits >> w->count);
    (*w->out)[w->used++] = byte;
    if (byte == 0xFF) (*w->out)[w->used++] = 0x00;
  }
  w->out->resize(w->used);
}

// ---- The walk ----

// Symbol counts per table: [0] DC, [1] AC.
struct Counts {
  uint64_t of[2][kTableIds][256];
  uint64_t extra_bits;  // magnitude bits, the same under any table
};

// What the walk does with each symbol: count it, or write it again with
// its extra bits under the new codes.
struct Visit {
  Counts* counts;                         // counting
  const EncodeTable (*codes)[kTableIds];  // writing: [class][id]
  BitWriter* writer;
};

template <bool kWrite>
inline void visit(const Visit& v, int table_class, int id, int symbol, int32_t extra,
                  int extra_length) {
  if (!kWrite) {
    v.counts->of[table_class][id][symbol]++;
    v.counts->extra_bits += static_cast<uint64_t>(extra_length);
    return;
  }
  const EncodeTable& t = v.codes[table_class][id];
  put_bits(v.writer, uint32_t{t.code[symbol]} << extra_length | static_cast<uint32_t>(extra),
           t.length[symbol] + extra_length);
}

// One block (T.81 F.2.2.1 and F.2.2.2 without the coefficients).
template <bool kWrite>
int walk_block(BitReader* r, const Stream& s, const Component& c, const Visit& v) {
  int symbol = read_symbol(r, s.tables[0][c.dc]);
  if (symbol < 0) return jpeg_opt_malformed;
  if (symbol > kMostDcCategory) return jpeg_opt_malformed;
  int32_t extra = read_bits(r, symbol);
  if (extra < 0) return jpeg_opt_malformed;
  visit<kWrite>(v, 0, c.dc, symbol, extra, symbol);
  for (int k = 1; k < 64;) {
    symbol = read_symbol(r, s.tables[1][c.ac]);
    if (symbol < 0) return jpeg_opt_malformed;
    const int run = symbol >> 4, size = symbol & 15;
    if (size == 0) {
      // EOB ends the block; ZRL is 16 zeros that a non-zero value must
      // follow, so it cannot reach past coefficient 62.
      if (run == 0) {
        visit<kWrite>(v, 1, c.ac, symbol, 0, 0);
        break;
      }
      if (run != 15 || k + 16 > 63) return jpeg_opt_malformed;
      visit<kWrite>(v, 1, c.ac, symbol, 0, 0);
      k += 16;
      continue;
    }
    if (size > kMostAcSize || k + run > 63) return jpeg_opt_malformed;
    extra = read_bits(r, size);
    if (extra < 0) return jpeg_opt_malformed;
    visit<kWrite>(v, 1, c.ac, symbol, extra, size);
    k += run + 1;
  }
  return jpeg_opt_ok;
}

// Skips FF fill bytes and reads the marker at r->pos, which must follow
// the last whole byte of data (fewer than 8 bits of padding unread).
int read_marker(BitReader* r, uint8_t* marker) {
  fill(r);
  if (r->count >= 8) return jpeg_opt_malformed;
  if (r->pos >= r->size || r->data[r->pos] != 0xFF) return jpeg_opt_malformed;
  while (r->pos < r->size && r->data[r->pos] == 0xFF) r->pos++;
  if (r->pos >= r->size) return jpeg_opt_malformed;
  *marker = r->data[r->pos++];
  r->bits = 0;
  r->count = 0;
  return jpeg_opt_ok;
}

// MCUs in the scan: the frame in MCUs of 8 × the largest sampling factors
// each way; one component alone is not interleaved and its MCU is one
// block (T.81 A.2.2).
uint64_t mcu_count(const Stream& s) {
  int hmax = 1, vmax = 1;
  for (int i = 0; i < s.component_count; i++) {
    if (s.components[i].h > hmax) hmax = s.components[i].h;
    if (s.components[i].v > vmax) vmax = s.components[i].v;
  }
  const bool single = s.component_count == 1;
  const uint32_t mcu_w = single ? 8 : 8 * hmax, mcu_h = single ? 8 : 8 * vmax;
  return uint64_t{(s.width + mcu_w - 1) / mcu_w} * uint64_t{(s.height + mcu_h - 1) / mcu_h};
}

// The whole scan, MCU by MCU, with its restart markers (T.81 E.2.4: after
// every restart_interval MCUs but the last, RSTm with m counting 0..7).
// The scan must end with EOI.
template <bool kWrite>
int walk_scan(const Stream& s, const Visit& v) {
  BitReader r = {s.data, s.size, s.scan_start, 0, 0, true};
  const bool single = s.component_count == 1;
  const uint64_t mcus = mcu_count(s);
  uint32_t next_restart = 0;
  for (uint64_t m = 0; m < mcus; m++) {
    if (s.restart_interval > 0 && m > 0 && m % s.restart_interval == 0) {
      uint8_t marker;
      if (read_marker(&r, &marker) != jpeg_opt_ok) return jpeg_opt_malformed;
      if (marker != kMarkerRst0 + next_restart) return jpeg_opt_malformed;
      if (kWrite) {
        flush_bits(v.writer);
        v.writer->out->push_back(0xFF);
        v.writer->out->push_back(marker);
        v.writer->used = v.writer->out->size();
      }
      next_restart = (next_restart + 1) & 7;
    }
    for (int i = 0; i < s.component_count; i++) {
      const Component& c = s.components[i];
      const int blocks = single ? 1 : c.h * c.v;
      for (int b = 0; b < blocks; b++) {
        int code = walk_block<kWrite>(&r, s, c, v);
        if (code != jpeg_opt_ok) return code;
      }
    }
  }
  uint8_t marker;
  if (read_marker(&r, &marker) != jpeg_opt_ok) return jpeg_opt_malformed;
  // Another scan or anything but the end is not a single-scan stream.
  if (marker != kMarkerEoi) return jpeg_opt_not_handled;
  return jpeg_opt_ok;
}

void build_encode_table(const JpegOptTable& table, EncodeTable* t) {
  std::memset(t, 0, sizeof *t);
  uint32_t code = 0;
  int k = 0;
  for (int length = 1; length <= 16; length++) {
    for (int i = 0; i < table.bits[length - 1]; i++) {
      t->code[table.values[k]] = static_cast<uint16_t>(code++);
      t->length[table.values[k]] = static_cast<uint8_t>(length);
      k++;
    }
    code <<= 1;
  }
}

int rewrite(const uint8_t* jpeg, size_t size, std::vector<uint8_t>* result) {
  // About 20 KiB of lookups and counts: kept off the stack.
  std::unique_ptr<Stream> stream(new (std::nothrow) Stream());
  std::unique_ptr<Counts> counts(new (std::nothrow) Counts());
  if (stream == nullptr || counts == nullptr) return jpeg_opt_no_memory;
  Stream& s = *stream;
  s.data = jpeg;
  s.size = size;
  std::vector<uint8_t>& out = *result;
  out.reserve(size);
  int code = parse_header(&s, &out);
  if (code != jpeg_opt_ok) return code;

  // The first reading counts.
  Visit counting = {counts.get(), nullptr, nullptr};
  code = walk_scan<false>(s, counting);
  if (code != jpeg_opt_ok) return code;

  // One DHT with a table for each one the scan uses.
  bool used[2][kTableIds] = {};
  for (int i = 0; i < s.component_count; i++) {
    used[0][s.components[i].dc] = true;
    used[1][s.components[i].ac] = true;
  }
  EncodeTable codes[2][kTableIds];
  std::vector<uint8_t> dht = {0xFF, kMarkerDht, 0, 0};
  for (int table_class = 0; table_class < 2; table_class++) {
    for (int id = 0; id < kTableIds; id++) {
      if (!used[table_class][id]) continue;
      JpegOptTable table;
      jpeg_opt_build_table(counts->of[table_class][id], &table);
      build_encode_table(table, &codes[table_class][id]);
      dht.push_back(static_cast<uint8_t>(table_class << 4 | id));
      dht.insert(dht.end(), table.bits, table.bits + 16);
      dht.insert(dht.end(), table.values, table.values + table.count);
    }
  }
  // At most four tables of 17 + 256 bytes: the length fits its 16 bits.
  const size_t dht_length = dht.size() - 2;
  dht[2] = static_cast<uint8_t>(dht_length >> 8);
  dht[3] = static_cast<uint8_t>(dht_length);
  out.insert(out.end(), dht.begin(), dht.end());
  out.insert(out.end(), jpeg + s.sos_start, jpeg + s.header_end);

  // The second reading writes.
  // Room for a scan as long as the input's, which it rarely passes.
  BitWriter writer = {&out, out.size(), 0, 0};
  out.resize(out.size() + (size - s.scan_start) + kMostWriteBytes);
  Visit writing = {nullptr, codes, &writer};
  code = walk_scan<true>(s, writing);
  if (code != jpeg_opt_ok) return code;
  flush_bits(&writer);
  out.push_back(0xFF);
  out.push_back(kMarkerEoi);
  return jpeg_opt_ok;
}

}  // namespace

int jpeg_optimize_huffman(const uint8_t* jpeg, size_t size, std::vector<uint8_t>* out) {
  if (jpeg == nullptr || out == nullptr) return jpeg_opt_malformed;
  std::vector<uint8_t> result;
  int code;
  try {
    code = rewrite(jpeg, size, &result);
  } catch (const std::bad_alloc&) {
    code = jpeg_opt_no_memory;
  }
  if (code == jpeg_opt_ok) out->swap(result);
  return code;
}

// ---- A scan counted while it is written ----

struct JpegOptCounter {
  Stream stream;        // header and tables; data unused
  bool stuffed;         // the bytes carry T.81's byte stuffing
  size_t pos;           // next unread byte
  uint64_t bits;        // the reader's unread bits, as BitReader keeps them
  int count;            // 0..64
  int component;        // 0..component_count − 1: of the next block
  int block;            // 0..h × v − 1: of the next block within its component
  uint64_t mcus_left;   // MCUs of the scan not yet counted whole
  Counts counts;        // what was counted so far
  uint64_t kept_bytes;  // the stream's bytes that no table changes
  int status;           // jpeg_opt_malformed once a block was no valid scan
};

namespace {

// The most a block may take, stuffed: a DC code and 63 AC codes, each up
// to 16 bits with up to 11 magnitude bits (1701 bits, 213 bytes), every
// byte doubled by stuffing, and the reader's eight bytes of look-ahead.
constexpr size_t kCounterMargin = 2 * 213 + 8;
static_assert(16 + 11 + 63 * (16 + 10) <= 213 * 8);

// The cost in bits of an optimal prefix code for these weights with no
// length limit and no reserved code: no table of T.81 codes them shorter.
// Weights sorted, then joined from two queues (the joined ones come out in
// order), which is Huffman's construction without a heap.
uint64_t least_code_bits(const uint64_t* counts, int n) {
  uint64_t leaves[256];
  int m = 0;
  for (int i = 0; i < n; i++) {
    if (counts[i] > 0) leaves[m++] = counts[i];
  }
  if (m == 0) return 0;
  if (m == 1) return leaves[0];  // one symbol still takes a bit
  std::sort(leaves, leaves + m);
  uint64_t joined[256];
  int leaf = 0, first = 0, last = 0;
  uint64_t cost = 0;
  auto take = [&]() {
    if (first < last && (leaf >= m || joined[first] < leaves[leaf])) return joined[first++];
    return leaves[leaf++];
  };
  for (int j = 0; j < m - 1; j++) {
    uint64_t sum = take();
    sum += take();
    cost += sum;
    joined[last++] = sum;
  }
  return cost;
}

}  // namespace

int jpeg_opt_counter_open(const uint8_t* data, size_t size, JpegOptCounter** counter) {
  *counter = nullptr;
  if (data == nullptr) return jpeg_opt_malformed;
  std::unique_ptr<JpegOptCounter> c(new (std::nothrow) JpegOptCounter());
  if (c == nullptr) return jpeg_opt_no_memory;
  c->stream.data = data;
  c->stream.size = size;
  std::vector<uint8_t> kept;
  int code;
  try {
    code = parse_header(&c->stream, &kept);
  } catch (const std::bad_alloc&) {
    code = jpeg_opt_no_memory;
  }
  if (code != jpeg_opt_ok) return code;
  // The count keeps no place among restart markers.
  if (c->stream.restart_interval != 0) return jpeg_opt_not_handled;
  c->stream.data = nullptr;
  c->stuffed = true;
  c->pos = c->stream.scan_start;
  c->mcus_left = mcu_count(c->stream);
  c->kept_bytes = kept.size() + (c->stream.header_end - c->stream.sos_start) + 2;
  *counter = c.release();
  return jpeg_opt_ok;
}

int jpeg_opt_counter_open_part(const JpegOptCounter* whole, JpegOptCounter** part) {
  *part = new (std::nothrow) JpegOptCounter();
  if (*part == nullptr) return jpeg_opt_no_memory;
  (*part)->stream = whole->stream;
  (*part)->stuffed = false;
  (*part)->mcus_left = mcu_count(whole->stream);
  return jpeg_opt_ok;
}

int jpeg_opt_counter_add(JpegOptCounter* c, const uint8_t* data, size_t size) {
  if (c->status != jpeg_opt_ok) return c->status;
  const Stream& s = c->stream;
  BitReader r = {data, size, c->pos, c->bits, c->count, c->stuffed};
  Visit counting = {&c->counts, nullptr, nullptr};
  const bool single = s.component_count == 1;
  int code = jpeg_opt_ok;
  while (code == jpeg_opt_ok && c->mcus_left > 0 && r.pos <= size &&
         size - r.pos >= kCounterMargin) {
    const Component& component = s.components[c->component];
    code = walk_block<false>(&r, s, component, counting);
    if (++c->block >= (single ? 1 : component.h * component.v)) {
      c->block = 0;
      if (++c->component >= s.component_count) {
        c->component = 0;
        c->mcus_left--;
      }
    }
  }
  c->pos = r.pos;
  c->bits = r.bits;
  c->count = r.count;
  c->status = code;
  return code;
}

uint64_t jpeg_opt_counter_least_bytes(const JpegOptCounter* const* counters, int n) {
  if (n <= 0) return 0;
  uint64_t bits = 0;
  for (int table_class = 0; table_class < 2; table_class++) {
    for (int id = 0; id < kTableIds; id++) {
      uint64_t merged[256] = {};
      for (int i = 0; i < n; i++) {
        for (int v = 0; v < 256; v++) merged[v] += counters[i]->counts.of[table_class][id][v];
      }
      bits += least_code_bits(merged, 256);
    }
  }
  for (int i = 0; i < n; i++) bits += counters[i]->counts.extra_bits;
  return counters[0]->kept_bytes + (bits + 7) / 8;
}

void jpeg_opt_counter_close(JpegOptCounter* counter) { delete counter; }
