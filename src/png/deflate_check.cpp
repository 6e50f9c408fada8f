// The walk of deflate_check.h: a state machine that can stop after any byte
// (an IDAT chunk may end anywhere), with a loop for the bulk of a Huffman
// block that runs while 8 bytes of input are at hand. Nothing is written:
// a literal is its code length, a match the length code, its extra bits,
// the distance code and its extra bits.
#include "png/deflate_check.h"

#include <cstring>

namespace {

enum Mode : uint32_t {
  kHeader,    // passing over the zlib header's two bytes
  kBlock,     // BFINAL and BTYPE
  kStored,    // LEN and NLEN after the byte boundary
  kCopy,      // passing over the stored bytes
  kTable,     // HLIT, HDIST, HCLEN
  kLenLens,   // the code-length code's lengths, 3 bits each
  kCodeLens,  // the literal/length and distance lengths
  kCodes,     // a literal/length code and, for a length, its extra bits
  kDist,      // a distance code and its extra bits
  kEnd,
  kRefused,
};

constexpr uint32_t kFastBits = 11;
constexpr uint32_t kFastMask = (1u << kFastBits) - 1;

// RFC 1951 3.2.5: extra bits of lengths 257..285 and of distances 0..29.
constexpr uint8_t kLengthExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                      2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr uint8_t kDistExtra[30] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                    6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
// RFC 1951 3.2.7: the order of the code-length code's lengths.
constexpr uint8_t kCodeLengthOrder[19] = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                          11, 4,  12, 3, 13, 2, 14, 1, 15};

enum class CodeKind { kCodeLengths, kLengths, kDistances };

// zlib's inftrees.c verdict on a set of code lengths: an over-subscribed set
// is refused; an incomplete one only for the code-length code or when its
// longest code is longer than 1 bit (one code of length 1 is allowed). No
// codes at all: accepted for distances; the code-length code then yields
// only zeros and the end-of-block code is missing, so that is refused here;
// a literal/length set always has end-of-block, checked before.
bool zlib_accepts(const uint8_t* lens, uint32_t n, CodeKind kind) {
  uint32_t count[16] = {};
  for (uint32_t i = 0; i < n; i++) count[lens[i]]++;
  uint32_t max = 15;
  while (max >= 1 && count[max] == 0) max--;
  if (max == 0) return kind == CodeKind::kDistances;
  int32_t left = 1;
  for (uint32_t len = 1; len <= 15; len++) {
    left = left * 2 - static_cast<int32_t>(count[len]);
    if (left < 0) return false;
  }
  return left == 0 || (kind != CodeKind::kCodeLengths && max == 1);
}

uint32_t extra_bits(CodeKind kind, uint32_t symbol) {
  if (kind == CodeKind::kLengths)
    return symbol > 256 && symbol < 286 ? kLengthExtra[symbol - 257] : 0;
  if (kind == CodeKind::kDistances) return symbol < 30 ? kDistExtra[symbol] : 0;
  return 0;
}

// Symbols that have a code but that zlib refuses when they are sent.
bool refused_symbol(CodeKind kind, uint32_t symbol) {
  return (kind == CodeKind::kLengths && symbol >= 286) ||
         (kind == CodeKind::kDistances && symbol >= 30);
}

uint32_t reverse_bits(uint32_t value, uint32_t length) {
  uint32_t reversed = 0;
  for (uint32_t b = 0; b < length; b++) reversed |= ((value >> b) & 1) << (length - 1 - b);
  return reversed;
}

constexpr uint32_t kLink = 0x8000;

