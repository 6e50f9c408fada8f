#include "tree/tree_manifest.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <set>

#include "tree/tree_shard.h"
#include "tree/tree_store.h"
#include "util/figures.h"
#include "util/json.h"
#include "util/utf8.h"

namespace {

constexpr const char* kActionNames[] = {"failed", "folded", "kept", "copied"};
constexpr int kActionCount = 4;

// The keys of an entry, in the order every entry holds them.
constexpr const char* kEntryKeys[] = {"source",     "output",       "action",       "width",
                                      "height",     "source_bytes", "output_bytes", "psnr_colour",
                                      "psnr_alpha", "sha256",       "error"};

constexpr uint32_t kMaxSide = 0x7FFFFFFF;

// ---- The rules, on the records ----------------------------------------------

bool has_control(const std::string& text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return true;
  }
  return false;
}

bool is_hash(const std::string& text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

bool is_error_text(const std::string& text) {
  return !text.empty() && utf8_valid(text.data(), text.size()) && !has_control(text);
}

bool is_psnr(double db) { return !std::isnan(db) && db >= 0; }

bool entry_valid(const TreeEntry& e) {
  if (e.action < 0 || e.action >= kActionCount || !tree_path_is_normal(e.source)) return false;
  const bool failed = e.action == tree_action_failed;
  if (failed ? !e.output.empty() || e.output_bytes != 0 : !tree_path_is_normal(e.output)) {
    return false;
  }
  if (e.has_size && (e.width < 1 || e.width > kMaxSide || e.height < 1 || e.height > kMaxSide)) {
    return false;
  }
  if (e.action == tree_action_folded
          ? !e.has_psnr
          : e.has_psnr && (e.action != tree_action_kept ||
                           (std::isinf(e.psnr_colour) && std::isinf(e.psnr_alpha)))) {
    return false;
  }
  if (e.has_psnr && (!is_psnr(e.psnr_colour) || !is_psnr(e.psnr_alpha))) return false;
  if (e.sha256.empty() ? !failed : !is_hash(e.sha256)) return false;
  return failed ? is_error_text(e.error) : e.error.empty();
}

bool strictly_sorted(const std::vector<std::string>& names) {
  for (size_t i = 1; i < names.size(); i++) {
    if (!(names[i - 1] < names[i])) return false;
  }
  return true;
}

// ---- Writing ----------------------------------------------------------------

// Text goes to a string, or through one to a taker in pieces.
struct Sink {
  std::string text;
  bool (*put)(void* user, const char* data, size_t size);  // null: everything stays in text
  void* user;
  bool ok;
};

constexpr size_t kSinkPiece = 1 << 16;

void sink_flush(Sink* s) {
  if (s->put == nullptr || s->text.empty()) return;
  if (s->ok && !s->put(s->user, s->text.data(), s->text.size())) s->ok = false;
  s->text.clear();
}

void append_decibels(std::string* out, bool has, double db) {
  *out += has ? decibels(db, decibels_number, "null") : "null";
}

void append_text_or_null(std::string* out, const std::string& text) {
  if (text.empty()) {
    *out += "null";
  } else {
    json_append_string(out, text.data(), text.size());
  }
}

// The shortest text that reads back as exactly this value ("10", "0.1",
// "1e+20"): the next run compares what it reads with its own options.
void append_exact_number(std::string* out, double value) {
  char text[64];
  std::to_chars_result r = std::to_chars(text, text + sizeof text, value);
  out->append(text, r.ptr);
}

void append_entry(std::string* out, const TreeEntry& e) {
  char numbers[128];
  *out += "{\"source\":";
  json_append_string(out, e.source.data(), e.source.size());
  *out += ",\"output\":";
  append_text_or_null(out, e.output);
  *out += ",\"action\":\"";
  *out += tree_action_name(e.action);
  *out += '"';
  if (e.has_size) {
    std::snprintf(numbers, sizeof numbers, ",\"width\":%u,\"height\":%u", e.width, e.height);
    *out += numbers;
  } else {
    *out += ",\"width\":null,\"height\":null";
  }
  std::snprintf(numbers, sizeof numbers, ",\"source_bytes\":%llu,\"output_bytes\":%llu",
                static_cast<unsigned long long>(e.source_bytes),
                static_cast<unsigned long long>(e.output_bytes));
  *out += numbers;
  *out += ",\"psnr_colour\":";
  append_decibels(out, e.has_psnr, e.psnr_colour);
  *out += ",\"psnr_alpha\":";
  append_decibels(out, e.has_psnr, e.psnr_alpha);
  *out += ",\"sha256\":";
  append_text_or_null(out, e.sha256);
  *out += ",\"error\":";
  append_text_or_null(out, e.error);
  *out += '}';
}

// ,"key":["pattern",...]
void append_patterns(std::string* out, const char* key, const std::vector<std::string>& list) {
  *out += ",\"";
  *out += key;
  *out += "\":[";
  for (size_t i = 0; i < list.size(); i++) {
    if (i > 0) *out += ',';
    json_append_string(out, list[i].data(), list[i].size());
  }
  *out += ']';
}

// ---- The shard record, written and read in one place --------------------

bool shard_valid(const TreeShardRecord& shard) {
  return shard.count >= 1 && shard.count <= kTreeShardMax && shard.index >= 1 &&
         shard.index <= shard.count && is_hash(shard.sources);
}

void append_shard(std::string* out, const TreeShardRecord& shard) {
  char numbers[64];
  std::snprintf(numbers, sizeof numbers,
                ",\"shard\":{\"index\":%u,\"count\":%u,\"sources\":", shard.index, shard.count);
  *out += numbers;
  json_append_string(out, shard.sources.data(), shard.sources.size());
  *out += '}';
}

bool take_key(JsonReader* r, const char* key, bool first);

bool read_shard(JsonReader* r, TreeShardRecord* shard) {
  *shard = TreeShardRecord{};
  uint64_t index = 0, count = 0;
  if (!json_take(r, '{') || !take_key(r, "index", true) || !json_read_count(r, &index) ||
      !take_key(r, "count", false) || !json_read_count(r, &count) ||
      !take_key(r, "sources", false) || !json_read_string(r, &shard->sources) ||
      !json_take(r, '}') || count > kTreeShardMax || index > count) {
    return false;
  }
  shard->index = static_cast<uint32_t>(index);
  shard->count = static_cast<uint32_t>(count);
  return shard_valid(*shard);
}

// Everything tree_manifest_valid asks of a manifest but its entries.
bool head_valid(const TreeManifest& m) {
  if (m.has_options && (!std::isfinite(m.options.min_saving) ||
                        (m.options.has_min_psnr && !std::isfinite(m.options.min_psnr)) ||
                        m.options.quality < 1 || m.options.quality > 100)) {
    return false;
  }
  for (const auto* list : {&m.options.keep, &m.options.fold}) {
    for (const std::string& p : *list) {
      if (p.empty() || !utf8_valid(p.data(), p.size())) return false;
    }
  }
  if (m.has_shard && !shard_valid(m.shard)) return false;
  for (const std::string& rel : m.removing) {
    if (!tree_path_is_normal(rel)) return false;
  }
  return strictly_sorted(m.removing);
}

// Outputs are told apart by their hashes (the shards' FNV-1a) first, so
// that looking for two alike among a million holds 8 bytes for each, not
// its name.
uint64_t name_hash(const std::string& text) { return tree_shard_hash(text); }

// tree_manifest_valid's rules, over entries made one at a time.
// No two of count outputs alike (output(i) gives the i-th, "" for none):
// compared by hash, and by name only where two hashes meet.
template <typename Output>
bool outputs_unique(size_t count, Output output) {
  std::vector<uint64_t> hashes;
  hashes.reserve(count);
  for (size_t i = 0; i < count; i++) {
    std::string out = output(i);
    if (!out.empty()) hashes.push_back(name_hash(out));
  }
  std::sort(hashes.begin(), hashes.end());
  std::vector<uint64_t> twins;  // hashes that two outputs share
  for (size_t i = 1; i < hashes.size(); i++) {
    if (hashes[i] == hashes[i - 1] && (twins.empty() || twins.back() != hashes[i])) {
      twins.push_back(hashes[i]);
    }
  }
  if (twins.empty()) return true;
  std::vector<std::string> names;
  for (size_t i = 0; i < count; i++) {
    std::string out = output(i);
    if (!out.empty() && std::binary_search(twins.begin(), twins.end(), name_hash(out))) {
      names.push_back(out);
    }
  }
  std::sort(names.begin(), names.end());
  return std::adjacent_find(names.begin(), names.end()) == names.end();
}

}  // namespace

