// pixfold-tree's way into OUT: a symbolic link at any component of a path
// below OUT is refused (or, at the end of the path and only when asked,
// replaced as itself), so nothing outside OUT is ever written or removed;
// missing folders are made, emptied ones pruned, stale temporary files of
// this program found and removed; SRC inside OUT is recognised at any depth;
// one run at a time holds OUT.
#include "tree/tree_out.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "test_util.h"

namespace {

using Snapshot = std::map<std::string, std::vector<uint8_t>>;

const std::vector<uint8_t> kNewBytes = {'n', 'e', 'w'};

bool can_make_links(const TempDir& dir) {
  std::error_code error;
  std::filesystem::create_symlink("nowhere", dir.file("probe"), error);
  if (error) return false;
  std::filesystem::remove(dir.file("probe"));
  return true;
}

std::vector<uint8_t> link_text(const std::string& target) {
  std::string text = "link to " + target;
  return std::vector<uint8_t>(text.begin(), text.end());
}

// A base folder with OUT ("out") and, around it, what a link inside OUT
// could lead to: a folder outside OUT, SRC, a file, and a folder inside OUT.
// Each folder holds "f.png" and "b/f.png", so that an operation on
// "a/b/f.png" or "b/f.png" that went through a link would change one of
// them.
struct Scene {
  TempDir dir;
  TreeOut out;
  Scene() {
    for (const char* folder : {"out/inner", "outside", "src"}) {
      std::filesystem::create_directories(dir.file(folder) + "/b");
      write_file(dir.file(folder) + "/f.png", {'o', 'l', 'd'});
      write_file(dir.file(folder) + "/b/f.png", {'o', 'l', 'd'});
    }
    write_file(dir.file("file.txt"), {'t', 'x', 't'});
    EXPECT_EQ(tree_out_open(dir.file("out").c_str(), false, &out), tree_out_ok);
  }
  ~Scene() { tree_out_close(&out); }
  std::string out_path(const std::string& rel) const { return dir.file("out/" + rel); }
};

enum class Op { write, write_replacing_link, remove, entry };

struct OpOutcome {
  int result;
  std::string where;
  PlatformEntry entry;
};

OpOutcome run_op(Scene* scene, Op op, const std::string& rel) {
  OpOutcome outcome = {};
  switch (op) {
    case Op::write:
    case Op::write_replacing_link:
      outcome.result = tree_out_write(&scene->out, rel, op == Op::write_replacing_link,
                                      kNewBytes.data(), kNewBytes.size(), &outcome.where);
      break;
    case Op::remove:
      outcome.result = tree_out_remove(&scene->out, rel, &outcome.where);
      break;
    case Op::entry:
      outcome.result = tree_out_entry(&scene->out, rel, &outcome.entry, &outcome.where);
      break;
  }
  return outcome;
}

const char* op_name(Op op) {
  switch (op) {
    case Op::write:
      return "write";
    case Op::write_replacing_link:
      return "write replacing a link";
    case Op::remove:
      return "remove";
    case Op::entry:
      return "entry";
  }
  return "?";
}

TEST(TreeOut, LinksAtAnyComponentNeverLeadOutOfOut) {
  struct Target {
    const char* name;
    std::string path;  // relative to the base folder; the link holds it absolute
  };
  const Target targets[] = {
      {"a folder outside OUT", "outside"},
      {"a folder inside OUT", "out/inner"},
      {"SRC", "src"},
      {"nothing (dangling)", "nowhere"},
      {"a file", "file.txt"},
  };
  const std::string rel = "a/b/f.png";
  const std::string components[] = {"a", "a/b", "a/b/f.png"};
  const Op ops[] = {Op::write, Op::write_replacing_link, Op::remove, Op::entry};
  for (const Target& target : targets) {
    for (size_t at = 0; at < 3; at++) {
      for (Op op : ops) {
        Scene scene;
        if (!can_make_links(scene.dir)) {
          std::printf("symbolic links cannot be made here; the cases are skipped\n");
          return;
        }
        SCOPED_TRACE(std::string(op_name(op)) + ", a link at " + components[at] + " to " +
                     target.name);
        // The folders above the link are real ones.
        if (at > 0) std::filesystem::create_directories(scene.out_path(components[at - 1]));
        const std::string link_target = scene.dir.file(target.path);
        std::filesystem::create_symlink(link_target, scene.out_path(components[at]));
        Snapshot before = folder_snapshot(scene.dir.path());

        OpOutcome outcome = run_op(&scene, op, rel);

        Snapshot after = folder_snapshot(scene.dir.path());
        Snapshot expected = before;
        const bool on_the_way = at < 2;
        if (on_the_way) {
          // Refused, whatever the operation, and named where it sits.
          EXPECT_EQ(outcome.result, tree_out_link);
          EXPECT_EQ(outcome.where, scene.out_path(components[at]));
        } else if (op == Op::write) {
          EXPECT_EQ(outcome.result, tree_out_link);
          EXPECT_EQ(outcome.where, scene.out_path(rel));
        } else if (op == Op::write_replacing_link) {
          EXPECT_EQ(outcome.result, tree_out_ok);
          expected["out/" + rel] = kNewBytes;  // the link itself became the file
        } else if (op == Op::remove) {
          EXPECT_EQ(outcome.result, tree_out_ok);
          expected.erase("out/" + rel);  // the link itself went
        } else {
          EXPECT_EQ(outcome.result, tree_out_ok);
          EXPECT_TRUE(outcome.entry.link);
          EXPECT_EQ(outcome.entry.kind, platform_entry_other);
        }
        ASSERT_EQ(before.at("out/" + components[at]), link_text(link_target));
        EXPECT_EQ(after, expected);
      }
    }
  }
}

// What is already at the path, links aside: a folder where the file goes, a
// file where a folder is needed, and nothing at all.
TEST(TreeOut, FoldersFilesAndMissingOnTheWay) {
  struct Case {
    const char* name;
    const char* file;    // made before, when not null
    const char* folder;  // made before, when not null
    Op op;
    int result;
    const char* where;  // relative to OUT; "" for none
    int entry_kind;     // for Op::entry
    bool adds_file;     // the operation leaves a/b/f.png holding kNewBytes
    bool removes_file;  // the operation removes a/b/f.png
  };
  const Case cases[] = {
      {"write over a folder", nullptr, "a/b/f.png", Op::write, tree_out_is_folder, "a/b/f.png", 0,
       false, false},
      {"remove a folder", nullptr, "a/b/f.png", Op::remove, tree_out_is_folder, "a/b/f.png", 0,
       false, false},
      {"entry of a folder", nullptr, "a/b/f.png", Op::entry, tree_out_ok, "", platform_entry_folder,
       false, false},
      {"write below a file", "a", nullptr, Op::write, tree_out_not_folder, "a", 0, false, false},
      {"write two below a file", "a/b", nullptr, Op::write, tree_out_not_folder, "a/b", 0, false,
       false},
      {"remove below a file", "a", nullptr, Op::remove, tree_out_ok, "", 0, false, false},
      {"entry below a file", "a", nullptr, Op::entry, tree_out_ok, "", platform_entry_missing,
       false, false},
      {"write with no folders", nullptr, nullptr, Op::write, tree_out_ok, "", 0, true, false},
      {"write over a file", "a/b/f.png", nullptr, Op::write, tree_out_ok, "", 0, true, false},
      {"remove a file", "a/b/f.png", nullptr, Op::remove, tree_out_ok, "", 0, false, true},
      {"remove nothing", nullptr, nullptr, Op::remove, tree_out_ok, "", 0, false, false},
      {"entry of a file", "a/b/f.png", nullptr, Op::entry, tree_out_ok, "", platform_entry_file,
       false, false},
      {"entry of nothing", nullptr, "a", Op::entry, tree_out_ok, "", platform_entry_missing, false,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scene scene;
    if (c.file != nullptr) {
      std::filesystem::create_directories(
          std::filesystem::path(scene.out_path(c.file)).parent_path());
      write_file(scene.out_path(c.file), {'o', 'l', 'd'});
    }
    if (c.folder != nullptr) std::filesystem::create_directories(scene.out_path(c.folder));
    Snapshot expected = folder_snapshot(scene.dir.path());
    if (c.adds_file) {
      expected["out/a"] = {};
      expected["out/a/b"] = {};
      expected["out/a/b/f.png"] = kNewBytes;
    }
    if (c.removes_file) expected.erase("out/a/b/f.png");

    OpOutcome outcome = run_op(&scene, c.op, "a/b/f.png");

    EXPECT_EQ(outcome.result, c.result);
    EXPECT_EQ(outcome.where, c.where[0] == '\0' ? "" : scene.out_path(c.where));
    if (c.op == Op::entry) {
      EXPECT_EQ(outcome.entry.kind, c.entry_kind);
      EXPECT_FALSE(outcome.entry.link);
      if (c.entry_kind == platform_entry_file) {
        EXPECT_EQ(outcome.entry.size, 3u);
      }
    }
    // No temporary file left behind, nothing else touched.
    EXPECT_EQ(folder_snapshot(scene.dir.path()), expected);
  }
}

TEST(TreeOut, BegunFileReplacesOnlyWhenKept) {
  Scene scene;
  write_file(scene.out_path("f.png"), {'o', 'l', 'd'});
  const Snapshot before = folder_snapshot(scene.dir.path());
  for (bool keep : {false, true}) {
    SCOPED_TRACE(keep ? "kept" : "dropped");
    TreeOutFile file;
    std::string where;
    ASSERT_EQ(tree_out_begin(&scene.out, "f.png", false, &file, &where), tree_out_ok);
    ASSERT_EQ(std::fwrite(kNewBytes.data(), 1, kNewBytes.size(), tree_out_stream(&file)),
              kNewBytes.size());
    // The bytes go to a temporary name beside the file until the end.
    Snapshot during = folder_snapshot(scene.dir.path());
    EXPECT_EQ(during.size(), before.size() + 1);
    EXPECT_EQ(during.at("out/f.png"), before.at("out/f.png"));
    EXPECT_EQ(tree_out_end(&file, keep), keep ? tree_out_ok : tree_out_failed);
    Snapshot expected = before;
    if (keep) expected["out/f.png"] = kNewBytes;
    EXPECT_EQ(folder_snapshot(scene.dir.path()), expected);
  }
}

TEST(TreeOut, OpenMakesMissingParentsAndRefusesAFileOnTheWay) {
  struct Case {
    const char* path;  // relative to the base folder
    bool create_parents;
    int result;
    bool made;  // the folder exists afterwards
  };
  const Case cases[] = {
      {"p/q/r", true, tree_out_ok, true},
      {"p/q/r/", true, tree_out_ok, true},
      {"existing", true, tree_out_ok, true},
      {"existing", false, tree_out_ok, true},
      {"p/q/r", false, tree_out_failed, false},
      {"file.txt/q/r", true, tree_out_not_folder, false},
      {"existing/file.txt", true, tree_out_not_folder, false},
      {"existing/file.txt/q", true, tree_out_not_folder, false},
      {"existing/file.txt", false, tree_out_not_folder, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    TempDir dir;
    write_file(dir.file("file.txt"), {'x'});
    std::filesystem::create_directory(dir.file("existing"));
    write_file(dir.file("existing/file.txt"), {'x'});
    Snapshot before = folder_snapshot(dir.path());
    TreeOut out;
    EXPECT_EQ(tree_out_open(dir.file(c.path).c_str(), c.create_parents, &out), c.result);
    EXPECT_EQ(std::filesystem::is_directory(dir.file(c.path)), c.made);
    if (c.result == tree_out_ok) {
      // The handle is OUT: a file written through it lands there.
      std::string where;
      EXPECT_EQ(tree_out_write(&out, "x/y.png", false, kNewBytes.data(), kNewBytes.size(), &where),
                tree_out_ok);
      EXPECT_EQ(read_file(dir.file(c.path) + "/x/y.png"), kNewBytes);
      tree_out_close(&out);
    } else {
      EXPECT_EQ(folder_snapshot(dir.path()), before);
    }
  }
}

TEST(TreeOut, PruneRemovesEmptiedFoldersDeepestFirst) {
  struct Case {
    const char* name;
    std::vector<std::string> files;  // below OUT, made before
    std::vector<std::string> left;   // folders below OUT that remain
  };
  const Case cases[] = {
      {"all empty", {}, {}},
      {"a holds another file", {"a/other.png"}, {"a"}},
      {"b holds another file", {"a/b/other.png"}, {"a", "a/b"}},
      {"c holds another file", {"a/b/c/other.png"}, {"a", "a/b", "a/b/c"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scene scene;
    std::filesystem::create_directories(scene.out_path("a/b/c"));
    for (const std::string& file : c.files) write_file(scene.out_path(file), {'x'});
    EXPECT_EQ(tree_out_prune(&scene.out, "a/b/c/f.png"), tree_out_ok);
    for (const char* folder : {"a", "a/b", "a/b/c"}) {
      bool expected = std::find(c.left.begin(), c.left.end(), folder) != c.left.end();
      EXPECT_EQ(std::filesystem::exists(scene.out_path(folder)), expected) << folder;
    }
    EXPECT_TRUE(std::filesystem::is_directory(scene.out_path("inner")));
    EXPECT_TRUE(std::filesystem::is_directory(scene.out_path("")));
  }
}

TEST(TreeOut, PruneStopsAtALink) {
  Scene scene;
  if (!can_make_links(scene.dir)) {
    std::printf("symbolic links cannot be made here; the case is skipped\n");
    return;
  }
  // a/b is a link to an empty folder outside OUT: neither it nor the
  // folder it leads to may go.
  std::filesystem::create_directories(scene.out_path("a"));
  std::filesystem::create_directory(scene.dir.file("empty"));
  std::filesystem::create_directory_symlink(scene.dir.file("empty"), scene.out_path("a/b"));
  Snapshot before = folder_snapshot(scene.dir.path());
  EXPECT_EQ(tree_out_prune(&scene.out, "a/b/f.png"), tree_out_ok);
  EXPECT_EQ(folder_snapshot(scene.dir.path()), before);
}

TEST(TreeOut, StaleTemporaryFilesOfThisProgramOnly) {
  Scene scene;
  const bool links = can_make_links(scene.dir);
  struct Entry {
    std::string rel;  // below OUT
    bool removed;
  };
  const Entry files[] = {
      {".pixfold-abc123", true},
      {"sub/.pixfold-XYZ789", true},
      {"sub/deeper/.pixfold-000000", true},
      {".pixfold-abc12", false},    // five characters
      {".pixfold-abc1234", false},  // seven
      {".pixfold-ab_123", false},   // not a letter or digit
      {"pixfold-abc123", false},    // no dot
      {".pixfold-kept01", false},   // an output the manifest lists
      {"sub/.pixfold-kept02", false},
      {"f.png", false},
  };
  for (const Entry& f : files) {
    std::filesystem::create_directories(std::filesystem::path(scene.out_path(f.rel)).parent_path());
    write_file(scene.out_path(f.rel), {'t'});
  }
  // A folder by such a name is not a temporary file.
  std::filesystem::create_directories(scene.out_path(".pixfold-fold01"));
  write_file(scene.dir.file("outside/.pixfold-out001"), {'t'});
  if (links) {
    // Not entered: a link to a folder outside OUT that holds such a name;
    // not removed: a link so named.
    std::filesystem::create_directory_symlink(scene.dir.file("outside"), scene.out_path("ln"));
    std::filesystem::create_symlink(scene.dir.file("file.txt"), scene.out_path(".pixfold-lnk001"));
  }
  Snapshot expected = folder_snapshot(scene.dir.path());
  size_t removed_count = 0;
  for (const Entry& f : files) {
    if (f.removed) {
      expected.erase("out/" + f.rel);
      removed_count++;
    }
  }
  const std::set<std::string> keep = {".pixfold-kept01", "sub/.pixfold-kept02"};
  EXPECT_EQ(tree_out_remove_stale(&scene.out, keep), removed_count);
  EXPECT_EQ(folder_snapshot(scene.dir.path()), expected);
}

TEST(PlatformFolder, InsideByIdentityAtAnyDepth) {
  TempDir dir;
  TempDir elsewhere;
  // 300 levels: the walk up has no depth limit.
  std::string deep = dir.path();
  for (int i = 0; i < 300; i++) deep += "/d";
  std::filesystem::create_directories(deep);
  std::error_code error;
  std::filesystem::create_directory_symlink(dir.file("d/d"), elsewhere.file("into"), error);
  const bool links = !error;

  struct Case {
    std::string inner;
    std::string outer;
    int inside;
    bool needs_links;
  };
  const Case cases[] = {
      {deep, dir.path(), 1, false},
      {deep, dir.file("d"), 1, false},
      {deep, deep, 1, false},
      {dir.path(), dir.path(), 1, false},
      {dir.path(), deep, 0, false},
      {dir.file("d"), dir.file("d/d"), 0, false},
      {elsewhere.path(), dir.path(), 0, false},
      {dir.path(), elsewhere.path(), 0, false},
      {deep + "/..", deep, 0, false},
      {dir.file("missing"), dir.path(), -1, false},
      {elsewhere.file("into"), dir.path(), 1, true},  // the inner path is followed
      {elsewhere.file("into"), elsewhere.path(), 0, true},
  };
  for (const Case& c : cases) {
    if (c.needs_links && !links) continue;
    SCOPED_TRACE(c.inner.size() > 200 ? "..." + c.inner.substr(c.inner.size() - 60) : c.inner);
    PlatformFolder outer;
    ASSERT_EQ(platform_folder_open(c.outer.c_str(), &outer), platform_at_ok);
    EXPECT_EQ(platform_folder_inside(c.inner.c_str(), &outer), c.inside);
    platform_folder_close(&outer);
  }
}

TEST(PlatformFolder, OneLockPerFolder) {
  TempDir dir;
  std::filesystem::create_directory(dir.file("out"));
  PlatformFolder first;
  PlatformFolder second;
  PlatformFolder other;
  ASSERT_EQ(platform_folder_open(dir.file("out").c_str(), &first), platform_at_ok);
  ASSERT_EQ(platform_folder_open(dir.file("out/../out").c_str(), &second), platform_at_ok);
  ASSERT_EQ(platform_folder_open(dir.path().c_str(), &other), platform_at_ok);
  EXPECT_EQ(platform_folder_lock(&first), platform_lock_taken);
  EXPECT_EQ(platform_folder_lock(&second),
            platform_lock_busy);  // the same folder, another spelling
  EXPECT_EQ(platform_folder_lock(&other), platform_lock_taken);  // another folder
  platform_folder_close(&first);
  EXPECT_EQ(platform_folder_lock(&second), platform_lock_taken);  // released with its holder
  platform_folder_close(&second);
  platform_folder_close(&other);
  // No lock file: the folder is as empty as it was.
  EXPECT_TRUE(std::filesystem::is_empty(dir.file("out")));
}

}  // namespace

namespace {

// A held folder is the folder, not its name: it or a folder above it
// renamed away (where the system allows it at all: Windows refuses while it
// is held) and another made by the old name, a file made through the handle
// still lands in the folder that was opened.
TEST(PlatformFolder, HeldFolderIsNotItsName) {
  struct Case {
    const char* renamed;  // relative to the base folder
    const char* to;
    const char* held_after;  // where the held folder is when the rename happened
  };
  const Case cases[] = {
      {"out/a", "out/moved", "out/moved"},
      {"out", "moved", "moved/a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.renamed);
    TempDir dir;
    std::filesystem::create_directories(dir.file("out/a"));
    PlatformFolder out;
    PlatformFolder held;
    ASSERT_EQ(platform_folder_open(dir.file("out").c_str(), &out), platform_at_ok);
    ASSERT_EQ(platform_folder_open_at(&out, "a", false, &held), platform_at_ok);
    platform_folder_close(&out);  // only the held folder keeps anything open
    PlatformFileId held_id;
    ASSERT_TRUE(platform_folder_id(&held, &held_id));
    std::error_code error;
    std::filesystem::rename(dir.file(c.renamed), dir.file(c.to), error);
    const bool renamed = !error;
    std::printf("renaming %s while out/a is held: %s\n", c.renamed,
                renamed ? "allowed" : "refused");
    if (renamed) std::filesystem::create_directories(dir.file("out/a"));
    PlatformTempFile temp;
    ASSERT_TRUE(platform_temp_create_at(&held, &temp));
    ASSERT_TRUE(platform_temp_finish_at(&temp, &held, "f.png", true));
    const std::string landed = dir.file(renamed ? c.held_after : "out/a");
    PlatformFileId landed_id;
    ASSERT_TRUE(platform_file_id(landed.c_str(), &landed_id));
    EXPECT_TRUE(platform_same_file(landed_id, held_id));
    EXPECT_TRUE(file_exists(landed + "/f.png"));
    if (renamed) {
      EXPECT_TRUE(std::filesystem::is_empty(dir.file("out/a")));
    }
    platform_folder_close(&held);
  }
}

}  // namespace
