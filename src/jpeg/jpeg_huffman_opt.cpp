// Optimised Huffman tables from symbol counts: ITU-T T.81 Annex K.2,
// Figures K.1 (code sizes), K.2 (counting them), K.3 (limiting them to 16
// bits) and K.4 (listing the symbols). The stream around them is rewritten
// in jpeg_huffman_rewrite.cpp.
#include "jpeg/jpeg_huffman_opt.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace {

// Symbol 256 is K.1's reserved one; with it 257 symbols take part.
constexpr int kSymbols = 257;
constexpr int kReserved = 256;

// A Huffman tree over n symbols is at most n − 1 deep: code sizes before
// K.3's adjustment stay within 256.
constexpr int kMostCodeSize = kSymbols - 1;

}  // namespace

void jpeg_opt_build_table(const uint64_t counts[256], JpegOptTable* table) {
  std::memset(table, 0, sizeof *table);
  uint64_t freq[kSymbols];
  int code_size[kSymbols] = {};
  int others[kSymbols];
  int present = 0;
  for (int v = 0; v < 256; v++) {
    freq[v] = counts[v];
    present += counts[v] > 0;
  }
  if (present == 0) return;
  freq[kReserved] = 1;
  for (int& next : others) next = -1;

  // Figure K.1: join the two least frequent entries until one is left.
  // Ties go to the larger symbol, so that the reserved symbol, joined first,
  // ends on the longest code (where K.3 can drop it). A heap ordered by
  // (count, larger symbol first) hands out K.1's V1 and then its V2; the
  // joined entry goes back under V1's symbol, as K.1 keeps it.
  struct Entry {
    uint64_t freq;
    int symbol;
  };
  const auto later = [](const Entry& a, const Entry& b) {
    return a.freq != b.freq ? a.freq > b.freq : a.symbol < b.symbol;
  };
  Entry heap[kSymbols];
  int entries = 0;
  for (int v = 0; v < kSymbols; v++) {
    if (freq[v] > 0) heap[entries++] = {freq[v], v};
  }
  std::make_heap(heap, heap + entries, later);
  while (entries > 1) {
    std::pop_heap(heap, heap + entries--, later);
    int v1 = heap[entries].symbol;
    std::pop_heap(heap, heap + entries--, later);
    int v2 = heap[entries].symbol;
    // Counts of a scan stay far below 2^63 (at most 64 per block): the sum
    // cannot wrap.
    freq[v1] += freq[v2];
    freq[v2] = 0;
    heap[entries++] = {freq[v1], v1};
    std::push_heap(heap, heap + entries, later);
    // Every symbol of both branches moves one level down.
    code_size[v1]++;
    while (others[v1] >= 0) {
      v1 = others[v1];
      code_size[v1]++;
    }
    others[v1] = v2;
    code_size[v2]++;
    while (others[v2] >= 0) {
      v2 = others[v2];
      code_size[v2]++;
    }
  }

  // Figure K.2: the number of codes of each size.
  int bits[kMostCodeSize + 1] = {};
  for (int v = 0; v < kSymbols; v++) {
    if (code_size[v] > 0) bits[code_size[v]]++;
  }

  // Figure K.3: a pair of codes longer than 16 bits becomes one code a
  // level up (their prefix) and the other hangs below a shorter code J,
  // which becomes a prefix itself. The tree stays full, so the deepest
  // level always has an even count.
  for (int i = kMostCodeSize; i > 16; i--) {
    while (bits[i] > 0) {
      int j = i - 2;
      while (bits[j] == 0) j--;
      bits[i] -= 2;
      bits[i - 1]++;
      bits[j + 1] += 2;
      bits[j]--;
    }
  }
  // The reserved symbol holds one of the longest codes: dropping one code
  // there leaves the all-ones code unused.
  int longest = 16;
  while (bits[longest] == 0) longest--;
  bits[longest]--;
  for (int i = 1; i <= 16; i++) table->bits[i - 1] = static_cast<uint8_t>(bits[i]);

  // Figure K.4: the symbols by their K.1 code size, each size in symbol
  // order; the BITS above give them their lengths in that order.
  int k = 0;
  for (int v = 0; v < 256; v++) {
    if (code_size[v] > 0) table->values[k++] = static_cast<uint8_t>(v);
  }
  std::stable_sort(table->values, table->values + k,
                   [&](uint8_t a, uint8_t b) { return code_size[a] < code_size[b]; });
  table->count = k;
}

void jpeg_opt_code_lengths(const uint64_t counts[256], uint8_t lengths[256]) {
  JpegOptTable table;
  jpeg_opt_build_table(counts, &table);
  std::memset(lengths, 0, 256);
  int k = 0;
  for (int length = 1; length <= 16; length++) {
    for (int i = 0; i < table.bits[length - 1]; i++) {
      lengths[table.values[k++]] = static_cast<uint8_t>(length);
    }
  }
}