bool tree_manifest_list_valid(const TreeManifest& head, const TreeEntryList& list) {
  if (!head_valid(head)) return false;
  TreeEntry e, previous;
  for (size_t i = 0; i < list.count; i++) {
    list.get(list.user, i, &e);
    if (!entry_valid(e) || (i > 0 && !(previous.source < e.source))) return false;
    std::swap(previous, e);
  }
  return outputs_unique(list.count, [&](size_t i) {
    list.get(list.user, i, &e);
    return e.output;
  });
}

namespace {

bool write_list(const TreeManifest& m, const TreeEntryList& list, Sink* s) {
  if (!tree_manifest_list_valid(m, list)) return false;
  s->text += "{\"version\":1";
  if (m.has_options) {
    s->text += ",\"options\":{\"min_saving\":";
    append_exact_number(&s->text, m.options.min_saving);
    s->text += ",\"min_psnr\":";
    if (m.options.has_min_psnr) {
      append_exact_number(&s->text, m.options.min_psnr);
    } else {
      s->text += "null";
    }
    s->text += m.options.always ? ",\"always\":true" : ",\"always\":false";
    s->text += ",\"quality\":" + std::to_string(m.options.quality);
    append_patterns(&s->text, "keep", m.options.keep);
    append_patterns(&s->text, "fold", m.options.fold);
    s->text += m.options.strip ? ",\"strip\":true" : ",\"strip\":false";
    s->text += m.options.quantize ? ",\"quantize\":true" : ",\"quantize\":false";
    s->text += '}';
  }
  if (m.has_shard) append_shard(&s->text, m.shard);
  if (!m.removing.empty()) {
    s->text += ",\"removing\":[";
    for (size_t i = 0; i < m.removing.size(); i++) {
      if (i > 0) s->text += ',';
      json_append_string(&s->text, m.removing[i].data(), m.removing[i].size());
      if (s->text.size() >= kSinkPiece) sink_flush(s);
    }
    s->text += ']';
  }
  s->text += ",\"files\":[";
  TreeEntry e;
  for (size_t i = 0; i < list.count; i++) {
    s->text += i == 0 ? "\n" : ",\n";
    list.get(list.user, i, &e);
    append_entry(&s->text, e);
    if (s->text.size() >= kSinkPiece) sink_flush(s);
  }
  s->text += "\n]}\n";
  sink_flush(s);
  return s->ok;
}

TreeEntryList vector_list(const std::vector<TreeEntry>& entries) {
  auto get = [](const void* user, size_t i, TreeEntry* e) {
    *e = (*static_cast<const std::vector<TreeEntry>*>(user))[i];
  };
  return {entries.size(), get, &entries};
}

bool write_manifest(const TreeManifest& m, Sink* s) {
  return write_list(m, vector_list(m.entries), s);
}

// ---- Reading: JSON held to the manifest's shape ---------------------------

// "key": as the next member of an object that keeps its keys in order.
bool take_key(JsonReader* r, const char* key, bool first) {
  std::string name;
  return (first || json_take(r, ',')) && json_read_string(r, &name) && name == key &&
         json_take(r, ':');
}

bool read_width_or_height(JsonReader* r, bool* is_null, uint32_t* side) {
  *is_null = json_take_word(r, "null");
  if (*is_null) return true;
  uint64_t value;
  if (!json_read_count(r, &value) || value < 1 || value > kMaxSide) return false;
  *side = static_cast<uint32_t>(value);
  return true;
}

bool read_decibels_or_null(JsonReader* r, bool may_have, double* db) {
  if (json_take_word(r, "null")) {
    *db = HUGE_VAL;
    return true;
  }
  return may_have && json_read_double(r, db) && *db >= 0;
}

bool read_entry(JsonReader* r, TreeEntry* e) {
  *e = TreeEntry{};
  std::string text;
  int key = 0;
  if (!json_take(r, '{')) return false;

  if (!take_key(r, kEntryKeys[key++], true) || !json_read_string(r, &e->source)) return false;

  if (!take_key(r, kEntryKeys[key++], false)) return false;
  if (!json_take_word(r, "null") && (!json_read_string(r, &e->output) || e->output.empty())) {
    return false;
  }

  if (!take_key(r, kEntryKeys[key++], false) || !json_read_string(r, &text)) return false;
  e->action = -1;
  for (int a = 0; a < kActionCount; a++) {
    if (text == kActionNames[a]) e->action = a;
  }
  if (e->action < 0) return false;

  bool width_null = false, height_null = false;
  if (!take_key(r, kEntryKeys[key++], false) || !read_width_or_height(r, &width_null, &e->width) ||
      !take_key(r, kEntryKeys[key++], false) ||
      !read_width_or_height(r, &height_null, &e->height) || width_null != height_null) {
    return false;
  }
  e->has_size = !width_null;

  if (!take_key(r, kEntryKeys[key++], false) || !json_read_count(r, &e->source_bytes) ||
      !take_key(r, kEntryKeys[key++], false) || !json_read_count(r, &e->output_bytes)) {
    return false;
  }

  // Figures belong to folded files, which always have them (null standing
  // for an exact figure), and to kept PNGs shipped quantised, which have at
  // least one that is not exact: two nulls on a kept file mean no figures.
  const bool may_have = e->action == tree_action_folded || e->action == tree_action_kept;
  if (!take_key(r, kEntryKeys[key++], false) ||
      !read_decibels_or_null(r, may_have, &e->psnr_colour) ||
      !take_key(r, kEntryKeys[key++], false) ||
      !read_decibels_or_null(r, may_have, &e->psnr_alpha)) {
    return false;
  }
  e->has_psnr = e->action == tree_action_folded ||
                (may_have && !(std::isinf(e->psnr_colour) && std::isinf(e->psnr_alpha)));
  if (!e->has_psnr) e->psnr_colour = e->psnr_alpha = 0;

  // Null, never "", stands for "no hash" and for "no error".
  if (!take_key(r, kEntryKeys[key++], false)) return false;
  if (!json_take_word(r, "null") && (!json_read_string(r, &e->sha256) || e->sha256.empty())) {
    return false;
  }
  if (!take_key(r, kEntryKeys[key++], false)) return false;
  if (!json_take_word(r, "null") && (!json_read_string(r, &e->error) || e->error.empty())) {
    return false;
  }

  static_assert(sizeof kEntryKeys / sizeof kEntryKeys[0] == 11);
  return json_take(r, '}') && entry_valid(*e);
}

// An array of strings ("removing", the patterns).
bool read_strings(JsonReader* r, std::vector<std::string>* list) {
  if (!json_take(r, '[')) return false;
  if (json_take(r, ']')) return true;
  do {
    list->emplace_back();
    if (!json_read_string(r, &list->back())) return false;
  } while (json_take(r, ','));
  return json_take(r, ']');
}

bool read_options(JsonReader* r, TreeOptionsRecord* o) {
  *o = TreeOptionsRecord{};
  if (!json_take(r, '{') || !take_key(r, "min_saving", true) ||
      !json_read_double(r, &o->min_saving) || !take_key(r, "min_psnr", false)) {
    return false;
  }
  o->has_min_psnr = !json_take_word(r, "null");
  if (o->has_min_psnr && !json_read_double(r, &o->min_psnr)) return false;
  if (!take_key(r, "always", false)) return false;
  o->always = json_take_word(r, "true");
  if (!o->always && !json_take_word(r, "false")) return false;
  // The later keys, each in its place or absent (an older run's manifest).
  if (json_take(r, '}')) return true;
  uint64_t quality = 0;
  if (!take_key(r, "quality", false) || !json_read_count(r, &quality) || quality < 1 ||
      quality > 100) {
    return false;
  }
  o->quality = static_cast<int>(quality);
  if (json_take(r, '}')) return true;
  if (!take_key(r, "keep", false) || !read_strings(r, &o->keep) || !take_key(r, "fold", false) ||
      !read_strings(r, &o->fold)) {
    return false;
  }
  if (json_take(r, '}')) return true;
  if (!take_key(r, "strip", false)) return false;
  o->strip = json_take_word(r, "true");
  if (!o->strip && !json_take_word(r, "false")) return false;
  if (json_take(r, '}')) return true;
  if (!take_key(r, "quantize", false)) return false;
  o->quantize = json_take_word(r, "true");
  return (o->quantize || json_take_word(r, "false")) && json_take(r, '}');
}

bool read_files(JsonReader* r, std::vector<TreeEntry>* entries) {
  if (!json_take(r, '[')) return false;
  if (json_take(r, ']')) return true;
  do {
    entries->emplace_back();
    if (!read_entry(r, &entries->back())) return false;
  } while (json_take(r, ','));
  return json_take(r, ']');
}

// The format's one version: 1, written so.
bool read_version(JsonReader* r) {
  const char* start;
  bool integer;
  return json_read_number(r, &start, &integer) && r->p - start == 1 && *start == '1';
}

bool read_manifest(JsonReader* r, TreeManifest* m) {
  if (!json_take(r, '{')) return false;
  std::set<std::string> keys;
  std::string key;
  do {
    if (!json_read_string(r, &key) || !json_take(r, ':') || !keys.insert(key).second) return false;
    bool ok;
    if (key == "version") {
      ok = read_version(r);
    } else if (key == "options") {
      m->has_options = true;
      ok = read_options(r, &m->options);
    } else if (key == "shard") {
      m->has_shard = true;
      ok = read_shard(r, &m->shard);
    } else if (key == "removing") {
      ok = read_strings(r, &m->removing);
    } else if (key == "files") {
      ok = read_files(r, &m->entries);
    } else {
      ok = json_skip_value(r);
    }
    if (!ok) return false;
  } while (json_take(r, ','));
  return json_take(r, '}') && json_at_end(r) && keys.count("version") == 1 &&
         keys.count("files") == 1;
}

// ---- Reading piece by piece ------------------------------------------------
// The same readers over a window of the text that always holds the next
// whole value: a manifest of a million entries is never one string.

struct Stream {
  size_t (*get)(void* user, char* data, size_t size);
  void* user;
  std::string window;  // [at, size) not yet read
  size_t at = 0;
  size_t checked = 0;  // window bytes before this are known to be UTF-8
  bool end = false;    // get has given everything
  bool utf8 = true;    // no byte so far breaks UTF-8
};

constexpr size_t kStreamPiece = 1 << 16;

// Checks the new bytes: a sequence cut at the window's end waits for the
// rest, unless there is no rest.
void check_utf8(Stream* s) {
  const char* text = s->window.data();
  const size_t size = s->window.size();
  while (s->utf8 && s->checked < size) {
    size_t n = utf8_sequence(text + s->checked, size - s->checked);
    if (n == 0 && size - s->checked < 4 && !s->end) return;
    if (n == 0) s->utf8 = false;
    s->checked += n;
  }
}

// More of the text into the window, the part read dropped: at least as
// much again as the window holds (get may give less than it is asked for),
// so that a long value costs reads and looks in proportion to its length.
// False at the end.
bool more(Stream* s) {
  if (s->end) return false;
  // Only bytes already checked are dropped.
  const size_t drop = std::min(s->at, s->checked);
  s->window.erase(0, drop);
  s->checked -= drop;
  s->at -= drop;
  const size_t have = s->window.size();
  const size_t want = std::max(kStreamPiece, have);
  s->window.resize(have + want);
  size_t got = 0;
  do {
    size_t n = s->get(s->user, &s->window[have + got], want - got);
    if (n == 0 || n > want - got) {  // the end (or a taker that says more than it had room for)
      s->end = true;
      break;
    }
    got += n;
  } while (got < have);
  s->window.resize(have + got);
  check_utf8(s);
  return got > 0;
}

JsonReader window_reader(const Stream* s) {
  return {s->window.data() + s->at, s->window.data() + s->window.size()};
}

void advance(Stream* s, const JsonReader& r) {
  s->at = static_cast<size_t>(r.p - s->window.data());
}

// The whitespace skipped, and the next byte in the window (or the end).
void next_token(Stream* s) {
  for (;;) {
    JsonReader r = window_reader(s);
    json_skip_space(&r);
    advance(s, r);
    if (s->at < s->window.size() || !more(s)) return;
  }
}

bool take(Stream* s, char c) {
  next_token(s);
  JsonReader r = window_reader(s);
  if (!json_take(&r, c)) return false;
  advance(s, r);
  return true;
}

// The next value whole in the window, with a byte after it (a number's
// digits might go on) unless the text ends there.
bool next_value(Stream* s) {
  for (;;) {
    JsonReader probe = window_reader(s);
    if (json_skip_value(&probe) && (probe.p < probe.end || s->end)) return true;
    if (!more(s)) {
      probe = window_reader(s);
      return json_skip_value(&probe);
    }
  }
}

// One value read by read from the window.
template <typename Read>
bool read_value(Stream* s, Read read) {
  if (!next_value(s)) return false;
  JsonReader r = window_reader(s);
  if (!read(&r)) return false;
  advance(s, r);
  return true;
}

// An array, each element read by read_element as it comes.
template <typename Read>
bool stream_array(Stream* s, Read read_element) {
  if (!take(s, '[')) return false;
  if (take(s, ']')) return true;
  do {
    if (!read_value(s, read_element)) return false;
  } while (take(s, ','));
  return take(s, ']');
}

bool stream_manifest(Stream* s, TreeManifest* m, TreeStore* store) {
  if (!take(s, '{')) return false;
  std::set<std::string> keys;
  std::string key;
  TreeEntry e;
  std::string previous;  // the last entry's source
  do {
    if (!read_value(s, [&key](JsonReader* r) { return json_read_string(r, &key); }) ||
        !take(s, ':') || !keys.insert(key).second) {
      return false;
    }
    bool ok;
    if (key == "removing") {
      ok = stream_array(s, [m](JsonReader* r) {
        m->removing.emplace_back();
        return json_read_string(r, &m->removing.back());
      });
    } else if (key == "files") {
      ok = stream_array(s, [&](JsonReader* r) {
        if (!read_entry(r, &e)) return false;
        if (!store->entries.empty() && !(previous < e.source)) return false;
        previous = e.source;
        return tree_store_add(store, e);
      });
    } else {
      ok = read_value(s, [&key, m](JsonReader* r) {
        if (key == "version") return read_version(r);
        if (key == "options") {
          m->has_options = true;
          return read_options(r, &m->options);
        }
        if (key == "shard") {
          m->has_shard = true;
          return read_shard(r, &m->shard);
        }
        return json_skip_value(r);
      });
    }
    if (!ok) return false;
  } while (take(s, ','));
  if (!take(s, '}')) return false;
  next_token(s);
  return s->at == s->window.size() && s->end && s->utf8 && keys.count("version") == 1 &&
         keys.count("files") == 1;
}

}  // namespace

