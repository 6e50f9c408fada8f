/*
 * Holds the usage text as GBK bytes and hands it to the platform layer, which does the writing and
 * the wait for a key.
 */
#include "pixfold/console.h"

#include <cstdio>
#include <cstring>

#include "platform/platform.h"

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
// The array has no terminating zero, so its length must travel with it. The header's extern
// declaration gives both constants external linkage, which const would otherwise deny them.
const size_t kUsageGbkSize = sizeof kUsageGbk;

void console_print_usage() {
  platform_write_gbk(kUsageGbk, kUsageGbkSize);
  std::fputc('\n', stdout);
  // Pushes buffered text out before the caller goes on to console_pause.
  std::fflush(stdout);
}

void console_pause() { platform_pause_after_usage(); }
