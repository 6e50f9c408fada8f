// Differential fuzzing of the PNG decoder's two inflaters. The fuzzer's
// bytes are not a file but a recipe: a zlib header, then blocks (stored,
// fixed, dynamic, type 3), each dynamic one with code-length, literal/length
// and distance codes that are complete, incomplete, over-subscribed, single
// or arbitrary, written with plain or run-length code-length symbols (bad
// repeats included), then symbols: literals, matches of any length and
// distance (too far back included), codes that do not exist, garbage bits,
// a missing end-of-block; last an Adler-32, right or wrong, and the stream
// cut short or followed by more bytes. The stream goes into a grey PNG whose
// size fits the intended output or is taken from the recipe, split into IDAT
// chunks as the recipe says, and through png_decode_rows with the fast pass
// (ISA-L where the build has it) and with zlib. The fast pass may give up
// (png_fast_refused); otherwise it must give zlib's result code and, on
// success, zlib's rows, and neither it nor (then) the zlib pass prints a
// line. Without ISA-L both passes are zlib and the check is trivially met.
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "deflate_writer.h"
#include "fuzz_png.h"
#include "image/image.h"
#include "png/png.h"

namespace {

using deflate_writer::Bits;
using deflate_writer::Code;
using deflate_writer::LengthOp;

// The recipe: bytes read in order, zeros once it runs out.
struct Recipe {
  const uint8_t* p;
  size_t n;
  uint32_t byte() {
    if (n == 0) return 0;
    n--;
    return *p++;
  }
  uint32_t below(uint32_t limit) { return limit == 0 ? 0 : byte() % limit; }
  bool empty() const { return n == 0; }
};

constexpr size_t kMaxOutput = 1 << 16;

// A complete code of k leaves (k >= 2) no longer than max_len, by splitting
// leaves the recipe picks; k = 1 gives one code of length 1.
std::vector<uint8_t> complete_lengths(Recipe* r, uint32_t k, uint32_t max_len) {
  std::vector<uint8_t> leaves = {1, 1};
  if (k <= 1) return {1};
  while (leaves.size() < k) {
    uint32_t at = r->below(static_cast<uint32_t>(leaves.size()));
    uint32_t tries = 0;
    while (leaves[at] >= max_len && tries++ < leaves.size()) at = (at + 1) % leaves.size();
    if (leaves[at] >= max_len) break;
    leaves[at]++;
    leaves.insert(leaves.begin() + at, leaves[at]);
  }
  return leaves;
}

// Lengths for n symbols: a complete code over a chosen set (which always
// holds must_have, when below n), then maybe one change that breaks it; or
// arbitrary lengths; or a single code.
std::vector<uint8_t> code_lengths(Recipe* r, uint32_t n, uint32_t max_len, int must_have) {
  std::vector<uint8_t> lens(n, 0);
  uint32_t mode = r->byte();
  if (mode % 8 == 7) {  // arbitrary
    uint32_t zero_bias = r->byte();
    for (uint32_t i = 0; i < n; i++) {
      uint32_t b = r->byte();
      lens[i] = b < zero_bias ? 0 : static_cast<uint8_t>(b % (max_len + 1));
    }
    return lens;
  }
  if (mode % 8 == 6) {  // a single code, of length 1 or more
    uint32_t sym =
        must_have >= 0 && r->byte() < 200 ? static_cast<uint32_t>(must_have) : r->below(n);
    lens[sym] = static_cast<uint8_t>(1 + r->below(3));
    return lens;
  }
  // Which symbols: a stride and a start, or every one.
  std::vector<uint32_t> symbols;
  uint32_t count = 1 + r->below(n);
  uint32_t start = r->below(n);
  uint32_t stride = 1 + r->below(7);
  for (uint32_t i = 0; i < count; i++) {
    uint32_t s = (start + i * stride) % n;
    if (std::find(symbols.begin(), symbols.end(), s) == symbols.end()) symbols.push_back(s);
  }
  if (must_have >= 0 && static_cast<uint32_t>(must_have) < n &&
      std::find(symbols.begin(), symbols.end(), static_cast<uint32_t>(must_have)) ==
          symbols.end()) {
    symbols.push_back(static_cast<uint32_t>(must_have));
  }
  std::vector<uint8_t> leaves = complete_lengths(r, static_cast<uint32_t>(symbols.size()), max_len);
  for (size_t i = 0; i < symbols.size() && i < leaves.size(); i++) lens[symbols[i]] = leaves[i];
  switch (mode % 8) {
    case 3:  // drop a code: incomplete
      lens[symbols[r->below(static_cast<uint32_t>(symbols.size()))]] = 0;
      break;
    case 4: {  // one code more: over-subscribed
      uint32_t s = r->below(n);
      if (lens[s] == 0) lens[s] = static_cast<uint8_t>(1 + r->below(max_len));
      break;
    }
    case 5: {  // one length changed
      uint32_t s = symbols[r->below(static_cast<uint32_t>(symbols.size()))];
      lens[s] = static_cast<uint8_t>(r->below(max_len + 1));
      break;
    }
    default:
      break;
  }
  return lens;
}

// Code-length symbols for the lengths: plain, or runs as 16, 17 and 18
// where the recipe says so; sometimes a repeat that zlib refuses.
std::vector<LengthOp> length_ops(Recipe* r, const std::vector<uint8_t>& all) {
  std::vector<LengthOp> ops;
  uint32_t style = r->byte();
  size_t i = 0;
  if (style % 16 == 15) ops.push_back({16, r->below(4)});  // repeat with nothing before
  while (i < all.size()) {
    size_t run = 1;
    while (i + run < all.size() && all[i + run] == all[i] && run < 138) run++;
    if (style % 2 == 1 && all[i] == 0 && run >= 3) {
      if (run <= 10) {
        ops.push_back({17, static_cast<uint32_t>(run - 3)});
      } else {
        ops.push_back({18, static_cast<uint32_t>(run - 11)});
      }
      i += run;
      continue;
    }
    if (style % 4 >= 2 && i > 0 && all[i] == all[i - 1] && run >= 3) {
      size_t take = std::min<size_t>(run, 6);
      ops.push_back({16, static_cast<uint32_t>(take - 3)});
      i += take;
      continue;
    }
    ops.push_back({all[i], 0});
    i++;
  }
  if (style % 16 == 14 && !ops.empty()) ops.back() = {18, r->below(128)};  // likely past the end
  return ops;
}

struct Writer {
  Bits bits;
  std::vector<uint8_t> out;  // the output the stream is meant to give
  bool first_literal = true;
  bool filter_zero = false;  // the first literal is 0, so that the row has filter type 0
};

void put_literal(Writer* w, const Code& lit, uint32_t symbol) {
  lit.put(&w->bits, symbol);
  w->out.push_back(static_cast<uint8_t>(symbol));
}

// Symbols of a Huffman block.
void put_symbols(Recipe* r, Writer* w, const Code& lit, const Code& dist) {
  std::vector<uint32_t> literals, lengths, distances;
  for (uint32_t s = 0; s < lit.lens.size(); s++) {
    if (lit.lens[s] == 0) continue;
    if (s < 256) literals.push_back(s);
    if (s > 256) lengths.push_back(s);
  }
  for (uint32_t s = 0; s < dist.lens.size(); s++)
    if (dist.lens[s] != 0) distances.push_back(s);
  static const uint16_t kLengthBase[31] = {3,  4,   5,   6,   7,   8,   9,   10, 11, 13, 15,
                                           17, 19,  23,  27,  31,  35,  43,  51, 59, 67, 83,
                                           99, 115, 131, 163, 195, 227, 258, 0,  0};
  static const uint8_t kLengthExtra[31] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2,
                                           3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0, 0, 0};
  static const uint16_t kDistBase[32] = {
      1,   2,   3,   4,   5,    7,    9,    13,   17,   25,   33,   49,    65,    97,    129, 193,
      257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577, 0,   0};
  static const uint8_t kDistExtra[32] = {0, 0, 0, 0, 1, 1, 2,  2,  3,  3,  4,  4,  5,  5,  6, 6,
                                         7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13, 0, 0};
  uint32_t count = r->byte();
  if (count >= 240) count = (count - 239) * 200;
  // At most one damaged place per block, and most blocks have none: a
  // stream with garbage early says nothing about the headers after it.
  uint32_t damage = r->byte();
  uint32_t damage_at = damage >= 224 ? r->below(count + 1) : UINT32_MAX;
  for (uint32_t i = 0; i < count && !r->empty() && w->out.size() < kMaxOutput; i++) {
    uint32_t what = r->byte() % 250;
    if (i == damage_at && damage >= 240) what = 250 + damage % 6;
    if (w->first_literal && w->filter_zero && lit.has(0)) {
      put_literal(w, lit, 0);
      w->first_literal = false;
      continue;
    }
    w->first_literal = false;
    bool damaged = i == damage_at;
    if (what >= 250) {
      if (what < 253) {
        // Garbage bits: whatever they decode to.
        w->bits.put(r->byte(), 1 + r->below(8));
      } else {
        // A symbol the code may not have.
        lit.put(&w->bits, r->below(static_cast<uint32_t>(lit.lens.size())));
      }
    } else if (lengths.empty() || (what < 150 && !literals.empty())) {
      if (!literals.empty()) {
        put_literal(w, lit, literals[r->below(static_cast<uint32_t>(literals.size()))]);
      }
    } else {
      uint32_t ls = lengths[r->below(static_cast<uint32_t>(lengths.size()))];
      if (ls >= 286 && !damaged) ls = lengths[0];  // 286 and 287 only as damage
      lit.put(&w->bits, ls);
      uint32_t li = ls - 257;
      uint32_t lextra = r->byte() & ((1u << kLengthExtra[li]) - 1);
      w->bits.put(lextra, kLengthExtra[li]);
      uint32_t length = kLengthBase[li] + lextra;
      // A distance code that reaches into the output (30 and 31 excluded),
      // unless this is the damaged place.
      std::vector<uint32_t> reaching;
      for (uint32_t d : distances)
        if (kDistBase[d] != 0 && kDistBase[d] <= w->out.size()) reaching.push_back(d);
      uint32_t ds;
      if (!reaching.empty() && !damaged) {
        ds = reaching[r->below(static_cast<uint32_t>(reaching.size()))];
      } else if (!distances.empty() && r->byte() < 200) {
        ds = distances[r->below(static_cast<uint32_t>(distances.size()))];
      } else {
        ds = r->below(32);
      }
      dist.put(&w->bits, ds);
      uint32_t dextra = (r->byte() | r->byte() << 8) & ((1u << kDistExtra[ds]) - 1);
      uint32_t distance = kDistBase[ds] + dextra;
      if (!damaged && distance > w->out.size() && kDistBase[ds] <= w->out.size()) {
        dextra = static_cast<uint32_t>(w->out.size()) - kDistBase[ds];
        distance = kDistBase[ds] + dextra;
      }
      w->bits.put(dextra, kDistExtra[ds]);
      for (uint32_t k = 0; k < length && kLengthBase[li] != 0; k++) {
        size_t size = w->out.size();
        w->out.push_back(distance != 0 && distance <= size ? w->out[size - distance] : 0);
      }
    }
  }
}

