// The decoder's Chen–Wang IDCT on eight 32-bit lanes at once, written once
// over a small set of lane operations that each SIMD kernel file supplies
// for its own vector type V (overloads found by argument-dependent lookup):
//   add, sub, mul (by a constant, keeping the low 32 bits), shl<n>, sar<n>
//   (arithmetic), bit_or, splat<V>(constant), select_zero(test, a, b):
//   a in the lanes where test is 0, b elsewhere.
// The passes run "vertically": lane i of c[j] is coefficient j of row (or
// column) i. The lanes wrap modulo 2^32 and shift arithmetically, exactly as
// the scalar passes' uint32_t arithmetic and asr() do, so every sample
// matches the scalar IDCT for every input, damaged data included; each
// pass's all-AC-zero shortcut is taken per lane by select_zero, since for
// coefficients beyond 2^20 the shortcut and the full transform differ.
#pragma once

#include <cstdint>

namespace {

// The sums and differences both passes share before their last rotation.
template <class V>
inline void idct_simd_butterflies(V& x0, V& x1, V& x2, V& x3, V& x4, V& x5, V& x6, V& x7, V& x8) {
  x1 = add(x4, x6);
  x4 = sub(x4, x6);
  x6 = add(x5, x7);
  x5 = sub(x5, x7);
  x7 = add(x8, x3);
  x8 = sub(x8, x3);
  x3 = add(x0, x2);
  x0 = sub(x0, x2);
}

// Row pass on eight rows at once: c[j] holds coefficient j of each row and
// receives output j of each row.
template <class V>
inline void idct_simd_rows(V* c) {
  V ac = bit_or(bit_or(bit_or(c[1], c[2]), bit_or(c[3], c[4])), bit_or(bit_or(c[5], c[6]), c[7]));
  V flat = shl<3>(c[0]);
  V x0 = add(shl<11>(c[0]), splat<V>(128));
  V x1 = shl<11>(c[4]);
  V x2 = c[6], x3 = c[2], x4 = c[1], x5 = c[7], x6 = c[5], x7 = c[3];
  V x8 = mul(add(x4, x5), 565);
  x4 = add(x8, mul(x4, 2276));
  x5 = sub(x8, mul(x5, 3406));
  x8 = mul(add(x6, x7), 2408);
  x6 = sub(x8, mul(x6, 799));
  x7 = sub(x8, mul(x7, 4017));
  x8 = add(x0, x1);
  x0 = sub(x0, x1);
  x1 = mul(add(x3, x2), 1108);
  x2 = sub(x1, mul(x2, 3784));
  x3 = add(x1, mul(x3, 1568));
  idct_simd_butterflies(x0, x1, x2, x3, x4, x5, x6, x7, x8);
  x2 = sar<8>(add(mul(add(x4, x5), 181), splat<V>(128)));
  x4 = sar<8>(add(mul(sub(x4, x5), 181), splat<V>(128)));
  c[0] = select_zero(ac, flat, sar<8>(add(x7, x1)));
  c[1] = select_zero(ac, flat, sar<8>(add(x3, x2)));
  c[2] = select_zero(ac, flat, sar<8>(add(x0, x4)));
  c[3] = select_zero(ac, flat, sar<8>(add(x8, x6)));
  c[4] = select_zero(ac, flat, sar<8>(sub(x8, x6)));
  c[5] = select_zero(ac, flat, sar<8>(sub(x0, x4)));
  c[6] = select_zero(ac, flat, sar<8>(sub(x3, x2)));
  c[7] = select_zero(ac, flat, sar<8>(sub(x7, x1)));
}

// Column pass on eight columns at once: e[r] holds row r of each column and
// receives output sample r of each column, before clamping (level shift
// included).
template <class V>
inline void idct_simd_columns(V* e) {
  V ac = bit_or(bit_or(bit_or(e[1], e[2]), bit_or(e[3], e[4])), bit_or(bit_or(e[5], e[6]), e[7]));
  V level = splat<V>(128);
  V flat = add(sar<6>(add(e[0], splat<V>(32))), level);
  V x0 = add(shl<8>(e[0]), splat<V>(8192));
  V x1 = shl<8>(e[4]);
  V x2 = e[6], x3 = e[2], x4 = e[1], x5 = e[7], x6 = e[5], x7 = e[3];
  V four = splat<V>(4);
  V x8 = add(mul(add(x4, x5), 565), four);
  x4 = sar<3>(add(x8, mul(x4, 2276)));
  x5 = sar<3>(sub(x8, mul(x5, 3406)));
  x8 = add(mul(add(x6, x7), 2408), four);
  x6 = sar<3>(sub(x8, mul(x6, 799)));
  x7 = sar<3>(sub(x8, mul(x7, 4017)));
  x8 = add(x0, x1);
  x0 = sub(x0, x1);
  x1 = add(mul(add(x3, x2), 1108), four);
  x2 = sar<3>(sub(x1, mul(x2, 3784)));
  x3 = sar<3>(add(x1, mul(x3, 1568)));
  idct_simd_butterflies(x0, x1, x2, x3, x4, x5, x6, x7, x8);
  x2 = sar<8>(add(mul(add(x4, x5), 181), level));
  x4 = sar<8>(add(mul(sub(x4, x5), 181), level));
  e[0] = select_zero(ac, flat, add(sar<14>(add(x7, x1)), level));
  e[1] = select_zero(ac, flat, add(sar<14>(add(x3, x2)), level));
  e[2] = select_zero(ac, flat, add(sar<14>(add(x0, x4)), level));
  e[3] = select_zero(ac, flat, add(sar<14>(add(x8, x6)), level));
  e[4] = select_zero(ac, flat, add(sar<14>(sub(x8, x6)), level));
  e[5] = select_zero(ac, flat, add(sar<14>(sub(x0, x4)), level));
  e[6] = select_zero(ac, flat, add(sar<14>(sub(x3, x2)), level));
  e[7] = select_zero(ac, flat, add(sar<14>(sub(x7, x1)), level));
}

}  // namespace
