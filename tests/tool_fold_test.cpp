// Folding a whole asset tree, the two recipes of the README: the CMake
// function on a small generated project (a rebuild after one PNG changed
// converts that one only; `clean` leaves the build folder as configured),
// and find | xargs -P over a generated tree (the same files as converting one
// by one). The GNU parallel recipes need an SSH server: tests/recipes_test.py.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "png_oracle.h"
#include "test_util.h"

namespace {

namespace fs = std::filesystem;

std::vector<uint8_t> picture_png(uint32_t width, uint32_t height, uint32_t seed) {
  std::vector<uint8_t> pixels(size_t{width} * height * 4);
  uint32_t state = seed;
  for (uint8_t& p : pixels) {
    state = state * 1664525u + 1013904223u;
    p = static_cast<uint8_t>(state >> 24);
  }
  return oracle_png_encode(pixels.data(), width, height, 6, 8);
}

std::string quoted(const std::string& text) { return "'" + text + "'"; }

int shell(const std::string& command) { return std::system(command.c_str()); }

// The files below folder (relative paths), but for the build tool's own
// records of what it ran, which `clean` keeps by design.
std::set<std::string> files_below(const std::string& folder) {
  std::set<std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (entry.is_directory() || name == ".ninja_log" || name == ".ninja_deps") continue;
    files.insert(fs::relative(entry.path(), folder).string());
  }
  return files;
}

// The JPEG pixfold writes for png, converted on its own in a scratch folder.
std::vector<uint8_t> reference_jpeg(const std::vector<uint8_t>& png) {
  TempDir scratch;
  write_file(scratch.file("x.png"), png);
  ProcessResult run = run_pixfold({"x.png"}, scratch.path());
  EXPECT_EQ(run.exit_code, 0) << run.output;
  return read_file(scratch.file("x_png.jpg"));
}

TEST(ToolFold, CMakeFunctionRebuildsOnlyTheChangedTexture) {
  TempDir dir;
  const std::string project = dir.file("game");
  fs::create_directories(project + "/art/ui");
  std::map<std::string, std::vector<uint8_t>> textures = {
      {"art/hero.png", picture_png(12, 9, 1)},
      {"art/ui/button.png", picture_png(7, 7, 2)},
      {"art/ui/frame.v2.png", picture_png(20, 3, 3)},
  };
  for (const auto& [name, bytes] : textures) write_file(project + "/" + name, bytes);
  write_file(project + "/CMakeLists.txt", [] {
    std::string text =
        "cmake_minimum_required(VERSION 3.20)\n"
        "project(game NONE)\n"
        "include(\"" PIXFOLD_SOURCE_DIR
        "/cmake/PixfoldFold.cmake\")\n"
        "pixfold_fold(TARGET textures PIXFOLD \"" PIXFOLD_EXE
        "\"\n"
        "  FILES art/hero.png art/ui/button.png art/ui/frame.v2.png)\n";
    return std::vector<uint8_t>(text.begin(), text.end());
  }());
  const std::string build = project + "/build";
  ASSERT_EQ(shell(quoted(PIXFOLD_CMAKE_COMMAND) + " -S " + quoted(project) + " -B " +
                  quoted(build) + " -G " + quoted(PIXFOLD_CMAKE_GENERATOR) + " > /dev/null"),
            0);
  const std::set<std::string> configured = files_below(build);
  ASSERT_EQ(shell(quoted(PIXFOLD_CMAKE_COMMAND) + " --build " + quoted(build) + " > /dev/null"), 0);

  const std::map<std::string, std::string> outputs = {
      {"art/hero.png", build + "/textures/art/hero_png.jpg"},
      {"art/ui/button.png", build + "/textures/art/ui/button_png.jpg"},
      {"art/ui/frame.v2.png", build + "/textures/art/ui/frame.v2_png.jpg"},
  };
  std::map<std::string, fs::file_time_type> first_times;
  for (const auto& [name, jpeg] : outputs) {
    ASSERT_TRUE(file_exists(jpeg)) << jpeg;
    EXPECT_EQ(read_file(jpeg), reference_jpeg(textures[name])) << name;
    first_times[name] = fs::last_write_time(jpeg);
  }

  // One texture changes; file times must be able to tell.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  textures["art/ui/button.png"] = picture_png(7, 7, 99);
  write_file(project + "/art/ui/button.png", textures["art/ui/button.png"]);
  ASSERT_EQ(shell(quoted(PIXFOLD_CMAKE_COMMAND) + " --build " + quoted(build) + " > /dev/null"), 0);
  for (const auto& [name, jpeg] : outputs) {
    EXPECT_EQ(read_file(jpeg), reference_jpeg(textures[name])) << name;
    if (name == "art/ui/button.png") {
      EXPECT_NE(fs::last_write_time(jpeg), first_times[name]) << name << " was not rebuilt";
    } else {
      EXPECT_EQ(fs::last_write_time(jpeg), first_times[name]) << name << " was rebuilt";
    }
  }

  // clean takes away everything the steps made, the staged PNG copies too.
  EXPECT_NE(files_below(build), configured);
  ASSERT_EQ(shell(quoted(PIXFOLD_CMAKE_COMMAND) + " --build " + quoted(build) +
                  " --target clean > /dev/null"),
            0);
  EXPECT_EQ(files_below(build), configured);
}

TEST(ToolFold, XargsRecipeGivesTheOneByOneFiles) {
  TempDir dir;
  const std::string tree = dir.file("assets");
  std::vector<std::string> names;
  uint32_t seed = 10;
  for (const char* folder : {"", "chars/", "chars/npc/", "ui with spaces/"}) {
    fs::create_directories(tree + "/" + folder);
    for (const char* base : {"a", "b", "c d", "e.f"}) {
      std::string name = std::string(folder) + base + ".png";
      write_file(tree + "/" + name, picture_png(5 + seed % 13, 3 + seed % 11, seed));
      names.push_back(name);
      seed++;
    }
  }
  // The recipe of the README, with 3 files per process on 2 processes.
  ASSERT_EQ(shell("find " + quoted(tree) + " -name '*.png' -print0 | xargs -0 -P 2 -n 3 " +
                  quoted(PIXFOLD_EXE) + " > /dev/null"),
            0);
  for (const std::string& name : names) {
    std::string jpeg = tree + "/" + name.substr(0, name.size() - 4) + "_png.jpg";
    ASSERT_TRUE(file_exists(jpeg)) << jpeg;
    EXPECT_EQ(read_file(jpeg), reference_jpeg(read_file(tree + "/" + name))) << name;
  }
}

}  // namespace
