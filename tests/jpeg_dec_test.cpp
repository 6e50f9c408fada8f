// The JPEG decoder on streams built here byte by byte, where the expected
// samples follow by hand from T.81 and the decoder's fixed arithmetic:
// exact values, restart markers, byte stuffing, the end of the data, every
// refusal with its code, truncation and recovery after a failure.
#include "jpeg/jpeg_dec.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "jpeg/jpeg_dec_internal.h"
#include "jpeg_bit_writer.h"
#include "jpeg_oracle.h"

namespace {

using Bytes = std::vector<uint8_t>;

using BitWriter = JpegBitWriter;

// The test tables fill the whole code space, so that 1-bits past the end of
// the data still decode. DC: sixteen 4-bit codes, code c stands for category
// c (all ones: category 15). AC: 8-bit codes c = 0..254 stand for symbol
// c + 1; then the 9-bit codes 1FE (symbol 01 again) and 1FF (end of block).
void put_dc(BitWriter* w, int diff) {
  int magnitude = diff < 0 ? -diff : diff;
  int category = 0;
  while ((1 << category) <= magnitude) category++;
  w->put(static_cast<uint32_t>(category), 4);
  if (category > 0) {
    uint32_t extra =
        diff < 0 ? static_cast<uint32_t>(diff + (1 << category) - 1) : static_cast<uint32_t>(diff);
    w->put(extra, category);
  }
}
void put_ac_symbol(BitWriter* w, int symbol) {
  if (symbol == 0) {
    w->put(0x1FF, 9);
  } else {
    w->put(static_cast<uint32_t>(symbol - 1), 8);
  }
}
void put_eob(BitWriter* w) { put_ac_symbol(w, 0x00); }
// One AC coefficient after run zeros, category 1..15.
void put_ac(BitWriter* w, int run, int value) {
  int magnitude = value < 0 ? -value : value;
  int category = 0;
  while ((1 << category) <= magnitude) category++;
  put_ac_symbol(w, run << 4 | category);
  w->put(
      value < 0 ? static_cast<uint32_t>(value + (1 << category) - 1) : static_cast<uint32_t>(value),
      category);
}

struct Component {
  int id;
  int factors;  // H << 4 | V
  int quant;
  int tables;  // Td << 4 | Ta in the scan
};

struct StreamBuilder {
  Bytes bytes;
  StreamBuilder() {
    bytes.push_back(0xFF);
    bytes.push_back(0xD8);
  }
  StreamBuilder& raw(const Bytes& b) {
    bytes.insert(bytes.end(), b.begin(), b.end());
    return *this;
  }
  StreamBuilder& segment(uint8_t marker, const Bytes& body) {
    size_t length = body.size() + 2;
    raw({0xFF, marker, static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)});
    return raw(body);
  }
  StreamBuilder& dqt(int id, int value) {
    Bytes body = {static_cast<uint8_t>(id)};
    body.insert(body.end(), 64, static_cast<uint8_t>(value));
    return segment(0xDB, body);
  }
  StreamBuilder& sof(int width, int height, const std::vector<Component>& components,
                     uint8_t marker = 0xC0, int precision = 8) {
    Bytes body = {static_cast<uint8_t>(precision), static_cast<uint8_t>(height >> 8),
                  static_cast<uint8_t>(height),    static_cast<uint8_t>(width >> 8),
                  static_cast<uint8_t>(width),     static_cast<uint8_t>(components.size())};
    for (const Component& c : components) {
      body.insert(body.end(), {static_cast<uint8_t>(c.id), static_cast<uint8_t>(c.factors),
                               static_cast<uint8_t>(c.quant)});
    }
    return segment(marker, body);
  }
  // The test tables of put_dc and put_ac_symbol, as DC and AC table id.
  StreamBuilder& test_tables(int id = 0) {
    Bytes dc = {static_cast<uint8_t>(0x00 | id), 0, 0, 0, 16, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    for (int s = 0; s < 16; s++) dc.push_back(static_cast<uint8_t>(s));
    Bytes ac = {static_cast<uint8_t>(0x10 | id), 0, 0, 0, 0, 0, 0, 0, 255, 2, 0, 0, 0, 0, 0, 0, 0};
    for (int c = 0; c < 255; c++) ac.push_back(static_cast<uint8_t>(c + 1));
    ac.insert(ac.end(), {0x01, 0x00});
    segment(0xC4, dc);
    return segment(0xC4, ac);
  }
  StreamBuilder& sos(const std::vector<Component>& components, int ss = 0, int se = 63,
                     int ahal = 0) {
    Bytes body = {static_cast<uint8_t>(components.size())};
    for (const Component& c : components) {
      body.insert(body.end(), {static_cast<uint8_t>(c.id), static_cast<uint8_t>(c.tables)});
    }
    body.insert(body.end(),
                {static_cast<uint8_t>(ss), static_cast<uint8_t>(se), static_cast<uint8_t>(ahal)});
    return segment(0xDA, body);
  }
};

}  // namespace

