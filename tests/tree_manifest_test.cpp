/*
 * Checks the manifest code from both sides: parsing text into a TreeManifest, and turning a
 * TreeManifest back into text through a string, a file or a callback. The parsing tests mostly
 * make one edit to a valid sample text and look at what comes back; the writing tests build
 * entries in memory with small helpers and compare the text, or parse it again. Reader and writers
 * are held to the same rules, so a value one side refuses tends to appear in the other side's
 * table as well. Path rules and the single-entry JSON line have tests of their own.
 */
#include "tree/tree_manifest.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "util/utf8.h"

namespace {

// A manifest as pixfold-tree writes it: a folded file (exact alpha), a file
// that failed before it was hashed, a copied one. Each case below changes it
// in one place.
const char kGood[] =
    "{\"version\":1,\"files\":[\n"
    "{\"source\":\"art/hero.png\",\"output\":\"art/hero_png.jpg\",\"action\":\"folded\","
    "\"width\":64,\"height\":48,\"source_bytes\":13170,\"output_bytes\":3848,"
    "\"psnr_colour\":27.0042,\"psnr_alpha\":null,"
    "\"sha256\":\"04df162db97fc3e27f0b61d839f20d0b28e43432b39db1848d067d6ce5d9c57b\","
    "\"error\":null},\n"
    "{\"source\":\"broken.png\",\"output\":null,\"action\":\"failed\",\"width\":null,"
    "\"height\":null,\"source_bytes\":10,\"output_bytes\":0,\"psnr_colour\":null,"
    "\"psnr_alpha\":null,\"sha256\":null,\"error\":\"cannot read file\"},\n"
    "{\"source\":\"readme.txt\",\"output\":\"readme.txt\",\"action\":\"copied\",\"width\":null,"
    "\"height\":null,\"source_bytes\":6,\"output_bytes\":6,\"psnr_colour\":null,"
    "\"psnr_alpha\":null,"
    "\"sha256\":\"5891b5b522d5df086d0ff0b110fbd9d21bb4fc7163af34d08286a2e846f6be03\","
    "\"error\":null}\n"
    "]}\n";

// Shared by the parsing and writing tests: it is the hash of the first entry in kGood, and
// folded_entry() uses it too. The copy inside kGood is typed out separately, so changing one means
// changing the other.
const std::string kHashA = "04df162db97fc3e27f0b61d839f20d0b28e43432b39db1848d067d6ce5d9c57b";
// The hash of the copied entry in kGood. The case that sets that hash to null builds its search
// text from this constant, so it must stay equal to the one in the sample.
const std::string kHashB = "5891b5b522d5df086d0ff0b110fbd9d21bb4fc7163af34d08286a2e846f6be03";

// One replacement in kGood. Because only the first occurrence changes, "from" must hold enough
// context to reach the intended entry: "error":null} followed by a newline and ] is found only at
// the last entry, while "error":null alone would hit the first.
struct Edit {
  const char* name;
  std::string from;  // replaced where it first occurs in kGood
  std::string to;
};

// kGood with one edit; a "from" that is not there fails the test, so that no
// case passes by leaving the text as it was.
std::string edited(const Edit& edit) {
  // A fresh copy for each call, so edits never add up from one case to the next.
  std::string text = kGood;
  size_t at = text.find(edit.from);
  // EXPECT and not ASSERT: the fatal macros return without a value, which does not compile in a
  // function that returns a string.
  EXPECT_NE(at, std::string::npos) << edit.name << ": '" << edit.from << "' not in the manifest";
  // string::replace throws out_of_range for npos, so after the failure above the text goes back
  // unchanged and the remaining cases still run.
  if (at != std::string::npos) text.replace(at, edit.from.size(), edit.to);
  return text;
}

// Hands over pointer and length, as the parser takes them.
bool parses(const std::string& text, TreeManifest* manifest) {
  return tree_manifest_parse(text.data(), text.size(), manifest);
}

// Fixes how null is read, field by field: a null output, hash or error becomes an empty string,
// null width and height clear has_size, and two null figures clear has_psnr. A single null figure
// beside a number means infinity instead.
TEST(TreeManifestParse, ReadsTheWritersManifest) {
  TreeManifest m;
  ASSERT_TRUE(parses(kGood, &m));
  EXPECT_FALSE(m.has_options);
  EXPECT_TRUE(m.removing.empty());
  // Fatal, because the lines below index the entries.
  ASSERT_EQ(m.entries.size(), 3u);
  const TreeEntry& folded = m.entries[0];
  EXPECT_EQ(folded.source, "art/hero.png");
  EXPECT_EQ(folded.output, "art/hero_png.jpg");
  EXPECT_EQ(folded.action, tree_action_folded);
  EXPECT_TRUE(folded.has_size);
  EXPECT_EQ(folded.width, 64u);
  EXPECT_EQ(folded.height, 48u);
  EXPECT_EQ(folded.source_bytes, 13170u);
  EXPECT_EQ(folded.output_bytes, 3848u);
  // One number is enough: the colour figure is 27.0042 and alpha is null, so the entry has figures
  // and the null is read as a value.
  EXPECT_TRUE(folded.has_psnr);
  EXPECT_DOUBLE_EQ(folded.psnr_colour, 27.0042);
  EXPECT_TRUE(std::isinf(folded.psnr_alpha));  // null: an exact fold
  EXPECT_EQ(folded.sha256, kHashA);
  EXPECT_EQ(folded.error, "");
  const TreeEntry& failed = m.entries[1];
  EXPECT_EQ(failed.action, tree_action_failed);
  EXPECT_EQ(failed.output, "");
  EXPECT_FALSE(failed.has_size);
  EXPECT_EQ(failed.sha256, "");  // null: never hashed
  EXPECT_EQ(failed.error, "cannot read file");
  EXPECT_EQ(m.entries[2].action, tree_action_copied);
  EXPECT_FALSE(m.entries[2].has_psnr);
  EXPECT_EQ(m.entries[2].sha256, kHashB);
}

// Each refused text is a manifest with one fault; any one of them makes the
// whole manifest untrusted, and nothing of it is handed back.
TEST(TreeManifestParse, RefusesEachFault) {
  // Brackets that balance, 100 opened and 100 closed, so the text is well-formed JSON and only its
  // depth can be the reason for refusal, even under a key the reader would otherwise skip.
  std::string deep = std::string(100, '[') + std::string(100, ']');
  // Each row is a name for the failure message, the text to find and its replacement. Several rows
  // sit just past a limit: width 2147483648 is 2^31, one more than the 2147483647 that
  // folded_entry() writes, and 18446744073709551616 is 2^64, one more than the largest 64-bit
  // count. Others keep the rest valid on purpose: the duplicate output leaves the sources distinct
  // and sorted, so only the output can be at fault.
  const Edit cases[] = {
      // Paths: normalised, relative, '/'-separated, as the walk names them.
      {"NUL in output", "\"art/hero_png.jpg\"", "\"art/hero_png.jpg\\u0000\""},
      {"..", "\"output\":\"readme.txt\"", "\"output\":\"../readme.txt\""},
      {".. inside", "\"output\":\"readme.txt\"", "\"output\":\"a/../readme.txt\""},
      {".", "\"output\":\"readme.txt\"", "\"output\":\"./readme.txt\""},
      {"absolute", "\"output\":\"readme.txt\"", "\"output\":\"/readme.txt\""},
      {"empty component", "\"art/hero_png.jpg\"", "\"art//hero_png.jpg\""},
      {"trailing slash", "\"art/hero_png.jpg\"", "\"art/\""},
      {"DEL in source", "\"source\":\"readme.txt\"", "\"source\":\"readme\\u007f.txt\""},
      {"tab in source", "\"source\":\"readme.txt\"", "\"source\":\"readme\\t.txt\""},
      {"empty source", "\"source\":\"art/hero.png\"", "\"source\":\"\""},
      {"source null", "\"source\":\"art/hero.png\"", "\"source\":null"},
      // UTF-8, raw and escaped.
      {"raw 0xFF", "\"source\":\"readme.txt\"", "\"source\":\"readme\xff.txt\""},
      {"raw overlong", "\"source\":\"readme.txt\"", "\"source\":\"readme\xc0\xae.txt\""},
      {"raw surrogate", "\"source\":\"readme.txt\"", "\"source\":\"readme\xed\xa0\x80.txt\""},
      {"raw cut short", "\"source\":\"readme.txt\"", "\"source\":\"readme\xe2\x82.txt\""},
      {"lone high surrogate", "\"source\":\"readme.txt\"", "\"source\":\"readme\\ud800.txt\""},
      {"lone low surrogate", "\"source\":\"readme.txt\"", "\"source\":\"readme\\udc00.txt\""},
      {"high then not low", "\"source\":\"readme.txt\"", "\"source\":\"r\\ud800\\u0041.txt\""},
      {"raw control", "\"cannot read file\"", "\"cannot\tread file\""},
      {"byte order mark", "{\"version\"", "\xef\xbb\xbf{\"version\""},
      // Order and uniqueness.
      {"duplicate source", "\"source\":\"readme.txt\"", "\"source\":\"broken.png\""},
      {"unsorted", "\"source\":\"art/hero.png\"", "\"source\":\"zz.png\""},
      {"duplicate output", "\"output\":\"readme.txt\"", "\"output\":\"art/hero_png.jpg\""},
      // sha256.
      {"empty hash", "\"sha256\":null", "\"sha256\":\"\""},
      {"null hash, not failed", "\"sha256\":\"" + kHashB + "\"", "\"sha256\":null"},
      {"uppercase hash", "04df162d", "04DF162D"},
      {"63 digits", "\"04df162d", "\"4df162d"},
      {"65 digits", "\"04df162d", "\"004df162d"},
      // Keys: exactly these, in this order.
      {"unknown entry key", "\"error\":null}\n]", "\"error\":null,\"extra\":1}\n]"},
      {"missing key", "\"psnr_alpha\":null,\"sha256\":\"04df", "\"sha256\":\"04df"},
      {"keys out of order", "\"width\":64,\"height\":48", "\"height\":48,\"width\":64"},
      {"key twice", "\"error\":null}\n]", "\"error\":null,\"error\":null}\n]"},
      // Top level.
      {"version 2", "\"version\":1", "\"version\":2"},
      {"version as text", "\"version\":1", "\"version\":\"1\""},
      {"version 1.0", "\"version\":1", "\"version\":1.0"},
      {"version 01", "\"version\":1", "\"version\":01"},
      {"no version", "\"version\":1,", ""},
      {"version twice", "\"version\":1,", "\"version\":1,\"version\":1,"},
      {"no files", "\"files\"", "\"filez\""},
      {"trailing text", "]}\n", "]}\nx"},
      {"second object", "]}\n", "]}{}"},
      {"cut short", "\n]}\n", "\n]"},
      {"trailing comma", "\n]}\n", ",\n]}\n"},
      {"unknown key too deep", "\"version\":1,", "\"version\":1,\"later\":" + deep + ","},
      {"unknown key not JSON", "\"version\":1,", "\"version\":1,\"later\":[1,],"},
      // Sizes and counts.
      {"width 0", "\"width\":64", "\"width\":0"},
      {"width 2^31", "\"width\":64", "\"width\":2147483648"},
      {"width without height", "\"height\":48", "\"height\":null"},
      {"width -1", "\"width\":64", "\"width\":-1"},
      {"width 64.0", "\"width\":64", "\"width\":64.0"},
      {"negative bytes", "\"source_bytes\":6,", "\"source_bytes\":-6,"},
      {"fraction of a byte", "\"source_bytes\":6,", "\"source_bytes\":6.5,"},
      {"bytes with exponent", "\"source_bytes\":6,", "\"source_bytes\":6e0,"},
      {"bytes past 2^64", "\"source_bytes\":6,", "\"source_bytes\":18446744073709551616,"},
      {"bytes 06", "\"source_bytes\":6,", "\"source_bytes\":06,"},
      {"bytes null", "\"source_bytes\":6,", "\"source_bytes\":null,"},
      // Failed entries, and only they, have no output and an error.
      {"output null, not failed", "\"output\":\"readme.txt\"", "\"output\":null"},
      {"output of a failed file", "\"output\":null", "\"output\":\"broken.png\""},
      {"empty output", "\"output\":null", "\"output\":\"\""},
      {"failed file with bytes out", "\"output_bytes\":0", "\"output_bytes\":1"},
      {"empty error", "\"cannot read file\"", "\"\""},
      {"failed without error", "\"error\":\"cannot read file\"", "\"error\":null"},
      {"error of a copied file", "\"error\":null}\n]", "\"error\":\"x\"}\n]"},
      {"newline in error", "\"cannot read file\"", "\"cannot\\nread\""},
      // Figures: folded files alone, non-negative.
      {"psnr of a copied file", "\"output_bytes\":6,\"psnr_colour\":null",
       "\"output_bytes\":6,\"psnr_colour\":30.5"},
      {"negative psnr", "27.0042", "-27.0042"},
      {"psnr NaN", "27.0042", "NaN"},
      {"psnr as text", "27.0042", "\"27\""},
      {"psnr 1e999", "27.0042", "1e999"},
      // Actions.
      {"unknown action", "\"action\":\"copied\"", "\"action\":\"moved\""},
      {"action in capitals", "\"action\":\"folded\"", "\"action\":\"Folded\""},
      // The new top-level keys.
      {"removing unsorted", "\"version\":1,", "\"version\":1,\"removing\":[\"b\",\"a\"],"},
      {"removing twice", "\"version\":1,", "\"version\":1,\"removing\":[\"a\",\"a\"],"},
      {"removing ..", "\"version\":1,", "\"version\":1,\"removing\":[\"../a\"],"},
      {"removing null", "\"version\":1,", "\"version\":1,\"removing\":[null],"},
      {"options unknown key", "\"version\":1,",
       "\"version\":1,\"options\":{\"min_saving\":10,\"min_psnr\":null,\"always\":false,"
       "\"x\":1},"},
      {"options without always", "\"version\":1,",
       "\"version\":1,\"options\":{\"min_saving\":10,\"min_psnr\":null},"},
      {"options min_saving null", "\"version\":1,",
       "\"version\":1,\"options\":{\"min_saving\":null,\"min_psnr\":null,\"always\":false},"},
      {"options always 1", "\"version\":1,",
       "\"version\":1,\"options\":{\"min_saving\":10,\"min_psnr\":null,\"always\":1},"},
  };
  for (const Edit& c : cases) {
    TreeManifest m;
    // The manifest starts out dirty. With a fresh one the two checks after the parse would hold
    // even if the parser left its argument alone; with a flag set and one entry present, they hold
    // only if a refusal clears them.
    m.has_options = true;
    m.entries.resize(1);
    EXPECT_FALSE(parses(edited(c), &m)) << c.name;
    EXPECT_FALSE(m.has_options) << c.name;
    EXPECT_TRUE(m.entries.empty()) << c.name;
  }
}

// The counterpart of the refusals: what a stricter parser might wrongly reject. Unknown top-level
// keys are skipped if their value is sound JSON, although an unknown key inside an entry is
// refused; top-level keys may change places, although the keys of an entry may not.
TEST(TreeManifestParse, AcceptsWhatTheFormatAllows) {
  const struct {
    Edit edit;
    const char* source;  // of the last entry, as read
  } cases[] = {
      // An old manifest: no "options", no "removing".
      {{"as written", "readme.txt", "readme.txt"}, "readme.txt"},
      {{"unknown top-level key", "\"version\":1,",
        "\"version\":1,\"later\":{\"x\":[1,-2.5e3,null,true,false,\"s\\ud83d\\ude00\",{}]},"},
       "readme.txt"},
      {{"keys in another order", "{\"version\":1,\"files\":[",
        "{\"files\":[],\"version\":1,\"more\":["},
       nullptr},
      {{"space between tokens", "\"version\":1,", " \"version\" :\t1 ,\r\n "}, "readme.txt"},
      {{"escaped letters", "\"source\":\"readme.txt\"", "\"source\":\"re\\u0061dme\\/x.txt\""},
       "readme/x.txt"},
      {{"surrogate pair", "\"source\":\"readme.txt\"", "\"source\":\"r\\ud83d\\ude00.txt\""},
       "r\xf0\x9f\x98\x80.txt"},
      {{"raw UTF-8", "\"source\":\"readme.txt\"", "\"source\":\"caf\xc3\xa9.txt\""},
       "caf\xc3\xa9.txt"},
      {{"empty removing", "\"version\":1,", "\"version\":1,\"removing\":[],"}, "readme.txt"},
  };
  // The edited names also have to keep the order of sources: each replacement for the last one
  // still sorts after "broken.png".
  for (const auto& c : cases) {
    TreeManifest m;
    ASSERT_TRUE(parses(edited(c.edit), &m)) << c.edit.name;
    if (c.source == nullptr) {
      EXPECT_TRUE(m.entries.empty()) << c.edit.name;
    } else {
      ASSERT_EQ(m.entries.size(), 3u) << c.edit.name;
      EXPECT_EQ(m.entries[2].source, c.source) << c.edit.name;
    }
  }
}

// The options here stop after "always", which is a complete record by itself. The removal list
// names "b/c_png.jpg", which no entry mentions, so the list is not tied to the entries.
TEST(TreeManifestParse, ReadsOptionsAndRemovals) {
  TreeManifest m;
  Edit edit = {"options", "\"version\":1,",
               "\"version\":1,\"options\":{\"min_saving\":-2.5,\"min_psnr\":35,\"always\":true},"
               "\"removing\":[\"art/hero.png\",\"b/c_png.jpg\"],"};
  ASSERT_TRUE(parses(edited(edit), &m));
  ASSERT_TRUE(m.has_options);
  // A negative saving is a valid setting, unlike a negative figure or byte count. -2.5 has an
  // exact binary form, so plain equality will do.
  EXPECT_EQ(m.options.min_saving, -2.5);
  EXPECT_TRUE(m.options.has_min_psnr);
  EXPECT_EQ(m.options.min_psnr, 35.0);
  EXPECT_TRUE(m.options.always);
  // The extra parentheses keep the comma between the two names from being taken as a separator of
  // macro arguments.
  EXPECT_EQ(m.removing, (std::vector<std::string>{"art/hero.png", "b/c_png.jpg"}));
  EXPECT_EQ(m.entries.size(), 3u);
}

// A kept PNG that shipped quantised to a palette carries its figures as a
// fold does; one without figures says null twice, as before.
TEST(TreeManifestParse, FiguresOfKeptPngs) {
  // Takes the place of the last entry. "readme.png" still sorts after "broken.png", and it has a
  // width and height where the copied entry has null.
  const std::string kept =
      "\"source\":\"readme.png\",\"output\":\"readme.png\",\"action\":\"kept\",\"width\":3,"
      "\"height\":2";
  // Has to match the start of the last entry in kGood character for character, since it is the
  // beginning of the text that edited() looks for.
  const std::string copied =
      "\"source\":\"readme.txt\",\"output\":\"readme.txt\",\"action\":\"copied\",\"width\":null,"
      "\"height\":null";
  // "ok" says whether the parser accepts the figures on a kept file; in the refused rows the
  // remaining columns are not looked at. One null beside a number reads as infinity, but two nulls
  // read as no figures, with both fields 0. A figure of 0 is a real value and keeps has_psnr set.
  const struct {
    const char* figures;  // "psnr_colour":...,"psnr_alpha":...
    bool ok;
    bool has_psnr;
    double colour;  // as read; +infinity for null
    double alpha;
  } cases[] = {
      {"\"psnr_colour\":36.71,\"psnr_alpha\":null", true, true, 36.71, HUGE_VAL},
      {"\"psnr_colour\":null,\"psnr_alpha\":41.5", true, true, HUGE_VAL, 41.5},
      {"\"psnr_colour\":30,\"psnr_alpha\":0", true, true, 30, 0},
      {"\"psnr_colour\":null,\"psnr_alpha\":null", true, false, 0, 0},
      {"\"psnr_colour\":-1,\"psnr_alpha\":null", false, false, 0, 0},
      {"\"psnr_colour\":\"36\",\"psnr_alpha\":null", false, false, 0, 0},
  };
  for (const auto& c : cases) {
    // The byte counts are the same on both sides. They are there because they stand between the
    // head of the entry and its figures, and the replaced stretch has to be in one piece.
    Edit edit = {c.figures,
                 copied +
                     ",\"source_bytes\":6,\"output_bytes\":6,"
                     "\"psnr_colour\":null,\"psnr_alpha\":null",
                 kept + ",\"source_bytes\":6,\"output_bytes\":6," + c.figures};
    std::string text = edited(edit);
    TreeManifest m;
    ASSERT_EQ(parses(text, &m), c.ok) << c.figures;
    // A refused text leaves no entries to look at.
    if (!c.ok) continue;
    const TreeEntry& e = m.entries[2];
    EXPECT_EQ(e.action, tree_action_kept) << c.figures;
    EXPECT_EQ(e.has_psnr, c.has_psnr) << c.figures;
    EXPECT_EQ(e.psnr_colour, c.colour) << c.figures;
    EXPECT_EQ(e.psnr_alpha, c.alpha) << c.figures;
    // Written back, the same text.
    std::string again;
    // Figures are rounded when written (43.10344 comes out as 43.1034 in KeepsTheEarlierText), so
    // an exact match after the second parse needs short values such as 36.71 and 41.5.
    ASSERT_TRUE(tree_manifest_json(m, &again)) << c.figures;
    TreeManifest back;
    ASSERT_TRUE(parses(again, &back)) << again;
    EXPECT_EQ(back.entries[2].has_psnr, c.has_psnr) << again;
    EXPECT_EQ(back.entries[2].psnr_colour, c.colour) << again;
    EXPECT_EQ(back.entries[2].psnr_alpha, c.alpha) << again;
    // The same figures on a copied file are refused.
    TreeManifest refused;
    // Two nulls are left out, since on a copied file they are simply the unedited sample, which is
    // valid.
    if (c.has_psnr) {
      // Only the figures change here, not the action or the size, so a refusal shows that the
      // action decides whether figures may be present.
      EXPECT_FALSE(parses(edited({c.figures,
                                  copied + ",\"source_bytes\":6,\"output_bytes\":6,"
                                           "\"psnr_colour\":null,\"psnr_alpha\":null",
                                  copied + ",\"source_bytes\":6,\"output_bytes\":6," + c.figures}),
                          &refused))
          << c.figures;
    }
  }
}

// The path rule by itself, without a manifest around it. Components between slashes must not be
// empty, "." or "..", but dots within a longer name are fine: "..a/b..." passes. Control bytes,
// 0x7f and bytes that are not UTF-8 are refused.
TEST(TreeManifestPath, Table) {
  const struct {
    const char* rel;
    bool normal;
  } cases[] = {
      {"a", true},
      {"art/hero.png", true},
      {".png", true},  // a name that starts with a dot
                       // is a name
      {"..a/b...", true},
      {"caf\xc3\xa9/x", true},
      {"", false},
      {"/a", false},
      {"a/", false},
      {"a//b", false},
      {".", false},
      {"..", false},
      {"a/./b", false},
      {"a/..", false},
      // Plain characters in a POSIX name (Windows never gives one to a
      // file, and its layer refuses them as a single name).
      {"a\\b", true},
      {"c:a", true},
      {"a\x7f", false},
      {"a\x1f", false},
      {"a\xff", false},
  };
  for (const auto& c : cases) EXPECT_EQ(tree_path_is_normal(c.rel), c.normal) << c.rel;
  // The length is given because a plain literal would end at the NUL and test "a", which is a
  // normal path.
  EXPECT_FALSE(tree_path_is_normal(std::string("a\0b", 3)));
}

// An entry the writers accept, with numbers at their upper limits, so tests that use it check the
// limits too. Callers choose source and output, and must keep sources ascending and outputs
// distinct within a manifest.
TreeEntry folded_entry(const std::string& source, const std::string& output) {
  // Value initialisation clears the fields not set below, such as error, which must be empty for a
  // folded file.
  TreeEntry e{};
  e.source = source;
  e.output = output;
  e.action = tree_action_folded;
  e.has_size = true;
  // 2^31 - 1, the largest width accepted; the parser refuses the next number.
  e.width = 2147483647;
  e.height = 1;
  // 2^64 - 1. A writer or reader that went through a double would round it to 2^64, so this value
  // shows that counts stay integers all the way.
  e.source_bytes = 18446744073709551615u;
  e.output_bytes = 631;
  e.has_psnr = true;
  // One digit more than is written, so the expected text shows the rounding to 43.1034.
  e.psnr_colour = 43.10344;
  // Infinity stands for an exact match and is written as null, JSON having no infinity.
  e.psnr_alpha = HUGE_VAL;
  e.sha256 = kHashA;
  return e;
}

// What an entry for a failed file must look like to be accepted: an error text, no output, no
// output bytes, no figures. The size and the hash are left unset as well, and come out as null.
TreeEntry failed_entry(const std::string& source) {
  TreeEntry e{};
  e.source = source;
  e.action = tree_action_failed;
  e.source_bytes = 10;
  e.error = "Reached end of file.";
  return e;
}

// Gives back what the file writer produced, for comparison with the string from
// tree_manifest_json(). The temporary file disappears when it is closed.
std::string through_a_file(const TreeManifest& m) {
  FILE* file = std::tmpfile();
  EXPECT_NE(file, nullptr);
  // A fatal assertion cannot be used in a function that returns a value, so the failure is
  // recorded above and the empty string makes the caller's comparison fail too.
  if (file == nullptr) return "";
  EXPECT_TRUE(tree_manifest_write(file, m));
  // C requires a repositioning call between writing and reading the same stream; this one also
  // goes back to the start.
  std::rewind(file);
  std::string text;
  char block[512];
  size_t got;
  while ((got = std::fread(block, 1, sizeof block, file)) > 0) text.append(block, got);
  std::fclose(file);
  return text;
}

// Without options and removals the text is the one pixfold-tree 1.1.0 wrote
// (the layout of the manual's MANIFEST section); a file that failed before
// it was hashed says null where it said "".
TEST(TreeManifestWrite, KeepsTheEarlierText) {
  // The members in order are has_options, options, removing and entries. With the flag false, the
  // options are left out of the text altogether.
  TreeManifest m = {
      false,
      {},
      {},
      {folded_entry("a/caf\xc3\xa9.png", "a/caf\xc3\xa9_png.jpg"), failed_entry("b \"q\".png")}};
  // Written out in full so that a change in spacing, key order or line breaks shows. Quotes in a
  // name are escaped, while the UTF-8 bytes of the accented letter go out as they are.
  const std::string expected =
      "{\"version\":1,\"files\":[\n"
      "{\"source\":\"a/caf\xc3\xa9.png\",\"output\":\"a/caf\xc3\xa9_png.jpg\","
      "\"action\":\"folded\",\"width\":2147483647,\"height\":1,"
      "\"source_bytes\":18446744073709551615,\"output_bytes\":631,\"psnr_colour\":43.1034,"
      "\"psnr_alpha\":null,\"sha256\":\"" +
      kHashA +
      "\",\"error\":null},\n"
      "{\"source\":\"b \\\"q\\\".png\",\"output\":null,\"action\":\"failed\",\"width\":null,"
      "\"height\":null,\"source_bytes\":10,\"output_bytes\":0,\"psnr_colour\":null,"
      "\"psnr_alpha\":null,\"sha256\":null,\"error\":\"Reached end of file.\"}\n"
      "]}\n";
  std::string text;
  ASSERT_TRUE(tree_manifest_json(m, &text));
  EXPECT_EQ(text, expected);
  // The file writer must give the same bytes as the string writer.
  EXPECT_EQ(through_a_file(m), expected);
  std::string empty;
  ASSERT_TRUE(tree_manifest_json(TreeManifest{}, &empty));
  // With no entries the line break after the opening bracket stays, so "files" is a bracket, a
  // newline and a bracket.
  EXPECT_EQ(empty, "{\"version\":1,\"files\":[\n]}\n");
}

TEST(TreeManifestWrite, OptionsAndRemovalsRoundTrip) {
  // 0.1 and 1e-7 have no exact binary form: the text must still give back
  // the very same doubles.
  const TreeOptionsRecord options_cases[] = {
      {10, false, 0, false, 80, {}, {}, false},
      {0.1, true, 1e-7, true, 1, {"**/ui/*.png"}, {}, true, true},
      {-3, true, 35.25, false, 100, {"a"}, {"b/**", "\xC3\xA9[a-z]?.png", "q\"uote"}, true, false},
      {10, true, 30, false, 80, {}, {}, false, true},
      {100, true, 0.30000000000000004, false, 80, {}, {}, false},
  };
  for (const TreeOptionsRecord& o : options_cases) {
    TreeManifest m = {true, o, {"a/old.png", "a/z.png"}, {failed_entry("x.png")}};
    std::string text;
    ASSERT_TRUE(tree_manifest_json(m, &text));
    EXPECT_EQ(through_a_file(m), text);
    // The new keys go between "version" and "files".
    EXPECT_EQ(text.find("{\"version\":1,\"options\":{\"min_saving\":"), 0u) << text;
    // Together with the check above, this fixes the order: options, then removing, then files.
    EXPECT_NE(text.find("},\"removing\":[\"a/old.png\",\"a/z.png\"],\"files\":[\n"),
              std::string::npos)
        << text;
    TreeManifest back;
    ASSERT_TRUE(parses(text, &back)) << text;
    ASSERT_TRUE(back.has_options);
    EXPECT_EQ(back.options.min_saving, o.min_saving) << text;
    EXPECT_EQ(back.options.has_min_psnr, o.has_min_psnr) << text;
    // Without a minimum the text says null, so there is no number to compare.
    if (o.has_min_psnr) {
      EXPECT_EQ(back.options.min_psnr, o.min_psnr) << text;
    }
    EXPECT_EQ(back.options.always, o.always) << text;
    EXPECT_EQ(back.options.quality, o.quality) << text;
    EXPECT_EQ(back.options.keep, o.keep) << text;
    EXPECT_EQ(back.options.fold, o.fold) << text;
    EXPECT_EQ(back.options.strip, o.strip) << text;
    EXPECT_EQ(back.options.quantize, o.quantize) << text;
    EXPECT_EQ(back.removing, m.removing);
    ASSERT_EQ(back.entries.size(), 1u);
    EXPECT_EQ(back.entries[0].sha256, "");
    // Writing what was read must give the same text again. This also catches differences in
    // members the checks above do not compare.
    std::string again;
    ASSERT_TRUE(tree_manifest_json(back, &again));
    EXPECT_EQ(again, text);
  }
  // An empty removal list is left out as a key, while the empty pattern lists inside the options
  // are written as []. The two are easy to confuse when the writer changes.
  TreeManifest plain = {true, {10, false, 0, false, 80, {}, {}, false}, {}, {}};
  std::string text;
  ASSERT_TRUE(tree_manifest_json(plain, &text));
  EXPECT_EQ(text,
            "{\"version\":1,\"options\":{\"min_saving\":10,\"min_psnr\":null,\"always\":false,"
            "\"quality\":80,\"keep\":[],\"fold\":[],\"strip\":false,\"quantize\":false},"
            "\"files\":[\n]}\n");
}

// An older run's "options" lacks the later keys: they read as what that run
// did (quality 80, no patterns, kept PNGs not stripped). Those keys come
// in their order or not at all, with values in range.
TEST(TreeManifestRead, OptionsOfEveryAge) {
  // No entries, so only the options can make the text fail.
  const char* kFiles = ",\"files\":[]}";
  // Accepted records end after "always", "quality", "fold", "strip" or "quantize". A list ending
  // at "keep" is refused because "fold" must follow it, and "quantize" is refused where "strip" is
  // missing. The column "keep" is the number of patterns; refused rows fill the numbers with 0,
  // which is not compared.
  const struct {
    const char* options;
    bool ok;
    int quality;
    size_t keep;
    // The defaults let rows without these keys leave the columns out, and they are also the values
    // a missing key has to read as.
    bool strip = false;
    bool quantize = false;
  } cases[] = {
      {"{\"min_saving\":10,\"min_psnr\":null,\"always\":false}", true, 80, 0},
      {"{\"min_saving\":10,\"min_psnr\":30,\"always\":false,\"quality\":55}", true, 55, 0},
      {"{\"min_saving\":10,\"min_psnr\":30,\"always\":false,\"quality\":80,\"keep\":[\"a\"],"
       "\"fold\":[]}",
       true, 80, 1},
      {"{\"min_saving\":10,\"min_psnr\":30,\"always\":false,\"quality\":80,\"keep\":[],"
       "\"fold\":[],\"strip\":true}",
       true, 80, 0, true},
      {"{\"min_saving\":10,\"min_psnr\":30,\"always\":false,\"quality\":80,\"keep\":[],"
       "\"fold\":[],\"strip\":1}",
       false, 0, 0},
      // "quantize" came after "strip": a manifest without it did not quantise.
      {"{\"min_saving\":10,\"min_psnr\":30,\"always\":false,\"quality\":80,\"keep\":[],"
       "\"fold\":[],\"strip\":false,\"quantize\":true}",
       true, 80, 0, false, true},
      {"{\"min_saving\":10,\"min_psnr\":30,\"always\":false,\"quality\":80,\"keep\":[],"
       "\"fold\":[],\"strip\":false,\"quantize\":null}",
       false, 0, 0},
      {"{\"min_saving\":10,\"min_psnr\":30,\"always\":false,\"quality\":80,\"keep\":[],"
       "\"fold\":[],\"quantize\":true}",
       false, 0, 0},
      {"{\"min_saving\":10,\"min_psnr\":30,\"always\":false,\"strip\":false}", false, 0, 0},
      {"{\"min_saving\":10,\"min_psnr\":30,\"always\":false,\"quality\":0}", false, 0, 0},
      {"{\"min_saving\":10,\"min_psnr\":30,\"always\":false,\"quality\":101}", false, 0, 0},
      {"{\"min_saving\":10,\"min_psnr\":30,\"always\":false,\"quality\":8.5}", false, 0, 0},
      {"{\"min_saving\":10,\"min_psnr\":30,\"always\":false,\"keep\":[]}", false, 0, 0},
      {"{\"min_saving\":10,\"min_psnr\":30,\"always\":false,\"quality\":80,\"keep\":[]}", false, 0,
       0},
      {"{\"min_saving\":10,\"min_psnr\":30,\"always\":false,\"quality\":80,\"keep\":[1],"
       "\"fold\":[]}",
       false, 0, 0},
  };
  for (const auto& c : cases) {
    std::string text = std::string("{\"version\":1,\"options\":") + c.options + kFiles;
    TreeManifest m;
    ASSERT_EQ(parses(text, &m), c.ok) << text;
    if (!c.ok) continue;
    EXPECT_EQ(m.options.quality, c.quality) << text;
    EXPECT_EQ(m.options.keep.size(), c.keep) << text;
    // No accepted row lists a fold pattern, so one check serves them all.
    EXPECT_TRUE(m.options.fold.empty()) << text;
    EXPECT_EQ(m.options.strip, c.strip) << text;
    EXPECT_EQ(m.options.quantize, c.quantize) << text;
  }
}

// The writers refuse what the reader would refuse, so that a run never
// leaves a manifest the next run distrusts.
TEST(TreeManifestWrite, RefusesWhatCannotBeReadBack) {
  // Each row breaks one rule in a manifest that is valid until then. The functions are lambdas
  // without captures, which convert to plain function pointers. Entry 0 is a folded "a.png" and
  // entry 1 a failed "b.png"; renaming the second to "0.png" therefore breaks the order of
  // sources, and giving it the output "a.jpg" makes two outputs equal.
  const struct {
    const char* name;
    void (*spoil)(TreeManifest*);
  } cases[] = {
      {"name not UTF-8", [](TreeManifest* m) { m->entries[0].source = "a\xff.png"; }},
      {"NUL in output", [](TreeManifest* m) { m->entries[0].output += std::string(1, '\0'); }},
      {"unsorted", [](TreeManifest* m) { m->entries[1].source = "0.png"; }},
      {"same output", [](TreeManifest* m) { m->entries[1] = folded_entry("b.png", "a.jpg"); }},
      {"failed with output", [](TreeManifest* m) { m->entries[1].output = "b.png"; }},
      {"failed without error", [](TreeManifest* m) { m->entries[1].error.clear(); }},
      {"hash of 63 digits", [](TreeManifest* m) { m->entries[0].sha256.pop_back(); }},
      {"folded without hash", [](TreeManifest* m) { m->entries[0].sha256.clear(); }},
      {"PSNR NaN", [](TreeManifest* m) { m->entries[0].psnr_colour = std::nan(""); }},
      // Both figures exact would read back as a kept PNG without figures.
      {"kept, both figures exact",
       [](TreeManifest* m) {
         // folded_entry() has already set the alpha figure to infinity, so an infinite colour
         // makes both exact while has_psnr stays true. The text would say null twice, which reads
         // back as has_psnr false.
         m->entries[0].action = tree_action_kept;
         m->entries[0].output = m->entries[0].source;
         m->entries[0].psnr_colour = HUGE_VAL;
       }},
      {"failed with figures", [](TreeManifest* m) { m->entries[1].has_psnr = true; }},
      {"width 0", [](TreeManifest* m) { m->entries[0].width = 0; }},
      {"min_saving infinite", [](TreeManifest* m) { m->options.min_saving = HUGE_VAL; }},
      {"removing unsorted",
       [](TreeManifest* m) {
         m->removing = {"b", "a"};
       }},
      {"removing absolute", [](TreeManifest* m) { m->removing = {"/a"}; }},
      {"quality 0", [](TreeManifest* m) { m->options.quality = 0; }},
      {"quality 101", [](TreeManifest* m) { m->options.quality = 101; }},
      {"empty pattern", [](TreeManifest* m) { m->options.keep = {""}; }},
      {"pattern not UTF-8", [](TreeManifest* m) { m->options.fold = {"a\xff"}; }},
  };
  for (const auto& c : cases) {
    // Options are switched on, because the rows that spoil an option would otherwise change a part
    // that is not written.
    TreeManifest m = {true,
                      {10, false, 0, false, 80, {}, {}, false},
                      {},
                      {folded_entry("a.png", "a.jpg"), failed_entry("b.png")}};
    std::string text = "untouched";
    // Shows that the manifest is accepted before it is spoiled, so a refusal further down can only
    // come from the row's change.
    ASSERT_TRUE(tree_manifest_json(m, &text)) << c.name;
    c.spoil(&m);
    // Set again because the successful call above replaced it. The marker then shows that a
    // refused call leaves the caller's string alone.
    text = "untouched";
    EXPECT_FALSE(tree_manifest_valid(m)) << c.name;
    EXPECT_FALSE(tree_manifest_json(m, &text)) << c.name;
    EXPECT_EQ(text, "untouched") << c.name;
    FILE* file = std::tmpfile();
    ASSERT_NE(file, nullptr);
    EXPECT_FALSE(tree_manifest_write(file, m)) << c.name;
    // The position is still 0, so the manifest was checked before the first byte went out, and a
    // refusal does not leave half a manifest in the file.
    EXPECT_EQ(std::ftell(file), 0L) << c.name;
    std::fclose(file);
  }
}

// The --json lines carry names as they are, and stay UTF-8 when a name is not.
TEST(TreeEntryJson, AlwaysValidUtf8) {
  // Neither byte is valid where it stands: 0xff never occurs in UTF-8, and 0xc3 needs a
  // continuation byte but is followed by a dot. The manifest writers refuse such a name; the line
  // for a single entry has to come out all the same.
  TreeEntry e = failed_entry("bad\xff\xc3.png");
  std::string line = tree_entry_json(e);
  EXPECT_TRUE(utf8_valid(line.data(), line.size()));
  // Each bad byte turns into its own replacement character, U+FFFD, which is ef bf bd in UTF-8.
  // The dot after 0xc3 is kept and not swallowed as part of a broken sequence.
  EXPECT_NE(line.find("\"source\":\"bad\xef\xbf\xbd\xef\xbf\xbd.png\""), std::string::npos) << line;
}

// A manifest too large for one piece reaches its taker in several, which
// together are the whole text; a taker that refuses one is not called again.
TEST(TreeManifestWrite, StreamedPiecesAreTheWholeText) {
  TreeManifest m;
  for (int i = 0; i < 2000; i++) {  // some 400 kB: several pieces
    char name[32], output[32];
    // Five digits with leading zeros keep the names in ascending byte order, as the manifest
    // requires: 00009 comes before 00010, whereas "10" would come before "9".
    std::snprintf(name, sizeof name, "art/%05d.png", i);
    std::snprintf(output, sizeof output, "art/%05d_png.jpg", i);
    m.entries.push_back(folded_entry(name, output));
  }
  std::string whole;
  ASSERT_TRUE(tree_manifest_json(m, &whole));
  // What the callback needs between calls, passed through the user pointer because the lambda
  // below captures nothing.
  struct Taker {
    std::string text;
    int calls;
    int refuse_at;  // the call that fails, or -1
  };
  auto put = [](void* user, const char* data, size_t size) {
    Taker* t = static_cast<Taker*>(user);
    // The count goes up even when the call is refused. With refuse_at 1, the first call compares 0
    // and is accepted, the second compares 1 and is refused, and calls ends at 2. The count starts
    // at 0, so -1 never matches.
    if (t->calls++ == t->refuse_at) return false;
    t->text.append(data, size);
    return true;
  };
  Taker all = {"", 0, -1};
  EXPECT_TRUE(tree_manifest_emit(m, put, &all));
  EXPECT_EQ(all.text, whole);
  // At least three pieces, so the refusal of the second one below happens in the middle and a
  // further call would have been possible.
  EXPECT_GT(all.calls, 2);
  Taker refusing = {"", 0, 1};
  EXPECT_FALSE(tree_manifest_emit(m, put, &refusing));
  // A third call after the refusal would make this 3.
  EXPECT_EQ(refusing.calls, 2);
  // What was taken before the refusal is the beginning of the whole text, with nothing skipped or
  // reordered.
  EXPECT_EQ(whole.compare(0, refusing.text.size(), refusing.text), 0);
  TreeManifest invalid = m;
  invalid.entries[1].source = invalid.entries[0].source;  // not sorted strictly
  Taker none = {"", 0, -1};
  EXPECT_FALSE(tree_manifest_emit(invalid, put, &none));
  // The whole manifest is checked before the first piece is handed over, so a taker never sees
  // part of an invalid one.
  EXPECT_EQ(none.calls, 0);
}

}  // namespace
