// Output naming: cutting the last extension off a path.
#pragma once

// Copies source into destination without its last extension: the text from
// the last dot on. The last character is never taken as the dot (so "name."
// keeps its dot), and the scan stops at a folder separator, so a dot in a folder name is
// never an extension ("a.b/c" stays "a.b/c"; on Windows '\' separates
// folders too). The destination needs room for strlen(source) + 1 bytes.
// Returns 0.
int strip_extension(char* destination, const char* source);

// The file name at the end of a path: what follows its last folder
// separator, or the whole path when it has none ("art/hero.png" → "hero.png").
const char* path_file_name(const char* path);
