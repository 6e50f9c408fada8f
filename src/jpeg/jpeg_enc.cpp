// Placeholder until the encoder lands: every call is refused.
#include "jpeg/jpeg_enc.h"

int jpeg_encode(void*, JpegWriteFunc, int32_t* byte_count, const uint8_t*, int, int, int, int) {
  *byte_count = 0;
  return 0;
}