// Builds the code of lengths that zlib_accepts (so no length set overflows
// the canonical numbering).
void build_code(DeflateCheckCode* code, const uint8_t* lens, uint32_t n, CodeKind kind) {
  std::memset(code->first, 0, sizeof code->first);
  std::memset(code->count, 0, sizeof code->count);
  for (uint32_t i = 0; i < n; i++) code->count[lens[i]]++;
  code->count[0] = 0;
  uint16_t offsets[16];
  uint32_t next[16];
  offsets[1] = 0;
  next[1] = 0;
  for (uint32_t len = 1; len < 15; len++) {
    offsets[len + 1] = static_cast<uint16_t>(offsets[len] + code->count[len]);
    next[len + 1] = (next[len] + code->count[len]) << 1;
  }
  uint32_t codes[288];
  uint8_t longest[1 << kFastBits];  // per first-level index: its longest code
  std::memset(longest, 0, sizeof longest);
  for (uint32_t symbol = 0; symbol < n; symbol++) {
    uint32_t len = lens[symbol];
    if (len == 0) continue;
    code->symbol[offsets[len]++] = static_cast<uint16_t>(symbol);
    // Codes are sent first bit first, most significant bit first: reversed.
    codes[symbol] = reverse_bits(next[len]++, len);
    if (len > kFastBits) {
      uint8_t& l = longest[codes[symbol] & kFastMask];
      if (len > l) l = static_cast<uint8_t>(len);
    }
  }
  // Second-level tables: one per first-level index with longer codes.
  uint32_t used = 0;
  for (uint32_t i = 0; i <= kFastMask; i++) {
    if (longest[i] == 0) continue;
    uint32_t sub_bits = longest[i] - kFastBits;
    code->first[i] = kLink | sub_bits | used << 16;
    std::memset(code->second + used, 0, sizeof(uint32_t) << sub_bits);
    used += 1u << sub_bits;
  }
  for (uint32_t symbol = 0; symbol < n; symbol++) {
    uint32_t len = lens[symbol];
    if (len == 0 || refused_symbol(kind, symbol)) continue;
    uint32_t entry = symbol | len << 16 | (len + extra_bits(kind, symbol)) << 24;
    if (len <= kFastBits) {
      for (uint32_t i = codes[symbol]; i <= kFastMask; i += 1u << len) code->first[i] = entry;
      continue;
    }
    uint32_t link = code->first[codes[symbol] & kFastMask];
    uint32_t size = 1u << (link & 0xF);
    uint32_t* sub = code->second + (link >> 16);
    for (uint32_t i = codes[symbol] >> kFastBits; i < size; i += 1u << (len - kFastBits))
      sub[i] = entry;
  }
  if (kind != CodeKind::kLengths) return;
  // Runs of literals and a length code, as far as the 11 bits hold them:
  // a first-level entry whose code length fits in the bits left is exact
  // whatever the bits beyond them are.
  for (uint32_t i = 0; i <= kFastMask; i++) {
    uint32_t pos = 0, multi = 0;
    for (;;) {
      uint32_t entry = code->first[i >> pos];
      uint32_t len = entry >> 16 & 0xFF;
      if (entry == 0 || (entry & kLink) != 0 || len > kFastBits - pos) break;
      uint32_t symbol = entry & 0x1FF;
      if (symbol == 256) break;
      if (symbol < 256) {
        pos += len;
        multi = pos;
        continue;
      }
      multi = (pos + (entry >> 24)) | 0x100;
      break;
    }
    code->multi[i] = multi;
  }
}

// The entry for the next bits: 0 when it is left to bit-by-bit decoding.
inline uint32_t lookup(const DeflateCheckCode* code, uint64_t hold) {
  uint32_t entry = code->first[hold & kFastMask];
  if ((entry & kLink) == 0) return entry;
  return code->second[(entry >> 16) + ((hold >> kFastBits) & ((1u << (entry & 0xF)) - 1))];
}

constexpr int kNeedMore = -1;
constexpr int kNoCode = -2;

// The next symbol from the bits at hand, bit by bit past the table (puff's
// canonical decoding); *used gets its code length.
int decode(const DeflateCheckCode* code, uint64_t hold, uint32_t bits, uint32_t* used) {
  uint32_t entry = lookup(code, hold);
  uint32_t len = entry >> 16 & 0xFF;
  if (entry != 0) {
    if (len > bits) return kNeedMore;
    *used = len;
    return static_cast<int>(entry & 0x1FF);
  }
  int32_t value = 0, first = 0, index = 0;
  for (len = 1; len <= 15; len++) {
    if (len > bits) return kNeedMore;
    value |= static_cast<int32_t>(hold >> (len - 1) & 1);
    int32_t count = code->count[len];
    if (value - count < first) {
      *used = len;
      return code->symbol[index + value - first];
    }
    index += count;
    first = (first + count) << 1;
    value <<= 1;
  }
  return kNoCode;
}

