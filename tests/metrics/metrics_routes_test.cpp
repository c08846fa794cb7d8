/*
 * Starts one real backend and reads its memory and disk figures over HTTP, comparing them with
 * what the test process can measure itself. The backend, its temporary folder and the expected
 * model size are shared by the suite. What varies between tests is the engine runtime file: a test
 * writes it before asking for metrics, and TearDown removes it so that the next test begins
 * without an engine.
 */
#include "metrics/fake_hub.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace brelvo {
namespace {

using testing::BackendProcess;
using testing::ChildProcess;
using testing::TempDir;
using testing::write_text;

// lstat measures a link itself, not its target, which is how the backend is expected to count
// links in a models folder.
std::uint64_t lstat_size(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return static_cast<std::uint64_t>(st.st_size);
}

// Children of `pid` by the parent ids in /proc.
int child_count(pid_t pid) {
  int n = 0;
  for (const auto& e : fs::directory_iterator("/proc")) {
    std::string name = e.path().filename().string();
    // Process folders have names made of digits alone; entries such as "self" or "meminfo" are
    // skipped.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(e.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The command name sits in parentheses and may itself hold spaces or ')', so the search runs
    // from the end: "12 (a) b) S 7" leaves " S 7", state S and parent 7.
    std::size_t close = text.rfind(')');
    // A process that ended after the folder was listed yields no text and is passed over.
    if (close == std::string::npos) continue;
    std::istringstream rest(text.substr(close + 1));
    std::string state;
    long long ppid = 0;
    if (rest >> state >> ppid && ppid == pid) ++n;
  }
  return n;
}

class MetricsRoute : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    tmp = new TempDir();
    models_expected = testing::make_fake_hub(*tmp / "hf" / "hub");
    // The runtime file is named here but not written, so the backend starts with no engine on
    // record.
    backend = new BackendProcess(
        {.env = {{"HF_HOME", (*tmp / "hf").string()}, {"BRELVO_ENGINE_RUNTIME", runtime_file().string()}}});
  }
  static void TearDownTestSuite() {
    // The backend is stopped before the folder holding its model cache is deleted.
    backend->stop();
    delete backend;
    delete tmp;
  }
  // Removing a missing file is no error for fs::remove, so tests that write no record pass through
  // here too.
  void TearDown() override { fs::remove(runtime_file()); }

  static fs::path runtime_file() { return *tmp / "engine-runtime.json"; }
  static json metrics() {
    auto r = backend->get("/metrics");
    EXPECT_EQ(r.status, 200) << r.body;
    return r.json_body();
  }

  static TempDir* tmp;
  static BackendProcess* backend;
  static std::uint64_t models_expected;
};

TempDir* MetricsRoute::tmp = nullptr;
BackendProcess* MetricsRoute::backend = nullptr;
std::uint64_t MetricsRoute::models_expected = 0;

TEST_F(MetricsRoute, ReportsTheBackendItsParentAndTheDisk) {
  EXPECT_EQ(testing::http_request(backend->port(), "GET", "/metrics").status, 401);
  json m = metrics();
  EXPECT_FALSE(m.contains("engine"));  // no runtime file
  const json& memory = m["memory"];
  EXPECT_EQ(memory["source"], "procfs");
  EXPECT_EQ(memory["metric"], "phys_footprint");
  EXPECT_EQ(memory["backend"]["pid"], backend->process().pid());
  EXPECT_GT(memory["backend"]["self_bytes"].get<std::uint64_t>(), 0u);
  EXPECT_EQ(
      memory["backend"]["total_bytes"].get<std::uint64_t>(),
      memory["backend"]["self_bytes"].get<std::uint64_t>() + memory["backend"]["children_bytes"].get<std::uint64_t>());
  // This test process started the backend, so as its parent it is reported in the place of the UI.
  EXPECT_EQ(memory["ui"]["pid"], ::getpid());
  EXPECT_EQ(memory["ui"]["metric"], "phys_footprint");
  EXPECT_GT(memory["system_total_bytes"].get<std::uint64_t>(), 0u);

  const json& disk = m["disk"];
  // Both sides are made canonical, since one folder can be spelled differently when links lie on
  // its path.
  EXPECT_EQ(fs::weakly_canonical(disk["output_dir"].get<std::string>()), fs::weakly_canonical(backend->data_dir()));
  EXPECT_EQ(disk["models_bytes"], models_expected);
  EXPECT_TRUE(disk["app_bundle_bytes"].is_null());  // a development build
  // The null bundle size adds nothing, which leaves the data folder plus the models.
  EXPECT_EQ(disk["app_total_bytes"].get<std::uint64_t>(),
            disk["output_dir_bytes"].get<std::uint64_t>() + models_expected);
  EXPECT_GT(disk["total_bytes"].get<std::uint64_t>(), 0u);
}

TEST_F(MetricsRoute, AnEngineRecordWithoutPidGivesOnlyItsModels) {
  fs::path models = *tmp / "engine-models";
  write_text(*tmp / "outside" / "huge.bin", "");
  fs::resize_file(*tmp / "outside" / "huge.bin", 1ull << 30);  // sparse: takes no room
  fs::create_directories(models);
  fs::create_symlink(*tmp / "outside" / "huge.bin", models / "huge.bin");
  write_text(runtime_file(), dumps_compact(json{{"port", 40000}, {"pid", 0}, {"models_dir", models.string()}}));
  // Pid 0 means no process, so the memory fields are absent. The link counts at its own few bytes,
  // not at the 1 GiB of the file it points to.
  EXPECT_EQ(metrics()["engine"],
            (json{{"models_dir", models.string()}, {"models_bytes", lstat_size(models / "huge.bin")}}));

  write_text(runtime_file(), dumps_compact(json{{"port", 0}, {"pid", 5}}));  // no port: no engine
  EXPECT_FALSE(metrics().contains("engine"));
}

TEST_F(MetricsRoute, AnEngineCountsWithItsChildren) {
  // The final wait keeps the shell alive as the parent of its two background sleeps.
  ChildProcess engine({.argv = {"/bin/sh", "-c", "sleep 600 & sleep 600 & wait"}, .log_dir = *tmp / "engine-logs"});
  // Measuring before both sleeps exist could give too small a children figure, or none.
  ASSERT_TRUE(testing::wait_until([&] { return child_count(engine.pid()) == 2; }, std::chrono::seconds(20)));
  write_text(runtime_file(), dumps_compact(json{{"port", 40000}, {"pid", engine.pid()}}));
  json e = metrics()["engine"];
  EXPECT_EQ(e["pid"], engine.pid());
  EXPECT_EQ(e["metric"], "phys_footprint");
  EXPECT_FALSE(e.contains("models_dir"));
  std::uint64_t self = e["self_bytes"], children = e["children_bytes"];
  EXPECT_GT(self, 0u);
  EXPECT_GT(children, 0u);
  EXPECT_EQ(e["memory_bytes"], self + children);
  engine.signal(SIGKILL);
}

}  // namespace
}  // namespace brelvo
