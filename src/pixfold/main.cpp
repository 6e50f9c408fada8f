// pixfold: every 8-bit RGB or RGBA PNG named on the command line becomes
// "<name>_png.jpg" beside it, premultiplied colour above and alpha below.
//
// Exit status: 0 when every path was converted and written (or after the
// usage text), 1 when any path failed.
#include "convert/convert.h"
#include "pixfold/batch.h"
#include "pixfold/console.h"
#include "platform/platform.h"

int tool_main(int argc, char** argv) {
  platform_install_interrupt_cleanup();
  if (argc <= 1) {
    console_print_usage();
    console_pause();
    return 0;
  }
  int failed = convert_batch(argc - 1, argv + 1);
  platform_before_exit(failed != 0);
  return failed;
}
