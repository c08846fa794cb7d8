/*
 * Calls the metrics functions directly, without a backend process, on files that the tests lay out
 * first. Memory figures come from a made-up process tree that FakeProc writes and ProcReader
 * reads, with MetricsSources naming the tree and the pid to treat as the backend. Disk figures
 * come from small real files, links and sparse files, whose sizes can be added up by hand.
 */
#include "metrics/metrics.h"
#include "metrics/fake_hub.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace brelvo::metrics {
namespace {

using brelvo::testing::TempDir;
using brelvo::testing::write_text;

std::uint64_t lstat_size(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return static_cast<std::uint64_t>(st.st_size);
}

// A sparse file of `bytes` that takes no room on disk.
void sparse_file(const fs::path& p, std::uint64_t bytes) {
  fs::create_directories(p.parent_path());
  write_text(p, "");
  // Growing an empty file sets its length without writing data, so a walk that wrongly followed a
  // link to it would be off by the full amount.
  fs::resize_file(p, bytes);
}

// A made-up process table: pid -> (parent, status text, comm).
class FakeProc {
 public:
  explicit FakeProc(const fs::path& root) : root_(root) {}
  // An empty status or comm writes no file, as if it could not be read. Calling again with the
  // same pid replaces its parent, but files left out of the second call stay from the first.
  void process(pid_t pid, pid_t parent, const std::string& status, const std::string& comm = "") {
    fs::path dir = root_ / std::to_string(pid);
    fs::create_directories(dir);
    // The name contains both ')' and a space, so a reader that stops at the first ')' would miss
    // the parent. Pid 100 under 50 gives "100 (odd) name) S 50 1 1 0 -1".
    write_text(dir / "stat", std::to_string(pid) + " (odd) name) S " + std::to_string(parent) + " 1 1 0 -1\n");
    if (!status.empty()) write_text(dir / "status", status);
    if (!comm.empty()) write_text(dir / "comm", comm);
  }
  void meminfo(const std::string& text) { write_text(root_ / "meminfo", text); }