void put_block(Recipe* r, Writer* w, bool final) {
  uint32_t control = r->byte();
  uint32_t type = control & 3;
  if (type == 3 && (control & 0x20) == 0) type = 2;
  if (type != 2) {  // put_dynamic_header writes its own
    w->bits.put(final ? 1 : 0, 1);
    w->bits.put(type, 2);
  }
  if (type == 0) {
    w->bits.align();
    uint32_t length = r->byte();
    if (control & 0x40) length |= r->byte() << 8;
    length = std::min<uint32_t>(length, static_cast<uint32_t>(r->n));
    w->bits.put(length, 16);
    uint32_t nlen = ~length & 0xFFFF;
    if ((control & 0x1C) == 0x1C) nlen ^= 1u << r->below(16);
    w->bits.put(nlen, 16);
    for (uint32_t i = 0; i < length; i++) {
      uint8_t b = static_cast<uint8_t>(r->byte());
      if (w->first_literal && w->filter_zero) b = 0;
      w->first_literal = false;
      w->bits.put_byte(b);
      w->out.push_back(b);
    }
    return;
  }
  if (type == 3) return;
  if (type == 1) {
    Code lit = deflate_writer::fixed_lengths_code();
    Code dist = deflate_writer::fixed_distances_code();
    put_symbols(r, w, lit, dist);
    if ((control & 0x1C) != 0x1C) lit.put(&w->bits, 256);
    return;
  }
  // Dynamic: HLIT and HDIST as the codes need them, or from the recipe.
  uint32_t nlen_max = (control & 0x1C) == 0x18 ? 288 : 286;
  std::vector<uint8_t> lit = code_lengths(r, nlen_max, 15, 256);
  std::vector<uint8_t> dist = code_lengths(r, (control & 0x1C) == 0x14 ? 32 : 30, 15, -1);
  uint32_t nlen = 257, ndist = 1;
  for (uint32_t i = 257; i < lit.size(); i++)
    if (lit[i] != 0) nlen = i + 1;
  for (uint32_t i = 0; i < dist.size(); i++)
    if (dist[i] != 0) ndist = i + 1;
  if (control & 0x80) nlen = std::max(nlen, 257 + r->below(32));
  if (control & 0x80) ndist = std::max(ndist, 1 + r->below(32));
  lit.resize(nlen, 0);
  dist.resize(ndist, 0);
  std::vector<uint8_t> all = lit;
  all.insert(all.end(), dist.begin(), dist.end());
  std::vector<LengthOp> ops = length_ops(r, all);
  // The code-length code: over the symbols the ops use.
  std::vector<uint8_t> used(19, 0);
  for (const LengthOp& op : ops) used[op.symbol] = 1;
  std::vector<uint32_t> used_symbols;
  for (uint32_t s = 0; s < 19; s++)
    if (used[s]) used_symbols.push_back(s);
  std::vector<uint8_t> cl(19, 0);
  uint32_t cl_mode = r->byte();
  if (cl_mode % 8 == 7) {
    for (uint32_t s = 0; s < 19; s++) cl[s] = static_cast<uint8_t>(r->below(8));
  } else {
    std::vector<uint8_t> leaves =
        complete_lengths(r, static_cast<uint32_t>(std::max<size_t>(used_symbols.size(), 2)), 7);
    for (size_t i = 0; i < used_symbols.size() && i < leaves.size(); i++)
      cl[used_symbols[i]] = leaves[i];
    if (used_symbols.size() == 1) cl[used_symbols[0] == 0 ? 1 : 0] = leaves[1];
    if (cl_mode % 8 == 6)
      cl[used_symbols[r->below(static_cast<uint32_t>(used_symbols.size()))]] = 0;
    if (cl_mode % 8 == 5) cl[r->below(19)] = static_cast<uint8_t>(1 + r->below(7));
  }
  uint32_t ncode = 4;
  for (uint32_t i = 0; i < 19; i++)
    if (cl[deflate_writer::kCodeLengthOrder[i]] != 0) ncode = i + 1;
  deflate_writer::put_dynamic_header(&w->bits, final, nlen, ndist, ncode, cl, ops);
  Code lc(lit), dc(dist);
  put_symbols(r, w, lc, dc);
  if ((control & 0x1C) != 0x1C) lc.put(&w->bits, 256);
}

