// Deflate alone: the filtered rows of a PNG (its IDAT data inflated) deflated
// again by each candidate for pixfold-unfold's PNG writer, in one run, so
// that speed and size are compared on the same bytes: zlib (Z_FILTERED,
// memory level 9, as the writer sets it) at every level, ISA-L's igzip at
// its levels, libdeflate on the whole buffer (which a streaming writer
// cannot do; for reference), and zlib or igzip on two threads over
// independent pieces, each primed with the 32 KiB before it and ended by a
// byte-aligned sync flush (how pigz joins pieces into one stream).
//
//   build/bench/deflate_bench file.png [runs] [name...]
//
// Prints, per candidate, the median wall time of the runs (default 5) in
// milliseconds, the input rate and the compressed size. With names, only
// the candidates whose names are given run ("zlib 6, 2 threads" for the
// compressor of pixfold-unfold's default level, "igzip 1" for its level 1).
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#if defined(PIXFOLD_HAVE_ISAL)
#include <isa-l/igzip_lib.h>
#endif
#if defined(PIXFOLD_HAVE_LIBDEFLATE)
#include <libdeflate.h>
#endif

namespace {

uint32_t load_u32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

// The PNG's filtered rows: its IDAT data, inflated.
bool read_filtered(const char* path, std::vector<uint8_t>* raw) {
  std::ifstream in(path, std::ios::binary);
  std::vector<uint8_t> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (file.size() < 33) return false;
  uint32_t width = load_u32(&file[16]), height = load_u32(&file[20]);
  int channels = file[25] == 6 ? 4 : file[25] == 2 ? 3 : file[25] == 4 ? 2 : 1;
  size_t raw_size = size_t{height} * (1 + size_t{width} * channels * (file[24] / 8));
  std::vector<uint8_t> idat;
  for (size_t pos = 8; pos + 12 <= file.size();) {
    uint32_t length = load_u32(&file[pos]);
    if (pos + 12 + length > file.size()) break;
    if (std::memcmp(&file[pos + 4], "IDAT", 4) == 0) {
      idat.insert(idat.end(), file.begin() + pos + 8, file.begin() + pos + 8 + length);
    }
    pos += 12 + length;
  }
  raw->resize(raw_size);
  uLongf n = raw_size;
  return uncompress(raw->data(), &n, idat.data(), idat.size()) == Z_OK && n == raw_size;
}

using Deflate = std::function<size_t(const std::vector<uint8_t>&, std::vector<uint8_t>*)>;

size_t zlib_whole(const std::vector<uint8_t>& in, std::vector<uint8_t>* out, int level) {
  z_stream z = {};
  deflateInit2(&z, level, Z_DEFLATED, 15, 9, Z_FILTERED);
  out->resize(deflateBound(&z, in.size()));
  z.next_in = const_cast<uint8_t*>(in.data());
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = out->data();
  z.avail_out = static_cast<uInt>(out->size());
  deflate(&z, Z_FINISH);
  size_t n = z.total_out;
  deflateEnd(&z);
  return n;
}

// One piece of a stream cut into pieces: raw deflate primed with up to 32
// KiB before it, ended with a sync flush, or with the final block for the
// last piece.
size_t zlib_piece(const uint8_t* dict, size_t dict_size, const uint8_t* in, size_t size, bool last,
                  int level, uint8_t* out, size_t capacity) {
  z_stream z = {};
  deflateInit2(&z, level, Z_DEFLATED, -15, 9, Z_FILTERED);
  if (dict_size > 0) deflateSetDictionary(&z, dict, static_cast<uInt>(dict_size));
  z.next_in = const_cast<uint8_t*>(in);
  z.avail_in = static_cast<uInt>(size);
  z.next_out = out;
  z.avail_out = static_cast<uInt>(capacity);
  deflate(&z, last ? Z_FINISH : Z_SYNC_FLUSH);
  size_t n = z.total_out;
  deflateEnd(&z);
  return n;
}

#if defined(PIXFOLD_HAVE_ISAL)
uint32_t isal_buffer_size(int level) {
  return level == 1   ? ISAL_DEF_LVL1_DEFAULT
         : level == 2 ? ISAL_DEF_LVL2_DEFAULT
         : level == 3 ? ISAL_DEF_LVL3_DEFAULT
                      : ISAL_DEF_LVL0_DEFAULT;
}

size_t isal_piece(const uint8_t* dict, size_t dict_size, const uint8_t* in, size_t size, bool last,
                  int level, uint8_t* out, size_t capacity, bool zlib_wrapper) {
  std::vector<uint8_t> level_buffer(isal_buffer_size(level) + 1);
  isal_zstream z;
  isal_deflate_init(&z);
  z.level = static_cast<uint32_t>(level);
  z.level_buf = level_buffer.data();
  z.level_buf_size = static_cast<uint32_t>(level_buffer.size() - 1);
  z.gzip_flag = zlib_wrapper ? IGZIP_ZLIB : IGZIP_DEFLATE;
  if (dict_size > 0)
    isal_deflate_set_dict(&z, const_cast<uint8_t*>(dict), static_cast<uint32_t>(dict_size));
  z.flush = last ? NO_FLUSH : SYNC_FLUSH;
  z.end_of_stream = last ? 1 : 0;
  z.next_in = const_cast<uint8_t*>(in);
  z.avail_in = static_cast<uint32_t>(size);
  z.next_out = out;
  z.avail_out = static_cast<uint32_t>(capacity);
  isal_deflate(&z);
  return z.total_out;
}
#endif

// Two threads over pieces of piece_size bytes (2 MiB, as pixfold-unfold), the pieces dealt out in
// turn; the zlib header and Adler-32 around them.
size_t pieces_two_threads(const std::vector<uint8_t>& in, std::vector<uint8_t>* out,
                          size_t piece_size,
                          const std::function<size_t(const uint8_t*, size_t, const uint8_t*, size_t,
                                                     bool, uint8_t*, size_t)>& piece) {
  size_t count = (in.size() + piece_size - 1) / piece_size;
  size_t capacity = piece_size + piece_size / 8 + 4096;
  std::vector<std::vector<uint8_t>> outs(count, std::vector<uint8_t>(capacity));
  std::vector<size_t> sizes(count);
  auto work = [&](size_t first) {
    for (size_t i = first; i < count; i += 2) {
      size_t begin = i * piece_size;
      size_t size = std::min(piece_size, in.size() - begin);
      size_t dict = std::min<size_t>(begin, 32768);
      sizes[i] = piece(in.data() + begin - dict, dict, in.data() + begin, size, i + 1 == count,
                       outs[i].data(), capacity);
    }
  };
  uLong adler = 1;
  std::thread second([&] { work(1); });
  work(0);
  adler = adler32(adler, in.data(), static_cast<uInt>(in.size()));
  second.join();
  out->clear();
  out->push_back(0x78);
  out->push_back(0x01);
  for (size_t i = 0; i < count; i++)
    out->insert(out->end(), outs[i].begin(), outs[i].begin() + sizes[i]);
  for (int s = 24; s >= 0; s -= 8) out->push_back(static_cast<uint8_t>(adler >> s));
  return out->size();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s file.png [runs]\n", argv[0]);
    return 2;
  }
  int runs = argc > 2 ? std::atoi(argv[2]) : 5;
  std::vector<uint8_t> raw;
  if (!read_filtered(argv[1], &raw)) {
    std::fprintf(stderr, "%s: not a PNG whose IDAT data inflate\n", argv[1]);
    return 1;
  }
  std::printf("%s: %zu bytes of filtered rows\n", argv[1], raw.size());
  std::fflush(stdout);
  std::vector<std::pair<std::string, Deflate>> candidates;
  for (int level = 1; level <= 9; level++) {
    candidates.push_back({"zlib " + std::to_string(level), [level](const auto& in, auto* out) {
                            return zlib_whole(in, out, level);
                          }});
  }
  for (int level : {1, 3, 6}) {
    candidates.push_back(
        {"zlib " + std::to_string(level) + ", 2 threads", [level](const auto& in, auto* out) {
           return pieces_two_threads(in, out, 2 << 20,
                                     [level](const uint8_t* d, size_t ds, const uint8_t* p,
                                             size_t n, bool last, uint8_t* o, size_t cap) {
                                       return zlib_piece(d, ds, p, n, last, level, o, cap);
                                     });
         }});
  }
#if defined(PIXFOLD_HAVE_ISAL)
  for (int level = 0; level <= ISAL_DEF_MAX_LEVEL; level++) {
    candidates.push_back({"igzip " + std::to_string(level), [level](const auto& in, auto* out) {
                            out->resize(in.size() + in.size() / 8 + 4096);
                            return isal_piece(nullptr, 0, in.data(), in.size(), true, level,
                                              out->data(), out->size(), true);
                          }});
  }
  for (int level : {1, 3}) {
    candidates.push_back(
        {"igzip " + std::to_string(level) + ", 2 threads", [level](const auto& in, auto* out) {
           return pieces_two_threads(in, out, 2 << 20,
                                     [level](const uint8_t* d, size_t ds, const uint8_t* p,
                                             size_t n, bool last, uint8_t* o, size_t cap) {
                                       return isal_piece(d, ds, p, n, last, level, o, cap, false);
                                     });
         }});
  }
#endif
#if defined(PIXFOLD_HAVE_LIBDEFLATE)
  for (int level : {1, 3, 6, 9}) {
    candidates.push_back({"libdeflate " + std::to_string(level) + " (whole buffer)",
                          [level](const auto& in, auto* out) {
                            libdeflate_compressor* c = libdeflate_alloc_compressor(level);
                            out->resize(libdeflate_zlib_compress_bound(c, in.size()));
                            size_t n = libdeflate_zlib_compress(c, in.data(), in.size(),
                                                                out->data(), out->size());
                            libdeflate_free_compressor(c);
                            return n;
                          }});
  }
#endif
  std::vector<std::string> only(argv + std::min(argc, 3), argv + argc);
  std::vector<uint8_t> out;
  std::vector<uint8_t> check(raw.size());
  for (auto& [name, deflate_fn] : candidates) {
    if (!only.empty() && std::find(only.begin(), only.end(), name) == only.end()) continue;
    std::vector<double> ms;
    size_t size = 0;
    for (int r = 0; r < runs; r++) {
      auto start = std::chrono::steady_clock::now();
      size = deflate_fn(raw, &out);
      ms.push_back(
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
              .count());
    }
    // Every candidate's stream must give the rows back.
    uLongf n = check.size();
    bool good =
        uncompress(check.data(), &n, out.data(), size) == Z_OK && n == raw.size() && check == raw;
    std::sort(ms.begin(), ms.end());
    double median = ms[ms.size() / 2];
    std::printf("%-42s %8.1f ms %7.1f MB/s %10zu bytes%s\n", name.c_str(), median,
                raw.size() / median / 1e3, size, good ? "" : "  WRONG");
  }
  return 0;
}
