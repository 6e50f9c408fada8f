// The command-line conventions of the programs beside pixfold (which keeps
// its own interface): GNU-style options, errors on standard error with a
// pointer to --help, exit status 2 for a wrong command line.
#pragma once

#include <string>

// Splits an option word: "--name=value" gives "--name" and "value", "-xVALUE"
// gives "-x" and "VALUE"; any other word is the name alone (value null).
void command_line_split(const char* word, std::string* name, const char** value);

// "program: " and the message (format with one %s for word) on standard
// error, then "Try 'program --help'."; returns 2, the exit status for it.
int command_line_error(const char* program, const char* format, const char* word);

// A finite decimal number filling the whole text.
bool command_line_number(const char* text, double* value);

// Walks the words of a command line: options anywhere before "--", a value
// as the next word, after '=' (long options) or attached (-oDIR).
struct CommandLine {
  int argc;
  char** argv;
  const char* program;  // for the messages
  int index;            // next word, from 1
  bool ended;           // "--" was seen: every word is an operand
};

enum CommandLineItem {
  command_line_end = 0,      // no words left
  command_line_operand = 1,  // *value is the word
  command_line_option = 2,   // *name is the option, *value its value or null
  command_line_wrong = 3,    // said so on standard error: exit with status 2
};

// takes_value tells the options that have a value; unknown options are the
// caller's to refuse.
int command_line_next(CommandLine* line, bool (*takes_value)(const std::string& name),
                      std::string* name, const char** value);
