// unfold_rows, the rebuild that never holds the picture, against
// unfold_memory, which decodes the whole JPEG first: the same rows and the
// same results, on pixfold's own 4:4:4 stacked JPEGs of every awkward size
// (halves that end inside an MCU row among them), on JPEGs it cannot stream
// (subsampled, grey, restart markers, odd heights), and on damaged ones.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "jpeg/jpeg_dec.h"
#include "jpeg/jpeg_enc.h"
#include "jpeg_oracle.h"
#include "unfold/unfold.h"

namespace {

int append_bytes(const void* data, int size, int count, void* handle) {
  auto* out = static_cast<std::vector<uint8_t>*>(handle);
  const auto* p = static_cast<const uint8_t*>(data);
  out->insert(out->end(), p, p + static_cast<size_t>(size) * count);
  return count;
}

// Some colour above and a varied alpha below, so that neither half is flat.
std::vector<uint8_t> stacked_samples(int width, int height) {
  std::vector<uint8_t> rgb(size_t(width) * height * 3);
  uint32_t state = static_cast<uint32_t>(width * 7919 + height);
  for (int y = 0; y < height; y++) {
    for (int x = 0; x < width; x++) {
      state = state * 1103515245u + 12345u;
      uint8_t* p = &rgb[(size_t(y) * width + x) * 3];
      if (y < height / 2) {
        p[0] = static_cast<uint8_t>(x * 5 + (state >> 28));
        p[1] = static_cast<uint8_t>(y * 3);
        p[2] = static_cast<uint8_t>((x ^ y) * 2);
      } else {
        p[0] = p[1] = p[2] = static_cast<uint8_t>((x + y) % 4 == 0 ? 0 : (x * 9 + y * 4));
      }
    }
  }
  return rgb;
}

// pixfold's own encoder: 4:4:4, quality 80, no restart markers.
std::vector<uint8_t> pixfold_jpeg(int width, int height) {
  std::vector<uint8_t> rgb = stacked_samples(width, height);
  std::vector<uint8_t> out;
  int32_t count = 0;
  EXPECT_EQ(jpeg_encode(&out, append_bytes, &count, rgb.data(), width, height, 3, 80), 1);
  return out;
}

struct Collected {
  uint32_t width = 0;
  uint32_t height = 0;
  int begins = 0;
  std::vector<uint8_t> pixels;
  int stop_after_calls = -1;  // rows calls before asking to stop; -1 never
  int calls = 0;
};

int collect_begin(void* user, uint32_t width, uint32_t height) {
  auto* c = static_cast<Collected*>(user);
  c->width = width;
  c->height = height;
  c->begins++;
  return 0;
}

int collect_rows(void* user, const uint8_t* pixels, uint32_t count) {
  auto* c = static_cast<Collected*>(user);
  if (c->stop_after_calls >= 0 && c->calls == c->stop_after_calls) return 1;
  c->calls++;
  EXPECT_GE(count, 1u);
  EXPECT_LE(count, 8u);
  c->pixels.insert(c->pixels.end(), pixels, pixels + size_t{count} * c->width * 4);
  return 0;
}

// unfold_rows and unfold_memory on the same data, both colour forms;
// streamed tells whether the rows come from the row-by-row decode.
void expect_same_as_memory(const std::vector<uint8_t>& jpeg, bool streamed) {
  EXPECT_EQ(jpeg_dec_open_rows(jpeg.data(), static_cast<int>(jpeg.size())) == jpeg_dec_ok,
            streamed);
  jpeg_dec_release();
  for (int colour : {unfold_straight, unfold_premultiplied}) {
    SCOPED_TRACE(colour == unfold_straight ? "straight" : "premultiplied");
    UnfoldImage whole = {};
    int expected = unfold_memory(jpeg.data(), jpeg.size(), colour, &whole);
    Collected rows;
    UnfoldRowConsumer consumer = {collect_begin, collect_rows, &rows};
    ASSERT_EQ(unfold_rows(jpeg.data(), jpeg.size(), colour, &consumer), expected);
    if (expected == unfold_ok) {
      EXPECT_EQ(rows.begins, 1);
      EXPECT_EQ(rows.width, whole.width);
      EXPECT_EQ(rows.height, whole.height);
      ASSERT_EQ(rows.pixels.size(), size_t{whole.width} * whole.height * 4);
      EXPECT_EQ(std::memcmp(rows.pixels.data(), whole.pixels, rows.pixels.size()), 0);
    }
    unfold_release(&whole);
  }
}

TEST(UnfoldRows, PixfoldJpegsOfEverySizeGiveTheWholeDecodesRows) {
  // Halves of 1 row, of fewer rows than an MCU, ending inside an MCU row
  // (the lower half then starts mid-row) and on one; widths that do not
  // fill the last MCU.
  const int sizes[][2] = {{1, 2},   {3, 2},   {8, 2},    {5, 14},  {9, 16},   {16, 16}, {17, 18},
                          {33, 50}, {24, 30}, {40, 130}, {7, 126}, {64, 128}, {65, 34}, {100, 202}};
  for (const auto& size : sizes) {
    SCOPED_TRACE(std::to_string(size[0]) + "x" + std::to_string(size[1]));
    expect_same_as_memory(pixfold_jpeg(size[0], size[1]), true);
  }
}

TEST(UnfoldRows, JpegsItCannotStreamGoThroughTheWholeDecode) {
  std::vector<uint8_t> rgb = stacked_samples(40, 66);
  std::vector<uint8_t> grey(40 * 66);
  for (size_t i = 0; i < grey.size(); i++) grey[i] = rgb[3 * i];
  struct Case {
    const char* name;
    std::vector<uint8_t> jpeg;
    bool streamed;
  };
  OracleJpegOptions h2v2;
  h2v2.h_samp = h2v2.v_samp = 2;
  OracleJpegOptions restarts;
  restarts.restart_interval = 3;
  OracleJpegOptions restarts_one;
  restarts_one.restart_interval = 1;
  const Case cases[] = {
      {"4:2:0", oracle_jpeg_encode(rgb.data(), 40, 66, 3, h2v2), false},
      {"grey", oracle_jpeg_encode(grey.data(), 40, 66, 1, {}), false},
      // 4:4:4 with restart markers streams, the cursors carrying the
      // restart count between MCU rows.
      {"4:4:4, restart every 3 MCUs", oracle_jpeg_encode(rgb.data(), 40, 66, 3, restarts), true},
      {"4:4:4, restart every MCU", oracle_jpeg_encode(rgb.data(), 40, 66, 3, restarts_one), true},
      // The frame header reads well; unfold_rows leaves it to the whole
      // decode for its result.
      {"odd height", oracle_jpeg_encode(rgb.data(), 40, 65, 3, {}), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.jpeg.empty());
    expect_same_as_memory(c.jpeg, c.streamed);
  }
}

TEST(UnfoldRows, DamagedJpegsGiveTheWholeDecodesResult) {
  const std::vector<uint8_t> good = pixfold_jpeg(48, 90);
  // The scan starts after the headers; damage at several places of it, in
  // the upper half and in the lower, and cuts at several lengths.
  size_t scan = 0;
  for (size_t i = 0; i + 1 < good.size(); i++) {
    if (good[i] == 0xFF && good[i + 1] == 0xDA) scan = i;
  }
  ASSERT_GT(scan, 0u);
  std::vector<std::vector<uint8_t>> damaged;
  for (size_t cut :
       {size_t{3}, scan / 2, scan + 20, good.size() / 2, good.size() - 40, good.size() - 2}) {
    damaged.emplace_back(good.begin(), good.begin() + static_cast<ptrdiff_t>(cut));
  }
  for (size_t at : {scan + 30, (scan + good.size()) / 2, good.size() - 60}) {
    for (uint8_t marker : {0xD9, 0xC4, 0xD3}) {
      std::vector<uint8_t> d = good;
      d[at] = 0xFF;
      d[at + 1] = marker;
      damaged.push_back(d);
    }
    std::vector<uint8_t> flipped = good;
    for (size_t k = at; k < at + 8; k++) flipped[k] ^= 0x5A;
    damaged.push_back(flipped);
  }
  int failing = 0;
  for (size_t i = 0; i < damaged.size(); i++) {
    SCOPED_TRACE(i);
    UnfoldImage whole = {};
    if (unfold_memory(damaged[i].data(), damaged[i].size(), unfold_straight, &whole) != unfold_ok) {
      failing++;
    }
    unfold_release(&whole);
    // Cut inside the headers, the frame is not read yet.
    expect_same_as_memory(damaged[i], i != 0 && i != 1);
  }
  EXPECT_GE(failing, 8) << "most of the damage must be found";
}

TEST(UnfoldRows, AConsumerStopsTheRebuild) {
  const std::vector<uint8_t> jpeg = pixfold_jpeg(20, 60);
  Collected rows;
  rows.stop_after_calls = 2;
  UnfoldRowConsumer consumer = {collect_begin, collect_rows, &rows};
  EXPECT_EQ(unfold_rows(jpeg.data(), jpeg.size(), unfold_straight, &consumer), unfold_stopped);
  EXPECT_EQ(rows.calls, 2);

  auto refuse = [](void*, uint32_t, uint32_t) { return 1; };
  UnfoldRowConsumer refusing = {refuse, collect_rows, &rows};
  EXPECT_EQ(unfold_rows(jpeg.data(), jpeg.size(), unfold_straight, &refusing), unfold_stopped);
  EXPECT_STRNE(unfold_error_text(unfold_stopped), unfold_error_text(unfold_damaged_jpeg));

  UnfoldRowConsumer no_rows = {collect_begin, nullptr, &rows};
  EXPECT_EQ(unfold_rows(jpeg.data(), jpeg.size(), unfold_straight, &no_rows), unfold_bad_arguments);
  EXPECT_EQ(unfold_rows(jpeg.data(), jpeg.size(), 7, &consumer), unfold_bad_arguments);
  const uint8_t text[] = {'h', 'i', '!'};
  EXPECT_EQ(unfold_rows(text, sizeof text, unfold_straight, &consumer), unfold_not_jpeg);
}

}  // namespace