// stdout goes to a file: its length tells whether a pass printed a line.
long printed_so_far() {
  std::fflush(stdout);
  return std::ftell(stdout);
}

void check(const std::vector<uint8_t>& file) {
  std::vector<uint8_t> fast, slow;
  long before = printed_so_far();
  int fast_result = fuzz_png_decode_rows(file.data(), static_cast<int32_t>(file.size()),
                                         png_inflater_fast, UINT64_MAX, &fast);
  if (printed_so_far() != before) std::abort();  // the fast pass prints nothing
  if (!fuzz_png_walk_apart_agrees(file.data(), static_cast<int32_t>(file.size()), UINT64_MAX,
                                  fast_result, fast)) {
    std::abort();
  }
  if (printed_so_far() != before) std::abort();
  if (fast_result == png_fast_refused) return;
  int slow_result = fuzz_png_decode_rows(file.data(), static_cast<int32_t>(file.size()),
                                         png_inflater_zlib, UINT64_MAX, &slow);
  if (fast_result != slow_result) std::abort();
  if (printed_so_far() != before) std::abort();  // nor may zlib, then
  if (fast != slow) std::abort();
}

bool set_up() {
  // A file of its own in the temporary folder, removed at once where the
  // system allows that for an open file.
  std::string name = "pixfold_inflate_fuzz_" +
                     std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
  std::string path = (std::filesystem::temp_directory_path() / name).string();
  if (std::freopen(path.c_str(), "w", stdout) == nullptr) std::abort();
  std::remove(path.c_str());
  image_init_codecs();
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = set_up();
  (void)ready;
  Recipe r = {data, size};
  uint32_t flags = r.byte();
  std::vector<uint8_t> z = {0x78, 0x9C};
  if (flags >= 0xF0) z = {static_cast<uint8_t>(r.byte()), static_cast<uint8_t>(r.byte())};
  Writer w;
  w.filter_zero = (flags & 1) == 0;
  uint32_t blocks = 1 + (flags >> 1) % 4;
  for (uint32_t b = 0; b < blocks; b++) {
    bool final = b + 1 == blocks ? (flags & 0x30) != 0x30 : (r.byte() == 0xFF);
    put_block(&r, &w, final);
    if (final) break;
  }
  std::vector<uint8_t> deflate = w.bits.finish();
  z.insert(z.end(), deflate.begin(), deflate.end());
  uLong adler = adler32(adler32(0L, Z_NULL, 0), w.out.data(), static_cast<uInt>(w.out.size()));
  if ((flags & 0x30) == 0x20) adler ^= 1u << r.below(32);
  deflate_writer::put_be32(&z, static_cast<uint32_t>(adler));
  uint32_t ending = r.byte();
  if (ending >= 250) z.resize(z.size() - std::min<size_t>(z.size(), 1 + ending % 5));
  if (ending >= 245 && ending < 250) z.insert(z.end(), ending - 244, static_cast<uint8_t>(ending));

  // IDAT chunks: whole, or pieces of a size from the recipe.
  std::vector<std::vector<uint8_t>> idats;
  uint32_t piece = r.byte();
  if (piece < 128) {
    idats.push_back(z);
  } else {
    size_t step = 1 + piece % 64;
    for (size_t i = 0; i < z.size(); i += step)
      idats.emplace_back(z.begin() + i, z.begin() + std::min(z.size(), i + step));
    if (piece >= 250) idats.push_back({});
  }

  // The image that fits the intended output exactly, and one of the
  // recipe's size.
  if (w.out.size() >= 2)
    check(deflate_writer::png_file(static_cast<uint32_t>(w.out.size() - 1), 1, 0, idats));
  uint32_t width = 1 + r.below(64), height = 1 + r.below(4);
  check(deflate_writer::png_file(width, height, 0, idats));
  return 0;
}
