// The command-line conventions of the programs beside pixfold (which keeps
// its own interface): GNU-style options, errors on standard error with a
// pointer to --help, exit status 2 for a wrong command line.
//
// Each program describes its flags once, in a table of CommandLineFlag:
// the parser and the --help text both come from it, so a flag is added,
// renamed or explained in one place.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

// "program: " and the message (format with one %s for word) on standard
// error, then "Try 'program --help'."; returns 2, the exit status for it.
int command_line_error(const char* program, const char* format, const char* word);

// A finite decimal number filling the whole text.
bool command_line_number(const char* text, double* value);

// A whole number from low to high, written as command_line_number takes it.
bool command_line_whole(const char* text, int low, int high, int* value);

// A value a flag refuses: the message (a format with one %s) and its word.
// format null: the value was taken.
struct CommandLineRefusal {
  const char* format;
  const char* word;
};

enum CommandLineRole {
  command_line_set = 0,      // apply stores the value (or sets the switch)
  command_line_help = 1,     // prints the usage and ends the run with status 0
  command_line_version = 2,  // prints "program version" and ends with status 0
  command_line_ends = 3,     // "--": every later word is an operand (help only)
};

struct CommandLineFlag {
  const char* name;        // "--jobs"; "--" for the end of options
  const char* short_name;  // "-j", or null
  const char* value_name;  // "N" when the flag takes a value; null for a switch
  const char* help;        // --help's text; each '\n' starts a continued line
  int role;                // a CommandLineRole
  // For command_line_set: stores value (null for a switch) into the
  // program's options. name is the flag as the user wrote it ("-j" or
  // "--jobs"), for messages.
  CommandLineRefusal (*apply)(void* options, const char* name, const char* value);
};

// The apply of a switch: sets the bool member of the program's Options.
template <typename Options, bool Options::*member>
CommandLineRefusal command_line_switch(void* options, const char*, const char*) {
  static_cast<Options*>(options)->*member = true;
  return {nullptr, nullptr};
}

struct CommandLineProgram {
  const char* name;     // "pixfold-tree": messages, --version
  const char* version;  // printed by --version after the name
  const char* head;     // --help before the flags, ending with "Options:\n"
  const char* tail;     // --help after the flags
  const CommandLineFlag* flags;
  size_t flag_count;
};

// The --help text: head, a line per flag (continued lines below it, the
// texts in one column), tail.
std::string command_line_usage(const CommandLineProgram& program);

// Walks argv: options anywhere before "--", a value as the next word,
// after '=' (long options) or attached (-j4); a lone "-" is an operand.
// Each option goes through its flag's apply, each operand into operands.
// Returns -1 to go on, or the exit status: 0 after --help or --version
// (1 when standard output could not take them), 2 for a wrong command line
// (said on standard error).
int command_line_parse(const CommandLineProgram& program, int argc, char** argv, void* options,
                       std::vector<const char*>* operands);
