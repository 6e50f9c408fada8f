// pixfold-unfold's guard: which outputs a run may write, decided by what
// the paths name.
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <utility>

#include "pixfold-unfold/unfold_program.h"
#include "platform/platform.h"
#include "unfold/unfold_figures.h"
#include "util/names.h"
#include "util/path.h"

namespace {

UnfoldFileKey key_of(const PlatformFileId& id) { return {id.volume, id.index}; }

}  // namespace

// Plans every output before anything is written, so that which input keeps
// an output does not depend on whether another one decodes. An output that
// exists is the file it names; one that does not is its folder's identity
// and its file name (two spellings of a folder are one folder). Letter case
// is compared as given: a folder that ignores it is caught when the second
// output is about to be written (see unfold_output_refusal).
void unfold_plan_outputs(const UnfoldOptions& options, UnfoldGuard* guard) {
  const size_t count = options.files.size();
  guard->outputs.assign(count, std::string());
  guard->first_owner.assign(count, -1);
  // (identity, "") for an output that exists; (its folder's identity, its
  // file name) for one that does not yet, never empty.
  std::map<std::pair<UnfoldFileKey, std::string>, size_t> owners;
  for (size_t i = 0; i < count; i++) {
    const char* file = options.files[i];
    PlatformFileId id;
    if (platform_file_id(file, &id)) guard->inputs.insert(key_of(id));
    char name[kPlatformPathCapacity];
    if (options.compare) {
      const char* original = options.original;
      if (original == nullptr && unfold_original_name(file, name, sizeof name)) original = name;
      if (original != nullptr && platform_file_id(original, &id)) {
        guard->inputs.insert(key_of(id));
      }
    }
    if (!unfold_output_name(file, options.output_dir, name, sizeof name)) continue;
    guard->outputs[i] = name;
    std::pair<UnfoldFileKey, std::string> key;
    if (platform_file_id(name, &id)) {
      key.first = key_of(id);
    } else {
      const char* base = path_file_name(name);
      std::string folder(name, static_cast<size_t>(base - name));
      if (!platform_file_id(folder.empty() ? "." : folder.c_str(), &id)) continue;
      key = {key_of(id), base};
    }
    auto [earlier, added] = owners.emplace(key, i);
    if (!added) guard->first_owner[i] = static_cast<int>(earlier->second);
  }
}

bool unfold_output_refusal(const UnfoldOptions& options, const UnfoldGuard& guard, size_t index,
                           const char* output, const char* original, char* reason,
                           size_t capacity) {
  PlatformFileId id;
  const bool exists = platform_file_id(output, &id);
  // The original's name as given is compared too, for a file system that
  // keeps no identities (no input's name ends like an output's).
  if ((exists && guard.inputs.count(key_of(id)) != 0) ||
      (options.compare && std::strcmp(output, original) == 0)) {
    std::snprintf(reason, capacity, "output %s would replace an input", output);
    return true;
  }
  int owner = guard.first_owner[index];
  if (owner < 0 && exists) {
    auto written = guard.written.find(key_of(id));
    if (written != guard.written.end()) owner = static_cast<int>(written->second);
  }
  if (owner < 0) return false;
  std::snprintf(reason, capacity, "output %s would replace the output of %s", output,
                options.files[static_cast<size_t>(owner)]);
  return true;
}

void unfold_note_written(UnfoldGuard* guard, const char* output, size_t index) {
  PlatformFileId id;
  if (platform_file_id(output, &id)) guard->written.emplace(key_of(id), index);
}
