// The program's entry on Windows. The command line arrives as one UTF-16
// string; it is split into words and its wildcards are expanded here, and
// each word is handed on as UTF-8, so names outside the console's code page
// arrive intact.
//
// The expansion is the one Windows console programs have long had from their
// runtime's start-up: a word with '*' or '?' outside double quotes becomes
// the names of the files it matches (with the word's folder in front), a
// word that matches nothing stays as it was, and '[' is an ordinary
// character. It is done here rather than by the runtime (MinGW-w64's
// _dowildcard switch) because runtimes differ on quoted words: some expand
// "*.png" too, which leaves no way to name a file literally.
#include <windows.h>

#include <string>
#include <vector>

#include "platform/platform.h"

namespace {

struct CommandWord {
  std::wstring text;  // the word with its quotes and escapes resolved
  bool wild;          // holds '*' or '?' outside double quotes
};

bool is_blank(wchar_t c) { return c == L' ' || c == L'\t'; }

// Splits a command line by the rules of the Microsoft C runtime: blanks
// separate words outside double quotes; 2n backslashes before a quote give n
// backslashes and the quote opens or closes a quoted part, 2n + 1 give n
// backslashes and a literal quote; "" inside quotes is a literal quote;
// other backslashes are literal. The program's name, first, ends at the
// first blank outside quotes and knows no escapes.
std::vector<CommandWord> split_command_line(const wchar_t* p) {
  std::vector<CommandWord> words;
  CommandWord name = {L"", false};
  bool quoted = false;
  for (; *p != L'\0' && (quoted || !is_blank(*p)); p++) {
    if (*p == L'"') {
      quoted = !quoted;
    } else {
      name.text += *p;
    }
  }
  words.push_back(name);
  for (;;) {
    while (is_blank(*p)) p++;
    if (*p == L'\0') break;
    CommandWord word = {L"", false};
    quoted = false;
    while (*p != L'\0' && (quoted || !is_blank(*p))) {
      if (*p == L'\\') {
        size_t backslashes = 0;
        for (; *p == L'\\'; p++) backslashes++;
        if (*p == L'"') {
          word.text.append(backslashes / 2, L'\\');
          if (backslashes % 2 == 1) word.text += *p++;
        } else {
          word.text.append(backslashes, L'\\');
        }
      } else if (*p == L'"') {
        if (quoted && p[1] == L'"') {
          word.text += L'"';
          p += 2;
        } else {
          quoted = !quoted;
          p++;
        }
      } else {
        if (!quoted && (*p == L'*' || *p == L'?')) word.wild = true;
        word.text += *p++;
      }
    }
    words.push_back(word);
  }
  return words;
}

// Appends the names a wild word matches, in the order the system lists them,
// or the word itself when it matches nothing.
void expand_word(const CommandWord& word, std::vector<std::wstring>* names) {
  if (!word.wild) {
    names->push_back(word.text);
    return;
  }
  size_t folder_end = word.text.find_last_of(L"\\/:");
  std::wstring folder =
      folder_end == std::wstring::npos ? L"" : word.text.substr(0, folder_end + 1);
  size_t before = names->size();
  WIN32_FIND_DATAW found;
  HANDLE search = FindFirstFileW(word.text.c_str(), &found);
  if (search != INVALID_HANDLE_VALUE) {
    do {
      std::wstring name = found.cFileName;
      if (name != L"." && name != L"..") names->push_back(folder + name);
    } while (FindNextFileW(search, &found));
    FindClose(search);
  }
  if (names->size() == before) names->push_back(word.text);
}

std::string to_utf8(const std::wstring& wide) {
  if (wide.empty()) return std::string();
  int count = static_cast<int>(wide.size());
  int size = WideCharToMultiByte(CP_UTF8, 0, wide.data(), count, nullptr, 0, nullptr, nullptr);
  if (size <= 0) return std::string();
  std::string utf8(static_cast<size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), count, utf8.data(), size, nullptr, nullptr);
  return utf8;
}

}  // namespace

// wmain (with -municode) keeps the runtime's start-up wide; the words are
// taken from the command line itself, which still shows the quotes.
int wmain(int, wchar_t**) {
  std::vector<std::wstring> names;
  for (const CommandWord& word : split_command_line(GetCommandLineW())) {
    if (names.empty()) {
      names.push_back(word.text);  // the program's own name is never expanded
    } else {
      expand_word(word, &names);
    }
  }
  std::vector<std::string> words;
  words.reserve(names.size());
  for (const std::wstring& name : names) words.push_back(to_utf8(name));
  std::vector<char*> argv;
  argv.reserve(words.size() + 1);
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  return tool_main(static_cast<int>(words.size()), argv.data());
}
