// PNG codec: reading 8- and 16-bit non-interlaced PNG streams of colour types
// 0, 2, 4 and 6, and writing minimal PNG files (PNG, ISO/IEC 15948).
#pragma once

#include <cstddef>
#include <cstdint>

struct z_stream_s;

// Both callbacks follow fread/fwrite: size is always 1 from the codec, so
// count is a byte count. A null buffer asks the reader to skip count bytes.
typedef int32_t (*PngReadFunc)(void* buffer, uint32_t size, uint32_t count, void* handle);
typedef int32_t (*PngWriteFunc)(const void* data, uint32_t size, uint32_t count, void* handle);

// The process-wide allocator pair of the codec (png_init).
typedef void* (*PngAllocFunc)(uint32_t size);
typedef void (*PngFreeFunc)(void* block);

// One record per image being read or written; the caller owns it.
struct png_stream {
  z_stream_s* zstream;          // inflate state while decoding, owned by png_get_data
  PngReadFunc read_function;    // source of input bytes, or null
  PngWriteFunc write_function;  // sink of output bytes, or null
  void* handle;                 // passed to the callbacks; a FILE* when they are null
  uint8_t* raw_data;            // while decoding, the inflate window: the rows of inflated,
                                //   still filtered scanlines being reconstructed (all rows for
                                //   a small image or deflate window); else null
  uint32_t raw_size;            // while decoding, the whole image's filtered size, height ×
                                //   (1 + width × bytes_per_pixel), not the window's; else 0
  uint32_t width;               // pixels per row, from IHDR
  uint32_t height;              // rows, from IHDR
  uint8_t depth;                // bits per sample: 8 or 16 once opened
  uint8_t color_type;           // 0, 2, 4 or 6 once opened
  uint8_t compression_method;   // stored, never interpreted
  uint8_t filter_method;        // stored, never interpreted
  uint8_t interlace_method;     // 0 once opened
  uint8_t bytes_per_pixel;      // 1..8, from png_bytes_per_pixel
  uint8_t* chunk_buffer;        // one IDAT chunk's data; only grows
  uint32_t chunk_buffer_size;   // capacity of chunk_buffer in bytes
};

// Result codes; png_error_text gives each its fixed text.
enum PngResult {
  png_done = 1,
  png_ok = 0,
  png_file_error = -1,
  png_no_header = -2,
  png_read_failure = -3,
  png_end_of_file = -4,
  png_crc_error = -5,
  png_no_memory = -6,
  png_zlib_error = -7,
  png_bad_filter = -8,
  png_unsupported = -9,
  png_bad_arguments = -10,
};

// Sets the allocator pair for all later work; null stands for malloc / free.
int png_init(PngAllocFunc alloc, PngFreeFunc free);

// Reads the signature and the header; on 0 the header fields are set and the
// input stands just after the header chunk. Refuses (-9, after printing the
// offending field) every colour type but 0, 2, 4 and 6, depths other than 8
// and 16, and interlacing; -10 with neither callback nor handle.
int png_open_read(png_stream* stream, PngReadFunc read_function, void* handle);
// fopen(path, "rb"), then png_open_read. -1 when the file cannot be opened;
// a file whose header is refused is closed again (handle set to null).
int png_open_read_path(png_stream* stream, const char* path);

// Nothing is written until png_put_data. -10 with neither callback nor FILE.
int png_open_output(png_stream* stream, PngWriteFunc write_function, void* handle);
int png_open_output_path(png_stream* stream, const char* path);

// Closes the FILE of a stream opened by path: 0, or -1 when fclose reports
// that buffered bytes could not be written.
int png_close_handle(png_stream* stream);

const char* png_error_text(int code);

// PNG signature (PNG section 5.2): 137 80 78 71 13 10 26 10.
extern const uint8_t png_signature[8];

// With quiet set, the codec prints none of its lines on the calling thread
// (a failure then still gives its code). For work done ahead on another
// thread: a failure there is run again, not quiet, where its lines belong.
void png_set_quiet(bool quiet);
// True when a line was held back since png_set_quiet was last called.
bool png_quiet_held_back();
// False while the calling thread is quiet; it then notes that a line was
// held back. The image layer asks it too before printing a PNG's lines.
bool png_may_print();

// Decodes the image data of a stream opened for reading into buffer:
// height rows of width × bytes_per_pixel bytes, 16-bit samples least
// significant byte first. -9 when those sizes do not fit in 32 bits (nothing
// read); -7 when the image data end before every row is complete. Every
// buffer it makes is released before it returns.
int png_get_data(png_stream* stream, uint8_t* buffer);

// Row-by-row decoding, for callers that never hold the whole picture. The
// decoder asks for room for each strip of up to 8 rows (strip: count rows
// of width × bytes_per_pixel bytes, from row first), reconstructs them
// there, then hands them over (rows). A strip never crosses a multiple of 8
// rows. The strip's memory is free again once rows returns. A null consumer decodes and drops the
// rows.
struct PngRowConsumer {
  uint8_t* (*strip)(void* user, uint32_t first, uint32_t count);
  void (*rows)(void* user, uint32_t first, uint32_t count);
  void* user;
};

enum PngInflater {
  png_inflater_zlib = 0,  // zlib: the codes, texts and lines of png_get_data
  png_inflater_fast = 1,  // ISA-L where the build has it, else zlib
  // As png_inflater_fast, without the walk over the deflate block headers
  // that decides whether ISA-L's answer is zlib's: the caller runs that walk
  // itself (png_check_image_data, on another thread) over the same bytes,
  // and takes the decoding's result only when the walk gives png_ok;
  // otherwise the result is png_fast_refused.
  png_inflater_fast_unchecked = 2,
};

