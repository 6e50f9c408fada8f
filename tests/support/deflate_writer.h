// Hand-built deflate streams (RFC 1951) for the tests and the inflate fuzz
// target: a bit writer, canonical codes from any set of lengths (incomplete
// and over-subscribed ones too), dynamic block headers written from explicit
// code-length symbols (so that invalid repeats can be written), the zlib
// wrapper (RFC 1950) and a minimal PNG around it. Header only, zlib only.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace deflate_writer {

class Bits {
 public:
  // value's count low bits, first bit first (RFC 1951 3.1.1).
  void put(uint32_t value, uint32_t count) {
    for (uint32_t i = 0; i < count; i++) put_bit(value >> i & 1);
  }
  // A Huffman code: most significant bit first.
  void put_code(uint32_t code, uint32_t length) {
    for (uint32_t i = length; i-- > 0;) put_bit(code >> i & 1);
  }
  void align() {
    while (used_ != 0) put_bit(0);
  }
  void put_byte(uint8_t byte) { put(byte, 8); }
  std::vector<uint8_t> finish() {
    align();
    return bytes_;
  }

 private:
  void put_bit(uint32_t bit) {
    if (used_ == 0) bytes_.push_back(0);
    bytes_.back() = static_cast<uint8_t>(bytes_.back() | bit << used_);
    used_ = (used_ + 1) & 7;
  }
  std::vector<uint8_t> bytes_;
  uint32_t used_ = 0;
};

// Canonical codes (RFC 1951 3.2.2) for any lengths 0..15; an over-subscribed
// set gets codes that wrap around within their length, as a careless
// encoder would write them.
inline std::vector<uint32_t> canonical_codes(const std::vector<uint8_t>& lens) {
  uint32_t count[16] = {};
  for (uint8_t l : lens) count[l & 15]++;
  count[0] = 0;
  uint32_t next[16] = {};
  uint32_t code = 0;
  for (uint32_t bits = 1; bits < 16; bits++) {
    code = (code + count[bits - 1]) << 1;
    next[bits] = code;
  }
  std::vector<uint32_t> codes(lens.size(), 0);
  for (size_t i = 0; i < lens.size(); i++) {
    uint32_t l = lens[i] & 15;
    if (l != 0) codes[i] = next[l]++ & ((1u << l) - 1);
  }
  return codes;
}

// A Huffman code: lengths and their codes.
struct Code {
  std::vector<uint8_t> lens;
  std::vector<uint32_t> codes;
  explicit Code(std::vector<uint8_t> lengths) : lens(std::move(lengths)) {
    codes = canonical_codes(lens);
  }
  bool has(uint32_t symbol) const { return symbol < lens.size() && lens[symbol] != 0; }
  // A symbol without a code is written as its length-0 nothing: the
  // reader then decodes whatever follows.
  void put(Bits* bits, uint32_t symbol) const {
    if (has(symbol)) bits->put_code(codes[symbol], lens[symbol]);
  }
};

inline Code fixed_lengths_code() {
  std::vector<uint8_t> lens(288);
  for (uint32_t i = 0; i < 288; i++) lens[i] = i < 144 ? 8 : i < 256 ? 9 : i < 280 ? 7 : 8;
  return Code(lens);
}

inline Code fixed_distances_code() { return Code(std::vector<uint8_t>(32, 5)); }

// RFC 1951 3.2.7: the order of the code-length code's lengths.
constexpr uint8_t kCodeLengthOrder[19] = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                          11, 4,  12, 3, 13, 2, 14, 1, 15};

// A code-length symbol (0..18) and the value of its extra bits.
struct LengthOp {
  uint32_t symbol;
  uint32_t extra;
};

// Plain code-length symbols, one per length.
inline std::vector<LengthOp> plain_ops(const std::vector<uint8_t>& lit,
                                       const std::vector<uint8_t>& dist) {
  std::vector<LengthOp> ops;
  for (uint8_t l : lit) ops.push_back({l, 0});
  for (uint8_t l : dist) ops.push_back({l, 0});
  return ops;
}

// A dynamic block's header with the given fields as written (HLIT + 257,
// HDIST + 1, HCLEN + 4 are the counts, not checked), the code-length code's
// 19 lengths by symbol, and the code-length symbols.
inline void put_dynamic_header(Bits* bits, bool final, uint32_t nlen, uint32_t ndist,
                               uint32_t ncode, const std::vector<uint8_t>& code_lengths,
                               const std::vector<LengthOp>& ops) {
  bits->put(final ? 1 : 0, 1);
  bits->put(2, 2);
  bits->put(nlen - 257, 5);
  bits->put(ndist - 1, 5);
  bits->put(ncode - 4, 4);
  for (uint32_t i = 0; i < ncode; i++) bits->put(code_lengths[kCodeLengthOrder[i]], 3);
  Code cl(code_lengths);
  for (const LengthOp& op : ops) {
    cl.put(bits, op.symbol);
    if (op.symbol == 16) bits->put(op.extra, 2);
    if (op.symbol == 17) bits->put(op.extra, 3);
    if (op.symbol == 18) bits->put(op.extra, 7);
  }
}

