#include "tool/console.h"

#include <iconv.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

// "工具名称：Tessaro" / "使用说明：pixfold.exe a.png b.png c.png" /
// "(或可直接拖动多个png到图标上)" / "---" and the credit, in GBK.
const uint8_t kUsageGbk[] = {
    0xb9, 0xa4, 0xbe, 0xdf, 0xc3, 0xfb, 0xb3, 0xc6, 0xa3, 0xba, 'T',  'e',  's',  's',  'a',  'r',
    'o',  '\n', 0xca, 0xb9, 0xd3, 0xc3, 0xcb, 0xb5, 0xc3, 0xf7, 0xa3, 0xba, 'p',  'i',  'x',  'f',
    'o',  'l',  'd',  '.',  'e',  'x',  'e',  ' ',  'a',  '.',  'p',  'n',  'g',  ' ',  'b',  '.',
    'p',  'n',  'g',  ' ',  'c',  '.',  'p',  'n',  'g',  '\n', '(',  0xbb, 0xf2, 0xbf, 0xc9, 0xd6,
    0xb1, 0xbd, 0xd3, 0xcd, 0xcf, 0xb6, 0xaf, 0xb6, 0xe0, 0xb8, 0xf6, 'p',  'n',  'g',  0xb5, 0xbd,
    0xcd, 0xbc, 0xb1, 0xea, 0xc9, 0xcf, ')',  '\n', '-',  '-',  '-',  'p',  'i',  'x',  'f',  'o',
    'l',  'd',  ':',  ' ',  'P',  'N',  'G',  ' ',  'a',  'l',  'p',  'h',  'a',  ' ',  't',  'o',
    ' ',  's',  't',  'a',  'c',  'k',  'e',  'd',  ' ',  'J',  'P',  'E',  'G'};
const size_t kUsageGbkSize = sizeof kUsageGbk;

namespace {

// GBK to UTF-8 through glibc's iconv; false when the conversion is not
// available, so the caller falls back to the bytes as they stand.
bool write_as_utf8(const uint8_t* text, size_t size) {
  iconv_t converter = iconv_open("UTF-8", "GBK");
  if (converter == reinterpret_cast<iconv_t>(-1)) return false;
  char utf8[512];  // each GBK pair becomes at most 3 bytes
  static_assert(sizeof kUsageGbk * 3 / 2 <= sizeof utf8);
  char* in = const_cast<char*>(reinterpret_cast<const char*>(text));
  size_t in_left = size;
  char* out = utf8;
  size_t out_left = sizeof utf8;
  bool ok = iconv(converter, &in, &in_left, &out, &out_left) != static_cast<size_t>(-1);
  iconv_close(converter);
  if (ok) std::fwrite(utf8, 1, sizeof utf8 - out_left, stdout);
  return ok;
}

}  // namespace

void console_print_usage() {
  if (!isatty(STDOUT_FILENO) || !write_as_utf8(kUsageGbk, kUsageGbkSize)) {
    std::fwrite(kUsageGbk, 1, kUsageGbkSize, stdout);
  }
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

void console_pause() {
  if (!isatty(STDIN_FILENO)) return;
  std::fputs("Press any key to continue . . . ", stdout);
  std::fflush(stdout);
  termios saved;
  bool raw = tcgetattr(STDIN_FILENO, &saved) == 0;
  if (raw) {
    termios single_key = saved;
    single_key.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
    single_key.c_cc[VMIN] = 1;
    single_key.c_cc[VTIME] = 0;
    raw = tcsetattr(STDIN_FILENO, TCSANOW, &single_key) == 0;
  }
  char key;
  ssize_t got = read(STDIN_FILENO, &key, 1);
  (void)got;  // a key, end of input or an error all end the wait
  if (raw) tcsetattr(STDIN_FILENO, TCSANOW, &saved);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}
