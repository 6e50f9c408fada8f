// Placeholder until the codec lands: every operation fails.
#include "png/png.h"

int png_init(PngAllocFunc, PngFreeFunc) { return 0; }
int png_open_read(png_stream*, PngReadFunc, void*) { return png_unsupported; }
int png_open_read_path(png_stream*, const char*) { return png_file_error; }
int png_open_output(png_stream*, PngWriteFunc, void*) { return png_bad_arguments; }
int png_open_output_path(png_stream*, const char*) { return png_file_error; }
int png_close_handle(png_stream*) { return 0; }
const char* png_error_text(int) { return "Unknown error."; }
int png_get_data(png_stream*, uint8_t*) { return png_unsupported; }
int png_put_data(png_stream*, uint32_t, uint32_t, uint8_t, uint8_t, const uint8_t*) { return png_unsupported; }