void build_fixed(DeflateCheck* c) {
  uint8_t lens[288];
  for (uint32_t i = 0; i < 144; i++) lens[i] = 8;
  for (uint32_t i = 144; i < 256; i++) lens[i] = 9;
  for (uint32_t i = 256; i < 280; i++) lens[i] = 7;
  for (uint32_t i = 280; i < 288; i++) lens[i] = 8;
  build_code(&c->lencode, lens, 288, CodeKind::kLengths);
  uint8_t dist[30 + 2];
  std::memset(dist, 5, sizeof dist);
  build_code(&c->distcode, dist, 32, CodeKind::kDistances);
}

inline uint64_t load_le64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  v = __builtin_bswap64(v);
#endif
  return v;
}

}  // namespace

void deflate_check_init(DeflateCheck* check) {
  check->hold = 0;
  check->bits = 0;
  check->mode = kHeader;
  check->skip = 2;
  check->last = false;
}

int deflate_check_feed(DeflateCheck* c, const uint8_t* in, uint32_t length) {
  const uint8_t* end = in + length;
  uint64_t hold = c->hold;
  uint32_t bits = c->bits;
  int result = deflate_check_more;

// Pulls bytes until n bits are at hand, or stops the walk until more come.
#define NEED(n)                                   \
  while (bits < (n)) {                            \
    if (in == end) goto out;                      \
    hold |= static_cast<uint64_t>(*in++) << bits; \
    bits += 8;                                    \
  }
#define DROP(n) \
  hold >>= (n); \
  bits -= (n)

  for (;;) {
    switch (c->mode) {
      case kHeader:
        while (c->skip > 0) {
          if (in == end) goto out;
          in++;
          c->skip--;
        }
        c->mode = kBlock;
        break;
      case kBlock: {
        NEED(3);
        c->last = (hold & 1) != 0;
        uint32_t type = hold >> 1 & 3;
        DROP(3);
        if (type == 0) {
          DROP(bits & 7);
          c->mode = kStored;
        } else if (type == 1) {
          build_fixed(c);
          c->mode = kCodes;
        } else if (type == 2) {
          c->mode = kTable;
        } else {
          c->mode = kRefused;
        }
        break;
      }
      case kStored: {
        NEED(32);
        uint32_t len = hold & 0xFFFF, nlen = hold >> 16 & 0xFFFF;
        DROP(32);
        if (len != (~nlen & 0xFFFF)) {
          c->mode = kRefused;
          break;
        }
        c->length = len;
        c->mode = kCopy;
        break;
      }
      case kCopy:
        // bits is a multiple of 8 here: whole stored bytes first.
        while (c->length > 0 && bits > 0) {
          DROP(8);
          c->length--;
        }
        if (c->length > 0) {
          hold = 0;  // no bytes ahead of in stay in hold
          uint32_t n = static_cast<uint32_t>(end - in);
          if (n > c->length) n = c->length;
          in += n;
          c->length -= n;
          if (c->length > 0) goto out;
        }
        c->mode = c->last ? kEnd : kBlock;
        break;
      case kTable:
        NEED(14);
        c->nlen = (hold & 0x1F) + 257;
        c->ndist = (hold >> 5 & 0x1F) + 1;
        c->ncode = (hold >> 10 & 0xF) + 4;
        DROP(14);
        if (c->nlen > 286 || c->ndist > 30) {
          c->mode = kRefused;
          break;
        }
        c->have = 0;
        c->mode = kLenLens;
        break;
      case kLenLens:
        while (c->have < c->ncode) {
          NEED(3);
          c->code_lengths[kCodeLengthOrder[c->have++]] = hold & 7;
          DROP(3);
        }
        while (c->have < 19) c->code_lengths[kCodeLengthOrder[c->have++]] = 0;
        if (!zlib_accepts(c->code_lengths, 19, CodeKind::kCodeLengths)) {
          c->mode = kRefused;
          break;
        }
        build_code(&c->lencode, c->code_lengths, 19, CodeKind::kCodeLengths);
        c->have = 0;
        c->mode = kCodeLens;
        break;
      case kCodeLens: {
        uint32_t total = c->nlen + c->ndist;
        while (c->have < total) {
          uint32_t used = 0;
          int symbol = decode(&c->lencode, hold, bits, &used);
          if (symbol == kNeedMore) {
            if (in == end) goto out;
            hold |= static_cast<uint64_t>(*in++) << bits;
            bits += 8;
            continue;
          }
          if (symbol < 16) {
            DROP(used);
            c->lens[c->have++] = static_cast<uint8_t>(symbol);
            continue;
          }
          // 16: 3..6 copies of the previous length; 17: 3..10 zeros;
          // 18: 11..138 zeros.
          uint32_t extra = symbol == 16 ? 2 : symbol == 17 ? 3 : 7;
          NEED(used + extra);
          uint32_t repeat = static_cast<uint32_t>(hold >> used) & ((1u << extra) - 1);
          DROP(used + extra);
          uint8_t value = 0;
          if (symbol == 16) {
            if (c->have == 0) {
              c->mode = kRefused;
              break;
            }
            value = c->lens[c->have - 1];
            repeat += 3;
          } else {
            repeat += symbol == 17 ? 3 : 11;
          }
          if (repeat > total - c->have) {
            c->mode = kRefused;
            break;
          }
          while (repeat-- > 0) c->lens[c->have++] = value;
        }
        if (c->mode == kRefused) break;
        if (c->lens[256] == 0 || !zlib_accepts(c->lens, c->nlen, CodeKind::kLengths) ||
            !zlib_accepts(c->lens + c->nlen, c->ndist, CodeKind::kDistances)) {
          c->mode = kRefused;
          break;
        }
        build_code(&c->lencode, c->lens, c->nlen, CodeKind::kLengths);
        build_code(&c->distcode, c->lens + c->nlen, c->ndist, CodeKind::kDistances);
        c->mode = kCodes;
        break;
      }
      case kCodes: {
        // The bulk: 8 bytes refill the bits to 56..63, enough for the
        // longest literal/length code with its extra bits (15 + 5) and the
        // longest distance code with its (15 + 13).
        const DeflateCheckCode* lit = &c->lencode;
        const DeflateCheckCode* dist = &c->distcode;
        for (;;) {
          // 48 bits: up to 20 for literals or a length code with its
          // extra bits, 28 for a distance code with its extra bits.
          if (bits < 48) {
            if (end - in < 8) break;
            hold |= load_le64(in) << bits;
            in += (63 - bits) >> 3;
            bits |= 56;
          }
          uint32_t multi = lit->multi[hold & kFastMask];
          if (multi != 0) {
            DROP(multi & 0xFF);
            if ((multi & 0x100) == 0) continue;
          } else {
            uint32_t entry = lookup(lit, hold);
            if (entry == 0) break;
            uint32_t symbol = entry & 0x1FF;
            if (symbol < 256) {
              DROP(entry >> 16 & 0xFF);
              continue;
            }
            if (symbol == 256) {
              DROP(entry >> 16 & 0xFF);
              c->mode = c->last ? kEnd : kBlock;
              break;
            }
            DROP(entry >> 24);
          }
          uint32_t d = lookup(dist, hold);
          if (d == 0) {
            c->mode = kDist;
            break;
          }
          DROP(d >> 24);
        }
        if (c->mode != kCodes) break;
        // One symbol the slow way: near the end of the input, or a long,
        // missing or refused code.
        uint32_t used = 0;
        int symbol = decode(&c->lencode, hold, bits, &used);
        if (symbol == kNeedMore) {
          if (in == end) goto out;
          hold |= static_cast<uint64_t>(*in++) << bits;
          bits += 8;
          break;
        }
        if (symbol == kNoCode || symbol >= 286) {
          c->mode = kRefused;
          break;
        }
        if (symbol < 256) {
          DROP(used);
        } else if (symbol == 256) {
          DROP(used);
          c->mode = c->last ? kEnd : kBlock;
        } else {
          NEED(used + kLengthExtra[symbol - 257]);
          DROP(used + kLengthExtra[symbol - 257]);
          c->mode = kDist;
        }
        break;
      }
      case kDist: {
        uint32_t used = 0;
        int symbol = decode(&c->distcode, hold, bits, &used);
        if (symbol == kNeedMore) {
          if (in == end) goto out;
          hold |= static_cast<uint64_t>(*in++) << bits;
          bits += 8;
          break;
        }
        if (symbol == kNoCode || symbol >= 30) {
          c->mode = kRefused;
          break;
        }
        NEED(used + kDistExtra[symbol]);
        DROP(used + kDistExtra[symbol]);
        c->mode = kCodes;
        break;
      }
      case kEnd:
        result = deflate_check_end;
        goto out;
      default:
        result = deflate_check_refused;
        goto out;
    }
  }
out:
#undef NEED
#undef DROP
  c->hold = hold;
  c->bits = bits;
  return result;
}
