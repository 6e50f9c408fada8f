#include "tree/tree_manifest.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "unfold/unfold_tool.h"

namespace {

constexpr const char* kActionNames[] = {"failed", "folded", "kept", "copied"};

std::string decibels(bool has, double db) {
  if (!has || !std::isfinite(db)) return "null";
  char text[32];
  std::snprintf(text, sizeof text, "%.4f", db);
  return text;
}

std::string text_or_null(const std::string& text) {
  return text.empty() ? "null" : unfold_json_string(text.c_str());
}

// ---- Reading: a small JSON parser for the manifest's own shape ----

struct Parser {
  const char* p;
  const char* end;
};

void skip_space(Parser* s) {
  while (s->p < s->end && (*s->p == ' ' || *s->p == '\n' || *s->p == '\r' || *s->p == '\t')) s->p++;
}

bool take(Parser* s, char c) {
  skip_space(s);
  if (s->p >= s->end || *s->p != c) return false;
  s->p++;
  return true;
}

bool take_word(Parser* s, const char* word) {
  skip_space(s);
  size_t n = std::strlen(word);
  if (static_cast<size_t>(s->end - s->p) < n || std::memcmp(s->p, word, n) != 0) return false;
  s->p += n;
  return true;
}

void put_utf8(std::string* out, uint32_t c) {
  if (c < 0x80) {
    *out += static_cast<char>(c);
  } else if (c < 0x800) {
    *out += static_cast<char>(0xC0 | c >> 6);
    *out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    *out += static_cast<char>(0xE0 | c >> 12);
    *out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
    *out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    *out += static_cast<char>(0xF0 | c >> 18);
    *out += static_cast<char>(0x80 | (c >> 12 & 0x3F));
    *out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
    *out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

bool hex4(Parser* s, uint32_t* value) {
  if (s->end - s->p < 4) return false;
  *value = 0;
  for (int i = 0; i < 4; i++) {
    char c = *s->p++;
    int d = c >= '0' && c <= '9'   ? c - '0'
            : c >= 'a' && c <= 'f' ? c - 'a' + 10
            : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                   : -1;
    if (d < 0) return false;
    *value = *value << 4 | static_cast<uint32_t>(d);
  }
  return true;
}

bool parse_string(Parser* s, std::string* out) {
  out->clear();
  if (!take(s, '"')) return false;
  while (s->p < s->end) {
    char c = *s->p++;
    if (c == '"') return true;
    if (static_cast<unsigned char>(c) < 0x20) return false;
    if (c != '\\') {
      *out += c;
      continue;
    }
    if (s->p >= s->end) return false;
    char e = *s->p++;
    switch (e) {
      case '"':
      case '\\':
      case '/':
        *out += e;
        break;
      case 'b':
        *out += '\b';
        break;
      case 'f':
        *out += '\f';
        break;
      case 'n':
        *out += '\n';
        break;
      case 'r':
        *out += '\r';
        break;
      case 't':
        *out += '\t';
        break;
      case 'u': {
        uint32_t c1;
        if (!hex4(s, &c1)) return false;
        if (c1 >= 0xD800 && c1 < 0xDC00) {
          uint32_t c2;
          if (s->end - s->p < 2 || s->p[0] != '\\' || s->p[1] != 'u') return false;
          s->p += 2;
          if (!hex4(s, &c2) || c2 < 0xDC00 || c2 >= 0xE000) return false;
          c1 = 0x10000 + ((c1 - 0xD800) << 10) + (c2 - 0xDC00);
        }
        put_utf8(out, c1);
        break;
      }
      default:
        return false;
    }
  }
  return false;
}

// A number, or null (*is_null set).
bool parse_number(Parser* s, double* value, bool* is_null) {
  *is_null = false;
  if (take_word(s, "null")) {
    *is_null = true;
    return true;
  }
  skip_space(s);
  char buffer[64];
  size_t n = 0;
  while (s->p < s->end && n + 1 < sizeof buffer &&
         (std::strchr("0123456789+-.eE", *s->p) != nullptr)) {
    buffer[n++] = *s->p++;
  }
  buffer[n] = '\0';
  if (n == 0) return false;
  char* stop = nullptr;
  *value = std::strtod(buffer, &stop);
  return stop == buffer + n;
}

bool parse_count(Parser* s, uint64_t* value, bool* is_null) {
  double v;
  if (!parse_number(s, &v, is_null)) return false;
  if (*is_null) return true;
  if (v < 0 || v > 9.0e15 || v != std::floor(v)) return false;
  *value = static_cast<uint64_t>(v);
  return true;
}

bool parse_string_or_null(Parser* s, std::string* out) {
  if (take_word(s, "null")) {
    out->clear();
    return true;
  }
  return parse_string(s, out);
}

bool parse_entry(Parser* s, TreeEntry* e) {
  *e = TreeEntry{};
  if (!take(s, '{')) return false;
  bool has_source = false, has_action = false, has_hash = false;
  bool first = true;
  while (!take(s, '}')) {
    if (!first && !take(s, ',')) return false;
    first = false;
    std::string key;
    if (!parse_string(s, &key) || !take(s, ':')) return false;
    bool is_null = false;
    double number = 0;
    uint64_t count = 0;
    if (key == "source") {
      if (!parse_string(s, &e->source)) return false;
      has_source = true;
    } else if (key == "output") {
      if (!parse_string_or_null(s, &e->output)) return false;
    } else if (key == "action") {
      std::string name;
      if (!parse_string(s, &name)) return false;
      for (int a = 0; a < 4; a++) {
        if (name == kActionNames[a]) {
          e->action = a;
          has_action = true;
        }
      }
      if (!has_action) return false;
    } else if (key == "width" || key == "height") {
      if (!parse_count(s, &count, &is_null) || count > UINT32_MAX) return false;
      e->has_size = !is_null;
      (key == "width" ? e->width : e->height) = static_cast<uint32_t>(count);
    } else if (key == "source_bytes" || key == "output_bytes") {
      if (!parse_count(s, &count, &is_null) || is_null) return false;
      (key == "source_bytes" ? e->source_bytes : e->output_bytes) = count;
    } else if (key == "psnr_colour" || key == "psnr_alpha") {
      if (!parse_number(s, &number, &is_null)) return false;
      if (e->action == tree_action_folded) e->has_psnr = true;
      (key == "psnr_colour" ? e->psnr_colour : e->psnr_alpha) =
          is_null ? HUGE_VAL : number;
    } else if (key == "sha256") {
      if (!parse_string(s, &e->sha256) || e->sha256.size() != 64) return false;
      has_hash = true;
    } else if (key == "error") {
      if (!parse_string_or_null(s, &e->error)) return false;
    } else {
      return false;
    }
  }
  return has_source && has_action && has_hash;
}

}  // namespace

const char* tree_action_name(int action) {
  return action >= 0 && action < 4 ? kActionNames[action] : "failed";
}

std::string tree_entry_json(const TreeEntry& e) {
  char numbers[128];
  std::string out = "{\"source\":" + unfold_json_string(e.source.c_str());
  out += ",\"output\":" + text_or_null(e.output);
  out += ",\"action\":\"";
  out += tree_action_name(e.action);
  out += '"';
  if (e.has_size) {
    std::snprintf(numbers, sizeof numbers, ",\"width\":%u,\"height\":%u", e.width, e.height);
    out += numbers;
  } else {
    out += ",\"width\":null,\"height\":null";
  }
  std::snprintf(numbers, sizeof numbers, ",\"source_bytes\":%llu,\"output_bytes\":%llu",
                static_cast<unsigned long long>(e.source_bytes),
                static_cast<unsigned long long>(e.output_bytes));
  out += numbers;
  out += ",\"psnr_colour\":" + decibels(e.has_psnr, e.psnr_colour);
  out += ",\"psnr_alpha\":" + decibels(e.has_psnr, e.psnr_alpha);
  out += ",\"sha256\":\"" + e.sha256 + "\"";
  out += ",\"error\":" + text_or_null(e.error);
  out += '}';
  return out;
}

std::string tree_manifest_json(const std::vector<TreeEntry>& entries) {
  std::string out = "{\"version\":1,\"files\":[";
  for (size_t i = 0; i < entries.size(); i++) {
    out += i == 0 ? "\n" : ",\n";
    out += tree_entry_json(entries[i]);
  }
  out += "\n]}\n";
  return out;
}

bool tree_manifest_parse(const char* text, size_t size, std::vector<TreeEntry>* entries) {
  entries->clear();
  Parser s = {text, text + size};
  bool ok = take(&s, '{');
  bool has_version = false, has_files = false;
  bool first = true;
  while (ok && !take(&s, '}')) {
    if (!first && !take(&s, ',')) {
      ok = false;
      break;
    }
    first = false;
    std::string key;
    if (!parse_string(&s, &key) || !take(&s, ':')) {
      ok = false;
    } else if (key == "version") {
      ok = take_word(&s, "1");
      has_version = true;
    } else if (key == "files") {
      has_files = true;
      ok = take(&s, '[');
      bool first_entry = true;
      while (ok && !take(&s, ']')) {
        if (!first_entry && !take(&s, ',')) {
          ok = false;
          break;
        }
        first_entry = false;
        TreeEntry e;
        ok = parse_entry(&s, &e);
        if (ok) entries->push_back(std::move(e));
      }
    } else {
      ok = false;
    }
  }
  skip_space(&s);
  ok = ok && has_version && has_files && s.p == s.end;
  if (!ok) entries->clear();
  return ok;
}