const char* tree_action_name(int action) {
  return action >= 0 && action < kActionCount ? kActionNames[action] : "failed";
}

bool tree_path_is_normal(const std::string& rel) {
  if (rel.empty() || !utf8_valid(rel.data(), rel.size()) || has_control(rel)) return false;
  size_t start = 0;
  for (;;) {
    size_t end = rel.find('/', start);
    if (end == std::string::npos) end = rel.size();
    const size_t length = end - start;
    if (length == 0) return false;  // a leading '/', "//" or a trailing '/'
    if (rel[start] == '.' && (length == 1 || (length == 2 && rel[start + 1] == '.'))) return false;
    if (end == rel.size()) return true;
    start = end + 1;
  }
}

std::string tree_entry_json(const TreeEntry& entry) {
  std::string out;
  append_entry(&out, entry);
  return out;
}

bool tree_manifest_valid(const TreeManifest& m) {
  if (!head_valid(m)) return false;
  std::vector<const std::string*> outputs;
  outputs.reserve(m.entries.size());
  for (size_t i = 0; i < m.entries.size(); i++) {
    const TreeEntry& e = m.entries[i];
    if (!entry_valid(e) || (i > 0 && !(m.entries[i - 1].source < e.source))) return false;
    if (!e.output.empty()) outputs.push_back(&e.output);
  }
  std::sort(outputs.begin(), outputs.end(),
            [](const std::string* a, const std::string* b) { return *a < *b; });
  for (size_t i = 1; i < outputs.size(); i++) {
    if (*outputs[i - 1] == *outputs[i]) return false;
  }
  return true;
}