// RFC 1951 3.2.5: a length 3..258 or distance 1..32768 as code and extra bits.
inline void put_length(Bits* bits, const Code& lit, uint32_t length) {
  static const uint16_t kBase[29] = {3,  4,  5,  6,   7,   8,   9,   10,  11, 13,
                                     15, 17, 19, 23,  27,  31,  35,  43,  51, 59,
                                     67, 83, 99, 115, 131, 163, 195, 227, 258};
  static const uint8_t kExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                     2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
  uint32_t i = 28;
  while (kBase[i] > length) i--;
  lit.put(bits, 257 + i);
  bits->put(length - kBase[i], kExtra[i]);
}

inline void put_distance(Bits* bits, const Code& dist, uint32_t distance) {
  static const uint16_t kBase[30] = {1,    2,    3,    4,    5,    7,    9,    13,    17,    25,
                                     33,   49,   65,   97,   129,  193,  257,  385,   513,   769,
                                     1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
  static const uint8_t kExtra[30] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                     6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
  uint32_t i = 29;
  while (kBase[i] > distance) i--;
  dist.put(bits, i);
  bits->put(distance - kBase[i], kExtra[i]);
}

inline void put_be32(std::vector<uint8_t>* out, uint32_t v) {
  for (int k = 3; k >= 0; k--) out->push_back(static_cast<uint8_t>(v >> (8 * k)));
}

// The zlib wrapper: header 78 9C (32 KiB window, no dictionary), the deflate
// bytes and the Adler-32 of the output they are meant to give.
inline std::vector<uint8_t> zlib_wrap(const std::vector<uint8_t>& deflate,
                                      const std::vector<uint8_t>& output) {
  std::vector<uint8_t> z;
  z.reserve(deflate.size() + 6);
  z.push_back(0x78);
  z.push_back(0x9C);
  z.insert(z.end(), deflate.begin(), deflate.end());
  uLong adler = adler32(0L, Z_NULL, 0);
  adler = adler32(adler, output.data(), static_cast<uInt>(output.size()));
  put_be32(&z, static_cast<uint32_t>(adler));
  return z;
}

inline void put_chunk(std::vector<uint8_t>* file, const char* type,
                      const std::vector<uint8_t>& data) {
  put_be32(file, static_cast<uint32_t>(data.size()));
  size_t start = file->size();
  file->insert(file->end(), type, type + 4);
  file->insert(file->end(), data.begin(), data.end());
  uLong crc = crc32(0L, file->data() + start, static_cast<uInt>(data.size() + 4));
  put_be32(file, static_cast<uint32_t>(crc));
}

// A PNG of 8-bit samples of the colour type (0, 2, 4 or 6) whose image data
// is idats, one IDAT chunk each, all with correct CRCs.
inline std::vector<uint8_t> png_file(uint32_t width, uint32_t height, uint8_t color_type,
                                     const std::vector<std::vector<uint8_t>>& idats) {
  std::vector<uint8_t> file = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  std::vector<uint8_t> ihdr;
  put_be32(&ihdr, width);
  put_be32(&ihdr, height);
  ihdr.insert(ihdr.end(), {8, color_type, 0, 0, 0});
  put_chunk(&file, "IHDR", ihdr);
  for (const auto& idat : idats) put_chunk(&file, "IDAT", idat);
  put_chunk(&file, "IEND", {});
  return file;
}

// zlib's own verdict on a zlib stream: Z_STREAM_END with the output, or
// the error and its message. All input must be used.
struct ZlibVerdict {
  bool accepted = false;
  std::vector<uint8_t> output;
  std::string message;
};

inline ZlibVerdict zlib_inflate(const std::vector<uint8_t>& z, size_t out_limit) {
  ZlibVerdict v;
  z_stream s = {};
  if (inflateInit(&s) != Z_OK) return v;
  v.output.assign(out_limit + 1, 0);
  s.next_in = const_cast<Bytef*>(z.data());
  s.avail_in = static_cast<uInt>(z.size());
  s.next_out = v.output.data();
  s.avail_out = static_cast<uInt>(v.output.size());
  int r = inflate(&s, Z_FINISH);
  v.output.resize(v.output.size() - s.avail_out);
  if (s.msg != nullptr) v.message = s.msg;
  v.accepted = r == Z_STREAM_END && s.avail_in == 0;
  inflateEnd(&s);
  return v;
}

}  // namespace deflate_writer
