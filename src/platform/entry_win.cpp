// The program's entry on Windows. The wide-character entry point (linked
// with -municode) receives the command line as UTF-16, so names outside the
// console's code page arrive intact; each word is handed on as UTF-8.
#include <windows.h>

#include <string>
#include <vector>

#include "platform/platform.h"

// MinGW-w64's start-up code reads this switch: set, the runtime expands the
// wildcards of the command line before wmain runs. A word with '*' or '?'
// outside double quotes becomes the names of the files it matches, a word
// that matches nothing stays as it was, and '[' is an ordinary character.
extern "C" {
int _dowildcard = -1;
}

namespace {

std::string to_utf8(const wchar_t* wide) {
  int size = WideCharToMultiByte(CP_UTF8, 0, wide, -1, nullptr, 0, nullptr, nullptr);
  if (size <= 1) return std::string();
  std::string utf8(static_cast<size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide, -1, utf8.data(), size, nullptr, nullptr);
  utf8.resize(static_cast<size_t>(size) - 1);
  return utf8;
}

}  // namespace

int wmain(int argc, wchar_t** wide_argv) {
  std::vector<std::string> words;
  words.reserve(static_cast<size_t>(argc));
  for (int i = 0; i < argc; i++) words.push_back(to_utf8(wide_argv[i]));
  std::vector<char*> argv;
  argv.reserve(words.size() + 1);
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  return tool_main(argc, argv.data());
}
