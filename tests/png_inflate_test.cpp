// The PNG decoder's two inflaters against zlib itself: hand-built deflate
// streams, one per class of code set and block, each through
// png_decode_rows with the fast pass (ISA-L where the build has it) and with
// zlib, and through the loader's order (fast, then zlib when the fast pass
// gives up). Whatever the fast pass does, the outcome the caller sees (result
// code, printed lines, pixels) must be zlib's, and zlib's verdict on the
// bare stream is the oracle for the zlib pass.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "deflate_writer.h"
#include "image/image.h"
#include "png/png.h"
#include "test_util.h"

namespace {

using deflate_writer::Bits;
using deflate_writer::Code;
using deflate_writer::LengthOp;

struct Outcome {
  int result = 0;
  std::string printed;
  std::vector<uint8_t> pixels;
};

struct RowsInto {
  std::vector<uint8_t>* pixels;
  uint32_t row_length;
};

uint8_t* rows_strip(void* user, uint32_t first, uint32_t) {
  auto* r = static_cast<RowsInto*>(user);
  return r->pixels->data() + size_t{first} * r->row_length;
}

void rows_done(void*, uint32_t, uint32_t) {}

// One pass of png_decode_rows; with fallback, a fast pass that gives up is
// followed by a zlib pass over the same input, as the loader does.
Outcome decode(const std::vector<uint8_t>& file, int inflater, bool fallback) {
  Outcome o;
  MemorySource source = {0, static_cast<int32_t>(file.size()), file.data()};
  png_stream stream;
  std::memset(&stream, 0, sizeof stream);
  StdoutCapture capture;
  o.result = png_open_read(&stream, memory_source_read, &source);
  if (o.result == 0) {
    o.pixels.assign(size_t{stream.width} * stream.height * stream.bytes_per_pixel, 0xEE);
    RowsInto into = {&o.pixels, stream.width * stream.bytes_per_pixel};
    PngRowConsumer consumer = {rows_strip, rows_done, &into};
    int32_t start = source.position;
    o.result = png_decode_rows(&stream, &consumer, inflater);
    // The walk apart, as the streamed conversion runs it beside a decoding
    // without one.
    if (inflater == png_inflater_fast_unchecked) {
      o.result = png_fast_result_after_walk(
          o.result,
          png_check_image_data(file.data() + start, file.size() - static_cast<size_t>(start)));
    }
    if (fallback && o.result == png_fast_refused) {
      source.position = start;
      o.pixels.assign(o.pixels.size(), 0xEE);
      o.result = png_decode_rows(&stream, &consumer, png_inflater_zlib);
    }
  }
  o.printed = capture.finish();
  return o;
}

// The deflate data of one case, and the output it is meant to give.
struct Stream {
  std::vector<uint8_t> deflate;
  std::vector<uint8_t> output;
};

// A complete literal/length code: literals 0..254 of 8 bits, literal 255 and
// end-of-block of 9 bits (255/256 + 2/512 = 1); lengths 257.. as asked.
std::vector<uint8_t> complete_literals() {
  std::vector<uint8_t> lens(257, 8);
  lens[255] = 9;
  lens[256] = 9;
  return lens;
}

// A complete code-length code for lengths 0, 1, 2, 8 and 9: 8 → 1 bit,
// 9 → 2 bits, 0, 1, 2 → 4, 4, 3 bits... (1/2 + 1/4 + 1/8 + 2/16 = 1).
std::vector<uint8_t> complete_code_lengths() {
  std::vector<uint8_t> cl(19, 0);
  cl[8] = 1;
  cl[9] = 2;
  cl[2] = 3;
  cl[0] = 4;
  cl[1] = 4;
  return cl;
}

// A dynamic block (final) with the given lengths, code-length code and
// length symbols, sending a filter byte 0 and then the literals of text, with
// a match of length 3 at distance 1 after them when with_match.
Stream dynamic_block(const std::vector<uint8_t>& lit, const std::vector<uint8_t>& dist,
                     const std::vector<uint8_t>& code_lengths, const std::vector<LengthOp>& ops,
                     bool with_match = false, uint32_t nlen = 0, uint32_t ndist = 0) {
  Stream s;
  Bits bits;
  uint32_t n_lit = nlen != 0 ? nlen : static_cast<uint32_t>(lit.size());
  uint32_t n_dist = ndist != 0 ? ndist : static_cast<uint32_t>(dist.size());
  deflate_writer::put_dynamic_header(&bits, true, n_lit, n_dist, 19, code_lengths, ops);
  Code lc(lit), dc(dist);
  s.output = {0, 'a', 'b', 'c'};
  for (uint8_t b : s.output) lc.put(&bits, b);
  if (with_match) {
    deflate_writer::put_length(&bits, lc, 3);
    deflate_writer::put_distance(&bits, dc, 1);
    s.output.insert(s.output.end(), 3, 'c');
  }
  lc.put(&bits, 256);
  s.deflate = bits.finish();
  return s;
}

Stream dynamic_plain(const std::vector<uint8_t>& lit, const std::vector<uint8_t>& dist,
                     bool with_match = false) {
  return dynamic_block(lit, dist, complete_code_lengths(), deflate_writer::plain_ops(lit, dist),
                       with_match);
}

// Literal lengths with a length code 257 (length 3) that keep the set
// complete: literal 254 moves to 9 bits beside it.
std::vector<uint8_t> literals_with_match() {
  std::vector<uint8_t> lens = complete_literals();
  lens.resize(258, 0);
  lens[254] = 9;
  lens[257] = 9;
  lens[255] = 9;
  lens[256] = 9;
  return lens;
}

// A fixed block (final) sending the given symbols: literal/length symbols,
// with a distance symbol after each length symbol (its extra bits 0).
Stream fixed_block(const std::vector<uint32_t>& symbols, const std::vector<uint8_t>& output) {
  Stream s;
  Bits bits;
  bits.put(1, 1);
  bits.put(1, 2);
  Code lc = deflate_writer::fixed_lengths_code(), dc = deflate_writer::fixed_distances_code();
  for (size_t i = 0; i < symbols.size(); i++) {
    if (symbols[i] < 300) {
      lc.put(&bits, symbols[i]);
    } else {
      dc.put(&bits, symbols[i] - 300);  // 300 + d: distance code d
    }
  }
  s.deflate = bits.finish();
  s.output = output;
  return s;
}

// A stored block's bytes (final), LEN and NLEN as given.
Stream stored_block(const std::vector<uint8_t>& data, uint16_t nlen_xor = 0) {
  Stream s;
  Bits bits;
  bits.put(1, 1);
  bits.put(0, 2);
  bits.align();
  uint16_t len = static_cast<uint16_t>(data.size());
  bits.put(len, 16);
  bits.put(static_cast<uint16_t>(~len ^ nlen_xor), 16);
  for (uint8_t b : data) bits.put_byte(b);
  s.deflate = bits.finish();
  s.output = data;
  return s;
}

struct Case {
  const char* name;
  Stream stream;
  bool zlib_accepts;  // what zlib is known to say: checks the case is built as meant
};

std::vector<Case> cases() {
  std::vector<Case> c;
  const std::vector<uint8_t> lit = complete_literals();
  const std::vector<uint8_t> cl = complete_code_lengths();
  const std::vector<uint8_t> none = {0};
  const std::vector<uint8_t> one = {1};

  c.push_back({"complete literal/length code, no distance codes", dynamic_plain(lit, none), true});
  c.push_back(
      {"complete codes with a match", dynamic_plain(literals_with_match(), {1, 1}, true), true});
  c.push_back(
      {"single distance code of length 1", dynamic_plain(literals_with_match(), one, true), true});
  {
    std::vector<uint8_t> short_lit = lit;
    short_lit[200] = 0;  // one 8-bit code missing: incomplete
    c.push_back({"incomplete literal/length code", dynamic_plain(short_lit, none), false});
  }
  c.push_back({"incomplete distance code (two of length 2)",
               dynamic_plain(literals_with_match(), {2, 2}, true), false});
  c.push_back({"single distance code of length 2",
               dynamic_plain(literals_with_match(), {2, 0}, true), false});
  c.push_back({"over-subscribed distance code",
               dynamic_plain(literals_with_match(), {1, 1, 1}, true), false});
  {
    std::vector<uint8_t> over = lit;
    over.resize(258, 0);
    over[257] = 8;  // one 8-bit code too many
    c.push_back({"over-subscribed literal/length code", dynamic_plain(over, none), false});
  }
  {
    // Only end-of-block, 1 bit: the one incomplete code zlib allows; then a
    // stored block with the bytes.
    std::vector<uint8_t> eob(257, 0);
    eob[256] = 1;
    Bits bits;
    deflate_writer::put_dynamic_header(&bits, false, 257, 1, 19, cl,
                                       deflate_writer::plain_ops(eob, none));
    Code(eob).put(&bits, 256);
    bits.put(1, 1);
    bits.put(0, 2);
    bits.align();
    bits.put(4, 16);
    bits.put(0xFFFB, 16);
    for (uint8_t b : {0, 7, 8, 9}) bits.put_byte(b);
    c.push_back({"single literal/length code of length 1 (end-of-block only)",
                 {bits.finish(), {0, 7, 8, 9}},
                 true});
    std::vector<uint8_t> eob2 = eob;
    eob2[256] = 2;
    Bits bits2;
    deflate_writer::put_dynamic_header(&bits2, true, 257, 1, 19, cl,
                                       deflate_writer::plain_ops(eob2, none));
    Code(eob2).put(&bits2, 256);
    c.push_back({"single literal/length code of length 2", {bits2.finish(), {}}, false});
  }
  {
    std::vector<uint8_t> partial = cl;
    partial[1] = 0;  // 1/16 of the code-length code missing, length 1 unused
    c.push_back({"incomplete code-length code",
                 dynamic_block(lit, none, partial, deflate_writer::plain_ops(lit, none)), false});
    std::vector<uint8_t> over = cl;
    over[3] = 4;
    c.push_back({"over-subscribed code-length code",
                 dynamic_block(lit, none, over, deflate_writer::plain_ops(lit, none)), false});
    std::vector<uint8_t> single(19, 0);
    single[8] = 1;
    c.push_back({"code-length code of one code of length 1",
                 dynamic_block(lit, none, single, deflate_writer::plain_ops(lit, none)), false});
  }
  {
    std::vector<uint8_t> no_eob(257, 8);
    no_eob[256] = 0;  // 256 literals of 8 bits: complete without end-of-block
    c.push_back({"no end-of-block code", dynamic_plain(no_eob, none), false});
  }
  {
    std::vector<LengthOp> ops = deflate_writer::plain_ops(lit, none);
    std::vector<uint8_t> rcl = cl;
    rcl[16] = 4;  // 8, 9, 2, 16, 0, 17: 1, 2, 3, 4, 5, 5 bits (complete)
    rcl[0] = 5;
    rcl[1] = 0;
    rcl[17] = 5;
    std::vector<LengthOp> first_repeat = ops;
    first_repeat.insert(first_repeat.begin(), {16, 0});
    c.push_back(
        {"repeat with no previous length", dynamic_block(lit, none, rcl, first_repeat), false});
    std::vector<LengthOp> past_end = ops;
    past_end.pop_back();
    past_end.push_back({16, 3});  // 6 copies where 1 length is left
    c.push_back({"repeat past the last length", dynamic_block(lit, none, rcl, past_end), false});
    std::vector<LengthOp> into_dist = ops;
    into_dist.pop_back();          // distance length 0
    into_dist.push_back({17, 0});  // 3 zeros: length 257 and both distances
    c.push_back({"zeros running from literal/lengths into distances",
                 dynamic_block(lit, {0, 0}, rcl, into_dist, false, 258, 2), true});
  }
  {
    std::vector<uint8_t> wide = lit;
    wide.resize(286, 0);
    std::vector<uint8_t> too_many = wide;
    too_many.push_back(0);
    c.push_back({"HLIT 286 (all codes)", dynamic_plain(wide, none), true});
    c.push_back({"HLIT 287", dynamic_plain(too_many, none), false});
    c.push_back({"HDIST 30", dynamic_plain(lit, std::vector<uint8_t>(30, 0)), true});
    c.push_back({"HDIST 31", dynamic_plain(lit, std::vector<uint8_t>(31, 0)), false});
  }
  c.push_back({"fixed block",
               fixed_block({0, 'x', 'y', 257, 300, 256}, {0, 'x', 'y', 'y', 'y', 'y'}), true});
  c.push_back({"fixed block, length code 286", fixed_block({0, 286, 256}, {0, 0, 0, 0}), false});
  c.push_back({"fixed block, length code 287", fixed_block({0, 287, 256}, {0, 0, 0, 0}), false});
  c.push_back({"fixed block, distance code 30",
               fixed_block({0, 'x', 257, 330, 256}, {0, 'x', 0, 0, 0}), false});
  c.push_back({"fixed block, distance code 31",
               fixed_block({0, 'x', 257, 331, 256}, {0, 'x', 0, 0, 0}), false});
  c.push_back({"fixed block, distance too far back",
               fixed_block({0, 'x', 257, 303, 256}, {0, 'x', 0, 0, 0}), false});
  c.push_back({"fixed block, no end-of-block", fixed_block({0, 'x', 'y'}, {0, 'x', 'y'}), false});
  c.push_back({"stored block", stored_block({0, 1, 2, 3, 4}), true});
  c.push_back(
      {"stored block, NLEN not LEN's complement", stored_block({0, 1, 2, 3, 4}, 0x100), false});
  {
    Bits bits;
    bits.put(1, 1);
    bits.put(3, 2);
    c.push_back({"block type 3", {bits.finish(), {0}}, false});
  }
  return c;
}

// The same stream in a 1-row grey image of exactly its output: as one IDAT,
// split in IDATs of 1 byte, with the Adler-32 damaged, one byte short, and
// one byte over.
struct Variant {
  std::string name;
  std::vector<uint8_t> zlib;
  std::vector<std::vector<uint8_t>> idats;
};

std::vector<Variant> variants(const Case& c) {
  std::vector<uint8_t> z = deflate_writer::zlib_wrap(c.stream.deflate, c.stream.output);
  std::vector<Variant> v;
  v.push_back({"", z, {z}});
  std::vector<std::vector<uint8_t>> bytes;
  for (uint8_t b : z) bytes.push_back({b});
  v.push_back({", IDATs of one byte", z, bytes});
  std::vector<uint8_t> bad_adler = z;
  bad_adler.back() ^= 1;
  v.push_back({", Adler-32 damaged", bad_adler, {bad_adler}});
  std::vector<uint8_t> short_z(z.begin(), z.end() - 1);
  v.push_back({", last byte missing", short_z, {short_z}});
  std::vector<uint8_t> long_z = z;
  long_z.push_back(0);
  v.push_back({", a byte after the end", long_z, {long_z}});
  return v;
}

TEST(PngInflate, EveryCodeSetClassGivesZlibsOutcome) {
  for (const Case& c : cases()) {
    for (const Variant& v : variants(c)) {
      std::string name = c.name + v.name;
      const std::vector<uint8_t>& out = c.stream.output;
      uint32_t width = out.size() > 1 ? static_cast<uint32_t>(out.size() - 1) : 1;
      std::vector<uint8_t> file = deflate_writer::png_file(width, 1, 0, v.idats);

      // zlib's verdict on the bare stream: the zlib pass must fail with its
      // message where zlib fails before the image is full, and succeed where
      // zlib gives exactly the image. (Past a full image the decoder has
      // rules of its own: it stops reading, and refuses leftover data.)
      deflate_writer::ZlibVerdict zlib = deflate_writer::zlib_inflate(v.zlib, width + 1);
      if (v.name.empty()) {
        EXPECT_EQ(zlib.accepted, c.zlib_accepts) << name << ": " << zlib.message;
      }
      Outcome slow = decode(file, png_inflater_zlib, false);
      if (zlib.accepted && zlib.output.size() == width + 1u) {
        EXPECT_EQ(slow.result, png_ok) << name;
      }
      if (!zlib.message.empty() && zlib.output.size() < width + 1u) {
        EXPECT_EQ(slow.result, png_zlib_error) << name;
        EXPECT_EQ(slow.printed, zlib.message + "\n") << name;
      }

      // Without ISA-L the fast pass is zlib itself, lines and all; only the
      // loader's order below applies there.
      Outcome fast = decode(file, png_inflater_fast, false);
      if (png_fast_inflater_available() && fast.result != png_fast_refused) {
        EXPECT_EQ(fast.result, slow.result) << name << " (fast pass)";
        EXPECT_EQ(fast.printed, "") << name << " (fast pass)";
        EXPECT_TRUE(fast.pixels == slow.pixels) << name << " (fast pass)";
      }
      if (png_fast_inflater_available()) {
        Outcome apart = decode(file, png_inflater_fast_unchecked, false);
        EXPECT_EQ(apart.result, fast.result) << name << " (walk apart)";
        EXPECT_EQ(apart.printed, "") << name << " (walk apart)";
        if (fast.result == png_ok) {
          EXPECT_TRUE(apart.pixels == fast.pixels) << name << " (walk apart)";
        }
      }
      Outcome both = decode(file, png_inflater_fast, true);
      EXPECT_EQ(both.result, slow.result) << name << " (fast, then zlib)";
      EXPECT_EQ(both.printed, slow.printed) << name << " (fast, then zlib)";
      EXPECT_TRUE(both.pixels == slow.pixels) << name << " (fast, then zlib)";
    }
  }
}

// The fast pass takes the streams that encoders write: zlib's at every
// level and strategy, in one IDAT and in many.
TEST(PngInflate, FastPassKeepsOrdinaryStreams) {
  if (!png_fast_inflater_available()) GTEST_SKIP() << "no ISA-L in this build";
  const uint32_t width = 61, height = 37;
  std::vector<uint8_t> raw;
  uint32_t state = 12345;
  for (uint32_t y = 0; y < height; y++) {
    raw.push_back(static_cast<uint8_t>(y % 5));
    for (uint32_t x = 0; x < width * 3; x++) {
      state = state * 1103515245u + 12345u;
      raw.push_back(static_cast<uint8_t>(x / 7 + y + (state >> 28)));
    }
  }
  for (int level : {0, 1, 6, 9}) {
    for (int strategy : {Z_DEFAULT_STRATEGY, Z_FILTERED, Z_HUFFMAN_ONLY, Z_RLE, Z_FIXED}) {
      z_stream s = {};
      ASSERT_EQ(deflateInit2(&s, level, Z_DEFLATED, 15, 8, strategy), Z_OK);
      std::vector<uint8_t> z(deflateBound(&s, raw.size()));
      s.next_in = raw.data();
      s.avail_in = static_cast<uInt>(raw.size());
      s.next_out = z.data();
      s.avail_out = static_cast<uInt>(z.size());
      ASSERT_EQ(deflate(&s, Z_FINISH), Z_STREAM_END);
      z.resize(z.size() - s.avail_out);
      deflateEnd(&s);
      std::vector<std::vector<uint8_t>> split;
      for (size_t i = 0; i < z.size(); i += 100)
        split.emplace_back(z.begin() + i, z.begin() + std::min(z.size(), i + 100));
      for (const auto& idats : {std::vector<std::vector<uint8_t>>{z}, split}) {
        std::vector<uint8_t> file = deflate_writer::png_file(width, height, 2, idats);
        Outcome fast = decode(file, png_inflater_fast, false);
        Outcome apart = decode(file, png_inflater_fast_unchecked, false);
        Outcome slow = decode(file, png_inflater_zlib, false);
        EXPECT_EQ(fast.result, png_ok) << "level " << level << " strategy " << strategy;
        EXPECT_EQ(apart.result, png_ok) << "level " << level << " strategy " << strategy;
        EXPECT_TRUE(apart.pixels == slow.pixels);
        EXPECT_EQ(slow.result, png_ok);
        EXPECT_TRUE(fast.pixels == slow.pixels);
      }
    }
  }
}

}  // namespace
