// Baseline JPEG decoder: the integer inverse DCT of T.81 A.3.3 (Chen–Wang,
// 8 × 8), in the plain C++ whose integers the SIMD kernels
// (jpeg_dec_kernels_*.cpp) give exactly, and the choice among those kernels
// for this processor.
#include <cstdint>
#include <cstring>

#include "jpeg/jpeg_dec_internal.h"

namespace {

// Chen–Wang factorisation constants: 2048 × √2 × cos(kπ/16), rounded.
constexpr uint32_t kW1 = 2841;
constexpr uint32_t kW2 = 2676;
constexpr uint32_t kW3 = 2408;
constexpr uint32_t kW5 = 1609;
constexpr uint32_t kW6 = 1108;
constexpr uint32_t kW7 = 565;
constexpr uint32_t kInvSqrt2 = 181;  // 256 / √2, rounded
static_assert(kW1 - kW7 == 2276 && kW1 + kW7 == 3406 && kW3 - kW5 == 799 && kW3 + kW5 == 4017 &&
              kW2 + kW6 == 3784 && kW2 - kW6 == 1568);
// Budget: T.81 keeps 8-bit baseline coefficients within 11 bits, and the
// quantisers are 8-bit, so even a valid dequantised coefficient reaches
// 2047 × 255 < 2^19, and the row pass's W3 × (c5 + c3) on two of them passes
// 2^31. Damaged data (categories up to 15, a DC predictor summed over many
// blocks) goes much further. The IDCT therefore adds and multiplies in
// uint32_t, which wraps instead of overflowing, and reads values back as
// int32_t for the arithmetic shifts: identical results wherever int32_t
// would not have overflowed, defined behaviour everywhere.
constexpr int64_t kLargestValidCoefficient = 2047 * 255;
static_assert(kLargestValidCoefficient < (1 << 19));
static_assert(int64_t{kW3} * 2 * kLargestValidCoefficient > INT32_MAX);
inline int32_t asr(uint32_t v, int n) { return static_cast<int32_t>(v) >> n; }
inline uint32_t u(int v) { return static_cast<uint32_t>(v); }

// Both scalar IDCT passes on row-major coefficients, then clears them.
void idct_block_scalar(int* coefficients, uint8_t* out, int pitch) {
  for (int r = 0; r < 8; r++) jpeg_dec_idct_row_pass(coefficients + 8 * r);
  for (int c = 0; c < 8; c++) jpeg_dec_idct_column_pass(coefficients + c, out + c, pitch);
  std::memset(coefficients, 0, 64 * sizeof *coefficients);
}

}  // namespace

uint8_t jpeg_dec_clamp_byte(int value) {
  return static_cast<uint8_t>(value < 0 ? 0 : (value > 255 ? 255 : value));
}

// Row pass of the 8-point Chen–Wang IDCT: 11 fractional bits in the
// products, 3 kept (×8) for the column pass.
void jpeg_dec_idct_row_pass(int* c) {
  if ((c[1] | c[2] | c[3] | c[4] | c[5] | c[6] | c[7]) == 0) {
    int dc = static_cast<int>(u(c[0]) << 3);
    for (int i = 0; i < 8; i++) c[i] = dc;
    return;
  }
  uint32_t x0 = (u(c[0]) << 11) + 128;
  uint32_t x1 = u(c[4]) << 11;
  uint32_t x2 = u(c[6]), x3 = u(c[2]), x4 = u(c[1]), x5 = u(c[7]), x6 = u(c[5]), x7 = u(c[3]);
  uint32_t x8 = kW7 * (x4 + x5);
  x4 = x8 + (kW1 - kW7) * x4;
  x5 = x8 - (kW1 + kW7) * x5;
  x8 = kW3 * (x6 + x7);
  x6 = x8 - (kW3 - kW5) * x6;
  x7 = x8 - (kW3 + kW5) * x7;
  x8 = x0 + x1;
  x0 -= x1;
  x1 = kW6 * (x3 + x2);
  x2 = x1 - (kW2 + kW6) * x2;
  x3 = x1 + (kW2 - kW6) * x3;
  x1 = x4 + x6;
  x4 -= x6;
  x6 = x5 + x7;
  x5 -= x7;
  x7 = x8 + x3;
  x8 -= x3;
  x3 = x0 + x2;
  x0 -= x2;
  x2 = u(asr(kInvSqrt2 * (x4 + x5) + 128, 8));
  x4 = u(asr(kInvSqrt2 * (x4 - x5) + 128, 8));
  c[0] = asr(x7 + x1, 8);
  c[1] = asr(x3 + x2, 8);
  c[2] = asr(x0 + x4, 8);
  c[3] = asr(x8 + x6, 8);
  c[4] = asr(x8 - x6, 8);
  c[5] = asr(x0 - x4, 8);
  c[6] = asr(x3 - x2, 8);
  c[7] = asr(x7 - x1, 8);
}

