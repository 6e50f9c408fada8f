// Placeholder until the decoder lands: every stream is refused.
#include "jpeg/jpeg_dec.h"

void jpeg_dec_init() {}
int jpeg_dec_decode(const uint8_t*, int) { return jpeg_dec_unsupported_feature; }
int jpeg_dec_width() { return 0; }
int jpeg_dec_height() { return 0; }
int jpeg_dec_has_color() { return 0; }
uint8_t* jpeg_dec_pixels() { return nullptr; }
int jpeg_dec_pixels_size() { return 0; }
void jpeg_dec_release() {}
