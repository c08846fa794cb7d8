// Runtime metrics for the diagnostics view: memory of the backend with its children, of its
// parent (the desktop program, with the web view processes it runs) and of the managed engine,
// and what the data folder, the speech models and the installed application take on disk. Every
// measure is best effort: what cannot be measured is null or left out, and no call fails. Safe
// from any thread.
#pragma once

#include "common/files.h"
#include "common/json_text.h"
#include "metrics/proc_reader.h"

#include <sys/types.h>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace brelvo::metrics {

// Which cache folders of the model hub hold this build's speech models.
struct ModelCacheSelection {
  fs::path hub_dir;                   // the folder holding "models--{owner}--{repo}" folders
  std::vector<std::string> names;     // folder names counted when equal
  std::vector<std::string> prefixes;  // folder names counted when they begin so
};

// The size of one folder as `folder_bytes` gives it, walked by one caller at a time: a caller that
// comes while a walk runs takes that walk's result, and a result younger than `fresh_for` is
// given without a walk. A data folder of many thousand files is then walked once per few
// seconds, however many ask. Safe from any thread.
class SharedFolderSize {
 public:
  explicit SharedFolderSize(std::chrono::milliseconds fresh_for = std::chrono::seconds(2)) : fresh_for_(fresh_for) {}

  std::uint64_t bytes(const fs::path& dir);

 private:
  using Clock = std::chrono::steady_clock;
  std::chrono::milliseconds fresh_for_;
  std::mutex mutex_;
  std::condition_variable walked_;
  bool walking_ = false;
  std::uint64_t walks_ = 0;  // walks finished
  fs::path dir_;             // of the last walk
  std::uint64_t bytes_ = 0;
  std::optional<Clock::time_point> started_;  // when the last finished walk began
};

struct MetricsSources {
  ProcReader proc{"/proc"};
  pid_t self_pid = 0;  // 0: this process
  ModelCacheSelection models;
  std::optional<std::uint64_t> app_bundle_bytes;  // measured once per process by the caller
  // Processes of the parent's tree measured on their own (the managed engine): left out of `ui`
  // with their descendants.
  std::vector<pid_t> measured_elsewhere;
  // Measures the data folder when set; else every call walks it.
  SharedFolderSize* data_folder_size = nullptr;
};

// Sum of the sizes of every entry below `dir` as lstat gives them: a symbolic link counts at its
// own size and is never followed; unreadable entries are skipped; a missing folder is 0.
std::uint64_t folder_bytes(const fs::path& dir);

// Sum of folder_bytes of the selected cache folders; 0 when the cache is missing, nullopt when it
// cannot be listed.
std::optional<std::uint64_t> model_cache_bytes(const ModelCacheSelection& selection);

// The installed application's size for the executable at `executable`: nullopt in a development
// run (a folder above it holds CMakeCache.txt); the size of an enclosing ".app" folder when there
// is one; else the executable's own size (nullopt when it cannot be read).
std::optional<std::uint64_t> installed_app_bytes(const fs::path& executable);

// installed_app_bytes of this process's executable, measured at the first call and kept.
std::optional<std::uint64_t> this_app_bytes();

struct DiskUsage {
  std::uint64_t total_bytes = 0;
  std::uint64_t used_bytes = 0;  // (blocks − free blocks) × fragment size
  std::uint64_t free_bytes = 0;  // blocks available to unprivileged users × fragment size
};

// Usage of the file system holding `path`, or its nearest existing parent; nullopt when none can
// be queried.
std::optional<DiskUsage> disk_usage(const fs::path& path);

// {memory, disk} of the snapshot for `data_dir`.
json collect_metrics(const fs::path& data_dir, const MetricsSources& sources = {});

// The `engine` object: the process figures when `pid` is non-zero, the models folder and its size
// when `models_dir` is given; an empty object when neither.
json engine_metrics(std::optional<pid_t> pid, const std::optional<fs::path>& models_dir,
                    const ProcReader& proc = ProcReader());

}  // namespace brelvo::metrics
