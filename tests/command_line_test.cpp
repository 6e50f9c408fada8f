// The flag table behind pixfold-tree's and pixfold-unfold's command lines,
// on a small program of its own: which words are options, operands and
// values, what is refused, and the --help layout made from the table.
#include "util/command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Each test holds a table or text against one function of the command line code.
// command_line_parse gets kProgram and a word list; it finds the words in kFlags, and the row's
// function writes through an untyped pointer into this struct, so the pointer handed to the parser
// must be an Options. Status, fields and operands are then compared. command_line_usage reads the
// same rows for the help text, so a changed row can affect both tests.
struct Options {
  bool loud = false;
  const char* out = nullptr;
};

// The third column labels a flag's value: null for --loud, which refuses "--loud=1", and DIR for
// --out. The help test expects the rows in this order.
const CommandLineFlag kFlags[] = {
    {"--loud", "-l", nullptr, "say more", command_line_set,
     command_line_switch<Options, &Options::loud>},
    {"--out", "-o", "DIR", "write into DIR\nwhich must exist", command_line_set,
     [](void* o, const char* name, const char* value) -> CommandLineRefusal {
       // "--out=" arrives here as an empty text, not as null. A non-null format refuses the word,
       // and the pair of nulls below accepts it.
       if (value[0] == '\0') return {"%s needs a folder", name};
       // Only the pointer is kept, so the value's text must outlive the Options.
       static_cast<Options*>(o)->out = value;
       return {nullptr, nullptr};
     }},
    {"--", nullptr, nullptr, "end of options", command_line_ends, nullptr},
};

// The row count comes from sizeof, so an added flag is counted by itself; this works only while
// kFlags is an array and not a pointer.
const CommandLineProgram kProgram = {
    "toy",          "1.0",  "Usage: toy [options] FILE...\n\nOptions:\n",
    "\nThe end.\n", kFlags, sizeof kFlags / sizeof kFlags[0]};

TEST(CommandLine, WordsTable) {
  // Status -1 means that parsing succeeded and 2 that a word was refused. The last three columns
  // of a refused row are not compared.
  const struct {
    std::vector<const char*> words;
    int status;
    bool loud;
    const char* out;
    std::vector<std::string> operands;
  } cases[] = {
      {{}, -1, false, nullptr, {}},
      {{"a", "-l", "b"}, -1, true, nullptr, {"a", "b"}},  // options anywhere
      {{"--loud", "-o", "d", "x"}, -1, true, "d", {"x"}},
      {{"--out=d", "x"}, -1, false, "d", {"x"}},
      {{"-od", "x"}, -1, false, "d", {"x"}},
      {{"--out", "-l"}, -1, false, "-l", {}},  // a value may start with '-'
      {{"--", "-l", "--out"}, -1, false, nullptr, {"-l", "--out"}},
      {{"-", "x"}, -1, false, nullptr, {"-", "x"}},  // "-" is a word, not an option
      {{"--out"}, 2, false, nullptr, {}},            // needs a value
      {{"--out="}, 2, false, nullptr, {}},           // refused by the flag
      {{"--loud=1"}, 2, false, nullptr, {}},         // takes no value
      {{"-l1"}, 2, false, nullptr, {}},
      {{"--lou"}, 2, false, nullptr, {}},  // no abbreviations
      {{"-x"}, 2, false, nullptr, {}},
      {{"--bogus=3"}, 2, false, nullptr, {}},
  };
  for (const auto& c : cases) {
    // Word 0 is the program's name, as in main. No null pointer closes this argv, so the parser
    // can rely only on the count.
    std::vector<char*> argv = {const_cast<char*>("toy")};
    std::string shown;
    for (const char* w : c.words) {
      argv.push_back(const_cast<char*>(w));
      shown += std::string(w) + " ";
    }
    Options o;
    std::vector<const char*> operands;
    int status =
        command_line_parse(kProgram, static_cast<int>(argv.size()), argv.data(), &o, &operands);
    EXPECT_EQ(status, c.status) << shown;
    if (status != -1) continue;
    EXPECT_EQ(o.loud, c.loud) << shown;
    // A std::string can't be built from null, hence the "(none)". Texts are compared because equal
    // values may lie at different addresses.
    EXPECT_EQ(o.out == nullptr ? std::string("(none)") : std::string(o.out),
              c.out == nullptr ? std::string("(none)") : std::string(c.out))
        << shown;
    EXPECT_EQ(std::vector<std::string>(operands.begin(), operands.end()), c.operands) << shown;
  }
}

TEST(CommandLine, UsageFromTheTable) {
  // The texts in one column (24), continued lines under them.
  EXPECT_EQ(command_line_usage(kProgram),
            "Usage: toy [options] FILE...\n\nOptions:\n"
            "  -l, --loud            say more\n"
            "  -o, --out DIR         write into DIR\n"
            "                        which must exist\n"
            "      --                end of options\n"
            "\nThe end.\n");
}

TEST(CommandLine, WholeNumbers) {
  const struct {
    const char* text;
    bool ok;
    int value;
  } cases[] = {{"1", true, 1},    {"256", true, 256}, {"4.0", true, 4}, {"0", false, 0},
               {"257", false, 0}, {"2.5", false, 0},  {"x", false, 0},  {"", false, 0},
               {"4x", false, 0},  {"inf", false, 0}};
  for (const auto& c : cases) {
    // -7 lies outside 1 to 256, so a refused text that still wrote a value would show.
    int value = -7;
    EXPECT_EQ(command_line_whole(c.text, 1, 256, &value), c.ok) << c.text;
    EXPECT_EQ(value, c.ok ? c.value : -7) << c.text;
  }
}

}  // namespace
