#include "util/command_line.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

void command_line_split(const char* word, std::string* name, const char** value) {
  *name = word;
  *value = nullptr;
  if (word[0] != '-' || word[1] == '\0') return;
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

int command_line_error(const char* program, const char* format, const char* word) {
  std::fprintf(stderr, "%s: ", program);
  std::fprintf(stderr, format, word);
  std::fprintf(stderr, "\nTry '%s --help'.\n", program);
  return 2;
}

bool command_line_number(const char* text, double* value) {
  char* end = nullptr;
  double v = std::strtod(text, &end);
  if (end == text || *end != '\0' || !std::isfinite(v)) return false;
  *value = v;
  return true;
}

int command_line_next(CommandLine* line, bool (*takes_value)(const std::string& name),
                      std::string* name, const char** value) {
  for (;;) {
    if (line->index >= line->argc) return command_line_end;
    const char* word = line->argv[line->index++];
    if (line->ended || word[0] != '-' || word[1] == '\0') {
      *value = word;
      return command_line_operand;
    }
    if (std::strcmp(word, "--") == 0) {
      line->ended = true;
      continue;
    }
    command_line_split(word, name, value);
    bool wants = takes_value(*name);
    if (wants && *value == nullptr) {
      if (line->index >= line->argc) {
        command_line_error(line->program, "option '%s' needs a value", name->c_str());
        return command_line_wrong;
      }
      *value = line->argv[line->index++];
    } else if (!wants && *value != nullptr) {
      if (name->size() == 2) {
        command_line_error(line->program, "unknown option '%s'", word);
      } else {
        command_line_error(line->program, "option '%s' takes no value", name->c_str());
      }
      return command_line_wrong;
    }
    return command_line_option;
  }
}
