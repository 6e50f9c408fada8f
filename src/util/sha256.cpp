/*
 * Hashes a message handed over in pieces of any size. sha256_update passes full 64-byte blocks to
 * compress, straight from the caller's memory once block is empty, and keeps the remainder in
 * block for the next call. compress folds a block into state, so blocks must arrive in message
 * order. sha256_final sends its padding through sha256_update as well, then writes state out as
 * the digest.
 */
#include "util/sha256.h"

#include <cstring>

namespace {

// The first 32 bits of the fractional parts of the cube roots of the first
// 64 primes (FIPS 180-4 section 4.2.2).
constexpr uint32_t kRound[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

// n must be 1 to 31: 0 would shift left by 32, which is undefined.
inline uint32_t rotr(uint32_t x, int n) { return x >> n | x << (32 - n); }

void compress(uint32_t state[8], const uint8_t* block) {
  uint32_t w[64];
  // Big-endian whatever the host: bytes 61 62 63 80 give 0x61626380.
  for (int t = 0; t < 16; t++) {
    w[t] = uint32_t{block[4 * t]} << 24 | uint32_t{block[4 * t + 1]} << 16 |
           uint32_t{block[4 * t + 2]} << 8 | block[4 * t + 3];
  }
  for (int t = 16; t < 64; t++) {
    uint32_t s0 = rotr(w[t - 15], 7) ^ rotr(w[t - 15], 18) ^ (w[t - 15] >> 3);
    uint32_t s1 = rotr(w[t - 2], 17) ^ rotr(w[t - 2], 19) ^ (w[t - 2] >> 10);
    w[t] = w[t - 16] + s0 + w[t - 7] + s1;
  }
  uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
  uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
  for (int t = 0; t < 64; t++) {
    uint32_t t1 =
        h + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + kRound[t] + w[t];
    uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
    // Moved from h upwards so that each variable takes its neighbour's old value; t1 and t2 were
    // computed from the old ones too.
    h = g;
    g = f;
    f = e;
    e = d + t1;
    d = c;
    c = b;
    b = a;
    a = t1 + t2;
  }
  // Adding to the old state, not replacing it, chains this block to those before it.
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
  state[4] += e;
  state[5] += f;
  state[6] += g;
  state[7] += h;
}

}  // namespace

void sha256_init(Sha256* hash) {
  static constexpr uint32_t kInitial[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                           0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
  std::memcpy(hash->state, kInitial, sizeof kInitial);
  hash->length = 0;
  hash->block_used = 0;
}

void sha256_update(Sha256* hash, const void* data, size_t size) {
  const auto* p = static_cast<const uint8_t*>(data);
  hash->length += size;
  if (hash->block_used > 0) {
    size_t take = 64 - hash->block_used < size ? 64 - hash->block_used : size;
    std::memcpy(hash->block + hash->block_used, p, take);
    hash->block_used += static_cast<uint32_t>(take);
    p += take;
    size -= take;
    // Still short of a block: falling through would copy over the start of block and reset
    // block_used.
    if (hash->block_used < 64) return;
    compress(hash->state, hash->block);
    hash->block_used = 0;
  }
  for (; size >= 64; p += 64, size -= 64) compress(hash->state, p);
  std::memcpy(hash->block, p, size);
  hash->block_used = static_cast<uint32_t>(size);
}

void sha256_final(Sha256* hash, uint8_t digest[32]) {
  // Padding (FIPS 180-4 section 5.1.1): a 1 bit, zeros, then the message
  // length in bits as a 64-bit big-endian number ending a block.
  uint64_t bits = hash->length * 8;
  uint8_t pad[72] = {0x80};
  // The count includes the 0x80 byte, so it is at least 1. With 3 bytes used it is 53, and the 8
  // length bytes end this block at 64. With 56 used the length no longer fits: 64 + 8 bytes run to
  // the end of the next block and fill pad exactly.
  size_t zeros = (hash->block_used < 56 ? 56 : 120) - hash->block_used;
  for (int i = 0; i < 8; i++) pad[zeros + i] = static_cast<uint8_t>(bits >> (56 - 8 * i));
  // This adds to length, so bits had to be taken first. It ends on a block boundary, so every byte
  // has gone through compress before state is read.
  sha256_update(hash, pad, zeros + 8);
  for (int i = 0; i < 8; i++) {
    digest[4 * i] = static_cast<uint8_t>(hash->state[i] >> 24);
    digest[4 * i + 1] = static_cast<uint8_t>(hash->state[i] >> 16);
    digest[4 * i + 2] = static_cast<uint8_t>(hash->state[i] >> 8);
    digest[4 * i + 3] = static_cast<uint8_t>(hash->state[i]);
  }
}

void sha256_to_hex(const uint8_t digest[32], char hex[65]) {
  static const char kDigits[] = "0123456789abcdef";
  for (int i = 0; i < 32; i++) {
    hex[2 * i] = kDigits[digest[i] >> 4];
    hex[2 * i + 1] = kDigits[digest[i] & 15];
  }
  hex[64] = '\0';
}

void sha256_hex(const void* data, size_t size, char hex[65]) {
  Sha256 hash;
  sha256_init(&hash);
  sha256_update(&hash, data, size);
  uint8_t digest[32];
  sha256_final(&hash, digest);
  sha256_to_hex(digest, hex);
}