 private:
  fs::path root_;
};

// Figures are passed as text so that unreadable ones such as "ten" can be written. An empty
// argument leaves its line out, and VmPeak is there as a similar line that must not be picked up.
std::string status(const std::string& rss, const std::string& swap = "") {
  std::string out = "Name:\tx\nVmPeak:\t 9999 kB\n";
  if (!rss.empty()) out += "VmRSS:\t " + rss + " kB\n";
  if (!swap.empty()) out += "VmSwap:\t " + swap + " kB\n";
  return out + "Threads:\t1\n";
}

TEST(ProcReaderTest, FootprintIsResidentPlusSwap) {
  TempDir tmp;
  FakeProc proc(tmp.path());
  // The file gives kB, so "10" and "2" become 10240 bytes resident and 12288 in all. Missing swap
  // counts as zero and missing or unreadable resident size voids both figures, while unreadable
  // swap voids the footprint alone.
  const struct {
    std::string status;
    std::optional<std::uint64_t> footprint, rss;
  } cases[] = {
      {status("10", "2"), 12 * 1024, 10 * 1024},     {status("10"), 10 * 1024, 10 * 1024},
      {status("", "2"), std::nullopt, std::nullopt}, {status("ten", "2"), std::nullopt, std::nullopt},
      {status("10", "2x"), std::nullopt, 10 * 1024}, {"", std::nullopt, std::nullopt},  // no status file at all
  };
  ProcReader reader(tmp.path());
  // Each case has its own pid; with a shared one, the case that writes no status file would read
  // the one left by the case before.
  pid_t pid = 10;
  for (const auto& c : cases) {
    proc.process(pid, 1, c.status);
    EXPECT_EQ(reader.footprint(pid), c.footprint) << c.status;
    EXPECT_EQ(reader.rss(pid), c.rss) << c.status;
    ++pid;
  }
}

TEST(ProcReaderTest, SnapshotOfAMadeUpProcessTree) {
  TempDir tmp;
  FakeProc proc(tmp.path());
  proc.meminfo("MemTotal:        8000000 kB\nMemFree:  100 kB\nMemAvailable:    2000000 kB\n");
  proc.process(50, 1, status("3000"), "brelvo-desktop\n");
  proc.process(100, 50, status("2000", "500"));
  proc.process(101, 100, status("100", "0"));
  proc.process(102, 101, status("10", "5"));
  proc.process(103, 100, "");             // gone before it could be read
  proc.process(200, 1, status("77777"));  // not ours

  // self_pid replaces the pid of the test process, which does not occur in the made-up tree.
  MetricsSources sources{.proc = ProcReader(tmp.path()), .self_pid = 100};
  json memory = collect_metrics(tmp / "data", sources)["memory"];
  EXPECT_EQ(memory["source"], "procfs");
  EXPECT_EQ(memory["metric"], "phys_footprint");
  // Self is 2000 + 500 kB. The children are taken at every depth: 100 for pid 101 and 10 + 5 for
  // its child 102, while the unreadable 103 adds nothing, so 115 and a total of 2615.
  EXPECT_EQ(
      memory["backend"],
      (json{{"pid", 100}, {"self_bytes", 2500 * 1024}, {"children_bytes", 115 * 1024}, {"total_bytes", 2615 * 1024}}));
  // The UI is the parent of self_pid, named by its comm file without the line end. Its children
  // figure is 0 because the backend's own tree is left out.
  EXPECT_EQ(memory["ui"], (json{{"pid", 50},
                                {"name", "brelvo-desktop"},
                                {"bytes", 3000 * 1024},
                                {"self_bytes", 3000 * 1024},
                                {"children_bytes", 0},
                                {"metric", "phys_footprint"}}));
  EXPECT_EQ(memory["system_total_bytes"], 8000000ull * 1024);
  // Used is the total minus MemAvailable, not MemFree: 8000000 - 2000000 = 6000000 kB, or 75
  // percent.
  EXPECT_EQ(memory["system_used_bytes"], 6000000ull * 1024);
  EXPECT_EQ(memory["system_percent"], 75.0);
  EXPECT_FALSE(memory.contains("mlx"));

  // Orphaned under process 1: no parent is reported.
  proc.process(100, 1, status("2000", "500"));
  EXPECT_TRUE(collect_metrics(tmp / "data", sources)["memory"]["ui"].is_null());

  // The engine with its children, each by footprint.
  EXPECT_EQ(engine_metrics(101, std::nullopt, ProcReader(tmp.path())), (json{{"pid", 101},
                                                                             {"metric", "phys_footprint"},
                                                                             {"self_bytes", 100 * 1024},
                                                                             {"children_bytes", 15 * 1024},
                                                                             {"memory_bytes", 115 * 1024}}));
  // Without a readable status the metric falls back to "rss" and the own and summed figures are
  // null, while the children stay at 0 because 103 has none.
  EXPECT_EQ(
      engine_metrics(103, std::nullopt, ProcReader(tmp.path())),
      (json{
          {"pid", 103}, {"metric", "rss"}, {"self_bytes", nullptr}, {"children_bytes", 0}, {"memory_bytes", nullptr}}));
}

// The UI figure covers the whole tree below the window except for the subtrees that are reported
// under other headings.
TEST(ProcReaderTest, TheWindowCountsItsWebProcessesButNotTheBackendOrTheEngine) {
  TempDir tmp;
  FakeProc proc(tmp.path());
  proc.meminfo("MemTotal:        8000000 kB\nMemAvailable:    2000000 kB\n");
  proc.process(50, 1, status("3000"), "brelvo-desktop\n");
  proc.process(51, 50, status("380000", "20000"), "WebKitWebProces\n");
  proc.process(52, 50, status("60000"), "WebKitNetworkPr\n");
  proc.process(53, 51, status("1000"));   // a helper of the web process
  proc.process(100, 50, status("2000"));  // the backend
  proc.process(101, 100, status("100"));
  proc.process(60, 50, status("5000"));    // the managed engine
  proc.process(61, 60, status("400000"));  // its model runner
  // Pids 50 to 53, where 51 counts 380000 + 20000 and 53 is reached through 51: 464000 kB.
  const std::uint64_t window = (3000 + 400000 + 60000 + 1000) * 1024;
  const std::uint64_t engine_tree = (5000 + 400000) * 1024;

  // Naming 60 also takes out its child 61; otherwise the engine's memory would show up in the
  // window's figure as well.
  MetricsSources with_engine{.proc = ProcReader(tmp.path()), .self_pid = 100, .measured_elsewhere = {60}};
  json ui = collect_metrics(tmp / "data", with_engine)["memory"]["ui"];
  EXPECT_EQ(ui["bytes"], window);
  EXPECT_EQ(ui["self_bytes"], 3000 * 1024);
  EXPECT_EQ(ui["children_bytes"], window - 3000 * 1024);
  // Not told which process is the engine, the window's figure holds it.
  json without = collect_metrics(tmp / "data", {.proc = ProcReader(tmp.path()), .self_pid = 100})["memory"]["ui"];
  // 464000 + 405000 = 869000 kB; the backend's tree is left out here too.
  EXPECT_EQ(without["bytes"], window + engine_tree);
}

TEST(ProcReaderTest, WithoutSystemMemoryTheReducedModeReportsPeakResidentSize) {
  TempDir tmp;
  FakeProc proc(tmp.path());
  // No meminfo is written, and that is what switches the source from "procfs" to "resource".
  proc.process(100, 1, status("2000"));
  json memory = collect_metrics(tmp / "data", {.proc = ProcReader(tmp.path()), .self_pid = 100})["memory"];
  EXPECT_EQ(memory["source"], "resource");
  EXPECT_GT(memory["peak_rss_bytes"].get<std::uint64_t>(), 0u);
  EXPECT_TRUE(memory["note"].is_string());
  // Self still comes from the status file. The children are null, meaning unknown rather than
  // none, and the total then equals self.
  EXPECT_EQ(
      memory["backend"],
      (json{{"pid", 100}, {"self_bytes", 2000 * 1024}, {"children_bytes", nullptr}, {"total_bytes", 2000 * 1024}}));
}

TEST(DiskMetrics, LinksCountAtTheirOwnSize) {
  TempDir tmp;
  write_text(tmp / "d" / "a", "0123456789");
  write_text(tmp / "d" / "sub" / "b", "01234");
  sparse_file(tmp / "big" / "model.bin", 1ull << 30);
  fs::create_symlink(tmp / "big" / "model.bin", tmp / "d" / "model-link");
  fs::create_directory_symlink(tmp / "big", tmp / "d" / "dir-link");
  // 10 + 5 bytes of plain files plus the two links themselves; following either one would add 1
  // GiB.
  EXPECT_EQ(folder_bytes(tmp / "d"), 15 + lstat_size(tmp / "d" / "model-link") + lstat_size(tmp / "d" / "dir-link"));
  EXPECT_EQ(folder_bytes(tmp / "missing"), 0u);

  // Only this build's speech-model folders of the shared cache count.
  fs::path hub = tmp / "hub";
  std::uint64_t expected = brelvo::testing::make_fake_hub(hub);
  // The first list holds whole folder names, the second beginnings of names, so
  // "models--mlx-community--parakeet" takes in the "-tdt-0.6b-v3" folder. That makes 100 + 30 + 50
  // bytes plus the snapshot link.
  ModelCacheSelection selection{hub,
                                {"models--ggerganov--whisper.cpp", "models--distil-whisper--distil-small.en"},
                                {"models--mlx-community--parakeet"}};
  EXPECT_EQ(model_cache_bytes(selection), expected);
  EXPECT_EQ(model_cache_bytes({tmp / "no-hub", {}, {}}), 0u);
  EXPECT_EQ(model_cache_bytes({tmp / "d" / "a", {}, {}}), std::nullopt);  // not a folder: unreadable
}

// A measure younger than its freshness is given again without a walk; an older one, or one of
// another folder, is walked anew.
TEST(DiskMetrics, ASharedFolderSizeIsWalkedOncePerFreshness) {
  TempDir tmp;
  write_text(tmp / "d" / "a", "0123456789");
  write_text(tmp / "e" / "b", "01234");
  // An hour cannot run out during the test, so a new walk of the same folder has to come from a
  // change of folder.
  SharedFolderSize kept(std::chrono::hours(1));
  EXPECT_EQ(kept.bytes(tmp / "d"), 10u);
  write_text(tmp / "d" / "c", "01234");
  EXPECT_EQ(kept.bytes(tmp / "d"), 10u) << "the fresh measure";
  EXPECT_EQ(kept.bytes(tmp / "e"), 5u) << "another folder";
  // One measure is kept at a time: asking for `e` replaced that of `d`, so `d` is walked anew and
  // the 5 bytes of `c` appear.
  EXPECT_EQ(kept.bytes(tmp / "d"), 15u);
  // With a freshness of zero no measure is ever young enough to be given again.
  SharedFolderSize always(std::chrono::milliseconds(0));
  EXPECT_EQ(always.bytes(tmp / "d"), 15u);
  write_text(tmp / "d" / "f", "0");
  EXPECT_EQ(always.bytes(tmp / "d"), 16u);
}

TEST(DiskMetrics, AMissingDataFolderReportsItsParentsFileSystem) {
  TempDir tmp;
  // Neither `not` nor `yet` exists, so the folder's size is 0 and the file system figures have to
  // come from the nearest folder above that does.
  json disk = collect_metrics(tmp / "not" / "yet", {.app_bundle_bytes = 1000})["disk"];
  EXPECT_EQ(disk["output_dir"], (tmp / "not" / "yet").string());
  EXPECT_EQ(disk["output_dir_bytes"], 0);
  EXPECT_EQ(disk["app_bundle_bytes"], 1000);
  struct statvfs vfs {};
  ASSERT_EQ(::statvfs(tmp.path().c_str(), &vfs), 0);
  // f_blocks is counted in units of f_frsize, not of f_bsize.
  EXPECT_EQ(disk["total_bytes"], static_cast<std::uint64_t>(vfs.f_blocks) * vfs.f_frsize);
  std::uint64_t total = disk["total_bytes"], used = disk["used_bytes"], free = disk["free_bytes"];
  // Blocks that a file system holds in reserve can be in neither figure, so the sum may fall short
  // of the total.
  EXPECT_LE(used + free, total);
  // The tolerance is the largest error of a percentage rounded to one decimal.
  EXPECT_NEAR(disk["percent"].get<double>(), static_cast<double>(used) * 100.0 / total, 0.05);
  EXPECT_EQ(disk["app_total_bytes"].get<std::uint64_t>(),
            disk["output_dir_bytes"].get<std::uint64_t>() + disk["models_bytes"].get<std::uint64_t>() + 1000);
}

TEST(DiskMetrics, InstalledApplicationSize) {
  TempDir tmp;
  write_text(tmp / "opt" / "bin" / "brelvo-backend", "1234567");
  // A lone binary counts as its own 7 bytes. Inside a .app folder the whole bundle counts, 7 + 3 =
  // 10 below.
  EXPECT_EQ(installed_app_bytes(tmp / "opt" / "bin" / "brelvo-backend"), 7u);
  write_text(tmp / "Brelvo.app" / "Contents" / "MacOS" / "brelvo-backend", "1234567");
  write_text(tmp / "Brelvo.app" / "Contents" / "Resources" / "ui.js", "123");
  EXPECT_EQ(installed_app_bytes(tmp / "Brelvo.app" / "Contents" / "MacOS" / "brelvo-backend"), 10u);
  // A CMakeCache.txt in a folder above the binary marks a build tree, which has no installed size.
  write_text(tmp / "build" / "CMakeCache.txt", "");
  write_text(tmp / "build" / "backend" / "brelvo-backend", "1234567");
  EXPECT_EQ(installed_app_bytes(tmp / "build" / "backend" / "brelvo-backend"), std::nullopt);
  EXPECT_EQ(installed_app_bytes(tmp / "opt" / "bin" / "gone"), std::nullopt);
}

// With neither pid nor folder the result is an empty object, not null. Pid 0 is treated like no
// pid, which leaves the two model fields.
TEST(EngineMetrics, OnlyWhatTheRecordNames) {
  TempDir tmp;
  write_text(tmp / "models" / "m", "12345");
  EXPECT_EQ(engine_metrics(std::nullopt, std::nullopt), json::object());
  EXPECT_EQ(engine_metrics(0, tmp / "models"), (json{{"models_dir", (tmp / "models").string()}, {"models_bytes", 5}}));
}

}  // namespace
}  // namespace brelvo::metrics
