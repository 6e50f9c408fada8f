// A second reader of a zlib stream (RFC 1950) that writes no output: it
// walks the deflate blocks (RFC 1951) symbol by symbol only to reach each
// block header, and checks every header the way zlib's inflate does. The
// PNG decoder's fast pass (ISA-L) trusts its own result only where this walk
// finds nothing that zlib would refuse: ISA-L accepts, for one, incomplete
// Huffman codes as long as the stream never sends a missing code, which zlib
// refuses at the header ("invalid literal/lengths set").
//
// What the walk refuses, as zlib 1.2.x / 1.3 does (inflate.c, inftrees.c):
//  - block type 3; a stored block whose LEN is not the complement of NLEN;
//  - HLIT above 286 or HDIST above 30 ("too many length or distance symbols");
//  - a code-length code that is over-subscribed or incomplete, all zeros
//    included (zlib then reads only zero lengths and misses the
//    end-of-block code);
//  - a repeat (16) with no previous length, a repeat past HLIT + HDIST;
//  - no code for end-of-block (256);
//  - an over-subscribed literal/length or distance code, or an incomplete
//    one other than a single code of length 1; a distance code with no codes
//    at all is accepted;
//  - a symbol with no code, literal/length 286 and 287, distances 30 and 31.
// It does not check distances against the output, nor the Adler-32 and
// what follows the stream: the inflater that writes the output does.
#pragma once

#include <cstdint>

// A canonical Huffman code for walking (RFC 1951 3.2.2): an 11-bit
// first-level table, second-level tables for the longer codes, and counts
// and sorted symbols for the rest.
struct DeflateCheckCode {
  // Per 11-bit index (bits in stream order), a symbol: symbol (bits 0-8),
  // code length 1..15 (bits 16-23), code length plus the symbol's extra bits
  // (bits 24-31); or a link (bit 15 set): second-level table bits 1..4
  // (bits 0-3) and its offset in second (bits 16-31). 0: no code, or a
  // symbol that is refused, left to the bit-by-bit decoding.
  uint32_t first[1 << 11];
  // Second-level tables, indexed by the code's bits after the first 11:
  // symbols as in first. At most 16 entries for each first-level index that
  // starts a longer code, and no code set has more than 288 codes.
  uint32_t second[288 * 16];
  // For the literal/length code, per 11-bit index: the bits of the
  // literals whose codes lie whole in those 11 bits, and of a length code
  // after them with its extra bits (bits 0-7, 1..16), bit 8 set when a
  // distance follows. 0: decode one symbol with first.
  uint32_t multi[1 << 11];
  uint16_t count[16];    // codes of each length, 0..288
  uint16_t symbol[288];  // symbols by code length, then by value
};

struct DeflateCheck {
  uint64_t hold;    // input bits not yet used, first bit lowest
  uint32_t bits;    // 0..63 bits in hold
  uint32_t mode;    // where the walk is (deflate_check.cpp)
  uint32_t skip;    // 0..2 bytes of zlib header still to pass over
  bool last;        // the current block has BFINAL set
  uint32_t length;  // stored bytes left in the current stored block
  uint32_t nlen;    // 257..286 literal/length lengths (HLIT + 257)
  uint32_t ndist;   // 1..30 distance lengths (HDIST + 1)
  uint32_t ncode;   // 4..19 code-length code lengths (HCLEN + 4)
  uint32_t have;    // lengths read so far, 0..nlen + ndist
  uint8_t code_lengths[19];
  uint8_t lens[320];
  DeflateCheckCode lencode;  // the code-length code while lengths are read
  DeflateCheckCode distcode;
};

enum DeflateCheckResult {
  deflate_check_more = 0,     // the stream goes on: give the next bytes
  deflate_check_end = 1,      // the final block ended; later bytes are not read
  deflate_check_refused = 2,  // zlib would refuse the stream (or the walk is unsure)
};

void deflate_check_init(DeflateCheck* check);

// Walks the next bytes of the zlib stream (its two header bytes first).
int deflate_check_feed(DeflateCheck* check, const uint8_t* data, uint32_t length);