namespace {

const Component kGrey = {1, 0x11, 0, 0x00};
const std::vector<Component> kYcc = {{1, 0x11, 0, 0x00}, {2, 0x11, 0, 0x00}, {3, 0x11, 0, 0x00}};

struct Decoded {
  int result = -1;
  int width = 0;
  int height = 0;
  int color = 0;
  Bytes pixels;
};

// Decodes, copies what the queries give, and releases.
Decoded decode(const Bytes& stream) {
  Decoded d;
  d.result = jpeg_dec_decode(stream.data(), static_cast<int>(stream.size()));
  if (d.result == 0) {
    d.width = jpeg_dec_width();
    d.height = jpeg_dec_height();
    d.color = jpeg_dec_has_color();
    d.pixels.assign(jpeg_dec_pixels(), jpeg_dec_pixels() + jpeg_dec_pixels_size());
  }
  jpeg_dec_release();
  return d;
}

// A grey stream with the test tables, quantiser value quant everywhere.
Bytes grey_stream(int width, int height, const Bytes& entropy, int quant = 1, int restart = 0) {
  StreamBuilder b;
  b.dqt(0, quant).sof(width, height, {kGrey}).test_tables();
  if (restart != 0)
    b.segment(0xDD, {static_cast<uint8_t>(restart >> 8), static_cast<uint8_t>(restart)});
  b.sos({kGrey}).raw(entropy).raw({0xFF, 0xD9});
  return b.bytes;
}

// width × 8 grey pixels, block b (left to right) flat at values[b].
Bytes flat_rows(const std::vector<int>& values) {
  Bytes pixels;
  for (int y = 0; y < 8; y++) {
    for (int v : values) pixels.insert(pixels.end(), 8, static_cast<uint8_t>(v));
  }
  return pixels;
}

// Entropy data of flat blocks with the given DC differences.
Bytes flat_blocks(const std::vector<int>& diffs) {
  BitWriter w;
  for (int d : diffs) {
    put_dc(&w, d);
    put_eob(&w);
  }
  w.flush();
  return w.bytes;
}

// A flat block comes out at clamp(((c + 4) >> 3) + 128), c = DC × quantiser.
TEST(JpegDecExact, FlatBlocks) {
  struct Case {
    int diff, quant, expected;
  } cases[] = {
      {0, 1, 128},  {80, 1, 138},   {-80, 1, 118}, {-1, 1, 128},  {-5, 1, 127},
      {5, 16, 138}, {2000, 1, 255}, {-2000, 1, 0}, {127, 8, 255}, {-128, 8, 0},
  };
  for (const Case& c : cases) {
    Decoded d = decode(grey_stream(8, 8, flat_blocks({c.diff}), c.quant));
    ASSERT_EQ(d.result, 0) << c.diff;
    EXPECT_EQ(d.width, 8);
    EXPECT_EQ(d.color, 0);
    EXPECT_EQ(d.pixels, Bytes(64, static_cast<uint8_t>(c.expected))) << c.diff << " × " << c.quant;
  }
}

// A quantisation table that no DQT defined dequantises to zeros.
TEST(JpegDecExact, UndefinedQuantTableIsFlatGrey) {
  Component uses_table_1 = {1, 0x11, 1, 0x00};
  StreamBuilder b;
  b.dqt(0, 1).sof(8, 8, {uses_table_1}).test_tables().sos({uses_table_1}).raw(flat_blocks({300}));
  Decoded d = decode(b.bytes);
  ASSERT_EQ(d.result, 0);
  EXPECT_EQ(d.pixels, Bytes(64, 128));
}

// JFIF YCbCr → RGB in 8-bit fixed point, worked by hand from
// R = (256Y + 359(Cr−128) + 128) >> 8, G = (256Y − 88(Cb−128) − 183(Cr−128)
// + 128) >> 8, B = (256Y + 454(Cb−128) + 128) >> 8.
TEST(JpegDecExact, ColourConversion) {
  struct Case {
    int y, cb, cr;    // DC differences; with quantiser 1 the flat sample
    uint8_t r, g, b;  // is ((d + 4) >> 3) + 128: -224 → 100, -624 → 50,
  } cases[] = {
      // 576 → 200, 1016 → 255, 0 → 128
      {0, 0, 0, 128, 128, 128},
      {1016, 0, 1016, 255, 164, 255},  // R = 433 clamps; B = 65408 >> 8
      {-224, -624, 576, 201, 75, 0},   // B = −37.8 clamps to 0
  };
  for (const Case& c : cases) {
    BitWriter w;
    for (int diff : {c.y, c.cb, c.cr}) {
      put_dc(&w, diff);
      put_eob(&w);
    }
    w.flush();
    StreamBuilder b;
    b.dqt(0, 1).sof(8, 8, kYcc).test_tables().sos(kYcc).raw(w.bytes);
    Decoded d = decode(b.bytes);
    ASSERT_EQ(d.result, 0);
    ASSERT_EQ(d.color, 1);
    ASSERT_EQ(d.pixels.size(), 64u * 3);
    for (int i = 0; i < 64; i++) {
      ASSERT_EQ(d.pixels[3 * i], c.r);
      ASSERT_EQ(d.pixels[3 * i + 1], c.g);
      ASSERT_EQ(d.pixels[3 * i + 2], c.b);
    }
  }
}

// The integer IDCT against the T.81 A.3.3 definition in double precision.
TEST(JpegDecExact, IdctMatchesTheDefinition) {
  uint32_t seed = 1;
  auto next = [&seed] {
    seed = seed * 1103515245u + 12345u;
    return static_cast<int>(seed >> 16 & 0x7FFF);
  };
  int worst = 0;
  for (int trial = 0; trial < 2000; trial++) {
    int block[64] = {};
    int terms = 1 + next() % 12;
    for (int t = 0; t < terms; t++) block[next() % (trial % 2 ? 64 : 10)] = next() % 1024 - 512;
    double reference[64];
    for (int y = 0; y < 8; y++) {
      for (int x = 0; x < 8; x++) {
        double sum = 0;
        for (int v = 0; v < 8; v++) {
          for (int u = 0; u < 8; u++) {
            double cu = u == 0 ? std::sqrt(0.5) : 1.0;
            double cv = v == 0 ? std::sqrt(0.5) : 1.0;
            sum += cu * cv * block[8 * v + u] * std::cos((2 * x + 1) * u * M_PI / 16) *
                   std::cos((2 * y + 1) * v * M_PI / 16);
          }
        }
        reference[8 * y + x] = sum / 4 + 128;
      }
    }
    uint8_t out[64];
    for (int r = 0; r < 8; r++) jpeg_dec_idct_row_pass(block + 8 * r);
    for (int c = 0; c < 8; c++) jpeg_dec_idct_column_pass(block + c, out + c, 8);
    for (int i = 0; i < 64; i++) {
      double expected = std::fmin(255, std::fmax(0, std::round(reference[i])));
      int diff = static_cast<int>(std::fabs(out[i] - expected));
      if (diff > worst) worst = diff;
    }
  }
  EXPECT_LE(worst, 1);
}

// The 2× filter, worked by hand: the row 0, 128, 255 gives
// CF(−1408) = 0, CF(2691) = 21, CF(11657) = 91, CF(21092) = 165,
// CF(29976) = 234 and CF(34037) = 266 → 255, with CF(x) = clamp((x + 64) >> 7).
TEST(JpegDecExact, DoublingFilters) {
  const Bytes expected = {0, 21, 91, 165, 234, 255};
  jpeg_dec_release();
  for (bool across : {true, false}) {
    JpegDecPlane plane = {};
    plane.plane = static_cast<uint8_t*>(std::malloc(3));
    plane.plane[0] = 0;
    plane.plane[1] = 128;
    plane.plane[2] = 255;
    plane.plane_width = across ? 3 : 1;
    plane.plane_height = across ? 1 : 3;
    plane.row_pitch = across ? 3 : 1;
    if (across) {
      jpeg_dec_double_width(&plane);
      EXPECT_EQ(plane.plane_width, 6);
      EXPECT_EQ(plane.row_pitch, 6);
    } else {
      jpeg_dec_double_height(&plane);
      EXPECT_EQ(plane.plane_height, 6);
      EXPECT_EQ(plane.row_pitch, 1);
    }
    EXPECT_EQ(Bytes(plane.plane, plane.plane + 6), expected) << across;
    std::free(plane.plane);
  }
  // Taps sum to 128: a flat plane stays flat, and only the samples inside
  // the plane's width are read (the pitch has spare bytes of 0).
  jpeg_dec_decode(nullptr, 0);  // makes this thread's decoder record, in which damage is noted
  jpeg_dec_release();
  JpegDecPlane plane = {};
  plane.plane_width = 5;
  plane.plane_height = 4;
  plane.row_pitch = 8;
  plane.plane = static_cast<uint8_t*>(std::calloc(8 * 4, 1));
  for (int y = 0; y < 4; y++) std::memset(plane.plane + 8 * y, 77, 5);
  jpeg_dec_double_width(&plane);
  jpeg_dec_double_height(&plane);
  EXPECT_EQ(jpeg_dec_state().status, 0);
  EXPECT_EQ(Bytes(plane.plane, plane.plane + 10 * 8), Bytes(80, 77));
  std::free(plane.plane);
}

// Restart markers after every interval of MCUs but the last, numbered from
// RST0 and wrapping after RST7; each resets the DC predictors. With
// quantiser 8 a flat block's sample is 128 + its DC value.
Bytes restart_stream(const std::vector<int>& values, int interval, const std::vector<int>& numbers,
                     bool marker_after_last = false) {
  BitWriter w;
  int predictor = 0;
  size_t next_marker = 0;
  for (size_t m = 0; m < values.size(); m++) {
    put_dc(&w, values[m] - predictor);
    put_eob(&w);
    predictor = values[m];
    bool due = (m + 1) % static_cast<size_t>(interval) == 0 &&
               (m + 1 < values.size() || marker_after_last);
    if (due && next_marker < numbers.size()) {
      int n = numbers[next_marker++];
      if (n >= 0) w.marker(static_cast<uint8_t>(0xD0 + n));
      predictor = 0;
    }
  }
  w.flush();
  return grey_stream(8 * static_cast<int>(values.size()), 8, w.bytes, 8, interval);
}

TEST(JpegDecExact, RestartMarkers) {
  std::vector<int> values = {-40, -30, -20, -10, 0, 10, 20, 30, 40};
  std::vector<int> samples;
  for (int v : values) samples.push_back(128 + v);
  struct Case {
    const char* name;
    int interval;
    std::vector<int> numbers;  // −1: leave the marker out
    bool marker_after_last;
    int result;
  } cases[] = {
      {"interval 1, RST0..RST7 then RST0", 1, {0, 1, 2, 3, 4, 5, 6, 7, 0}, false, 0},
      {"a marker after the last MCU is not looked for", 1, {0, 1, 2, 3, 4, 5, 6, 7, 0}, true, 0},
      {"interval 4", 4, {0, 1}, false, 0},
      {"interval 9: no marker inside the scan", 9, {}, false, 0},
      {"skipped number", 1, {0, 2, 3, 4, 5, 6, 7, 0}, false, 5},
      {"starting at RST1", 1, {1, 2, 3, 4, 5, 6, 7, 0}, false, 5},
      {"RST0 where RST7 is due", 1, {0, 1, 2, 3, 4, 5, 6, 0}, false, 5},
      {"missing marker", 4, {0, -1}, false, 5},
  };
  for (const Case& c : cases) {
    Decoded d = decode(restart_stream(values, c.interval, c.numbers, c.marker_after_last));
    EXPECT_EQ(d.result, c.result) << c.name;
    if (c.result == 0) {
      EXPECT_EQ(d.pixels, flat_rows(samples)) << c.name;
    }
  }
}

// FF in the data is sent as FF 00 (or followed by fill FF). Block 0's DC
// code 1111 and the first extra bits 1111 make a data byte FF: DC 30720
// (255), then block 1's difference −30640 brings it to 80 (138).
TEST(JpegDecExact, StuffedFf) {
  Bytes entropy = flat_blocks({30720, -30640});
  ASSERT_GE(entropy.size(), 2u);
  ASSERT_EQ(entropy[0], 0xFF);
  ASSERT_EQ(entropy[1], 0x00);
  Decoded d = decode(grey_stream(16, 8, entropy));
  ASSERT_EQ(d.result, 0);
  EXPECT_EQ(d.pixels, flat_rows({255, 138}));
  entropy[1] = 0xFF;
  d = decode(grey_stream(16, 8, entropy));
  ASSERT_EQ(d.result, 0);
  EXPECT_EQ(d.pixels, flat_rows({255, 138}));
}

// FF D9 inside the data ends the input: what follows is not read, and the
// remaining MCUs decode from 1-bits (with these tables: DC +32767, end of
// block). Data after the last MCU, or no EOI at all, changes nothing; FF as
// the very last byte is malformed.
TEST(JpegDecExact, EndOfData) {
  Bytes block = flat_blocks({-1000});  // (−996 >> 3) + 128 = 3
  Bytes ended = block;
  ended.insert(ended.end(), {0xFF, 0xD9, 0x00, 0x00, 0x00, 0x00});
  StreamBuilder b;
  b.dqt(0, 1).sof(24, 8, {kGrey}).test_tables().sos({kGrey}).raw(ended);
  Decoded d = decode(b.bytes);
  ASSERT_EQ(d.result, 0);
  EXPECT_EQ(d.pixels, flat_rows({3, 255, 255}));

  for (const Bytes& tail :
       {Bytes{}, Bytes{0x12, 0x34, 0xFF, 0x99}, Bytes{0xFF, 0xD9, 0xFF, 0xC2}}) {
    StreamBuilder t;
    t.dqt(0, 1).sof(8, 8, {kGrey}).test_tables().sos({kGrey}).raw(block).raw(tail);
    d = decode(t.bytes);
    ASSERT_EQ(d.result, 0);
    EXPECT_EQ(d.pixels, Bytes(64, 3));
  }

  StreamBuilder last_ff;
  last_ff.dqt(0, 1).sof(8, 8, {kGrey}).test_tables().sos({kGrey}).raw({0x00, 0xFF});
  EXPECT_EQ(decode(last_ff.bytes).result, 5);
}

// Coefficients far outside the baseline ranges (largest categories, the
// coarsest quantiser, a DC predictor run up over many blocks) wrap inside the
// IDCT instead of overflowing; the sanitizer build checks that.
TEST(JpegDecExact, ExtremeCoefficientsStayDefined) {
  BitWriter w;
  for (int block = 0; block < 64; block++) {
    put_dc(&w, 32767);
    for (int k = 0; k < 63; k++) put_ac(&w, 0, (k + block) % 2 ? 32767 : -32767);
  }
  w.flush();
  Decoded d = decode(grey_stream(64, 64, w.bytes, 255));
  ASSERT_EQ(d.result, 0);
  EXPECT_EQ(d.pixels.size(), 64u * 64);
}

// A valid header sequence with one field changed, decoded up to its
// refusal. Frame: kind, precision, size, components with their factors.
struct HeaderParams {
  uint8_t frame_marker = 0xC0;
  int precision = 8;
  int width = 16;
  int height = 16;
  std::vector<Component> components = kYcc;
};

Bytes headers(const HeaderParams& params) {
  StreamBuilder b;
  b.dqt(0, 1).sof(params.width, params.height, params.components, params.frame_marker,
                  params.precision);
  b.test_tables().sos(params.components);
  return b.bytes;
}

Bytes with_components(std::vector<Component> components, int width = 16, int height = 16) {
  HeaderParams params;
  params.components = std::move(components);
  params.width = width;
  params.height = height;
  return headers(params);
}

Bytes frame_marker(uint8_t marker) {
  HeaderParams params;
  params.frame_marker = marker;
  return headers(params);
}

Bytes prefixed(const Bytes& segments, const Bytes& rest) {
  StreamBuilder b;
  b.raw(segments).raw(Bytes(rest.begin() + 2, rest.end()));
  return b.bytes;
}

Bytes dht(const Bytes& body) {
  StreamBuilder b;
  b.segment(0xC4, body);
  return Bytes(b.bytes.begin() + 2, b.bytes.end());
}

TEST(JpegDecRefusal, Table) {
  const Bytes good = flat_blocks({0, 0, 0});
  StreamBuilder scan_first;  // scans before any frame header
  scan_first.test_tables().sos({});
  StreamBuilder scan_first_one;
  scan_first_one.test_tables().sos({kGrey});
  HeaderParams precision12;
  precision12.precision = 12;
  HeaderParams zero_width, zero_height, huge;
  zero_width.width = 0;
  zero_height.height = 0;
  huge.width = huge.height = 65535;  // 12.9 GB of RGB: more than an int counts
  Bytes counts_overfull = {0x00, 3, 0, 0, 0, 0, 0, 0, 0, 0,
                           0,    0, 0, 0, 0, 0, 0, 1, 2, 3};  // 3 × 1-bit
  Bytes counts_short = {0x00, 0, 2, 0, 0, 0, 0, 0, 0,
                        0,    0, 0, 0, 0, 0, 0, 0, 1};  // 2 symbols, 1 sent
  Bytes counts_trailing = {0x00, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 9, 9};
  Bytes huffman_id2 = {0x02, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  Bytes huffman_class2 = {0x20, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  Bytes dqt16 = {0xFF, 0xDB, 0, 3 + 128, 0x10};
  dqt16.insert(dqt16.end(), 128, 1);
  Bytes dqt_id4 = {0xFF, 0xDB, 0, 67, 0x04};
  dqt_id4.insert(dqt_id4.end(), 64, 1);
  Bytes dqt_trailing = {0xFF, 0xDB, 0, 68, 0x00};
  dqt_trailing.insert(dqt_trailing.end(), 65, 1);
  StreamBuilder wrong_order;
  wrong_order.dqt(0, 1).sof(16, 16, kYcc).test_tables().sos({kYcc[1], kYcc[0], kYcc[2]});
  StreamBuilder scan_more;  // long enough, but four components for three
  scan_more.dqt(0, 1).sof(16, 16, kYcc).test_tables().sos({kYcc[0], kYcc[1], kYcc[2], kYcc[2]});
  StreamBuilder progressive_scan;
  progressive_scan.dqt(0, 1).sof(16, 16, kYcc).test_tables().sos(kYcc, 0, 0, 0);
  StreamBuilder approximation;
  approximation.dqt(0, 1).sof(16, 16, kYcc).test_tables().sos(kYcc, 0, 63, 0x01);
  StreamBuilder table2;
  table2.dqt(0, 1).sof(8, 8, {kGrey}).test_tables().sos({{1, 0x11, 0, 0x02}});
  StreamBuilder bad_selector;
  bad_selector.dqt(0, 1).sof(8, 8, {kGrey}).test_tables().sos({{7, 0x11, 0, 0x00}});
  // AC symbol 0x10 (run 1, category 0) is neither end of block nor ZRL.
  BitWriter bad_symbol;
  put_dc(&bad_symbol, 0);
  put_ac_symbol(&bad_symbol, 0x10);
  bad_symbol.flush();
  // Four runs of 16 zeros carry the position past 63.
  BitWriter long_run;
  put_dc(&long_run, 0);
  for (int i = 0; i < 4; i++) put_ac_symbol(&long_run, 0xF0);
  long_run.flush();
  StreamBuilder no_dc_table;  // the scan selects DC table 1, never defined
  no_dc_table.dqt(0, 1).sof(8, 8, {kGrey}).test_tables().sos({{1, 0x11, 0, 0x10}}).raw(good);

  struct Case {
    const char* name;
    Bytes stream;
    int result;
  } cases[] = {
      {"empty", {}, 1},
      {"one byte", {0xFF}, 1},
      {"no SOI", {0xFF, 0xD9, 0xFF, 0xD8}, 1},
      {"SOI alone", {0xFF, 0xD8}, 5},
      {"SOI and FF", {0xFF, 0xD8, 0xFF}, 5},
      {"no FF where a marker begins", {0xFF, 0xD8, 0x00, 0xC0}, 5},
      {"EOI right after SOI", {0xFF, 0xD8, 0xFF, 0xD9}, 2},
      {"FF FF fill before a marker", prefixed({0xFF, 0xD8, 0xFF}, headers({})), 2},
      {"second SOI", {0xFF, 0xD8, 0xFF, 0xD8}, 2},
      {"RST0 before the scan", {0xFF, 0xD8, 0xFF, 0xD0}, 2},
      {"SOF1 extended", frame_marker(0xC1), 2},
      {"SOF2 progressive", frame_marker(0xC2), 2},
      {"SOF3 lossless", frame_marker(0xC3), 2},
      {"SOF9 arithmetic", frame_marker(0xC9), 2},
      {"12-bit precision", headers(precision12), 2},
      {"2 components", with_components({kYcc[0], kYcc[1]}), 2},
      {"4 components", with_components({kYcc[0], kYcc[1], kYcc[2], {4, 0x11, 0, 0}}), 2},
      {"sampling factor 0", with_components({{1, 0x01, 0, 0}, kYcc[1], kYcc[2]}), 5},
      {"sampling factor 3", with_components({{1, 0x31, 0, 0}, kYcc[1], kYcc[2]}), 2},
      {"vertical factor 0", with_components({kYcc[0], {2, 0x10, 0, 0}, kYcc[2]}), 5},
      {"vertical factor 3", with_components({kYcc[0], kYcc[1], {3, 0x13, 0, 0}}), 2},
      {"quant table 4 in the frame", with_components({kYcc[0], kYcc[1], {3, 0x11, 4, 0}}), 5},
      {"4:2:0 4 pixels wide", with_components({{1, 0x22, 0, 0}, kYcc[1], kYcc[2]}, 4, 16), 2},
      {"4:2:0 4 pixels high", with_components({{1, 0x22, 0, 0}, kYcc[1], kYcc[2]}, 16, 4), 2},
      {"zero width", headers(zero_width), 2},
      {"zero height", headers(zero_height), 2},
      {"output beyond an int", headers(huge), 3},
      {"frame segment too short", {0xFF, 0xD8, 0xFF, 0xC0, 0, 8, 8, 0, 8, 0, 8, 1}, 5},
      {"frame too short for its components",
       {0xFF, 0xD8, 0xFF, 0xC0, 0, 11, 8, 0, 8, 0, 8, 3, 1, 0x11, 0},
       5},
      {"DHT identifier 2", prefixed(dht(huffman_id2), headers({})), 2},
      {"DHT class 2", prefixed(dht(huffman_class2), headers({})), 5},
      {"DHT more codes than 16 bits hold", prefixed(dht(counts_overfull), headers({})), 5},
      {"DHT symbols missing", prefixed(dht(counts_short), headers({})), 5},
      {"DHT trailing bytes", prefixed(dht(counts_trailing), headers({})), 5},
      {"DQT 16-bit", prefixed(dqt16, headers({})), 5},
      {"DQT identifier 4", prefixed(dqt_id4, headers({})), 5},
      {"DQT trailing byte", prefixed(dqt_trailing, headers({})), 5},
      {"DRI too short", prefixed({0xFF, 0xDD, 0, 3, 0}, headers({})), 5},
      {"APP0 length 0", prefixed({0xFF, 0xE0, 0, 0}, headers({})), 5},
      {"APP1 length 1", prefixed({0xFF, 0xE1, 0, 1}, headers({})), 5},
      {"COM longer than the file", prefixed({0xFF, 0xFE, 0x7F, 0xFF}, headers({})), 5},
      {"scan before the frame, no components", scan_first.bytes, 5},
      {"scan before the frame, one component", scan_first_one.bytes, 2},
      {"scan components in another order", wrong_order.bytes, 5},
      {"scan with more components", scan_more.bytes, 2},
      {"spectral selection 0..0", progressive_scan.bytes, 2},
      {"successive approximation", approximation.bytes, 2},
      {"scan table selector 2", table2.bytes, 5},
      {"scan selector names no component", bad_selector.bytes, 5},
      {"AC symbol 0x10", grey_stream(8, 8, bad_symbol.bytes), 5},
      {"run past coefficient 63", grey_stream(8, 8, long_run.bytes), 5},
      {"undefined Huffman table", no_dc_table.bytes, 5},
      {"FF 12 in the data", grey_stream(8, 8, {0x0F, 0xFF, 0x12}), 5},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(jpeg_dec_decode(c.stream.data(), static_cast<int>(c.stream.size())), c.result)
        << c.name;
    jpeg_dec_release();
  }
}

// libjpeg-turbo's tables never give the all-ones window a code, so running
// out of data fails; whatever the cut, the decoder stays inside the input,
// and a decode that still succeeds gives the whole file's pixels.
TEST(JpegDecRefusal, TruncationAtEveryOffset) {
  const int w = 21, h = 13;
  Bytes rgb(w * h * 3);
  for (size_t i = 0; i < rgb.size(); i++) rgb[i] = static_cast<uint8_t>(i * 37 % 251);
  OracleJpegOptions options;
  options.h_samp = options.v_samp = 2;
  options.restart_interval = 1;
  for (int components : {3, 1}) {
    Bytes stream = oracle_jpeg_encode(rgb.data(), w, h, components, options);
    Decoded whole = decode(stream);
    ASSERT_EQ(whole.result, 0);
    size_t scan_start = 0;
    for (size_t i = 0; i + 1 < stream.size(); i++) {
      if (stream[i] == 0xFF && stream[i + 1] == 0xDA) scan_start = i;
    }
    for (size_t cut = 0; cut < stream.size(); cut++) {
      // An exact-size copy, so that the sanitizer sees any read past the cut.
      Bytes prefix(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(cut));
      Decoded d = decode(prefix);
      if (cut < 2) {
        EXPECT_EQ(d.result, 1) << cut;
      } else if (cut <= scan_start) {
        EXPECT_EQ(d.result, 5) << cut;
      } else if (cut == stream.size() - 2) {
        EXPECT_EQ(d.result, 0) << cut;  // only EOI is missing
      }
      EXPECT_TRUE(d.result == 0 || d.result == 5 || (cut < 2 && d.result == 1)) << cut;
      if (d.result == 0) {
        EXPECT_EQ(d.pixels, whole.pixels) << cut;
      }
    }
  }
}

// Every decode starts by dropping the previous one's buffers and tables: a
// failed decode leaves nothing behind for the next, and a refusal at the
// very start still clears the previous image.
TEST(JpegDecRefusal, DecodeAfterAFailure) {
  Bytes good = grey_stream(16, 8, flat_blocks({80, 0}));
  Bytes rgb(32 * 32 * 3, 90);
  OracleJpegOptions options;
  options.h_samp = options.v_samp = 2;
  Bytes cut = oracle_jpeg_encode(rgb.data(), 32, 32, 3, options);
  cut.resize(cut.size() - 8);  // mid-scan: planes and output allocated
  Bytes colour;
  {
    StreamBuilder b;
    b.dqt(0, 1).sof(8, 8, kYcc).test_tables().sos(kYcc).raw(flat_blocks({0, 0, 0}));
    colour = b.bytes;
  }
  ASSERT_EQ(jpeg_dec_decode(colour.data(), static_cast<int>(colour.size())), 0);
  ASSERT_EQ(jpeg_dec_decode(cut.data(), static_cast<int>(cut.size())), 5);
  EXPECT_NE(jpeg_dec_state().planes[0].plane, nullptr);
  ASSERT_EQ(jpeg_dec_decode(good.data(), static_cast<int>(good.size())), 0);
  EXPECT_EQ(jpeg_dec_has_color(), 0);
  EXPECT_EQ(Bytes(jpeg_dec_pixels(), jpeg_dec_pixels() + jpeg_dec_pixels_size()),
            flat_rows({138, 138}));
  EXPECT_EQ(jpeg_dec_state().rgb_output, nullptr);

  // Tables do not carry over: the same scan without its DHT fails.
  Bytes headless = {0xFF, 0xD8};
  {
    StreamBuilder b;
    b.dqt(0, 1).sof(16, 8, {kGrey}).sos({kGrey}).raw(flat_blocks({80, 0}));
    headless = b.bytes;
  }
  EXPECT_EQ(jpeg_dec_decode(headless.data(), static_cast<int>(headless.size())), 5);

  ASSERT_EQ(jpeg_dec_decode(good.data(), static_cast<int>(good.size())), 0);
  const uint8_t not_jpeg[] = {'B', 'M', 0, 0};
  EXPECT_EQ(jpeg_dec_decode(not_jpeg, 4), 1);
  EXPECT_EQ(jpeg_dec_width(), 0);
  EXPECT_EQ(jpeg_dec_pixels(), nullptr);
  jpeg_dec_release();
}

// Before the scan, segments come in any order: APPn (an Adobe APP14 among
// them) and COM are skipped wherever they stand, a later DQT or DHT of the
// same index replaces the earlier one, and the planes are always Y, Cb, Cr.
TEST(JpegDecExact, SegmentsInAnyOrder) {
  const Bytes app14 = {0xFF, 0xEE, 0, 14, 'A', 'd', 'o', 'b', 'e', 0, 100, 0, 0, 0, 0, 0};
  const Bytes com = {0xFF, 0xFE, 0, 5, 'h', 'i', '!'};
  const Bytes app0 = {0xFF, 0xE0, 0, 2};
  // DC table 0 with the single code 0 for category 5: replaced below.
  const Bytes stale_dc = {0xFF, 0xC4, 0, 20, 0x00, 1, 0, 0, 0, 0, 0,
                          0,    0,    0, 0,  0,    0, 0, 0, 0, 0, 5};
  Bytes entropy = flat_blocks({-224, -624, 576});
  StreamBuilder plain;
  plain.dqt(0, 1).sof(8, 8, kYcc).test_tables().sos(kYcc).raw(entropy);
  Decoded expected = decode(plain.bytes);
  ASSERT_EQ(expected.result, 0);
  StreamBuilder b;
  b.raw(app14).raw(stale_dc).raw(com).dqt(0, 99).raw(app0).sof(8, 8, kYcc).raw(com);
  b.test_tables().dqt(0, 1).raw(app14).sos(kYcc).raw(entropy);
  Decoded d = decode(b.bytes);
  ASSERT_EQ(d.result, 0);
  EXPECT_EQ(d.pixels, expected.pixels);
  EXPECT_EQ(d.pixels[0], 201);
}

}  // namespace
