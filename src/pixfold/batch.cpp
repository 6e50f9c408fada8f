// The batch: the files are read and converted ahead, in argument order, on
// up to four threads (the driver and at most three workers; one thread per
// core on a machine with fewer), and in each file's turn the driver
// (this thread) prints its lines and writes its JPEG, so that everything a
// person or a script sees is what the one-by-one conversion shows.
//
// - Work done ahead prints nothing and touches no file. A file whose work
//   ahead did not succeed cleanly (not a PNG, a failure, a codec line held
//   back, a picture large enough for its own two threads) is converted
//   again in its turn, one by one, with all its lines.
// - Files are taken for reading in argument order, by whichever thread is
//   free (so that the driver, whose every system call is in the way of the
//   next file's turn, only writes), each before the JPEGs of later
//   arguments are written. The JPEG decoder is used from the driver alone.
// - An argument that may name an earlier argument's output is read only
//   after every earlier file is done, as one by one. Decided when the batch
//   starts, by what the paths name rather than how they are spelt (see
//   plan_dependencies).
#include "pixfold/batch.h"

#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include "convert/convert.h"
#include "platform/platform.h"
#include "util/alloc.h"
#include "util/file.h"
#include "util/names.h"
#include "util/path.h"
#include "util/thread.h"

namespace {

// Files read ahead of the one being written.
constexpr int kReadAhead = 16;

// A job is taken (claimed) in argument order, read, then converted ahead.
enum JobState { job_unread, job_claimed, job_read, job_done };

struct Job {
  const char* path;
  char output[kPlatformPathCapacity];
  bool name_ok;        // the output name fits
  bool after_earlier;  // may read an earlier argument's output
  uint8_t* data;       // the file, or null when it could not be read
  int32_t size;
  bool large;  // converted in its turn, on two threads of its own (set once read)
  bool ahead;  // the work ahead succeeded: jpeg holds the output
  ConvertBytes jpeg;
  JobState state;  // guarded by Batch::lock
};

struct Batch {
  std::vector<Job> jobs;
  std::mutex lock;
  std::condition_variable changed;
  int next_claim = 0;  // the next job to take, in argument order (guarded)
  int turn = 0;        // the job whose lines and file come next (guarded)
  bool stop = false;   // (guarded)
};

// Whether the next job may be taken now (b->lock held). Read ahead of its
// turn only within kReadAhead files; an argument that may be an earlier
// output only in its turn; and a large picture is not read ahead with
// others behind it: at most one such file is held besides the one being
// written.
bool may_claim(const Batch* b) {
  const int n = b->next_claim;
  if (n >= static_cast<int>(b->jobs.size()) || n >= b->turn + kReadAhead) return false;
  if (n == b->turn) return true;
  if (b->jobs[n].after_earlier) return false;
  if (n == 0) return true;
  // Whether the job before is large is known once it is read.
  const Job& before = b->jobs[n - 1];
  if (before.state != job_read && before.state != job_done) return false;
  return !before.large || n - 1 <= b->turn;
}

// ASCII letter case folded: file systems that ignore case may take two
// spellings for one file.
char fold_case(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// A hash of a file name with letter case folded as same_name folds it.
uint64_t name_hash(const char* name) {
  uint64_t h = 14695981039346656037u;  // FNV-1a
  for (const char* p = name; *p != '\0'; p++) {
    h = (h ^ static_cast<uint8_t>(fold_case(*p))) * 1099511628211u;
  }
  return h;
}

bool same_name(const char* a, const char* b) {
  for (; *a != '\0' && *b != '\0'; a++, b++) {
    if (fold_case(*a) != fold_case(*b)) return false;
  }
  return *a == *b;
}

// Reads the next job and does its work ahead; false when there was none to
// take.
bool work_one(Batch* b) {
  Job* job = nullptr;
  {
    std::lock_guard<std::mutex> guard(b->lock);
    if (!may_claim(b)) return false;
    job = &b->jobs[b->next_claim];
    job->state = job_claimed;
    b->next_claim++;
  }
  if (job->name_ok) job->data = read_whole_file(job->path, &job->size);
  job->large = convert_png_needs_threads(job->data, job->size);
  {
    // The next job may be waiting for this one's size.
    std::lock_guard<std::mutex> guard(b->lock);
    job->state = job_read;
    b->changed.notify_all();
  }
  job->ahead = job->data != nullptr && job->name_ok && !job->large &&
               convert_png_ahead(job->data, job->size, &job->jpeg);
  std::lock_guard<std::mutex> guard(b->lock);
  job->state = job_done;
  b->changed.notify_all();
  return true;
}

void worker(void* user) {
  auto* b = static_cast<Batch*>(user);
  for (;;) {
    if (work_one(b)) continue;
    std::unique_lock<std::mutex> guard(b->lock);
    b->changed.wait(guard, [&] { return b->stop || may_claim(b); });
    if (b->stop) return;
  }
}

// The job's turn: its lines and its file, from the work ahead or afresh.
int finish_job(Job* job) {
  int r;
  if (!job->name_ok) {
    platform_printf("path too long:%s\n", job->path);
    r = -1;
  } else if (job->data == nullptr) {
    platform_printf("can't open:%s\n", job->path);
    r = -1;
  } else if (job->ahead) {
    r = convert_commit(job->path, job->output, job->jpeg);
  } else {
    r = convert_png_data(job->path, job->output, job->data, job->size);
  }
  track_free(job->data);
  track_free(job->jpeg.data);
  job->data = nullptr;
  job->jpeg = {};
  return r;
}

// Marks the jobs that may read an earlier job's output. Writing an output
// replaces one folder entry, the output path's last component, with a new
// file; a later argument depends on it when its path leads through that
// entry, now or once the earlier files are written:
// - an argument that exists names one file: it depends on an earlier output
//   that exists and is that file (device and inode, or volume and file
//   index), whatever the spelling: "./a_png.jpg", a link, a hard link;
// - an argument that does not exist yet can only come to exist as an
//   earlier output of the same file name (letter case aside, since file
//   systems that ignore it take either spelling), whatever the folders; a
//   dangling link, whose target might be any output, waits too;
// - an earlier output that is a link now stops being one when written, and
//   a path through it (a link to a folder) then leads elsewhere: every later
//   argument waits.
// Waiting is always correct, only slower, so whatever is unsure waits.
void plan_dependencies(std::vector<Job>* jobs) {
  std::set<std::pair<uint64_t, uint64_t>> existing_outputs;
  // Names of the earlier outputs that do not exist yet, by hash, so that a
  // long argument list is checked in linear time; only a matching hash is
  // compared name by name.
  std::unordered_set<uint64_t> absent_hashes;
  std::vector<const char*> absent_names;
  bool output_is_link = false;
  for (Job& job : *jobs) {
    PlatformFileId id;
    if (output_is_link) {
      job.after_earlier = true;
    } else if (platform_file_id(job.path, &id)) {
      job.after_earlier = existing_outputs.count({id.volume, id.index}) != 0;
    } else if (id.link) {
      job.after_earlier = true;
    } else {
      const char* base = path_file_name(job.path);
      if (absent_hashes.count(name_hash(base)) != 0) {
        for (size_t j = 0; j < absent_names.size() && !job.after_earlier; j++) {
          job.after_earlier = same_name(base, absent_names[j]);
        }
      }
    }
    if (!job.name_ok) continue;
    const bool output_exists = platform_file_id(job.output, &id);
    if (id.link) {
      output_is_link = true;
    } else if (output_exists) {
      existing_outputs.insert({id.volume, id.index});
    } else {
      absent_names.push_back(path_file_name(job.output));
      absent_hashes.insert(name_hash(absent_names.back()));
    }
  }
}

}  // namespace

int convert_batch(int count, char** paths) {
  unsigned cores = std::thread::hardware_concurrency();
  if (count <= 1 || cores <= 1) {
    int failed = 0;
    for (int i = 0; i < count; i++) {
      if (convert_png_file(paths[i]) != 0) failed = 1;
    }
    return failed;
  }

  Batch b;
  b.jobs.resize(static_cast<size_t>(count));
  for (int i = 0; i < count; i++) {
    Job& job = b.jobs[i];
    job = {};
    job.path = paths[i];
    job.name_ok = convert_output_name(paths[i], job.output, sizeof job.output);
  }
  plan_dependencies(&b.jobs);
  // The codecs' one-time set-up, before any thread uses them.
  image_init_codecs();
  // Workers the system refuses are simply not there: the driver helps with
  // the work ahead below, and with no worker at all it does all of it, in
  // the same order, with the same lines and files.
  std::vector<std::thread> workers;
  workers.reserve(cores < 4 ? cores : 4);
  for (unsigned t = 1; t < cores && t < 4; t++) {
    std::thread started;
    if (!thread_start(&started, worker, &b)) break;
    workers.push_back(std::move(started));
  }

  int failed = 0;
  for (int turn = 0; turn < count; turn++) {
    {
      std::lock_guard<std::mutex> guard(b.lock);
      b.turn = turn;
      b.changed.notify_all();
    }
    // Until this turn's job is done, work ahead like any worker: this turn's
    // job first when no thread has taken it (every earlier job is done, so
    // it is the next to take), else the next ones; with nothing to take,
    // wait. A driver that only waited would leave its core idle while one
    // worker converts.
    for (;;) {
      {
        std::unique_lock<std::mutex> guard(b.lock);
        b.changed.wait(guard, [&] { return b.jobs[turn].state == job_done || may_claim(&b); });
        if (b.jobs[turn].state == job_done) break;
      }
      work_one(&b);
    }
    if (finish_job(&b.jobs[turn]) != 0) failed = 1;
  }
  {
    std::lock_guard<std::mutex> guard(b.lock);
    b.stop = true;
    b.changed.notify_all();
  }
  for (std::thread& t : workers) t.join();
  return failed;
}
