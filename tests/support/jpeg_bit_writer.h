// Entropy-coded data for hand-made JPEG test streams: bits MSB first, FF
// stuffed as FF 00 (T.81 F.1.2.3), the last byte padded with 1-bits.
#pragma once

#include <cstdint>
#include <vector>

struct JpegBitWriter {
  std::vector<uint8_t> bytes;
  uint32_t acc = 0;
  int count = 0;
  void put(uint32_t value, int bits) {
    for (int i = bits - 1; i >= 0; i--) {
      acc = acc << 1 | (value >> i & 1);
      if (++count == 8) emit();
    }
  }
  void emit() {
    bytes.push_back(static_cast<uint8_t>(acc));
    if ((acc & 0xFF) == 0xFF) bytes.push_back(0x00);
    acc = 0;
    count = 0;
  }
  void flush() {
    while (count != 0) put(1, 1);
  }
  void marker(uint8_t code) {
    flush();
    bytes.push_back(0xFF);
    bytes.push_back(code);
  }
};