// Column pass: removes the remaining 3 + 11 fractional bits, adds the level
// shift of 128 (T.81 A.3.1) and writes 8 samples pitch bytes apart.
void jpeg_dec_idct_column_pass(const int* e, uint8_t* out, int pitch) {
  if ((e[8] | e[16] | e[24] | e[32] | e[40] | e[48] | e[56]) == 0) {
    uint8_t v = jpeg_dec_clamp_byte(asr(u(e[0]) + 32, 6) + 128);
    for (int i = 0; i < 8; i++) out[i * pitch] = v;
    return;
  }
  uint32_t x0 = (u(e[0]) << 8) + 8192;
  uint32_t x1 = u(e[32]) << 8;
  uint32_t x2 = u(e[48]), x3 = u(e[16]), x4 = u(e[8]), x5 = u(e[56]), x6 = u(e[40]), x7 = u(e[24]);
  uint32_t x8 = kW7 * (x4 + x5) + 4;
  x4 = u(asr(x8 + (kW1 - kW7) * x4, 3));
  x5 = u(asr(x8 - (kW1 + kW7) * x5, 3));
  x8 = kW3 * (x6 + x7) + 4;
  x6 = u(asr(x8 - (kW3 - kW5) * x6, 3));
  x7 = u(asr(x8 - (kW3 + kW5) * x7, 3));
  x8 = x0 + x1;
  x0 -= x1;
  x1 = kW6 * (x3 + x2) + 4;
  x2 = u(asr(x1 - (kW2 + kW6) * x2, 3));
  x3 = u(asr(x1 + (kW2 - kW6) * x3, 3));
  x1 = x4 + x6;
  x4 -= x6;
  x6 = x5 + x7;
  x5 -= x7;
  x7 = x8 + x3;
  x8 -= x3;
  x3 = x0 + x2;
  x0 -= x2;
  x2 = u(asr(kInvSqrt2 * (x4 + x5) + 128, 8));
  x4 = u(asr(kInvSqrt2 * (x4 - x5) + 128, 8));
  out[0] = jpeg_dec_clamp_byte(asr(x7 + x1, 14) + 128);
  out[pitch] = jpeg_dec_clamp_byte(asr(x3 + x2, 14) + 128);
  out[2 * pitch] = jpeg_dec_clamp_byte(asr(x0 + x4, 14) + 128);
  out[3 * pitch] = jpeg_dec_clamp_byte(asr(x8 + x6, 14) + 128);
  out[4 * pitch] = jpeg_dec_clamp_byte(asr(x8 - x6, 14) + 128);
  out[5 * pitch] = jpeg_dec_clamp_byte(asr(x0 - x4, 14) + 128);
  out[6 * pitch] = jpeg_dec_clamp_byte(asr(x3 - x2, 14) + 128);
  out[7 * pitch] = jpeg_dec_clamp_byte(asr(x7 - x1, 14) + 128);
}

JpegDecKernels jpeg_dec_kernels_scalar() {
  return {idct_block_scalar, jpeg_dec_convert_row_scalar};
}

int jpeg_dec_kernel_limit = 2;

JpegDecKernelChoice jpeg_dec_pick_kernels() {
  JpegDecKernels k = {nullptr, nullptr};
  if (jpeg_dec_kernel_limit >= 2) k = jpeg_dec_kernels_avx2();
  if (k.idct_block == nullptr && jpeg_dec_kernel_limit >= 1) k = jpeg_dec_kernels_sse2();
  if (k.idct_block == nullptr) return {jpeg_dec_kernels_scalar(), 0};
  return {k, 1};
}
