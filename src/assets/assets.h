// Loading the pictures of a tree pixfold-tree wrote, by their source names:
// the engine's side of OUT/pixfold-manifest.json. assets_open reads the
// manifest once, as strictly as pixfold-tree does; assets_load then gives
// the RGBA picture of a source whatever was done to it (folded into a
// stacked JPEG, or kept as the PNG), so that the engine need not know which.
//
// Nothing outside OUT is ever read: a source path that would leave it is
// refused, and so is an output that is a symbolic link or lies below one.
// The calls return an AssetsResult, never print and never throw.
// assets_load and assets_output may be called from several threads at once
// on one set (each thread has a JPEG decoder of its own).
#pragma once

#include <cstdint>

#include "unfold/unfold.h"

enum AssetsResult {
  assets_ok = 0,
  assets_bad_arguments = 1,        // a null pointer, or an unknown UnfoldColour
  assets_no_folder = 2,            // OUT cannot be opened as a folder
  assets_no_manifest = 3,          // OUT holds no pixfold-manifest.json
  assets_manifest_link = 4,        // the manifest is a symbolic link
  assets_manifest_unreadable = 5,  // the manifest is not a regular file or cannot be read
  assets_manifest_untrusted = 6,   // not a manifest pixfold-tree wrote (damaged, foreign, edited)
  assets_bad_source = 7,           // the source is not a plain relative path ("..", "/a", "a//b")
  assets_unknown_source = 8,       // the manifest has no entry for the source
  assets_failed_file = 9,          // pixfold-tree failed on the source: it has no output
  assets_not_picture = 10,         // the source was copied and is not a PNG
  assets_output_link = 11,         // the output, or a folder on its way, is a symbolic link
  assets_output_missing = 12,      // no regular file at the output's place
  assets_output_unreadable = 13,   // the output cannot be read
  assets_output_changed = 14,      // the output's size (bytes or pixels) is not the manifest's
  assets_damaged_output = 15,      // the output does not decode
  assets_no_memory = 16,           // a buffer could not be had
  assets_too_large = 17,           // the output, or its picture, is 2 GiB or more
};

struct AssetSet;

// Opens the tree at out_dir (a UTF-8 path; links in it are followed, as the
// user gave it) and reads its manifest. The set, with *result assets_ok;
// otherwise null with *result saying why (result may be null).
AssetSet* assets_open(const char* out_dir, int* result);

// The picture of source (a path relative to the tree's source folder,
// '/'-separated, as the manifest lists it) into *image, whose earlier
// contents are not looked at; colour is an UnfoldColour.
//   folded: exactly what unfold_file gives for the stacked JPEG;
//   kept (or a copied PNG): the PNG as png_rgba_decode reads every kind,
//     straight, or with unfold_premultiplied each colour ⌊A·C / 255⌋, the
//     rule the fold premultiplies by.
// On any result but assets_ok, image->pixels is null. Free the pixels with
// unfold_release.
int assets_load(const AssetSet* set, const char* source, int colour, UnfoldImage* image);

// The output of source, relative to OUT ("art/hero_png.jpg"); null for an
// unknown source and for a file pixfold-tree failed on. Lives as long as
// the set.
const char* assets_output(const AssetSet* set, const char* source);

// Frees the set; harmless with null.
void assets_close(AssetSet* set);

// A short English text for each result; never null.
const char* assets_error_text(int result);
