// The program's entry on POSIX systems: the shell has already split the
// command line and expanded its wildcards, and file names are bytes (UTF-8
// in practice), so the words go to the program as they are.
#include "platform/platform.h"

int main(int argc, char** argv) { return tool_main(argc, argv); }
