/*
 * Runs libjpeg over whole images held in memory, in both directions, and scores how far two
 * buffers differ. Decoding reads the header first, reports it if asked, then sets the output
 * format and pulls rows one at a time; libjpeg errors jump back to the decoder and become a false
 * result. Encoding sets defaults before applying the options, because the defaults would overwrite
 * them.
 */
#include "jpeg_oracle.h"

#include <jpeglib.h>

#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <limits>

namespace {

// base must stay the first member: libjpeg hands back only a pointer to it, and on_error casts
// that to the whole struct.
struct ErrorManager {
  jpeg_error_mgr base;
  jmp_buf escape;
  char message[JMSG_LENGTH_MAX];
};

// libjpeg requires error_exit not to return, so the text is saved and control jumps back to the
// setjmp in oracle_jpeg_decode.
void on_error(j_common_ptr cinfo) {
  auto* manager = reinterpret_cast<ErrorManager*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, manager->message);
  longjmp(manager->escape, 1);
}

void on_message(j_common_ptr, int) {}  // warnings stay quiet

}  // namespace

bool oracle_jpeg_decode(const std::vector<uint8_t>& stream, int out_components,
                        std::vector<uint8_t>* pixels, OracleJpegInfo* info, std::string* error) {
  jpeg_decompress_struct cinfo;
  ErrorManager manager;
  cinfo.err = jpeg_std_error(&manager.base);
  manager.base.error_exit = on_error;
  manager.base.emit_message = on_message;
  if (setjmp(manager.escape)) {
    if (error) *error = manager.message;
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, stream.data(), static_cast<unsigned long>(stream.size()));
  jpeg_read_header(&cinfo, TRUE);
  // Filled before decompression starts, so the caller has the header's values even when the image
  // data then fails.
  if (info) {
    info->width = static_cast<int>(cinfo.image_width);
    info->height = static_cast<int>(cinfo.image_height);
    info->components = cinfo.num_components;
    info->progressive = cinfo.progressive_mode;
    info->arithmetic = cinfo.arith_code;
    info->data_precision = cinfo.data_precision;
    for (int c = 0; c < cinfo.num_components && c < 4; c++) {
      info->h_samp[c] = cinfo.comp_info[c].h_samp_factor;
      info->v_samp[c] = cinfo.comp_info[c].v_samp_factor;
    }
  }
  // Must come after jpeg_read_header, which picks a default colour space, and before
  // jpeg_start_decompress, which fixes the output size.
  cinfo.out_color_space = out_components == 1 ? JCS_GRAYSCALE : JCS_RGB;
  cinfo.dct_method = JDCT_ISLOW;
  jpeg_start_decompress(&cinfo);
  size_t row_bytes = size_t{cinfo.output_width} * static_cast<size_t>(out_components);
  pixels->assign(row_bytes * cinfo.output_height, 0);
  while (cinfo.output_scanline < cinfo.output_height) {
    JSAMPROW row = pixels->data() + row_bytes * cinfo.output_scanline;
    jpeg_read_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  return true;
}

std::vector<uint8_t> oracle_jpeg_encode(const uint8_t* pixels, int width, int height,
                                        int components, const OracleJpegOptions& options) {
  jpeg_compress_struct cinfo;
  jpeg_error_mgr errors;
  // The standard handler stays in place here, so a libjpeg error prints its message and exits the
  // process.
  cinfo.err = jpeg_std_error(&errors);
  jpeg_create_compress(&cinfo);
  // A null buffer makes libjpeg allocate and grow the memory itself with malloc; it is released by
  // free below.
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&cinfo, &buffer, &size);
  cinfo.image_width = static_cast<JDIMENSION>(width);
  cinfo.image_height = static_cast<JDIMENSION>(height);
  cinfo.input_components = components;
  cinfo.in_color_space = components == 1 ? JCS_GRAYSCALE : JCS_RGB;
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, options.quality, TRUE);
  cinfo.optimize_coding = options.optimize;
  cinfo.restart_interval = static_cast<unsigned int>(options.restart_interval);
  cinfo.comp_info[0].h_samp_factor = options.h_samp;
  cinfo.comp_info[0].v_samp_factor = options.v_samp;
  for (int c = 1; c < cinfo.num_components; c++) {
    cinfo.comp_info[c].h_samp_factor = 1;
    cinfo.comp_info[c].v_samp_factor = 1;
  }
  if (options.progressive) jpeg_simple_progression(&cinfo);
  cinfo.arith_code = options.arithmetic ? TRUE : FALSE;
  jpeg_start_compress(&cinfo, TRUE);
  size_t row_bytes = static_cast<size_t>(width) * static_cast<size_t>(components);
  while (cinfo.next_scanline < cinfo.image_height) {
    JSAMPROW row = const_cast<uint8_t*>(pixels) + row_bytes * cinfo.next_scanline;
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  // buffer and size are final only after jpeg_finish_compress.
  std::vector<uint8_t> stream(buffer, buffer + size);
  jpeg_destroy_compress(&cinfo);
  std::free(buffer);
  return stream;
}

double psnr(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  if (a.size() != b.size() || a.empty()) return 0.0;
  double sum = 0.0;
  for (size_t i = 0; i < a.size(); i++) {
    double d = static_cast<double>(a[i]) - static_cast<double>(b[i]);
    sum += d * d;
  }
  if (sum == 0.0) return std::numeric_limits<double>::infinity();
  double mse = sum / static_cast<double>(a.size());
  // If every byte is off by 1, mse is 1 and the result is 10 × log10(65025), about 48.13 dB.
  return 10.0 * std::log10(255.0 * 255.0 / mse);
}
