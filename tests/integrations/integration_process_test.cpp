// The real backend program, driven as a new user would: a `fake` instance made, synced on demand,
// read in the feed, paused across a restart and resumed; SIGTERM ends it cleanly.
#include "support/small_disk.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

namespace brelvo::testing {
namespace {

// Two backend processes run one after the other on the same files, so whatever the second one
// knows about f1, its pause included, it must have read from disk.
TEST(IntegrationProcess, AFakeInstanceThroughTheRealBackend) {
  // Declared before both processes, so the directory is removed only after they are destroyed.
  TempDir shared;
  fs::create_directories(shared / "runtime");
  std::map<std::string, std::string> env{{"BRELVO_CONFIG", (shared / "config.json").string()},
                                         {"DBUS_SESSION_BUS_ADDRESS", ""},
                                         {"XDG_RUNTIME_DIR", (shared / "runtime").string()}};
  json items = json::array();
  // The times 1, 2 and 3 decide both checks below: the feed lists them newest first, and the
  // cursor ends at the last one.
  for (int k = 1; k <= 3; ++k)
    items.push_back({{"capability", "email"}, {"source_id", "m" + std::to_string(k)}, {"ts", k}, {"subject", "Mail"}});

  // Collects the times of f1's items in feed order, since all three share one subject and could
  // not be told apart by it. It takes the backend as a parameter because both processes are asked.
  auto subjects_ts = [](const BackendProcess& b) {
    std::vector<double> out;
    json feed = b.get("/integrations/items?instance_id=f1").json_body();
    for (const auto& item : feed["items"]) out.push_back(item["ts"]);
    return out;
  };
  {
    // The inner scope ends this process before the next one opens the same store.
    BackendProcess backend(BackendProcess::Options{.env = env});
    json providers = backend.get("/integrations/providers").json_body()["providers"];
    // The type can be created by name below although the list offered to users leaves it out.
    for (const auto& p : providers) EXPECT_NE(p["provider"], "fake");
    EXPECT_EQ(backend.post("/integrations", {{"provider", "nope"}}).json_body()["detail"], "unknown provider 'nope'");
    auto made = backend.post(
        "/integrations",
        {{"provider", "fake"}, {"instance_id", "f1"}, {"capabilities", {"email"}}, {"config", {{"items", items}}}});
    ASSERT_EQ(made.status, 200) << made.body;
    EXPECT_EQ(backend.post("/sync/f1", json::object()).json_body(), json({{"started", true}}));
    // The sync route answers before the run has finished, so the stored result has to be polled
    // for.
    ASSERT_TRUE(wait_until([&] { return backend.get("/integrations/f1/health").json_body()["status"] == "ok"; },
                           std::chrono::seconds(60)));
    EXPECT_EQ(backend.get("/integrations/f1/health").json_body()["capabilities"]["email"]["cursor"], "3.0");
    EXPECT_EQ(subjects_ts(backend), (std::vector<double>{3, 2, 1}));
    EXPECT_EQ(backend.post("/integrations/f1/pause", json::object()).json_body()["paused"], true);
    EXPECT_EQ(backend.stop(), 0);
  }
  BackendProcess again(BackendProcess::Options{.env = env});
  json after = again.get("/integrations/f1").json_body();
  EXPECT_EQ(after["paused"], true);
  EXPECT_EQ(after["health"]["status"], "paused");
  // The resume answer already says "ok" without a new sync, because the state stored before the
  // restart is still there.
  EXPECT_EQ(again.post("/integrations/f1/resume", json::object()).json_body()["health"]["status"], "ok");
  EXPECT_EQ(subjects_ts(again), (std::vector<double>{3, 2, 1}));
  EXPECT_EQ(again.request("DELETE", "/integrations/f1").json_body(), json({{"ok", true}}));
  EXPECT_EQ(again.get("/integrations/f1").status, 404);
  EXPECT_TRUE(subjects_ts(again).empty());
  EXPECT_EQ(again.stop(std::chrono::seconds(3)), 0);
}

// The connector store on a full disk: each change answers what went wrong in plain words, never
// "internal error"; with space again the same changes go through.
TEST(IntegrationProcess, AFullDiskIsNamedInEveryChangeOfAnInstance) {
  // Only the config path is on the small disk. The runtime directory stays on the ordinary one, so
  // filling the disk affects just what the backend keeps beside its config.
  TempDir work;
  SmallDisk disk(work.path());
  BRELVO_REQUIRE_SMALL_DISK(disk);
  fs::create_directories(work / "runtime");
  BackendProcess backend({.env = {{"BRELVO_CONFIG", (disk.mount() / "config.json").string()},
                                  {"DBUS_SESSION_BUS_ADDRESS", ""},
                                  {"XDG_RUNTIME_DIR", (work / "runtime").string()}},
                          .wrapper = disk.wrapper()});
  const json fake{{"provider", "fake"}, {"instance_id", "f1"}, {"capabilities", {"email"}}};
  // Must come before the disk is filled: the PATCH and DELETE cases need an existing f1 to reach
  // the failing write.
  ASSERT_EQ(backend.post("/integrations", fake).status, 200);
  disk.fill();

  struct Case {
    std::string method, path;
    json body;
  };
  const Case cases[] = {
      {"POST", "/integrations", {{"provider", "fake"}, {"instance_id", "f2"}, {"capabilities", {"email"}}}},
      {"PATCH", "/integrations/f1", {{"display_name", "Renamed"}}},
      {"DELETE", "/integrations/f1", nullptr},
  };
  for (const auto& c : cases) {
    // A null body, as in the DELETE case, is sent as an empty string rather than as the text
    // "null".
    auto r = backend.request(c.method, c.path, c.body.is_null() ? "" : dumps_compact(c.body));
    EXPECT_EQ(r.status, 500) << c.method << " " << c.path << ": " << r.body;
    EXPECT_EQ(r.json_body()["detail"], "could not save the change: no space is left on the disk") << c.method;
  }
  for (const auto& line : backend.diagnostics_lines()) EXPECT_NE(line["event"], "unhandled_exception") << line;

  disk.release();
  // That f1 can still be renamed shows that the failed DELETE did not remove it.
  EXPECT_EQ(backend.request("PATCH", "/integrations/f1", R"({"display_name": "Renamed"})").status, 200);
  EXPECT_EQ(backend.request("DELETE", "/integrations/f1").status, 200);
  EXPECT_EQ(backend.get("/integrations/f1").status, 404);
  EXPECT_EQ(backend.stop(), 0);
}

}  // namespace
}  // namespace brelvo::testing
