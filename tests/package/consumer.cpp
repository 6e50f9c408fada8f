// Uses the installed library the way an engine's tool would: writes a
// stacked-kind JPEG through the image layer, loads it back, and rebuilds it
// through the engine call as a stacked picture.
//
// consumer OUTPUT.jpg VERSION [TREE...]: exit 0 when the library reports
// VERSION and the JPEG reads back with the size and (within JPEG's loss)
// the colour it was written with, and when every TREE (a pixfold-tree
// output of scripts/test-package.sh's small source tree) loads through
// assets_*; otherwise 1, with the reason on standard error.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "assets/assets.h"
#include "image/image.h"
#include "unfold/unfold.h"
#include "util/alloc.h"

namespace {

constexpr uint32_t kWidth = 16;
constexpr uint32_t kHeight = 8;
constexpr uint8_t kColour[3] = {90, 160, 30};
// Quality 80 moves a flat 8 × 8 block by a level or two at most.
constexpr int kTolerance = 4;

int fail(const char* reason) {
  std::fprintf(stderr, "consumer: %s\n", reason);
  return 1;
}

// scripts/test-package.sh's tree: quads.png twice (16 × 16, its top left
// block (200, 100, 50) at alpha 128) and a text file.
int load_tree(const char* out) {
  int result = assets_ok;
  AssetSet* set = assets_open(out, &result);
  if (set == nullptr) {
    std::fprintf(stderr, "consumer: %s: %s\n", out, assets_error_text(result));
    return 1;
  }
  for (const char* source : {"quads.png", "sub/quads.png"}) {
    UnfoldImage image;
    result = assets_load(set, source, unfold_premultiplied, &image);
    if (result != assets_ok) {
      std::fprintf(stderr, "consumer: %s: %s: %s\n", out, source, assets_error_text(result));
      assets_close(set);
      return 1;
    }
    // Premultiplied: ⌊128 · C / 255⌋ = (100, 50, 25).
    const int expected[4] = {100, 50, 25, 128};
    bool near = image.width == 16 && image.height == 16 && assets_output(set, source) != nullptr;
    for (int c = 0; c < 4 && near; c++)
      near = std::abs(image.pixels[c] - expected[c]) <= kTolerance;
    unfold_release(&image);
    if (!near) {
      std::fprintf(stderr, "consumer: %s: %s: another size or colour\n", out, source);
      assets_close(set);
      return 1;
    }
  }
  UnfoldImage image;
  int text = assets_load(set, "notes.txt", unfold_straight, &image);
  int unknown = assets_load(set, "nope.png", unfold_straight, &image);
  assets_close(set);
  if (text != assets_not_picture || unknown != assets_unknown_source) {
    return fail("a text file or an unknown source was not refused");
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return fail("usage: consumer OUTPUT.jpg VERSION [TREE...]");
  if (std::strcmp(PIXFOLD_VERSION, argv[2]) != 0) return fail("PIXFOLD_VERSION differs");

  Image written = {image_kind_jpeg, 80, kWidth, kHeight, nullptr};
  written.pixels = static_cast<uint8_t*>(track_alloc(kWidth * kHeight * 4));
  if (written.pixels == nullptr) return fail("no memory");
  for (uint32_t i = 0; i < kWidth * kHeight; i++) {
    std::memcpy(written.pixels + 4 * i, kColour, 3);
    written.pixels[4 * i + 3] = 255;
  }
  int saved = image_save_file(&written, argv[1]);
  image_release(&written);
  if (saved != 0) return fail("image_save_file failed");

  Image read = {};
  if (image_load_file(&read, argv[1]) != 0) return fail("image_load_file failed");
  int result = 0;
  if (read.kind != image_kind_jpeg || read.width != kWidth || read.height != kHeight) {
    result = fail("the JPEG read back has another kind or size");
  } else {
    for (uint32_t i = 0; i < kWidth * kHeight * 4 && result == 0; i++) {
      int expected = i % 4 == 3 ? 255 : kColour[i % 4];
      if (std::abs(read.pixels[i] - expected) > kTolerance) {
        result = fail("the JPEG read back has another colour");
      }
    }
  }
  image_release(&read);
  if (result != 0) return result;

  // Read as a stacked picture, the JPEG is two halves of kHeight / 2 rows;
  // the lower half's grey is the rounded mean of the colour.
  UnfoldImage unfolded;
  if (unfold_file(argv[1], unfold_premultiplied, &unfolded) != unfold_ok) {
    return fail("unfold_file failed");
  }
  const int mean = (kColour[0] + kColour[1] + kColour[2] + 1) / 3;
  if (unfolded.width != kWidth || unfolded.height != kHeight / 2) {
    result = fail("the unfolded picture has another size");
  } else {
    for (uint32_t i = 0; i < kWidth * kHeight / 2 * 4 && result == 0; i++) {
      int expected = i % 4 == 3 ? mean : kColour[i % 4];
      if (std::abs(unfolded.pixels[i] - expected) > kTolerance) {
        result = fail("the unfolded picture has another colour or alpha");
      }
    }
  }
  unfold_release(&unfolded);
  for (int i = 3; i < argc && result == 0; i++) result = load_tree(argv[i]);
  return result;
}
