// The programs' output-name rules, side by side (tests/names_test.cpp shows
// them on the same inputs):
//
//   input       pixfold          pixfold-unfold (output, original)   pixfold-tree
//   a.png       a_png.jpg        a_unfolded.png, a.png               a_png.jpg
//   .png        _png.jpg         _unfolded.png, .png                 .png_png.jpg
//   a_png.jpg   a_png_png.jpg    a_unfolded.png, a.png               (not a PNG)
//
// Why they differ. pixfold's rule is the one its manual has always
// documented: the last extension of any name goes, whatever its letter
// case, a leading dot included (".png" becomes "_png.jpg"), and '\'
// separates folders on Windows because the name is a path the user typed.
// pixfold-unfold undoes pixfold's name first ("_png.jpg" off the end) so a
// round trip comes back to "a_unfolded.png" beside "a.png". pixfold-tree
// names outputs inside a mirror where every name must stay distinct and
// recognisable: it never takes a leading dot for an extension's, so a
// hidden file stays hidden and keeps its whole name (".png" becomes
// ".png_png.jpg"), and its paths are always '/'-separated, relative to SRC.
#pragma once

#include <cstddef>
#include <string>

// pixfold: "<path without its last extension>_png.jpg" into output
// (capacity bytes): "art/hero.png" → "art/hero_png.jpg". Returns false,
// writing nothing usable, when it would not fit.
bool convert_output_name(const char* path, char* output, size_t capacity);

// pixfold-unfold's output: a trailing "_png.jpg" becomes "_unfolded.png";
// any other name loses its last extension and gets "_unfolded.png"
// ("hero_png.jpg" → "hero_unfolded.png", "x.jpeg" → "x_unfolded.png"). With
// an output folder (null or empty for none) the file name goes into that
// folder. False when it does not fit in capacity bytes.
bool unfold_output_name(const char* input, const char* output_dir, char* output, size_t capacity);

// pixfold-unfold's original PNG beside a stacked JPEG: "hero_png.jpg" →
// "hero.png", any other name its last extension replaced by ".png". False
// when it does not fit.
bool unfold_original_name(const char* input, char* output, size_t capacity);

// pixfold-tree: rel ('/'-separated, relative to SRC) with the extension of
// its last component turned into "_png.jpg" ("art/x.png" → "art/x_png.jpg");
// a component without one, or whose only dot leads it, keeps its whole name
// (".png" → ".png_png.jpg").
std::string tree_folded_name(const std::string& rel);
