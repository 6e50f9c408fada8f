/*
 * Writes files through a temporary one, with open telling whether there is still one to finish.
 */
#include "pixfold-tree/tree_output.h"

bool tree_output_begin(const char* target, TreeOutput* output) {
  output->open = platform_temp_create(target, &output->temp);
  return output->open;
}

bool tree_output_end(TreeOutput* output, const char* target, bool keep) {
  if (!output->open) return false;
  output->open = false;
  // Flushing brings out write errors still held back by the buffer; a failure here discards the
  // file.
  bool flushed = keep && std::fflush(output->temp.file) == 0 && std::ferror(output->temp.file) == 0;
  return platform_temp_finish(&output->temp, target, flushed);
}

bool tree_output_write(const char* target, const uint8_t* data, size_t size) {
  TreeOutput output;
  if (!tree_output_begin(target, &output)) return false;
  // An empty file needs no fwrite, so data is not read.
  bool put = size == 0 || std::fwrite(data, 1, size, output.temp.file) == size;
  return tree_output_end(&output, target, put);
}
