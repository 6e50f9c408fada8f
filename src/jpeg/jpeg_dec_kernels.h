// The decoder's per-sample kernels written once and compiled several times:
// by jpeg_dec_upsample.cpp for the portable build, and by each
// jpeg_dec_kernels_*.cpp with its instruction set enabled. Everything here
// has internal linkage, so the copies compiled for different instruction
// sets can never be mixed up by the linker.
#pragma once

#include <cstddef>
#include <cstdint>

namespace {

inline uint8_t kernel_clamp(int v) { return static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v)); }

// JFIF (ITU-T T.871) YCbCr → RGB: 1.402, 0.344136, 0.714136 and 1.772 in
// 8-bit fixed point with rounding. Converted in runs of kRun samples into
// three separate arrays, a loop the compiler vectorises for the instruction
// set at hand, then interleaved.
inline void kernel_convert_row(const uint8_t* ys, const uint8_t* cbs, const uint8_t* crs,
                               uint8_t* rgb, int count) {
  constexpr int kRun = 256;
  for (int start = 0; start < count; start += kRun) {
    int n = count - start < kRun ? count - start : kRun;
    uint8_t red[kRun], green[kRun], blue[kRun];
    for (int i = 0; i < n; i++) {
      int luma = 256 * ys[start + i] + 128;
      int cb = cbs[start + i] - 128;
      int cr = crs[start + i] - 128;
      red[i] = kernel_clamp((luma + 359 * cr) >> 8);
      green[i] = kernel_clamp((luma - 88 * cb - 183 * cr) >> 8);
      blue[i] = kernel_clamp((luma + 454 * cb) >> 8);
    }
    uint8_t* out = rgb + 3 * static_cast<ptrdiff_t>(start);
    for (int i = 0; i < n; i++) {
      out[3 * i] = red[i];
      out[3 * i + 1] = green[i];
      out[3 * i + 2] = blue[i];
    }
  }
}

}  // namespace