// The fast pass prints nothing and gives up on anything short of a clean
// image; the caller then starts again from the same input with zlib, so
// that every failure is reported as zlib reports it.
constexpr int png_fast_refused = 2;

// Decodes the image data of a stream opened for reading, as png_get_data
// does (same codes), into the consumer's strips. Rows arrive in order; a
// failure may come after rows were delivered, and the rows after a bad
// filter byte are not delivered. With png_inflater_fast the result may be
// png_fast_refused.
int png_decode_rows(png_stream* stream, const PngRowConsumer* consumer, int inflater);

// The fast pass's walk over the block headers of the image data, apart from
// the decoding: data holds the rest of a PNG file from where
// png_decode_rows starts reading (just after IHDR), through a MemorySource
// (whose chunks it meets as that decoding does). png_ok when the fast
// pass may trust ISA-L for these bytes (the walk saw the final block end, or
// there is no image data);
// png_fast_refused otherwise, and always in a build without the fast pass.
// Only meaningful beside a png_inflater_fast_unchecked decoding of the same
// bytes, combined by png_fast_result_after_walk: when that decoding
// succeeded it has already read and checked every chunk this walk reads.
int png_check_image_data(const uint8_t* data, size_t size);

// The result of a png_inflater_fast_unchecked decoding, given its walk's:
// the decoding's own result only when the walk gives png_ok.
inline int png_fast_result_after_walk(int decoded, int walked) {
  return walked == png_ok ? decoded : png_fast_refused;
}

// True when png_inflater_fast uses ISA-L.
bool png_fast_inflater_available();

// Writes a whole image (signature, IHDR, one IDAT of unfiltered rows, IEND)
// in nine writes. 0; -9 for an unknown colour type or sizes beyond 32 bits,
// -10 without pixels or sink, -6 / -7 when an allocation or compress fails
// (all four before anything is written); -1 at the first short write, after
// which nothing more is written.
int png_put_data(png_stream* stream, uint32_t width, uint32_t height, uint8_t depth,
                 uint8_t color_type, const uint8_t* pixels);

// Highest zlib level png_write_filtered takes (zlib's own range is 0..9).
constexpr int kPngMaxLevel = 9;

// Writes a whole image with filtered rows at a chosen zlib level: the PNG a
// program hands to people, where png_put_data's unfiltered single IDAT is
// the image layer's fixed format. Each row takes the filter type (PNG
// section 9.2) whose output has the smallest sum of magnitudes (the
// heuristic of PNG section 12.8), and the zlib stream is written in IDAT
// chunks of at most 256 KiB as it is produced, so the only working memory is
// a few rows and zlib's own. depth 8 only; colour types 0, 2, 4, 6.
// 0; -9 for another depth or colour type, or sizes beyond 32 bits; -10 for
// a level outside 0..9, no pixels or no sink; -6 / -7 when memory is short
// or zlib cannot start (both before anything is written), -7 also should
// deflate fail midway; -1 at the first short write, after which nothing
// more is written.
int png_write_filtered(png_stream* stream, uint32_t width, uint32_t height, uint8_t color_type,
                       const uint8_t* pixels, int level);

// ---- Filtered rows as they come ------------------------------------------

// The compressors a PngRowWriter can use. Both write a zlib stream any
// inflater reads; their bytes differ.
enum PngDeflate {
  png_deflate_zlib = 0,  // zlib, Z_FILTERED, memory level 9: levels 0..9
  png_deflate_isal = 1,  // ISA-L's igzip, where the build has it: levels 0..3
  // zlib as png_deflate_zlib, on two threads over 2 MiB pieces of the data
  // (one thread when the system gives no second one; the same bytes):
  // levels 0..9, files a few hundredths of a percent larger.
  png_deflate_zlib_pieces = 2,
};
// True when the build has that compressor and it takes that level.
bool png_deflate_available(int deflate_kind, int level);

struct PngDeflater;  // the compressor's state, inside the encoder

// png_write_filtered for a picture that arrives a few rows at a time: the
// same filters, the same chunks, and with png_deflate_zlib the same bytes.
struct PngRowWriter {
  png_stream* stream;
  PngDeflater* deflater;     // owned until finish or abort
  uint8_t* candidates;       // five filtered rows behind their filter bytes, then the previous row
  uint8_t* previous;         // the last row written (zeros before the first), inside candidates
  uint32_t row_length;       // bytes per row: width × bytes per pixel
  uint32_t rows_left;        // rows still to come
  uint32_t bytes_per_pixel;  // 1..4
  uint8_t* idat;             // compressed bytes of the IDAT chunk being filled, owned
  uint32_t idat_filled;      // bytes in idat
  int result;                // png_ok until the first failure, which every later call returns
};
// Checks as png_write_filtered does (-9, -10 for a compressor or level the
// build lacks, -6, -7), then writes the signature and the header.
int png_rows_begin(PngRowWriter* writer, png_stream* stream, uint32_t width, uint32_t height,
                   uint8_t color_type, int deflate_kind, int level);
// count rows of row_length bytes each, one after the other at rows.
int png_rows_write(PngRowWriter* writer, const uint8_t* rows, uint32_t count);
// Ends the zlib stream and writes the last IDAT and IEND; -10 when rows are
// missing. Frees the working memory whatever the result.
int png_rows_finish(PngRowWriter* writer);
// Frees the working memory without ending the file (after a failure).
void png_rows_abort(PngRowWriter* writer);
