// libjpeg-turbo as the oracle for the JPEG codecs: decoding any stream the
// encoder writes, and encoding test streams for the decoder.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct OracleJpegInfo {
  int width = 0;
  int height = 0;
  int components = 0;  // in the frame
  bool progressive = false;
  bool arithmetic = false;
  int data_precision = 0;
  int h_samp[4] = {0, 0, 0, 0};  // sampling factors per component
  int v_samp[4] = {0, 0, 0, 0};
};

// Decodes a whole stream with libjpeg-turbo (islow IDCT, fancy upsampling as
// libjpeg-turbo defaults), into interleaved samples of out_components bytes
// per pixel (3: RGB, 1: grey). False, with error set, when libjpeg refuses.
bool oracle_jpeg_decode(const std::vector<uint8_t>& stream, int out_components,
                        std::vector<uint8_t>* pixels, OracleJpegInfo* info, std::string* error);

struct OracleJpegOptions {
  int quality = 85;
  int h_samp = 1;  // luma sampling factors; chroma is 1 × 1
  int v_samp = 1;
  int restart_interval = 0;  // MCUs; 0 for none
  bool optimize = false;     // optimised Huffman tables
  bool progressive = false;  // a progressive frame (SOF2) instead of baseline
  bool arithmetic = false;   // arithmetic coding (SOF9 / SOF10) instead of Huffman
};

// Encodes width × height pixels of components bytes each (3: RGB, 1: grey)
// as a baseline JPEG with libjpeg-turbo.
std::vector<uint8_t> oracle_jpeg_encode(const uint8_t* pixels, int width, int height,
                                        int components, const OracleJpegOptions& options);

// Peak signal-to-noise ratio in dB of two equal-sized byte buffers
// (infinity when they are identical).
double psnr(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b);
