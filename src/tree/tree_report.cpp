/*
 * Writes an HTML report row by row, so a page with many pictures never has to be held in memory.
 * tree_report_begin opens the output and writes the fixed head, each tree_report_add turns one
 * picture into a finished table row, and tree_report_finish adds the script and the summary, ends
 * the output and frees the report. Pictures travel inside the page: png_uri encodes them as PNG,
 * base64 makes them text, and image_cell wraps them in a table cell. A write error is only
 * remembered along the way and comes out as the result of tree_report_finish.
 */
#include "tree/tree_report.h"

#include <cmath>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "png/png.h"
#include "tree/tree_fold.h"
#include "tree/tree_output.h"

struct TreeReport {
  std::string target;
  TreeOutput output;
  // Guards the stream, failed and rows while rows are added. tree_report_begin and
  // tree_report_finish work without it, so every tree_report_add must have returned before the
  // report is finished.
  std::mutex lock;
  // Stays set once a write has fallen short; tree_report_finish then skips the tail and ends the
  // output as failed.
  bool failed;
  uint64_t rows;
};

namespace {

// The page's fixed parts. The summary comes last in the file (it is known
// only at the end) and is shown first: the body is a column in which it
// takes the first place.
constexpr char kHead[] = R"(<!DOCTYPE html>
<html lang="en"><head><meta charset="utf-8"><title>pixfold-tree report</title>
<style>
body{font:14px/1.4 system-ui,sans-serif;margin:16px;display:flex;flex-direction:column;gap:12px;color:#222}
#summary{order:-1;font-size:16px;padding:10px 14px;background:#eef3fb;border:1px solid #b9c9e4;border-radius:6px}
table{border-collapse:collapse}
th,td{border-bottom:1px solid #ddd;padding:4px 8px;text-align:right;vertical-align:middle;white-space:nowrap}
th{background:#f4f4f4;position:sticky;top:0}
th.sort{cursor:pointer;text-decoration:underline dotted}
td.name{text-align:left;max-width:28em;overflow-wrap:anywhere;white-space:normal}
.checker{background-color:#fff;background-image:linear-gradient(45deg,#ccc 25%,transparent 25%,transparent 75%,#ccc 75%),linear-gradient(45deg,#ccc 25%,transparent 25%,transparent 75%,#ccc 75%);background-size:16px 16px;background-position:0 0,8px 8px}
img.thumb{max-width:96px;max-height:96px;cursor:zoom-in;display:block;image-rendering:pixelated;min-width:24px}
.folded{color:#0a6b2a;font-weight:600}.kept{color:#8a5a00;font-weight:600}
#full{position:fixed;inset:0;background:rgba(0,0,0,.75);display:none;align-items:center;justify-content:center;cursor:zoom-out}
#full img{max-width:95vw;max-height:95vh;image-rendering:pixelated}
</style></head><body>
<div id="full" onclick="this.style.display='none'"><div class="checker"><img id="fullimg" alt=""></div></div>
<table id="rows"><thead><tr><th>picture</th><th>original</th><th>rebuild</th><th>alpha error</th>
<th>size</th><th>PNG bytes</th><th>JPEG bytes</th><th class="sort" data-key="saving">saving</th>
<th>psnr colour</th><th>psnr alpha</th><th class="sort" data-key="error">max alpha error</th><th>decision</th></tr></thead><tbody>
)";

// The script stands after the table because it looks up thumbnails and headers as it runs, so they
// must already be parsed. The first click on a sortable header puts the largest value on top, the
// next one reverses it; appendChild moves the existing rows rather than copying them.
constexpr char kTail[] = R"(</tbody></table>
<script>
document.querySelectorAll('img.thumb').forEach(function(img){img.onclick=function(){
  document.getElementById('fullimg').src=img.src;document.getElementById('full').style.display='flex';};});
document.querySelectorAll('th.sort').forEach(function(th){th.onclick=function(){
  var key=th.dataset.key,body=document.querySelector('#rows tbody');
  var down=th.dataset.down!=='1';th.dataset.down=down?'1':'0';
  var rows=Array.prototype.slice.call(body.rows);
  rows.sort(function(a,b){var x=+a.dataset[key],y=+b.dataset[key];return down?y-x:x-y;});
  rows.forEach(function(r){body.appendChild(r);});};});
</script>
)";

// Makes text fit for element content and double-quoted attributes. Apostrophes pass unchanged, so
// the result does not belong in a single-quoted attribute.
std::string escape_html(const char* text) {
  std::string out;
  for (const char* p = text; *p != '\0'; p++) {
    switch (*p) {
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += *p;
    }
  }
  return out;
}

std::string base64(const std::string& bytes) {
  static const char kDigits[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // The exact final length, as each started group of three bytes gives four digits: 4 bytes give
  // (4 + 2) / 3 * 4 = 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // The casts to uint8_t matter where char is signed: a byte of 0x80 or more would otherwise be
    // sign-extended over the other bytes. Bytes 1, 2, 3 give v = 0x010203, split into 0, 16, 8, 3,
    // which is "AQID".
    uint32_t v = uint32_t{static_cast<uint8_t>(bytes[i])} << 16 |
                 uint32_t{static_cast<uint8_t>(bytes[i + 1])} << 8 | static_cast<uint8_t>(bytes[i + 2]);
    out += kDigits[v >> 18];
    out += kDigits[v >> 12 & 63];
    out += kDigits[v >> 6 & 63];
    out += kDigits[v & 63];
  }
  // One or two bytes are left over. The absent ones count as zero bits and '=' fills the group up
  // to four: a lone byte 1 becomes "AQ==", while two bytes give three digits and one '='.
  if (i < bytes.size()) {
    uint32_t v = uint32_t{static_cast<uint8_t>(bytes[i])} << 16;
    if (i + 1 < bytes.size()) v |= uint32_t{static_cast<uint8_t>(bytes[i + 1])} << 8;
    out += kDigits[v >> 18];
    out += kDigits[v >> 12 & 63];
    out += i + 1 < bytes.size() ? kDigits[v >> 6 & 63] : '=';
    out += '=';
  }
  return out;
}

// Write callback for png_open_output that collects the PNG in the std::string behind handle. It
// reports the full count, as append takes everything or throws.
int32_t string_sink(const void* data, uint32_t size, uint32_t count, void* handle) {
  static_cast<std::string*>(handle)->append(static_cast<const char*>(data), size_t{size} * count);
  return static_cast<int32_t>(count);
}

// An RGBA picture as a data: URI of a PNG; empty when it cannot be made.
std::string png_uri(const uint8_t* rgba, uint32_t width, uint32_t height) {
  std::string bytes;
  png_stream stream = {};
  if (png_open_output(&stream, string_sink, &bytes) != png_ok ||
      png_write_filtered(&stream, width, height, 6, rgba, 6) != png_ok) {
    return std::string();
  }
  return "data:image/png;base64," + base64(bytes);
}

// Red where the rebuilt alpha is off, brighter the larger the error (16
// levels of alpha error already give full red); black where it is exact.
std::string heat_map_uri(const TreeReportRow& row) {
  // Widened before multiplying, so that large dimensions do not wrap in 32 bits. row.rebuild must
  // not be null here; tree_report_add checks that first.
  size_t count = size_t{row.width} * row.height;
  std::vector<uint8_t> heat(count * 4);
  for (size_t i = 0; i < count; i++) {
    int e = row.original[4 * i + 3] - row.rebuild[4 * i + 3];
    e = e < 0 ? -e : e;
    // An error of 3 gives 48 and one of 15 gives 240; 16 would give 256, which no longer fits a
    // byte, hence the clamp to 255.
    heat[4 * i] = static_cast<uint8_t>(e * 16 > 255 ? 255 : e * 16);
    heat[4 * i + 1] = 0;
    heat[4 * i + 2] = 0;
    heat[4 * i + 3] = 255;
  }
  return png_uri(heat.data(), row.width, row.height);
}

std::string decibels(bool measured, double db) {
  if (!measured) return "&ndash;";
  // An exact rebuild has an infinite PSNR, which printf would spell in letters.
  if (!std::isfinite(db)) return "&infin;";
  char text[32];
  std::snprintf(text, sizeof text, "%.2f dB", db);
  return text;
}

// An empty uri, which is how png_uri reports failure, becomes a dash, so the row keeps its number
// of cells. The uri goes in unescaped: base64 digits and the fixed prefix hold nothing that HTML
// treats specially.
std::string image_cell(const std::string& uri, bool checker) {
  if (uri.empty()) return "<td>&ndash;</td>";
  return std::string("<td><div") + (checker ? " class=\"checker\"" : "") +
         "><img class=\"thumb\" alt=\"\" src=\"" + uri + "\"></div></td>";
}

}  // namespace

TreeReport* tree_report_begin(const char* target) {
  auto* report = new TreeReport();
  report->target = target;
  report->failed = false;
  report->rows = 0;
  if (!tree_output_begin(target, &report->output)) {
    delete report;
    return nullptr;
  }
  // A failed head does not make the result null: the caller gets a usable report, and the error
  // shows when it is finished.
  report->failed = std::fputs(kHead, tree_output_stream(&report->output)) < 0;
  return report;
}

// The row is built completely in local memory before the lock is taken, so threads encode their
// PNGs in parallel and wait only for the write. Rows therefore stand in the order in which threads
// reach the lock, not in source order.
void tree_report_add(TreeReport* report, const TreeReportRow& row) {
  bool has_jpeg = row.jpeg_bytes > 0;
  double saving = has_jpeg ? tree_saving(row.png_bytes, row.jpeg_bytes) : 0.0;
  std::string text;
  char numbers[512];
  // These attributes are the keys the page's script sorts by. The saving is kept as a fraction
  // here, 0.25 for what its cell shows as 25.0 %, and -1 stands for a value that was not
  // determined.
  std::snprintf(numbers, sizeof numbers, "<tr data-saving=\"%.6f\" data-error=\"%d\">",
                has_jpeg ? saving : -1.0, row.measured ? row.max_alpha_error : -1);
  text += numbers;
  text += "<td class=\"name\">" + escape_html(row.source) + "</td>";
  text += image_cell(png_uri(row.original, row.width, row.height), true);
  // Without a rebuild both this cell and the heat map become dashes, which keeps the later cells
  // under their headers.
  text += row.rebuild != nullptr ? image_cell(png_uri(row.rebuild, row.width, row.height), true)
                                 : image_cell("", false);
  text += row.rebuild != nullptr ? image_cell(heat_map_uri(row), false) : image_cell("", false);
  std::snprintf(numbers, sizeof numbers, "<td>%u&times;%u</td><td>%llu</td>", row.width,
                row.height, static_cast<unsigned long long>(row.png_bytes));
  text += numbers;
  if (has_jpeg) {
    std::snprintf(numbers, sizeof numbers, "<td>%llu</td><td>%.1f %%</td>",
                  static_cast<unsigned long long>(row.jpeg_bytes), 100.0 * saving);
  } else {
    std::snprintf(numbers, sizeof numbers, "<td>&ndash;</td><td>&ndash;</td>");
  }
  text += numbers;
  text += "<td>" + decibels(row.measured, row.psnr_colour) + "</td>";
  text += "<td>" + decibels(row.measured, row.psnr_alpha) + "</td>";
  if (row.measured) {
    std::snprintf(numbers, sizeof numbers, "<td>%d</td>", row.max_alpha_error);
  } else {
    std::snprintf(numbers, sizeof numbers, "<td>&ndash;</td>");
  }
  text += numbers;
  text += row.folded ? "<td class=\"folded\">folded</td>" : "<td class=\"kept\">kept</td>";
  text += "</tr>\n";
  std::lock_guard<std::mutex> hold(report->lock);
  // One fwrite for the whole row, under the lock, keeps rows of different threads from mixing.
  if (std::fwrite(text.data(), 1, text.size(), tree_output_stream(&report->output)) != text.size()) {
    report->failed = true;
  }
  report->rows++;
}

bool tree_report_finish(TreeReport* report, const char* summary) {
  FILE* file = tree_output_stream(&report->output);
  std::string text = kTail;
  text += "<div id=\"summary\"><b>pixfold-tree</b>: " + escape_html(summary) + "</div>\n";
  text += "</body></html>\n";
  // After an earlier failure the tail is not even tried. tree_output_end still runs, with ok
  // false, so the output begun in tree_report_begin is ended on both paths.
  bool ok = !report->failed && std::fwrite(text.data(), 1, text.size(), file) == text.size();
  ok = tree_output_end(&report->output, report->target.c_str(), ok);
  // Only now, as the output and the target name belong to the report and are needed up to
  // tree_output_end.
  delete report;
  return ok;
}
