// Optimised Huffman tables: the code-length builder against an independent
// Huffman construction, and the rewritten streams against libjpeg-turbo
// (its own optimised output, and its decoding of both streams).
#include "jpeg/jpeg_huffman_opt.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <queue>
#include <string>
#include <vector>

#include "jpeg/jpeg_dec.h"
#include "jpeg/jpeg_enc.h"
#include "jpeg_oracle.h"

namespace {

// ---- The code-length builder ----

// The cost in bits of an optimal prefix code without a length limit (sum
// of the merged weights of a Huffman construction), from a priority queue.
uint64_t huffman_cost(std::vector<uint64_t> weights) {
  std::priority_queue<uint64_t, std::vector<uint64_t>, std::greater<uint64_t>> queue;
  for (uint64_t w : weights) queue.push(w);
  uint64_t cost = 0;
  while (queue.size() > 1) {
    uint64_t a = queue.top();
    queue.pop();
    uint64_t b = queue.top();
    queue.pop();
    cost += a + b;
    queue.push(a + b);
  }
  return cost;
}

struct LengthCase {
  const char* name;
  std::vector<uint64_t> counts;  // symbols 0, 1, ...; missing ones count 0
  bool fits_unlimited;           // the unlimited Huffman code is within 16 bits
};

std::vector<uint64_t> fibonacci(int n) {
  std::vector<uint64_t> counts = {1, 1};
  while (static_cast<int>(counts.size()) < n) {
    counts.push_back(counts[counts.size() - 1] + counts[counts.size() - 2]);
  }
  return counts;
}

std::vector<LengthCase> length_cases() {
  std::vector<LengthCase> cases;
  cases.push_back({"single symbol", {0, 0, 0, 7}, true});
  cases.push_back({"two symbols", {5, 1}, true});
  cases.push_back({"all 256 once", std::vector<uint64_t>(256, 1), true});
  cases.push_back({"162 equal", std::vector<uint64_t>(162, 1000), true});
  // Each count the sum of the two before: the unlimited code is one level
  // deeper per symbol, 29 levels for 30 symbols.
  cases.push_back({"fibonacci 30", fibonacci(30), false});
  std::vector<uint64_t> powers;
  for (int k = 0; k < 40; k++) powers.push_back(uint64_t{1} << k);
  cases.push_back({"powers of two", powers, false});
  // A scan's usual shape: a few symbols most of the time, a long tail.
  std::vector<uint64_t> skewed(256, 0);
  for (int s = 0; s < 162; s++) skewed[s * 256 / 162] = 100000 / (s * s + 1) + (s % 3);
  cases.push_back({"skewed tail", skewed, true});
  return cases;
}

TEST(JpegOptCodeLengths, TableOfDistributions) {
  for (const LengthCase& c : length_cases()) {
    SCOPED_TRACE(c.name);
    uint64_t counts[256] = {};
    for (size_t s = 0; s < c.counts.size(); s++) counts[s] = c.counts[s];
    uint8_t lengths[256];
    jpeg_opt_code_lengths(counts, lengths);

    uint64_t kraft = 0;  // in units of 2^-16
    uint64_t cost = 0;
    int longest = 0;
    std::vector<uint64_t> weights;
    for (int s = 0; s < 256; s++) {
      // Codable exactly when present.
      ASSERT_EQ(lengths[s] > 0, counts[s] > 0) << "symbol " << s;
      if (counts[s] == 0) continue;
      ASSERT_LE(lengths[s], 16) << "symbol " << s;
      kraft += uint64_t{1} << (16 - lengths[s]);
      cost += counts[s] * lengths[s];
      if (lengths[s] > longest) longest = lengths[s];
      weights.push_back(counts[s]);
    }
    // A prefix code that leaves the all-ones code of 16 bits unused.
    EXPECT_LE(kraft, 65535u);
    // A more frequent symbol never has the longer code.
    for (int a = 0; a < 256; a++) {
      for (int b = 0; b < 256; b++) {
        if (counts[a] > counts[b] && counts[b] > 0) {
          EXPECT_LE(lengths[a], lengths[b]) << a << " " << b;
        }
      }
    }
    if (weights.size() == 1) {
      EXPECT_EQ(cost, weights[0]);  // one code of one bit
      continue;
    }
    // No prefix code beats Huffman's; with the reserved symbol (count 1,
    // at least one bit) the unlimited code costs at most one bit less than
    // Huffman's over both.
    EXPECT_GE(cost, huffman_cost(weights));
    std::vector<uint64_t> with_reserved = weights;
    with_reserved.push_back(1);
    if (c.fits_unlimited) {
      EXPECT_LE(cost + 1, huffman_cost(with_reserved));
    } else {
      EXPECT_EQ(longest, 16);  // the limit was needed and reached
    }
  }
}

TEST(JpegOptCodeLengths, TableListsSymbolsByLength) {
  uint64_t counts[256] = {};
  counts[0x00] = 50;
  counts[0x01] = 20;
  counts[0xF0] = 20;
  counts[0x11] = 5;
  JpegOptTable table;
  jpeg_opt_build_table(counts, &table);
  // Figure K.1 by hand: reserved 1 + 0x11 5 = 6; 6 + 0xF0 20 = 26 (of the
  // two 20s the larger symbol is taken first); 0x01 20 + 26 = 46; 46 +
  // 0x00 50 = 96. Sizes: 0x00 1, 0x01 2, 0xF0 3, 0x11 and the reserved 4,
  // whose code is dropped.
  const uint8_t bits[16] = {1, 1, 1, 1};
  EXPECT_EQ(std::memcmp(table.bits, bits, 16), 0);
  ASSERT_EQ(table.count, 4);
  EXPECT_EQ(table.values[0], 0x00);
  EXPECT_EQ(table.values[1], 0x01);
  EXPECT_EQ(table.values[2], 0xF0);
  EXPECT_EQ(table.values[3], 0x11);
}

// ---- Rewritten streams ----

std::vector<uint8_t> test_picture(int width, int height, int components) {
  std::vector<uint8_t> pixels(static_cast<size_t>(width) * height * components);
  uint32_t noise = 12345;
  for (int y = 0; y < height; y++) {
    for (int x = 0; x < width; x++) {
      for (int c = 0; c < components; c++) {
        noise = noise * 1103515245u + 12345u;
        int value = (x * (3 + c) + y * (5 - c)) % 256 + static_cast<int>(noise >> 28);
        pixels[(static_cast<size_t>(y) * width + x) * components + c] =
            static_cast<uint8_t>(value > 255 ? 255 : value);
      }
    }
  }
  return pixels;
}

// pixfold's own stream of the test picture.
std::vector<uint8_t> own_jpeg(int width, int height, int quality) {
  std::vector<uint8_t> pixels = test_picture(width, height, 3);
  std::vector<uint8_t> jpeg;
  int32_t bytes = 0;
  auto sink = [](const void* data, int n, int count, void* handle) {
    auto* out = static_cast<std::vector<uint8_t>*>(handle);
    const auto* p = static_cast<const uint8_t*>(data);
    out->insert(out->end(), p, p + static_cast<size_t>(n) * count);
    return count;
  };
  EXPECT_EQ(jpeg_encode(&jpeg, sink, &bytes, pixels.data(), width, height, 3, quality), 1);
  return jpeg;
}

// The bytes from the end of the SOS segment to EOI: the entropy-coded data.
std::vector<uint8_t> scan_bytes(const std::vector<uint8_t>& jpeg) {
  for (size_t i = 2; i + 4 <= jpeg.size();) {
    if (jpeg[i] != 0xFF) return {};
    size_t length = size_t{jpeg[i + 2]} << 8 | jpeg[i + 3];
    if (jpeg[i + 1] == 0xDA) return {jpeg.begin() + i + 2 + length, jpeg.end()};
    i += 2 + length;
  }
  return {};
}

bool has_marker_segment(const std::vector<uint8_t>& jpeg, uint8_t marker) {
  for (size_t i = 2; i + 4 <= jpeg.size();) {
    if (jpeg[i] != 0xFF) return false;
    if (jpeg[i + 1] == marker) return true;
    if (jpeg[i + 1] == 0xDA) return false;
    i += 2 + (size_t{jpeg[i + 2]} << 8 | jpeg[i + 3]);
  }
  return false;
}

struct OracleCase {
  const char* name;
  int width, height, components;
  int h_samp, v_samp;
  int restart_interval;
  int quality;
};

// libjpeg-turbo's -optimize builds its tables by the same Annex K.2 steps,
// ties included, from the same coefficients: its scan is the one expected,
// bit for bit.
TEST(JpegOptimizeHuffman, MatchesLibjpegOptimisedScan) {
  const OracleCase cases[] = {
      {"colour 4:4:4", 64, 48, 3, 1, 1, 0, 85},
      {"colour 4:2:0 odd size", 37, 29, 3, 2, 2, 0, 75},
      {"colour 4:2:2 restarts", 53, 17, 3, 2, 1, 3, 90},
      {"grey restarts", 41, 23, 1, 1, 1, 2, 60},
      {"grey one pixel", 1, 1, 1, 1, 1, 0, 90},
      {"colour quality 100", 16, 16, 3, 1, 1, 1, 100},
  };
  for (const OracleCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> pixels = test_picture(c.width, c.height, c.components);
    OracleJpegOptions options;
    options.quality = c.quality;
    options.h_samp = c.h_samp;
    options.v_samp = c.v_samp;
    options.restart_interval = c.restart_interval;
    std::vector<uint8_t> standard =
        oracle_jpeg_encode(pixels.data(), c.width, c.height, c.components, options);
    options.optimize = true;
    std::vector<uint8_t> expected =
        oracle_jpeg_encode(pixels.data(), c.width, c.height, c.components, options);

    std::vector<uint8_t> optimised;
    ASSERT_EQ(jpeg_optimize_huffman(standard.data(), standard.size(), &optimised), jpeg_opt_ok);
    EXPECT_EQ(scan_bytes(optimised), scan_bytes(expected));
    EXPECT_LT(optimised.size(), standard.size());
    EXPECT_TRUE(has_marker_segment(optimised, 0xC0));

    std::vector<uint8_t> before, after;
    OracleJpegInfo info;
    std::string error;
    ASSERT_TRUE(oracle_jpeg_decode(standard, c.components, &before, &info, &error)) << error;
    ASSERT_TRUE(oracle_jpeg_decode(optimised, c.components, &after, &info, &error)) << error;
    EXPECT_FALSE(info.progressive);
    EXPECT_EQ(after, before);
  }
}

// pixfold's own streams: the same pixels through both decoders.
TEST(JpegOptimizeHuffman, OwnStreamsDecodeToTheSamePixels) {
  const struct {
    int width, height, quality;
  } sizes[] = {{1, 1, 90}, {8, 8, 50}, {33, 65, 90}, {200, 7, 100}, {17, 130, 5}};
  for (const auto& size : sizes) {
    SCOPED_TRACE(std::to_string(size.width) + "x" + std::to_string(size.height));
    std::vector<uint8_t> standard = own_jpeg(size.width, size.height, size.quality);
    std::vector<uint8_t> optimised;
    ASSERT_EQ(jpeg_optimize_huffman(standard.data(), standard.size(), &optimised), jpeg_opt_ok);
    EXPECT_LT(optimised.size(), standard.size());

    std::vector<uint8_t> before, after;
    OracleJpegInfo info;
    std::string error;
    ASSERT_TRUE(oracle_jpeg_decode(standard, 3, &before, &info, &error)) << error;
    ASSERT_TRUE(oracle_jpeg_decode(optimised, 3, &after, &info, &error)) << error;
    EXPECT_EQ(after, before);

    jpeg_dec_init();
    ASSERT_EQ(jpeg_dec_decode(standard.data(), static_cast<int>(standard.size())), jpeg_dec_ok);
    std::vector<uint8_t> own_before(jpeg_dec_pixels(), jpeg_dec_pixels() + jpeg_dec_pixels_size());
    ASSERT_EQ(jpeg_dec_decode(optimised.data(), static_cast<int>(optimised.size())), jpeg_dec_ok);
    std::vector<uint8_t> own_after(jpeg_dec_pixels(), jpeg_dec_pixels() + jpeg_dec_pixels_size());
    jpeg_dec_release();
    EXPECT_EQ(own_after, own_before);

    // The tables fit the scan already: a second pass changes nothing.
    std::vector<uint8_t> again;
    ASSERT_EQ(jpeg_optimize_huffman(optimised.data(), optimised.size(), &again), jpeg_opt_ok);
    EXPECT_EQ(again, optimised);
  }
}

// The DHT segment's bytes in a stream (marker and length included).
size_t dht_bytes(const std::vector<uint8_t>& jpeg) {
  size_t total = 0;
  for (size_t i = 2; i + 4 <= jpeg.size() && jpeg[i] == 0xFF && jpeg[i + 1] != 0xDA;) {
    size_t length = size_t{jpeg[i + 2]} << 8 | jpeg[i + 3];
    if (jpeg[i + 1] == 0xC4) total += 2 + length;
    i += 2 + length;
  }
  return total;
}

// A stream counted as it grows: the least size never shrinks and never
// passes the fitted stream's; counted whole, it is the fitted scan without
// its tables' cost, within what a length limit and a reserved code add.
// The same scan counted as a part without stuffing gives the same figure.
TEST(JpegOptCounter, BoundsTheFittedSizeFromBelow) {
  const struct {
    int width, height, quality;
  } sizes[] = {{8, 8, 90}, {64, 64, 50}, {256, 192, 90}, {120, 40, 100}};
  for (const auto& size : sizes) {
    SCOPED_TRACE(std::to_string(size.width) + "x" + std::to_string(size.height));
    std::vector<uint8_t> standard = own_jpeg(size.width, size.height, size.quality);
    std::vector<uint8_t> fitted;
    ASSERT_EQ(jpeg_optimize_huffman(standard.data(), standard.size(), &fitted), jpeg_opt_ok);
    const uint64_t fitted_without_tables = fitted.size() - dht_bytes(fitted);

    JpegOptCounter* whole = nullptr;
    ASSERT_EQ(jpeg_opt_counter_open(standard.data(), standard.size(), &whole), jpeg_opt_ok);
    // Bytes past the end let the count reach the last block.
    std::vector<uint8_t> padded = standard;
    padded.resize(standard.size() + 1000, 0x00);
    uint64_t least = 0;
    for (size_t end = 0; end <= padded.size(); end += 500) {
      ASSERT_EQ(jpeg_opt_counter_add(whole, padded.data(), std::min(end, padded.size())),
                jpeg_opt_ok);
      const JpegOptCounter* parts[1] = {whole};
      uint64_t now = jpeg_opt_counter_least_bytes(parts, 1);
      EXPECT_GE(now, least);
      EXPECT_LE(now, fitted_without_tables);
      least = now;
    }
    EXPECT_GE(least, fitted_without_tables * 97 / 100);

    // The scan alone, unstuffed, as a part after a header counted empty.
    JpegOptCounter* head = nullptr;
    JpegOptCounter* part = nullptr;
    ASSERT_EQ(jpeg_opt_counter_open(standard.data(), standard.size(), &head), jpeg_opt_ok);
    ASSERT_EQ(jpeg_opt_counter_open_part(head, &part), jpeg_opt_ok);
    std::vector<uint8_t> scan = scan_bytes(standard), unstuffed;
    for (size_t i = 0; i + 2 < scan.size(); i++) {
      unstuffed.push_back(scan[i]);
      if (scan[i] == 0xFF) i++;
    }
    unstuffed.resize(unstuffed.size() + 1000, 0x00);
    ASSERT_EQ(jpeg_opt_counter_add(part, unstuffed.data(), unstuffed.size()), jpeg_opt_ok);
    const JpegOptCounter* both[2] = {head, part};
    EXPECT_EQ(jpeg_opt_counter_least_bytes(both, 2), least);
    jpeg_opt_counter_close(whole);
    jpeg_opt_counter_close(head);
    jpeg_opt_counter_close(part);
  }
}

TEST(JpegOptimizeHuffman, RefusesAndLeavesTheOutput) {
  std::vector<uint8_t> pixels = test_picture(24, 24, 3);
  OracleJpegOptions options;
  std::vector<uint8_t> baseline = oracle_jpeg_encode(pixels.data(), 24, 24, 3, options);
  options.progressive = true;
  std::vector<uint8_t> progressive = oracle_jpeg_encode(pixels.data(), 24, 24, 3, options);
  options.progressive = false;
  options.arithmetic = true;
  std::vector<uint8_t> arithmetic = oracle_jpeg_encode(pixels.data(), 24, 24, 3, options);
  std::vector<uint8_t> cut_scan(baseline.begin(), baseline.end() - 40);
  std::vector<uint8_t> no_eoi(baseline.begin(), baseline.end() - 2);
  std::vector<uint8_t> junk_after_scan = no_eoi;
  junk_after_scan.insert(junk_after_scan.end(), {0x12, 0x34, 0xFF, 0xD9});
  std::vector<uint8_t> two_scans = no_eoi;  // a second SOS follows the first
  {
    std::vector<uint8_t> tail = scan_bytes(baseline);
    size_t sos = baseline.size() - tail.size();
    while (!(baseline[sos] == 0xFF && baseline[sos + 1] == 0xDA)) sos--;
    two_scans.insert(two_scans.end(), baseline.begin() + sos, baseline.end());
  }
  const struct {
    const char* name;
    std::vector<uint8_t> stream;
    int expected;
  } cases[] = {
      {"empty", {}, jpeg_opt_malformed},
      {"SOI alone", {0xFF, 0xD8}, jpeg_opt_malformed},
      {"not a JPEG", {0x89, 'P', 'N', 'G'}, jpeg_opt_malformed},
      {"progressive", progressive, jpeg_opt_not_handled},
      {"arithmetic", arithmetic, jpeg_opt_not_handled},
      {"scan cut short", cut_scan, jpeg_opt_malformed},
      {"no EOI", no_eoi, jpeg_opt_malformed},
      {"bytes after the last block", junk_after_scan, jpeg_opt_malformed},
      {"two scans", two_scans, jpeg_opt_not_handled},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> out = {1, 2, 3};
    EXPECT_EQ(jpeg_optimize_huffman(c.stream.data(), c.stream.size(), &out), c.expected);
    EXPECT_EQ(out, (std::vector<uint8_t>{1, 2, 3}));
  }
  std::vector<uint8_t> out;
  EXPECT_EQ(jpeg_optimize_huffman(baseline.data(), baseline.size(), &out), jpeg_opt_ok);
}

}  // namespace
