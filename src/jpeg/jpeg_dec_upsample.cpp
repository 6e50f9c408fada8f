// Baseline JPEG decoder, the finishing step: planes sampled at half the
// frame's resolution doubled to full size (2× upsampling, horizontally and
// vertically), then YCbCr to RGB (JFIF), or grey rows packed.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "jpeg/jpeg_dec_internal.h"
#include "jpeg/jpeg_dec_kernels.h"

namespace {

void fail(int code) { jpeg_dec_state().status = code; }

inline int cf(int v) { return jpeg_dec_clamp_byte((v + 64) >> 7); }

}  // namespace

// 2× horizontal interpolation, 7-bit taps summing to 128; the edges use
// mirrored three-tap filters. Worked example: the row 0, 128, 255 becomes
// 0, 21, 91, 165, 234, 255 (the first output is CF(−1408) = 0, the last
// CF(34037) = 266 clamped). Reads only the w samples that belong to the image.
void jpeg_dec_double_width(JpegDecPlane* plane) {
  int w = plane->plane_width;
  int h = plane->plane_height;
  size_t out_pitch = size_t{2} * static_cast<size_t>(w);
  uint8_t* doubled = static_cast<uint8_t*>(std::malloc(out_pitch * static_cast<size_t>(h)));
  if (doubled == nullptr) return fail(jpeg_dec_no_memory);
  for (int y = 0; y < h; y++) {
    const uint8_t* i =
        plane->plane + static_cast<size_t>(y) * static_cast<size_t>(plane->row_pitch);
    uint8_t* o = doubled + static_cast<size_t>(y) * out_pitch;
    o[0] = static_cast<uint8_t>(cf(139 * i[0] - 11 * i[1]));
    o[1] = static_cast<uint8_t>(cf(104 * i[0] + 27 * i[1] - 3 * i[2]));
    o[2] = static_cast<uint8_t>(cf(28 * i[0] + 109 * i[1] - 9 * i[2]));
    for (int x = 0; x + 3 < w; x++) {
      o[2 * x + 3] =
          static_cast<uint8_t>(cf(-9 * i[x] + 111 * i[x + 1] + 29 * i[x + 2] - 3 * i[x + 3]));
      o[2 * x + 4] =
          static_cast<uint8_t>(cf(-3 * i[x] + 29 * i[x + 1] + 111 * i[x + 2] - 9 * i[x + 3]));
    }
    o[2 * w - 3] = static_cast<uint8_t>(cf(28 * i[w - 1] + 109 * i[w - 2] - 9 * i[w - 3]));
    o[2 * w - 2] = static_cast<uint8_t>(cf(104 * i[w - 1] + 27 * i[w - 2] - 3 * i[w - 3]));
    o[2 * w - 1] = static_cast<uint8_t>(cf(139 * i[w - 1] - 11 * i[w - 2]));
  }
  std::free(plane->plane);
  plane->plane = doubled;
  plane->plane_width = 2 * w;
  plane->row_pitch = 2 * w;
}

// The same taps down the columns, one whole output row at a time.
void jpeg_dec_double_height(JpegDecPlane* plane) {
  int w = plane->plane_width;
  int h = plane->plane_height;
  size_t in_pitch = static_cast<size_t>(plane->row_pitch);
  size_t out_pitch = static_cast<size_t>(w);
  uint8_t* doubled = static_cast<uint8_t*>(std::malloc(out_pitch * 2 * static_cast<size_t>(h)));
  if (doubled == nullptr) return fail(jpeg_dec_no_memory);
  auto in = [&](int row) { return plane->plane + static_cast<size_t>(row) * in_pitch; };
  auto out = [&](int row) { return doubled + static_cast<size_t>(row) * out_pitch; };
  // Output row = CF(a·r0 + b·r1 + c·r2 + d·r3), over every column.
  auto taps = [w](uint8_t* o, const uint8_t* r0, const uint8_t* r1, const uint8_t* r2,
                  const uint8_t* r3, int a, int b, int c, int d) {
    for (int x = 0; x < w; x++)
      o[x] = static_cast<uint8_t>(cf(a * r0[x] + b * r1[x] + c * r2[x] + d * r3[x]));
  };
  taps(out(0), in(0), in(1), in(2), in(2), 139, -11, 0, 0);
  taps(out(1), in(0), in(1), in(2), in(2), 104, 27, -3, 0);
  taps(out(2), in(0), in(1), in(2), in(2), 28, 109, -9, 0);
  for (int y = 0; y + 3 < h; y++) {
    taps(out(2 * y + 3), in(y), in(y + 1), in(y + 2), in(y + 3), -9, 111, 29, -3);
    taps(out(2 * y + 4), in(y), in(y + 1), in(y + 2), in(y + 3), -3, 29, 111, -9);
  }
  taps(out(2 * h - 3), in(h - 1), in(h - 2), in(h - 3), in(h - 3), 28, 109, -9, 0);
  taps(out(2 * h - 2), in(h - 1), in(h - 2), in(h - 3), in(h - 3), 104, 27, -3, 0);
  taps(out(2 * h - 1), in(h - 1), in(h - 2), in(h - 3), in(h - 3), 139, -11, 0, 0);
  std::free(plane->plane);
  plane->plane = doubled;
  plane->plane_height = 2 * h;
  plane->row_pitch = w;
}

void jpeg_dec_finish_image() {
  JpegDecState& g = jpeg_dec_state();
  for (int c = 0; c < g.component_count; c++) {
    JpegDecPlane* plane = &g.planes[c];
    while (plane->plane_width < g.width || plane->plane_height < g.height) {
      if (plane->plane_width < g.width) jpeg_dec_double_width(plane);
      if (g.status != 0) return;
      if (plane->plane_height < g.height) jpeg_dec_double_height(plane);
      if (g.status != 0) return;
    }
    if (plane->plane_width < g.width || plane->plane_height < g.height) {
      return fail(jpeg_dec_internal_fault);
    }
  }
  size_t width = static_cast<size_t>(g.width);
  if (g.component_count == 3) {
    // Already converted MCU row by MCU row when no plane needed upsampling.
    if (g.convert_per_mcu_row) return;
    JpegDecKernels kernels = jpeg_dec_pick_kernels().kernels;
    const JpegDecPlane* p = g.planes;
    for (int y = 0; y < g.height; y++) {
      size_t row = static_cast<size_t>(y);
      kernels.convert_row(p[0].plane + row * static_cast<size_t>(p[0].row_pitch),
                          p[1].plane + row * static_cast<size_t>(p[1].row_pitch),
                          p[2].plane + row * static_cast<size_t>(p[2].row_pitch),
                          g.rgb_output + row * width * 3, g.width);
    }
  } else {
    // Grey: pack the rows in place. Each row moves to a lower address, so
    // going front to back never overwrites a row before it has moved.
    JpegDecPlane* p = &g.planes[0];
    if (p->plane_width != p->row_pitch) {
      for (int y = 1; y < g.height; y++) {
        std::memmove(p->plane + static_cast<size_t>(y) * width,
                     p->plane + static_cast<size_t>(y) * static_cast<size_t>(p->row_pitch), width);
      }
      p->row_pitch = p->plane_width;
    }
  }
}

void jpeg_dec_convert_row_scalar(const uint8_t* y, const uint8_t* cb, const uint8_t* cr,
                                 uint8_t* rgb, int count) {
  kernel_convert_row(y, cb, cr, rgb, count);
}
