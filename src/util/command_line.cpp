/*
 * Turns argument words into calls on a program's flag table, and formats the help from the same
 * table. command_line_parse takes the words in order: split separates a name from an attached
 * value, find looks it up, and the flag's apply writes into the caller's options. The first error,
 * help or version flag ends the walk, leaving the options applied before it in place. The number
 * parsers take no part in the walk.
 */
#include "util/command_line.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// The column where --help's texts begin: "  -o, --output-dir DIR  " is the
// longest left side the programs have.
constexpr size_t kHelpColumn = 24;

// Splits an option word: "--name=value" gives "--name" and "value", "-xVALUE"
// gives "-x" and "VALUE"; any other word is the name alone (value null).
void split(const char* word, std::string* name, const char** value) {
  *name = word;
  *value = nullptr;
  // The caller passes only words that start with '-' and have a second character, so word[1] and
  // word[2] are within the string. "--jobs=" yields an empty value, not null, and so counts as a
  // value given.
  if (word[1] == '-') {
    if (const char* equals = std::strchr(word, '=')) {
      name->assign(word, static_cast<size_t>(equals - word));
      *value = equals + 1;
    }
  } else if (word[2] != '\0') {
    name->assign(word, 2);
    *value = word + 2;
  }
}

const CommandLineFlag* find(const CommandLineProgram& p, const std::string& name) {
  for (size_t i = 0; i < p.flag_count; i++) {
    const CommandLineFlag& f = p.flags[i];
    // "--=x" splits into the name "--"; skipping the entry makes that an unknown option.
    if (f.role == command_line_ends) continue;
    if (name == f.name || (f.short_name != nullptr && name == f.short_name)) return &f;
  }
  return nullptr;
}

// Output may sit in stdio's buffer, so only the flush shows whether it could be written; a failure
// becomes exit status 1.
int print(const std::string& text) {
  std::fputs(text.c_str(), stdout);
  return std::fflush(stdout) == 0 && !std::ferror(stdout) ? 0 : 1;
}

}  // namespace

int command_line_error(const char* program, const char* format, const char* word) {
  std::fprintf(stderr, "%s: ", program);
  std::fprintf(stderr, format, word);
  std::fprintf(stderr, "\nTry '%s --help'.\n", program);
  return 2;
}

bool command_line_number(const char* text, double* value) {
  char* end = nullptr;
  double v = std::strtod(text, &end);
  // These refuse, in order, text without a number, trailing characters as in "4x", and "inf",
  // "nan" or an overflow such as "1e999".
  if (end == text || *end != '\0' || !std::isfinite(v)) return false;
  *value = v;
  return true;
}

bool command_line_whole(const char* text, int low, int high, int* value) {
  double v = 0;
  // The range test comes before the cast because converting a double outside int's range is
  // undefined. "4.0" passes, "4.5" does not.
  if (!command_line_number(text, &v) || v < low || v > high || v != std::floor(v)) return false;
  *value = static_cast<int>(v);
  return true;
}

std::string command_line_usage(const CommandLineProgram& p) {
  std::string text = p.head;
  for (size_t i = 0; i < p.flag_count; i++) {
    const CommandLineFlag& f = p.flags[i];
    std::string left = "  ";
    left += f.short_name != nullptr ? std::string(f.short_name) + ", " : "    ";
    left += f.name;
    if (f.value_name != nullptr) left = left + " " + f.value_name;
    // "  -j, --jobs N" is 14 characters and gets 10 spaces; a left side over 22 gets two and
    // pushes its text right.
    left.append(left.size() + 2 > kHelpColumn ? 2 : kHelpColumn - left.size(), ' ');
    text += left;
    for (const char* h = f.help; *h != '\0'; h++) {
      text += *h;
      if (*h == '\n') text.append(kHelpColumn, ' ');
    }
    text += '\n';
  }
  return text + p.tail;
}

int command_line_parse(const CommandLineProgram& p, int argc, char** argv, void* options,
                       std::vector<const char*>* operands) {
  bool ended = false;
  std::string name;
  for (int i = 1; i < argc; i++) {
    const char* word = argv[i];
    if (ended || word[0] != '-' || word[1] == '\0') {
      operands->push_back(word);
      continue;
    }
    if (std::strcmp(word, "--") == 0) {
      ended = true;
      continue;
    }
    const char* value = nullptr;
    split(word, &name, &value);
    const CommandLineFlag* flag = find(p, name);
    if (flag == nullptr) {
      // "-x5" is shown whole: it may be meant as a word, not as -x.
      bool short_word = name.size() == 2 && value != nullptr;
      return command_line_error(p.name, "unknown option '%s'", short_word ? word : name.c_str());
    }
    if (flag->value_name != nullptr && value == nullptr) {
      if (i + 1 >= argc) {
        return command_line_error(p.name, "option '%s' needs a value", name.c_str());
      }
      // The next word is taken whatever it looks like: in "-o -x", "-x" is the value.
      value = argv[++i];
    } else if (flag->value_name == nullptr && value != nullptr) {
      if (name.size() == 2) return command_line_error(p.name, "unknown option '%s'", word);
      return command_line_error(p.name, "option '%s' takes no value", name.c_str());
    }
    if (flag->role == command_line_help) return print(command_line_usage(p));
    if (flag->role == command_line_version) {
      return print(std::string(p.name) + " " + p.version + "\n");
    }
    CommandLineRefusal refusal = flag->apply(options, name.c_str(), value);
    if (refusal.format != nullptr) return command_line_error(p.name, refusal.format, refusal.word);
  }
  return -1;
}
