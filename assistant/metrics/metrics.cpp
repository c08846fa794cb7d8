/*
 * Builds the JSON reports on memory and disk use for this program and for a separate engine
 * process. Memory figures come from a ProcReader and the process library, preferring the physical
 * footprint and falling back on resident size. Disk figures come from walking folders and from the
 * file system's own counters. collect_metrics and engine_metrics put the pieces together, and a
 * figure that can't be read mostly becomes null instead of failing the report. SharedFolderSize
 * lets concurrent callers share one folder walk.
 */
#include "metrics/metrics.h"

#include "metrics/libproc_layer.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <mutex>
#include <set>

namespace brelvo::metrics {
namespace {

json optional_number(const std::optional<std::uint64_t>& v) {
  return v ? json(*v) : json(nullptr);
}

// For example, 12.34 becomes 123.4, rounds to 123 and gives 12.3.
double one_decimal(double v) {
  return std::round(v * 10.0) / 10.0;
}

std::optional<std::uint64_t> footprint_of(pid_t pid, const ProcReader& proc) {
  if (auto v = libproc_footprint(pid)) return v;
  return proc.footprint(pid);
}

// Footprint where it can be read (and `prefer_footprint`), else resident size.
std::optional<std::uint64_t> size_of(pid_t pid, const ProcReader& proc, bool prefer_footprint) {
  // Callers pass false when the root process had no footprint, so that its children are measured
  // by resident size as well.
  if (prefer_footprint)
    if (auto v = footprint_of(pid, proc)) return v;
  return proc.rss(pid);
}

// The parent (the desktop program) with the processes it runs for its window, such as the web
// content and network processes of its web view. The backend's and `elsewhere`'s trees are left
// out: they have figures of their own.
json parent_process(pid_t self, const ProcReader& proc, const std::vector<pid_t>& elsewhere) {
  auto parent = proc.parent(self);
  // Process 1 or below is not a desktop program, so there is nothing to report as the window's
  // parent.
  if (!parent || *parent <= 1) return nullptr;
  auto name = proc.name(*parent);
  if (!name) name = libproc_name(*parent);
  json name_value = name ? json(*name) : json(nullptr);
  auto own = footprint_of(*parent, proc);
  const bool footprint = own.has_value();
  if (!own) own = proc.rss(*parent);
  if (!own) return nullptr;
  std::uint64_t children_bytes = 0;
  if (auto children = proc.descendants(*parent)) {
    std::set<pid_t> skipped{self};
    for (pid_t root : elsewhere) skipped.insert(root);
    // Iterates over a copy, because the loop adds to the set and only the original roots need
    // expanding. With parent 100 running 200 (self) and 210, and 300 below 200, the set becomes
    // {200, 300} and only 210 is counted.
    for (pid_t root : std::vector<pid_t>(skipped.begin(), skipped.end()))
      if (auto below = proc.descendants(root)) skipped.insert(below->begin(), below->end());
    for (pid_t child : *children)
      if (!skipped.contains(child)) children_bytes += size_of(child, proc, footprint).value_or(0);
  }
  return json{{"pid", *parent},
              {"name", name_value},
              {"bytes", *own + children_bytes},
              {"self_bytes", *own},
              {"children_bytes", children_bytes},
              {"metric", footprint ? "phys_footprint" : "rss"}};
}

void add_mlx(json& memory) {
  if (auto mlx = mlx_counters())
    memory["mlx"] =
        json{{"active_bytes", mlx->active_bytes}, {"cache_bytes", mlx->cache_bytes}, {"peak_bytes", mlx->peak_bytes}};
}

json memory_metrics(pid_t self, const ProcReader& proc, const std::vector<pid_t>& elsewhere) {
  auto own_footprint = footprint_of(self, proc);
  const bool footprint = own_footprint.has_value();
  const char* metric = footprint ? "phys_footprint" : "rss";
  auto system = proc.system_memory();
  auto children = proc.descendants(self);
  json memory;
  // Both readings are needed for the full report; if either is missing, the smaller one below is
  // built.
  if (system && children) {
    auto own = footprint ? own_footprint : proc.rss(self);
    std::uint64_t children_bytes = 0;
    // A child that can't be read, perhaps because it has just exited, counts as 0 and doesn't
    // spoil the sum.
    for (pid_t child : *children) children_bytes += size_of(child, proc, footprint).value_or(0);
    memory = json{{"source", "procfs"},
                  {"metric", metric},
                  {"backend",
                   {{"pid", self},
                    {"self_bytes", optional_number(own)},
                    {"children_bytes", children_bytes},
                    {"total_bytes", own ? json(*own + children_bytes) : json(nullptr)}}},
                  {"ui", parent_process(self, proc, elsewhere)},
                  {"system_total_bytes", system->total_bytes},
                  {"system_used_bytes", system->used_bytes},
                  {"system_percent", system->percent}};
  } else {
    struct rusage usage {};
    ::getrusage(RUSAGE_SELF, &usage);
    memory = json{{"source", "resource"},
                  {"metric", metric},
                  {"peak_rss_bytes", static_cast<std::uint64_t>(usage.ru_maxrss) * 1024},
                  {"ui", parent_process(self, proc, elsewhere)},
                  {"note", "child processes and system memory need the process-information file system"}};
    // The null for children_bytes says that they were not measured; total_bytes then covers this
    // process alone.
    if (own_footprint)
      memory["backend"] = json{
          {"pid", self}, {"self_bytes", *own_footprint}, {"children_bytes", nullptr}, {"total_bytes", *own_footprint}};
  }
  add_mlx(memory);
  return memory;
}

}  // namespace

std::uint64_t folder_bytes(const fs::path& dir) {
  std::uint64_t total = 0;
  // An explicit stack in place of recursion, so deep trees can't exhaust the thread's stack.
  std::vector<fs::path> todo{dir};
  while (!todo.empty()) {
    fs::path next = std::move(todo.back());
    todo.pop_back();
    std::error_code ec;
    fs::directory_iterator it(next, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
      // lstat describes a symbolic link itself, so links found inside are not followed: no cycles,
      // and nothing outside the tree is counted. Entries that vanish or can't be read are skipped.
      struct stat st {};
      if (::lstat(it->path().c_str(), &st) != 0) continue;
      if (S_ISDIR(st.st_mode))
        todo.push_back(it->path());
      else
        total += static_cast<std::uint64_t>(st.st_size);
    }
  }
  return total;
}

std::uint64_t SharedFolderSize::bytes(const fs::path& dir) {
  std::unique_lock lock(mutex_);
  for (;;) {
    // Age is counted from the start of the walk, since files may have changed while it ran.
    if (started_ && dir_ == dir && Clock::now() - *started_ < fresh_for_) return bytes_;
    if (!walking_) break;
    // A walk of this folder in progress answers this caller too.
    const std::uint64_t seen = walks_;
    // The counter, not walking_, is the condition: another caller may start a new walk before this
    // thread wakes, and the finished one would go unnoticed.
    walked_.wait(lock, [&] { return walks_ != seen; });
    if (dir_ == dir) return bytes_;
  }
  walking_ = true;
  const Clock::time_point started = Clock::now();
  // The walk runs unlocked so that other callers can reach the wait above. walking_ keeps them
  // from starting a second walk, even of another folder.
  lock.unlock();
  const std::uint64_t total = folder_bytes(dir);
  lock.lock();
  walking_ = false;
  ++walks_;
  dir_ = dir;
  bytes_ = total;
  started_ = started;
  walked_.notify_all();
  return total;
}

std::optional<std::uint64_t> model_cache_bytes(const ModelCacheSelection& selection) {
  std::error_code ec;
  // A missing hub folder means no models, hence 0; nullopt is kept for a failed check.
  if (!fs::exists(selection.hub_dir, ec)) return ec ? std::nullopt : std::optional<std::uint64_t>(0);
  fs::directory_iterator it(selection.hub_dir, ec), end;
  if (ec) return std::nullopt;
  std::uint64_t total = 0;
  for (; it != end; it.increment(ec)) {
    if (ec) return std::nullopt;
    const std::string name = it->path().filename().string();
    bool chosen = std::find(selection.names.begin(), selection.names.end(), name) != selection.names.end();
    // An entry matching both a name and a prefix, or several prefixes, is still added just once.
    for (const auto& prefix : selection.prefixes) chosen = chosen || name.starts_with(prefix);
    if (chosen) total += folder_bytes(it->path());
  }
  return total;
}

std::optional<std::uint64_t> installed_app_bytes(const fs::path& executable) {
  std::error_code ec;
  std::optional<fs::path> app_folder;
  for (fs::path dir = executable.parent_path(); !dir.empty(); dir = dir.parent_path()) {
    // A build tree is not an installed app. The loop goes on to the root even after finding an
    // .app folder, so that a CMakeCache.txt further up still counts.
    if (fs::exists(dir / "CMakeCache.txt", ec)) return std::nullopt;
    // Going upwards, the first match is the innermost .app folder, and later ones don't replace
    // it.
    if (!app_folder && dir.filename().string().ends_with(".app")) app_folder = dir;
    if (dir == dir.root_path()) break;
  }
  if (app_folder) return folder_bytes(*app_folder);
  struct stat st {};
  if (::stat(executable.c_str(), &st) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_size);
}

std::optional<std::uint64_t> this_app_bytes() {
  static std::optional<std::uint64_t> bytes;
  static std::once_flag once;
  // Measured once per process; later calls return the stored result, including a nullopt.
  std::call_once(once, [] {
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (!ec) bytes = installed_app_bytes(exe);
  });
  return bytes;
}

std::optional<DiskUsage> disk_usage(const fs::path& path) {
  fs::path probe = path.empty() ? fs::path(".") : path;
  for (;;) {
    struct statvfs vfs {};
    if (::statvfs(probe.c_str(), &vfs) == 0) {
      DiskUsage usage;
      usage.total_bytes = static_cast<std::uint64_t>(vfs.f_blocks) * vfs.f_frsize;
      usage.used_bytes = static_cast<std::uint64_t>(vfs.f_blocks - vfs.f_bfree) * vfs.f_frsize;
      // f_bavail leaves out blocks reserved for privileged users, which f_bfree includes, so used
      // and free together can be less than the total.
      usage.free_bytes = static_cast<std::uint64_t>(vfs.f_bavail) * vfs.f_frsize;
      return usage;
    }
    // Only a path that doesn't exist yet is worth climbing from: for /data/new/out with just /data
    // present, the third probe answers. Other errors end the search.
    if (errno != ENOENT && errno != ENOTDIR) return std::nullopt;
    fs::path parent = probe.parent_path();
    if (parent.empty() || parent == probe) return std::nullopt;
    probe = parent;
  }
}

json collect_metrics(const fs::path& data_dir, const MetricsSources& sources) {
  pid_t self = sources.self_pid > 0 ? sources.self_pid : ::getpid();
  json memory = memory_metrics(self, sources.proc, sources.measured_elsewhere);

  // Without a shared size object, each call walks the whole folder again.
  std::uint64_t output_bytes =
      sources.data_folder_size ? sources.data_folder_size->bytes(data_dir) : folder_bytes(data_dir);
  auto models = model_cache_bytes(sources.models);
  json disk{{"output_dir", data_dir.string()},
            {"output_dir_bytes", output_bytes},
            {"models_bytes", optional_number(models)},
            {"app_bundle_bytes", optional_number(sources.app_bundle_bytes)},
            {"app_total_bytes", output_bytes + models.value_or(0) + sources.app_bundle_bytes.value_or(0)}};
  if (auto usage = disk_usage(data_dir)) {
    disk["total_bytes"] = usage->total_bytes;
    disk["used_bytes"] = usage->used_bytes;
    disk["free_bytes"] = usage->free_bytes;
    // Guards the division for file systems that report no blocks.
    disk["percent"] = usage->total_bytes == 0
                          ? 0.0
                          : one_decimal(static_cast<double>(usage->used_bytes) * 100.0 / usage->total_bytes);
  }
  return json{{"memory", memory}, {"disk", disk}};
}

json engine_metrics(std::optional<pid_t> pid, const std::optional<fs::path>& models_dir, const ProcReader& proc) {
  json out = json::object();
  // Process id 0 is treated like no id, and the process members are then left out.
  if (pid && *pid != 0) {
    auto own_footprint = footprint_of(*pid, proc);
    auto own = own_footprint ? own_footprint : proc.rss(*pid);
    std::uint64_t children_bytes = 0;
    bool any_child = false;
    if (auto children = proc.descendants(*pid)) {
      for (pid_t child : *children) {
        if (auto size = size_of(child, proc, true)) {
          children_bytes += *size;
          any_child = true;
        }
      }
    }
    out["pid"] = *pid;
    out["metric"] = own_footprint ? "phys_footprint" : "rss";
    out["self_bytes"] = optional_number(own);
    out["children_bytes"] = children_bytes;
    // Null only when neither the process nor a child could be read, which keeps "unknown" apart
    // from a true 0.
    out["memory_bytes"] = own || any_child ? json(own.value_or(0) + children_bytes) : json(nullptr);
  }
  if (models_dir) {
    out["models_dir"] = models_dir->string();
    out["models_bytes"] = folder_bytes(*models_dir);
  }
  return out;
}

}  // namespace brelvo::metrics
