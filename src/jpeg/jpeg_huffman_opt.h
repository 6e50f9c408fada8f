// Optimised Huffman tables for a baseline JPEG, as ITU-T T.81 Annex K.2
// builds them: the symbols of the stream's scan are counted per table, a
// code is made for each table from its counts, and the same symbols with
// the same extra bits are written again under the new codes. A decoder
// makes exactly the input's pixels of the result.
//
// The stream is read twice (once to count, once to write) and nothing but
// the two streams is held: no coefficients, no symbol list.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

enum JpegOptResult {
  jpeg_opt_ok = 0,
  jpeg_opt_not_handled = 1,  // a valid stream of another kind (progressive, several scans, ...)
  jpeg_opt_malformed = 2,    // the stream breaks the syntax, or its scan is damaged
  jpeg_opt_no_memory = 3,    // the output could not be had in full
};

// A Huffman table as a DHT segment carries it (T.81 B.2.4.2).
struct JpegOptTable {
  uint8_t bits[16];     // BITS: the number of codes of each length 1..16
  uint8_t values[256];  // HUFFVAL: the symbols by code length, then as K.2 ordered them
  int count;            // 0..256 symbols in values
};

// Figures K.1 to K.4 for one table: the code sizes of a Huffman code over
// the symbols that occur (counts[s] > 0) and one reserved symbol counted
// once, so that no code consists of one bits alone; lengths above 16 moved
// up (K.3) and the reserved code dropped; the symbols listed by code size.
// Symbols that never occur are not in the table.
void jpeg_opt_build_table(const uint64_t counts[256], JpegOptTable* table);

// The code length of each symbol under jpeg_opt_build_table's table: 0
// for a symbol that never occurs, else 1..16.
void jpeg_opt_code_lengths(const uint64_t counts[256], uint8_t lengths[256]);

// Rewrites a baseline stream (SOF0, 8-bit samples, one scan of every
// component, Huffman tables 0 and 1) with optimised tables: its segments
// before the scan in their order, its DHT segments replaced by one DHT of
// the new tables just before SOS, the scan coded again (restart markers
// where the input has them), EOI. jpeg_opt_ok with the stream in *out, or
// another JpegOptResult with *out untouched, so that a caller can keep the
// input. Any bytes are safe to pass; the result may be larger than the
// input when the input's tables were already fitted to it.
int jpeg_optimize_huffman(const uint8_t* jpeg, size_t size, std::vector<uint8_t>* out);

// ---- A scan counted while it is written ----
// How small a stream still being coded with standard tables could become
// under fitted ones: its blocks are counted as their bytes arrive, and the
// counts give a size that no Huffman tables go below. A coder that must
// stay under a budget can give up as soon as even that is over it.

struct JpegOptCounter;

// Reads the header of a stream (data holds at least its SOS segment) for a
// count of its scan. jpeg_opt_ok with *counter set, else a JpegOptResult
// (also for a stream with restart markers, which the count does not
// follow) and *counter null.
int jpeg_opt_counter_open(const uint8_t* data, size_t size, JpegOptCounter** counter);

// A part of the same scan coded apart without byte stuffing that starts at
// a block of the first component (pixfold's alpha segment).
int jpeg_opt_counter_open_part(const JpegOptCounter* whole, JpegOptCounter** part);

// Counts the blocks among data[0, size) (the whole stream so far, or the
// part so far) not counted yet, except those in the last few hundred
// bytes, which may still be incomplete. jpeg_opt_ok, or jpeg_opt_malformed
// once the bits are no valid scan (and from then on).
int jpeg_opt_counter_add(JpegOptCounter* counter, const uint8_t* data, size_t size);

// The fewest bytes the stream of counters[0] with the parts counters[1..n−1]
// can take under any Huffman tables: its segments that no table changes
// and the counted blocks under an unlimited Huffman code of their counts.
uint64_t jpeg_opt_counter_least_bytes(const JpegOptCounter* const* counters, int n);

void jpeg_opt_counter_close(JpegOptCounter* counter);
