// SHA-256 (FIPS 180-4, section 6.2), for the fingerprints pixfold-tree
// records of its source files. Incremental: init, any number of updates,
// final.
#pragma once

#include <cstddef>
#include <cstdint>

struct Sha256 {
  uint32_t state[8];    // H0..H7 of FIPS 180-4 section 5.3.3, then of each block
  uint64_t length;      // message bytes so far
  uint8_t block[64];    // the incomplete block
  uint32_t block_used;  // 0..63 bytes in block
};

void sha256_init(Sha256* hash);
void sha256_update(Sha256* hash, const void* data, size_t size);
// The 32-byte digest; the record must be initialised again before reuse.
void sha256_final(Sha256* hash, uint8_t digest[32]);

// The digest of size bytes as 64 lowercase hexadecimal digits and a NUL.
void sha256_hex(const void* data, size_t size, char hex[65]);
// 32 digest bytes as 64 lowercase hexadecimal digits and a NUL.
void sha256_to_hex(const uint8_t digest[32], char hex[65]);
