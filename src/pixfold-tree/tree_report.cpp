#include "pixfold-tree/tree_report.h"

#include <cmath>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "jpeg/jpeg_enc.h"
#include "platform/platform.h"
#include "png/png.h"
#include "tree/tree_fold.h"
#include "util/output_file.h"

struct TreeReport {
  std::string target;
  std::string src_link;  // SRC as a URL relative to the report's folder, '/' at the end
  std::string out_link;  // OUT alike
  OutputFile output;
  std::mutex lock;
  bool failed;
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
th{background:#f4f4f4;position:sticky;top:0;white-space:normal}
th:first-child{text-align:left}
th.sort{cursor:pointer;text-decoration:underline dotted}
td.name{text-align:left;max-width:28em;overflow-wrap:anywhere;white-space:normal}
.checker{display:inline-block;padding:3px;background-color:#fff;background-image:linear-gradient(45deg,#ccc 25%,transparent 25%,transparent 75%,#ccc 75%),linear-gradient(45deg,#ccc 25%,transparent 25%,transparent 75%,#ccc 75%);background-size:16px 16px;background-position:0 0,8px 8px}
img.thumb{max-width:96px;max-height:96px;display:block;image-rendering:pixelated;min-width:24px}
a img.thumb{cursor:zoom-in}
.folded{color:#0a6b2a;font-weight:600}.kept{color:#8a5a00;font-weight:600}
.files a{display:block}
</style></head><body>
<table id="rows"><thead><tr><th>picture</th><th>original</th><th>rebuild</th><th>alpha error</th>
<th>size</th><th>PNG bytes</th><th>JPEG bytes</th><th class="sort" data-key="saving">saving</th>
<th>psnr colour</th><th>psnr alpha</th><th class="sort" data-key="error">max alpha error</th><th>decision</th></tr></thead><tbody>
)";

constexpr char kTail[] = R"(</tbody></table>
<script>
document.querySelectorAll('th.sort').forEach(function(th){th.onclick=function(){
  var key=th.dataset.key,body=document.querySelector('#rows tbody');
  var down=th.dataset.down!=='1';th.dataset.down=down?'1':'0';
  var rows=Array.prototype.slice.call(body.rows);
  rows.sort(function(a,b){var x=+a.dataset[key],y=+b.dataset[key];return down?y-x:x-y;});
  rows.forEach(function(r){body.appendChild(r);});};});
</script>
)";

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
  static const char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t v = uint32_t{static_cast<uint8_t>(bytes[i])} << 16 |
                 uint32_t{static_cast<uint8_t>(bytes[i + 1])} << 8 |
                 static_cast<uint8_t>(bytes[i + 2]);
    out += kDigits[v >> 18];
    out += kDigits[v >> 12 & 63];
    out += kDigits[v >> 6 & 63];
    out += kDigits[v & 63];
  }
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

int jpeg_string_sink(const void* data, int size, int count, void* handle) {
  static_cast<std::string*>(handle)->append(static_cast<const char*>(data),
                                            static_cast<size_t>(size) * static_cast<size_t>(count));
  return count;
}

// A thumbnail over the page's checkerboard (white and #ccc squares of 8
// pixels, as the cell's background shows them) as a data: URI of a JPEG:
// a few kB where a PNG with alpha takes tens.
std::string thumbnail_uri(const TreeThumbnail& thumbnail) {
  if (thumbnail.width == 0 || thumbnail.height == 0) return std::string();
  std::vector<uint8_t> rgb(size_t{thumbnail.width} * thumbnail.height * 3);
  const uint8_t* in = thumbnail.rgba.data();
  uint8_t* out = rgb.data();
  for (uint32_t y = 0; y < thumbnail.height; y++) {
    for (uint32_t x = 0; x < thumbnail.width; x++, in += 4, out += 3) {
      const uint32_t background = ((x / 8) + (y / 8)) % 2 == 0 ? 255 : 204;
      const uint32_t a = in[3];
      for (int c = 0; c < 3; c++) {
        out[c] = static_cast<uint8_t>((a * in[c] + (255 - a) * background + 127) / 255);
      }
    }
  }
  std::string bytes;
  int32_t count = 0;
  if (jpeg_encode(&bytes, jpeg_string_sink, &count, rgb.data(), static_cast<int>(thumbnail.width),
                  static_cast<int>(thumbnail.height), 3, 80) != 1) {
    return std::string();
  }
  return "data:image/jpeg;base64," + base64(bytes);
}

// Red where the rebuilt alpha is off, brighter the larger the error (16
// levels of alpha error already give full red); black where it is exact.
// A PNG: the map is mostly black and compresses to little.
std::string heat_map_uri(const TreeThumbnail& errors) {
  if (errors.width == 0 || errors.height == 0) return std::string();
  size_t count = size_t{errors.width} * errors.height;
  std::vector<uint8_t> heat(count * 4);
  for (size_t i = 0; i < count; i++) {
    int e = errors.rgba[4 * i];
    heat[4 * i] = static_cast<uint8_t>(e * 16 > 255 ? 255 : e * 16);
    heat[4 * i + 1] = 0;
    heat[4 * i + 2] = 0;
    heat[4 * i + 3] = 255;
  }
  return png_uri(heat.data(), errors.width, errors.height);
}

// ---- Links from the report's folder to the files ----

// A path as its root ("" for '/', "C:" for a drive, "//server" for a
// share) and its folder names, made absolute against the current folder and
// with "." and ".." taken out (lexically: a link is only as good as the
// names, as anywhere on the web).
struct SplitPath {
  std::string root;
  std::vector<std::string> names;
};

bool is_separator(char c) { return platform_is_separator(c); }

bool split_absolute(const std::string& path, SplitPath* out) {
  std::string full = path;
  auto absolute = [](const std::string& p) {
    return (!p.empty() && is_separator(p[0])) ||
           (p.size() >= 2 && p[1] == ':' && ((p[0] | 0x20) >= 'a' && (p[0] | 0x20) <= 'z'));
  };
  if (!absolute(full)) {
    char cwd[kPlatformPathCapacity];
    if (!platform_current_folder(cwd, sizeof cwd)) return false;
    full = std::string(cwd) + "/" + full;
  }
  size_t at = 0;
  out->root.clear();
  out->names.clear();
  if (full.size() >= 2 && full[1] == ':') {
    out->root = full.substr(0, 2);
    at = 2;
  } else if (full.size() >= 2 && is_separator(full[0]) && is_separator(full[1])) {
    size_t end = 2;
    while (end < full.size() && !is_separator(full[end])) end++;
    out->root.assign(full, 0, end);
    at = end;
  }
  while (at < full.size()) {
    size_t end = at;
    while (end < full.size() && !is_separator(full[end])) end++;
    std::string name = full.substr(at, end - at);
    if (name == "..") {
      if (!out->names.empty()) out->names.pop_back();
    } else if (!name.empty() && name != ".") {
      out->names.push_back(name);
    }
    at = end + 1;
  }
  return true;
}

// A path name in a URL: every byte but the unreserved ones (RFC 3986)
// percent-encoded, UTF-8 byte by byte.
std::string url_name(const std::string& name) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : name) {
    unsigned char c = static_cast<unsigned char>(ch);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// folder (the tree's SRC or OUT) as a URL relative to the report's folder,
// ending in '/'; an absolute file: URL when they have different roots.
std::string link_to(const std::string& report, const std::string& folder) {
  SplitPath from, to;
  if (!split_absolute(report, &from) || !split_absolute(folder, &to)) return std::string();
  if (!from.names.empty()) from.names.pop_back();  // the report's own name
  std::string url;
  if (from.root != to.root) {
    url = "file://";
    if (to.root.rfind("//", 0) == 0) {
      url.append(to.root, 2, std::string::npos);
    } else {
      url += '/';
      url += to.root;
    }
    for (const std::string& name : to.names) {
      url += '/';
      url += url_name(name);
    }
    url += '/';
    return url;
  }
  size_t common = 0;
  while (common < from.names.size() && common < to.names.size() &&
         from.names[common] == to.names[common]) {
    common++;
  }
  for (size_t i = common; i < from.names.size(); i++) url += "../";
  for (size_t i = common; i < to.names.size(); i++) {
    url += url_name(to.names[i]);
    url += '/';
  }
  return url;
}

// A file under a linked folder: its relative path, '/'-separated, encoded.
std::string file_link(const std::string& base, const char* relative) {
  std::string url = base;
  std::string name;
  for (const char* p = relative;; p++) {
    if (*p == '\0' || *p == '/') {
      url += url_name(name);
      if (*p == '\0') break;
      url += '/';
      name.clear();
    } else {
      name += *p;
    }
  }
  return url;
}

std::string decibel_cell(bool measured, double db) {
  return measured ? decibels(db, decibels_text, "&infin;") : "&ndash;";
}

// A thumbnail cell: the picture over the checkerboard, a link to the file
// around it when there is one.
std::string image_cell(const std::string& uri, bool checker, const std::string& link) {
  if (uri.empty()) return "<td>&ndash;</td>";
  std::string image = "<img class=\"thumb\" alt=\"\" src=\"" + uri + "\">";
  if (!link.empty()) {
    image = "<a href=\"" + escape_html(link.c_str()) + "\" title=\"full size\">" + image + "</a>";
  }
  return std::string("<td><div") + (checker ? " class=\"checker\"" : "") + ">" + image +
         "</div></td>";
}

void write_row(TreeReport* report, const TreeReportRow& row) {
  const bool has_jpeg = row.jpeg_bytes > 0;
  const double saving = has_jpeg ? fold_saving(row.png_bytes, row.jpeg_bytes) : 0.0;
  const bool has_output = row.output != nullptr && row.output[0] != '\0';
  const std::string source_link = file_link(report->src_link, row.source);
  const std::string output_link = has_output ? file_link(report->out_link, row.output) : "";
  std::string text;
  char numbers[512];
  std::snprintf(numbers, sizeof numbers, "<tr data-saving=\"%.6f\" data-error=\"%d\">",
                has_jpeg ? saving : -1.0, row.measured ? row.max_alpha_error : -1);
  text += numbers;
  text += "<td class=\"name\">" + escape_html(row.source) + "</td>";
  if (row.original != nullptr) {
    text += image_cell(thumbnail_uri(*row.original), true, source_link);
    text += row.rebuild != nullptr
                ? image_cell(thumbnail_uri(*row.rebuild), true, row.folded ? output_link : "")
                : image_cell("", false, "");
    text += row.alpha_error != nullptr ? image_cell(heat_map_uri(*row.alpha_error), false, "")
                                       : image_cell("", false, "");
  } else {
    // No pictures: the files themselves, one click away.
    text += "<td colspan=\"3\" class=\"files\"><a href=\"" + escape_html(source_link.c_str()) +
            "\">source</a>";
    if (has_output) {
      text += "<a href=\"" + escape_html(output_link.c_str()) + "\">output</a>";
    }
    text += "</td>";
  }
  if (row.width > 0) {
    std::snprintf(numbers, sizeof numbers, "<td>%u&times;%u</td>", row.width, row.height);
  } else {
    std::snprintf(numbers, sizeof numbers, "<td>&ndash;</td>");
  }
  text += numbers;
  std::snprintf(numbers, sizeof numbers, "<td>%llu</td>",
                static_cast<unsigned long long>(row.png_bytes));
  text += numbers;
  if (has_jpeg) {
    // A JPEG given up on is larger than the bytes it had reached.
    std::snprintf(numbers, sizeof numbers, "<td>%s%llu</td><td>%s%.1f %%</td>",
                  row.jpeg_stopped ? "&gt;&nbsp;" : "",
                  static_cast<unsigned long long>(row.jpeg_bytes),
                  row.jpeg_stopped ? "&lt;&nbsp;" : "", 100.0 * saving);
  } else {
    std::snprintf(numbers, sizeof numbers, "<td>&ndash;</td><td>&ndash;</td>");
  }
  text += numbers;
  text += "<td>" + decibel_cell(row.measured, row.psnr_colour) + "</td>";
  text += "<td>" + decibel_cell(row.measured, row.psnr_alpha) + "</td>";
  if (row.measured && row.max_alpha_error >= 0) {
    std::snprintf(numbers, sizeof numbers, "<td>%d</td>", row.max_alpha_error);
  } else {
    std::snprintf(numbers, sizeof numbers, "<td>&ndash;</td>");
  }
  text += numbers;
  text += row.folded      ? "<td class=\"folded\">folded</td>"
          : row.quantized ? "<td class=\"kept\">quantized</td>"
                          : "<td class=\"kept\">kept</td>";
  text += "</tr>\n";
  std::lock_guard<std::mutex> hold(report->lock);
  if (!output_file_write(&report->output, text.data(), text.size())) report->failed = true;
}

}  // namespace

