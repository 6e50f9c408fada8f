// pixfold-tree's HTML report as text: a row from a manifest entry alone
// (figures and links, no picture), a row with thumbnails linked to the
// files, and links from the report's folder to SRC and OUT worked out by
// hand.
#include "pixfold-tree/tree_report.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "test_util.h"

namespace {

// The text of the row for source (from "<tr" to "</tr>"), empty if none.
std::string row_of(const std::string& html, const std::string& source) {
  size_t name = html.find("<td class=\"name\">" + source + "</td>");
  if (name == std::string::npos) return std::string();
  size_t start = html.rfind("<tr", name);
  size_t end = html.find("</tr>", name);
  return html.substr(start, end - start);
}

TEST(TreeReport, RowsWithAndWithoutPicturesLinkToTheFiles) {
  TempDir dir;
  std::filesystem::create_directories(dir.file("reports"));
  const std::string target = dir.file("reports/report.html");
  // SRC given with a detour: the link is made from the names, "." and ".." taken out.
  TreeReport* report = tree_report_begin(target.c_str(), dir.file("reports/../src/.").c_str(),
                                         dir.file("out").c_str());
  ASSERT_NE(report, nullptr);

  TreeEntry entry;
  entry.source = "sub/a b#1.png";
  entry.output = "sub/a b#1_png.jpg";
  entry.action = tree_action_folded;
  entry.has_size = true;
  entry.width = 10;
  entry.height = 20;
  entry.source_bytes = 1000;
  entry.output_bytes = 300;
  entry.has_psnr = true;
  entry.psnr_colour = 35.5;
  entry.psnr_alpha = 40.25;
  tree_report_add_entry(report, entry);

  TreeThumbnail thumbnail = {2, 1, {255, 0, 0, 255, 0, 0, 255, 0}};
  TreeReportRow row = {"kept.png", "kept.png", 2,     1,   &thumbnail, nullptr, nullptr, 75,
                       607,        true,       false, 0.0, 0.0,        -1,      false};
  tree_report_add(report, row);
  ASSERT_TRUE(tree_report_finish(report, "2 files"));

  std::vector<uint8_t> bytes = read_file(target);
  const std::string html(bytes.begin(), bytes.end());
  const std::string entry_row = row_of(html, "sub/a b#1.png");
  ASSERT_FALSE(entry_row.empty()) << html;
  // Names percent-encoded (RFC 3986: space %20, '#' %23), relative to reports/.
  EXPECT_NE(entry_row.find("href=\"../src/sub/a%20b%231.png\""), std::string::npos) << entry_row;
  EXPECT_NE(entry_row.find("href=\"../out/sub/a%20b%231_png.jpg\""), std::string::npos)
      << entry_row;
  EXPECT_EQ(entry_row.find("<img"), std::string::npos) << entry_row;
  EXPECT_NE(entry_row.find("10&times;20"), std::string::npos);
  EXPECT_NE(entry_row.find("<td>1000</td><td>300</td><td>70.0 %</td>"), std::string::npos)
      << entry_row;
  EXPECT_NE(entry_row.find("35.50 dB"), std::string::npos);
  EXPECT_NE(entry_row.find("40.25 dB"), std::string::npos);
  EXPECT_NE(entry_row.find("data-saving=\"0.700000\""), std::string::npos);
  EXPECT_NE(entry_row.find("class=\"folded\""), std::string::npos);

  const std::string kept_row = row_of(html, "kept.png");
  ASSERT_FALSE(kept_row.empty());
  EXPECT_NE(kept_row.find("<a href=\"../src/kept.png\" title=\"full size\"><img class=\"thumb\" "
                          "alt=\"\" src=\"data:image/jpeg;base64,"),
            std::string::npos)
      << kept_row;
  // Given up at 607 bytes: the JPEG had more, the saving was less.
  EXPECT_NE(kept_row.find("&gt;&nbsp;607"), std::string::npos) << kept_row;
  EXPECT_NE(kept_row.find("&lt;&nbsp;-709.3 %"), std::string::npos) << kept_row;
  EXPECT_NE(kept_row.find("class=\"kept\""), std::string::npos);

  // The summary comes last in the file, shown first; nothing from outside.
  EXPECT_NE(html.find("<div id=\"summary\"><b>pixfold-tree</b>: 2 files</div>"), std::string::npos);
  EXPECT_EQ(html.find("http"), std::string::npos);
}

}  // namespace