bool tree_manifest_json(const TreeManifest& manifest, std::string* text) {
  Sink sink = {std::string(), nullptr, nullptr, true};
  if (!write_manifest(manifest, &sink)) return false;
  *text = std::move(sink.text);
  return true;
}

bool tree_manifest_emit(const TreeManifest& manifest,
                        bool (*put)(void* user, const char* data, size_t size), void* user) {
  Sink sink = {std::string(), put, user, true};
  sink.text.reserve(kSinkPiece + 4096);
  return write_manifest(manifest, &sink);
}

bool tree_manifest_emit_list(const TreeManifest& head, const TreeEntryList& entries,
                             bool (*put)(void* user, const char* data, size_t size), void* user) {
  Sink sink = {std::string(), put, user, true};
  sink.text.reserve(kSinkPiece + 4096);
  return write_list(head, entries, &sink);
}

bool tree_manifest_write(FILE* file, const TreeManifest& manifest) {
  auto put = [](void* user, const char* data, size_t size) {
    return std::fwrite(data, 1, size, static_cast<FILE*>(user)) == size;
  };
  return tree_manifest_emit(manifest, put, file);
}

bool tree_manifest_parse(const char* text, size_t size, TreeManifest* manifest) {
  *manifest = TreeManifest{};
  JsonReader r = {text, text + size};
  bool ok = utf8_valid(text, size) && read_manifest(&r, manifest) && tree_manifest_valid(*manifest);
  if (!ok) *manifest = TreeManifest{};
  return ok;
}

bool tree_manifest_read(size_t (*get)(void* user, char* data, size_t size), void* user,
                        TreeManifest* head, TreeStore* store) {
  *head = TreeManifest{};
  *store = TreeStore{};
  Stream s;
  s.get = get;
  s.user = user;
  // Each entry was checked as it came, and their order: what is left is
  // the head, and that no two entries share an output.
  bool ok = stream_manifest(&s, head, store) && head_valid(*head) &&
            outputs_unique(store->entries.size(),
                           [store](size_t i) { return tree_store_output(*store, i); });
  if (!ok) {
    *head = TreeManifest{};
    *store = TreeStore{};
  }
  return ok;
}