TreeReport* tree_report_begin(const char* target, const char* src, const char* out) {
  auto* report = new TreeReport();
  report->target = target;
  report->src_link = link_to(target, src);
  report->out_link = link_to(target, out);
  report->failed = false;
  if (!output_file_begin(&report->output, target, output_file_buffer_default)) {
    delete report;
    return nullptr;
  }
  report->failed = std::fputs(kHead, output_file_stream(&report->output)) < 0;
  return report;
}

void tree_report_add(TreeReport* report, const TreeReportRow& row) { write_row(report, row); }

void tree_report_add_entry(TreeReport* report, const TreeEntry& entry) {
  const bool folded = entry.action == tree_action_folded;
  TreeReportRow row = {};
  row.source = entry.source.c_str();
  row.output = entry.output.c_str();
  row.width = entry.has_size ? entry.width : 0;
  row.height = entry.has_size ? entry.height : 0;
  row.png_bytes = entry.source_bytes;
  row.jpeg_bytes = folded ? entry.output_bytes : 0;
  // The manifest writes an exact fold's +infinity as null: has_psnr holds.
  row.measured = entry.has_psnr;
  row.psnr_colour = entry.psnr_colour;
  row.psnr_alpha = entry.psnr_alpha;
  row.max_alpha_error = -1;
  row.folded = folded;
  row.quantized = entry.action == tree_action_kept && entry.has_psnr;
  write_row(report, row);
}

bool tree_report_finish(TreeReport* report, const char* summary) {
  std::string text = kTail;
  text += "<div id=\"summary\"><b>pixfold-tree</b>: " + escape_html(summary) + "</div>\n";
  text += "</body></html>\n";
  bool ok = !report->failed && output_file_write(&report->output, text.data(), text.size());
  ok = output_file_finish(&report->output, report->target.c_str(), ok);
  delete report;
  return ok;
}
