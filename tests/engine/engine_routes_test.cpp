/*
 * Drives the engine HTTP routes of a running backend process against fakes of the release host,
 * the engine API and the model hub. The install tests start a backend per test, let the fake host
 * pause the download at chosen byte offsets and compare the polled status with those offsets. The
 * other tests share one backend and its fakes for the whole suite, so state such as the saved
 * config and the usage counter carries over from test to test. Installs and pulls run in the
 * background: a POST starts them, and the helpers poll the status routes until the expected state
 * shows or a timeout ends the wait.
 */
#include "engine/archive_builder.h"
#include "fakes/fake_engine_api.h"
#include "fakes/fake_model_hub.h"
#include "fakes/fake_release_host.h"
#include "support/test_support.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cmath>

namespace brelvo {
namespace {

using testing::BackendProcess;
using ::testing::HasSubstr;

// Both paths are served by the same fake, because the release host and the release API are pointed
// at one root URL.
const std::string ASSET_PATH = "/ollama/ollama/releases/download/v0.31.1/ollama-linux-amd64.tar.zst";
const std::string METADATA_PATH = "/repos/ollama/ollama/releases/tags/v0.31.1";

// True when at least one diagnostics line has this event name and agrees with every entry of
// `fields`. Further fields on the line are ignored. A key the line lacks reads as null, so an
// expected `nullptr` matches both an explicit null and an absent field.
bool has_event(const BackendProcess& backend, const std::string& event, const json& fields) {
  for (const auto& line : backend.diagnostics_lines()) {
    if (line.value("event", "") != event) continue;
    bool all = true;
    for (auto it = fields.begin(); it != fields.end(); ++it)
      if (!line.contains("fields") || line["fields"].value(it.key(), json()) != it.value()) all = false;
    if (all) return true;
  }
  return false;
}

class EngineInstallRoutes : public ::testing::Test {
 protected:
  // Declaration order matters here: `folder` is built from `dir`, so `dir` has to be initialised
  // first.
  testing::TempDir dir;
  testing::FakeReleaseHost host;
  fs::path folder = dir / "engine";
  // The archive has to be longer than the last hold the tests use, 786'432 bytes, or the host
  // would never reach that offset. The megabyte of noise provides the length.
  std::string archive = testing::build_archive({testing::engine_script(), {"lib/blob", testing::noise(1'000'000)}},
                                               engine::ArchiveKind::ZstdTar);

  // A backend installing from the fake, whose release metadata publishes `digest`.
  std::unique_ptr<BackendProcess> start(const std::string& digest) {
    host.add_file(ASSET_PATH, archive);
    // The digest is passed in instead of being computed from `archive`, so a test can publish one
    // that does not fit. The API form carries the algorithm as a prefix, "sha256:" and then the
    // hex.
    host.add_answer(
        METADATA_PATH, 200,
        json{{"assets", {{{"name", "ollama-linux-amd64.tar.zst"}, {"digest", "sha256:" + digest}}}}}.dump());
    return std::make_unique<BackendProcess>(
        BackendProcess::Options{.env = {{"BRELVO_ENGINE_DIR", folder.string()},
                                        {"BRELVO_ENGINE_RUNTIME", (dir / "engine-runtime.json").string()},
                                        {"BRELVO_ENGINE_RELEASE_HOST", host.root_url()},
                                        {"BRELVO_ENGINE_RELEASE_API", host.root_url()},
                                        {"BRELVO_ENGINE_BIN", ""},
                                        {"OLLAMA_VERSION", ""}}});
  }

  // Polls for up to 60 seconds until the install reports done, whether it succeeded or failed. A
  // timeout is recorded as a failure but does not stop the test: the last status read is returned
  // and the caller's checks still run on it.
  static json finished(const BackendProcess& backend) {
    json status;
    EXPECT_TRUE(testing::wait_until(
        [&] {
          status = backend.get("/engine/install/status").json_body();
          return status["done"] == true;
        },
        std::chrono::seconds(60)));
    return status;
  }
};

TEST_F(EngineInstallRoutes, ProgressRisesToTheEndAndTheEngineRuns) {
  auto backend = start(testing::sha256_hex(archive));
  // One, two and three times 262'144 bytes, the sizes at which the download reports progress, so a
  // held offset can show up exactly as `received_bytes`.
  const std::vector<size_t> holds = {262'144, 524'288, 786'432};
  host.hold_at(holds);
  EXPECT_EQ(backend->post("/engine/install", json::object()).json_body(), json({{"ok", true}, {"started", true}}));
  // A second start while the first is running gets the same answer and no error. That it really
  // started nothing is proved further down by the host's request list.
  EXPECT_EQ(backend->post("/engine/install", json::object()).json_body(), json({{"ok", true}, {"started", true}}));
  for (size_t offset : holds) {
    ASSERT_TRUE(host.wait_held(offset));
    // Same rounding as the backend is expected to use, to the nearest whole percent. With an
    // archive of 1,000,000 bytes the three holds would give 26.2, 52.4 and 78.6, hence 26, 52 and
    // 79.
    const int expected = static_cast<int>(std::nearbyint(offset * 100.0 / archive.size()));
    json status;
    // The host having sent the bytes does not mean the backend has counted them yet, so the status
    // is polled and not read once.
    ASSERT_TRUE(testing::wait_until(
        [&] {
          status = backend->get("/engine/install/status").json_body();
          return status["percent"] == expected;
        },
        std::chrono::seconds(30)))
        << status.dump() << " expected " << expected;
    EXPECT_EQ(status["active"], true);
    EXPECT_EQ(status["installed"], false);
    EXPECT_EQ(status["received_bytes"], offset);
    EXPECT_EQ(status["total_bytes"], archive.size());
    // Lets the download run on to the next hold, or to its end after the last one.
    host.release();
  }
  json status = finished(*backend);
  // Comparing the whole object also fails on a missing or additional key, so a new status field
  // has to be added here too.
  EXPECT_EQ(status, json({{"active", false},
                          {"percent", 100},
                          {"received_bytes", archive.size()},
                          {"total_bytes", archive.size()},
                          {"error", nullptr},
                          {"done", true},
                          {"installed", true}}));
  // Order counts as well: the digest is fetched before the archive, and each path is asked for
  // once in spite of two starts.
  EXPECT_EQ(host.requests(), (std::vector<std::string>{METADATA_PATH, ASSET_PATH}))
      << "the second start started nothing";

  struct stat info {};
  // The mask 07777 keeps the setuid, setgid and sticky bits in the comparison, so the file must
  // have exactly 0755 and none of those.
  ASSERT_EQ(::stat((folder / "ollama").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0755u);
  testing::ChildProcess run({.argv = {(folder / "ollama").string()}, .log_dir = dir.path()});
  ASSERT_EQ(run.wait(std::chrono::seconds(30)), 0);
  EXPECT_EQ(run.stdout_text(), "engine-ok\n");
  // No entry at the top level of the engine folder may keep a name starting with an underscore
  // after a finished install.
  for (const auto& e : fs::directory_iterator(folder))
    EXPECT_FALSE(e.path().filename().string().starts_with("_")) << e.path();

  // With the engine in place the answer carries `already` and has no `started` key.
  EXPECT_EQ(backend->post("/engine/install", json::object()).json_body(), json({{"ok", true}, {"already", true}}));
  EXPECT_TRUE(has_event(*backend, "engine_install", {{"ok", true}, {"error", nullptr}}));
}

TEST_F(EngineInstallRoutes, WithoutALengthThePercentStaysNull) {
  auto backend = start(testing::sha256_hex(archive));
  // Has to be set before the POST, since the length is announced when the download is answered.
  host.set_content_length(false);
  host.hold_at({524'288});
  backend->post("/engine/install", json::object());
  ASSERT_TRUE(host.wait_held(524'288));
  json held;
  // Waits on `received_bytes`, because the percent stays null here and could not tell when the
  // held bytes have been counted.
  ASSERT_TRUE(testing::wait_until(
      [&] {
        held = backend->get("/engine/install/status").json_body();
        return held["received_bytes"] == 524'288;
      },
      std::chrono::seconds(30)))
      << held.dump();
  EXPECT_EQ(held["active"], true);
  EXPECT_EQ(held["percent"], nullptr);
  EXPECT_EQ(held["total_bytes"], nullptr);
  host.release();
  json status = finished(*backend);
  EXPECT_EQ(status["percent"], nullptr);
  EXPECT_EQ(status["total_bytes"], nullptr);
  // The byte count still reaches the full size; what cannot be known without a length is the total
  // and the share of it.
  EXPECT_EQ(status["received_bytes"], archive.size());
  EXPECT_EQ(status["error"], nullptr);
  EXPECT_EQ(status["installed"], true);
}

TEST_F(EngineInstallRoutes, AWrongDigestInstallsNothing) {
  auto backend = start(testing::sha256_hex("another archive"));
  backend->post("/engine/install", json::object());
  json status = finished(*backend);
  EXPECT_THAT(status["error"].get<std::string>(), HasSubstr("does not match its published SHA-256"));
  EXPECT_EQ(status["installed"], false);
  // `fs::is_empty` throws on a path that does not exist, so this also requires that the engine
  // folder was created and then left with nothing in it.
  EXPECT_TRUE(fs::is_empty(folder));
}

TEST_F(EngineInstallRoutes, ARefusedMetadataRequestEndsTheInstallWithItsReason) {
  auto backend = start(testing::sha256_hex(archive));
  // Replaces the good answer that start() registered for the same path. It must come before the
  // POST, which triggers the metadata request.
  host.add_answer(METADATA_PATH, 500, "{}");
  backend->post("/engine/install", json::object());
  json status = finished(*backend);
  EXPECT_EQ(status["error"],
            "cannot verify the engine download: the release host refused the request for v0.31.1 (HTTP 500); try "
            "again later, or use a hosted provider with your own API key");
  // Null and not 0: the install ended before the download began, as the request list below
  // confirms.
  EXPECT_EQ(status["received_bytes"], nullptr);
  EXPECT_EQ(status["installed"], false);
  EXPECT_EQ(host.requests(), std::vector<std::string>{METADATA_PATH});
}

// One backend and one set of fakes serve all tests of this fixture. Usage counts, the saved model
// and the last pull outlive a test, so a new test must not assume a fresh backend.
class EngineRoutes : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir = new testing::TempDir();
    engine = new testing::FakeEngineApi();
    hub = new testing::FakeModelHub();
    // The runtime record tells the backend where the engine listens. It is written once the fake
    // exists and before the backend starts, so the backend can find the engine from its first
    // request on.
    write_runtime(engine->runtime_record((dir->path() / "models").string()));
    backend =
        new BackendProcess(BackendProcess::Options{.env = {{"BRELVO_ENGINE_DIR", (dir->path() / "engine").string()},
                                                           {"BRELVO_ENGINE_RUNTIME", runtime_file().string()},
                                                           {"BRELVO_ENGINE_BIN", ""},
                                                           {"HF_ENDPOINT", hub->endpoint()}},
                                                   .config_json = R"({"diagnostics": {"usage_stats_enabled": true}})"});
  }
  static void TearDownTestSuite() {
    // The backend is stopped before the fakes it talks to are destroyed, and the directory holding
    // its files goes last.
    backend->stop();
    delete backend;
    delete hub;
    delete engine;
    delete dir;
  }
  // ADeadEngineIsNotRunning overwrites and then removes the record, so it is written again before
  // each test to point back at the live fake.
  void SetUp() override { write_runtime(engine->runtime_record((dir->path() / "models").string())); }

  static fs::path runtime_file() { return dir->path() / "engine-runtime.json"; }
  static void write_runtime(const json& record) { testing::write_text(runtime_file(), dumps_compact(record)); }

  static json pull_status() { return backend->get("/engine/pull/status").json_body(); }
  // Waits for `done` together with `active` being false, so a following pull is not turned away as
  // still in progress.
  static json pull_finished() {
    json status;
    EXPECT_TRUE(testing::wait_until(
        [&] {
          status = pull_status();
          return status["done"] == true && status["active"] == false;
        },
        std::chrono::seconds(60)));
    return status;
  }
  // Waits for an exact value, so the script has to hold the stream at the wanted step; a percent
  // that merely flashes by can be missed between two polls.
  static bool wait_percent(int percent) {
    return testing::wait_until([&] { return pull_status()["percent"] == percent; }, std::chrono::seconds(30));
  }
  // Reads the counter from the file beside the config. Null means the file does not exist; 0 means
  // it exists without this counter.
  static json model_pulls() {
    auto text = read_file(backend->config_path().parent_path() / "usage-stats.json");
    if (!text) return nullptr;
    return parse_json(*text)["counters"].value("model_pulls", json(0));
  }

  static testing::TempDir* dir;
  static testing::FakeEngineApi* engine;
  static testing::FakeModelHub* hub;
  static BackendProcess* backend;
};

testing::TempDir* EngineRoutes::dir = nullptr;
testing::FakeEngineApi* EngineRoutes::engine = nullptr;
testing::FakeModelHub* EngineRoutes::hub = nullptr;
BackendProcess* EngineRoutes::backend = nullptr;

TEST_F(EngineRoutes, APullShowsTheEnginesProgressAndCountsOnce) {
  const json before = model_pulls();
  // The second and third chunks split one JSON line in the middle of a key, so the backend must
  // join chunks until a newline before parsing. The stream is held before chunk 3 and before chunk
  // 4, counted from 0.
  engine->set_pull_script(
      {"{\"status\":\"pulling manifest\"}\n", "{\"status\":\"downloading\",\"total\":8,\"comp", "leted\":1}\n",
       "{\"status\":\"downloading\",\"total\":8,\"completed\":3}\n", "{\"status\":\"success\"}\n"},
      {3, 4});
  auto started = backend->post("/engine/pull", {{"model", " llama3.2:1b "}});
  ASSERT_EQ(started.status, 200) << started.body;
  EXPECT_EQ(started.json_body(), json({{"ok", true}, {"started", true}, {"model", "llama3.2:1b"}}));
  ASSERT_TRUE(engine->wait_pull_held(3));
  // 1 of 8 is 12.5 percent and gives 12, while 3 of 8 below is 37.5 and gives 38. Halves go to the
  // even neighbour: truncating would give 37 for the second, rounding up 13 for the first.
  ASSERT_TRUE(wait_percent(12)) << pull_status().dump();
  EXPECT_EQ(pull_status()["status"], "downloading");
  EXPECT_EQ(pull_status()["active"], true);
  // A pull of a different model is refused as well: one pull at a time, whatever the name.
  auto second = backend->post("/engine/pull", {{"model", "qwen2.5"}});
  EXPECT_EQ(second.status, 409);
  EXPECT_EQ(second.json_body()["detail"], "a model pull is already in progress");
  engine->release_pull();
  ASSERT_TRUE(engine->wait_pull_held(4));
  ASSERT_TRUE(wait_percent(38)) << pull_status().dump();
  engine->release_pull();
  // The percent is back to null, as the closing "success" line carries no byte counts.
  EXPECT_EQ(pull_finished(), json({{"active", false},
                                   {"model", "llama3.2:1b"},
                                   {"status", "success"},
                                   {"percent", nullptr},
                                   {"error", nullptr},
                                   {"done", true},
                                   {"cancelled", false}}));
  EXPECT_EQ(engine->pull_bodies().back(), json({{"name", "llama3.2:1b"}, {"stream", true}}));
  // Exactly one more, in spite of several progress lines and the refused second pull. It is read
  // right after the pull reports done, so the count must already be on disk by then.
  EXPECT_EQ(model_pulls(), before.get<int>() + 1);
  EXPECT_TRUE(has_event(*backend, "engine_pull", {{"model", "llama3.2:1b"}, {"ok", true}}));
}

TEST_F(EngineRoutes, AnErrorLineEndsThePullUncounted) {
  const json before = model_pulls();
  engine->set_pull_script({"{\"status\":\"pulling manifest\"}\n", "{\"error\":\"file does not exist\"}\n"});
  // Still 200, because the engine's error arrives in the stream after the pull has been accepted;
  // it shows up in the status instead.
  ASSERT_EQ(backend->post("/engine/pull", {{"model", "nope:1b"}}).status, 200);
  json status = pull_finished();
  EXPECT_EQ(status["error"], "file does not exist");
  EXPECT_EQ(status["cancelled"], false);
  EXPECT_EQ(model_pulls(), before);
}

TEST_F(EngineRoutes, ACancelStopsEvenASilentStream) {
  const json before = model_pulls();
  engine->set_pull_script({"{\"status\":\"downloading\",\"total\":8,\"completed\":1}\n", "{\"status\":\"success\"}\n"},
                          {1});
  ASSERT_EQ(backend->post("/engine/pull", {{"model", "llama3.2:3b"}}).status, 200);
  // From here the engine sends nothing more until it is released, so the cancel has to work
  // without another line arriving to wake the reader.
  ASSERT_TRUE(engine->wait_pull_held(1));
  ASSERT_TRUE(wait_percent(12));
  EXPECT_EQ(backend->post("/engine/pull/cancel", json::object()).json_body(), json({{"ok", true}}));
  json status = pull_finished();
  EXPECT_EQ(status["cancelled"], true);
  // A cancel is kept apart from a failure: `cancelled` is set and `error` stays null.
  EXPECT_EQ(status["error"], nullptr);
  EXPECT_EQ(model_pulls(), before);
  // Frees the fake, which is still holding the cancelled stream, before it gets its next script.
  engine->release_pull();
  // A new pull starts afresh.
  engine->set_pull_script({"{\"status\":\"success\"}\n"});
  ASSERT_EQ(backend->post("/engine/pull", {{"model", "llama3.2:3b"}}).status, 200);
  status = pull_finished();
  EXPECT_EQ(status["cancelled"], false);
  EXPECT_EQ(status["status"], "success");
}

TEST_F(EngineRoutes, ADeadEngineIsNotRunning) {
  int dead_port = 0;
  {
    // Started and destroyed just to obtain a port on which nothing listens any more.
    testing::FakeEngineApi gone;
    dead_port = gone.port();
  }
  // Pid 1 exists on a Linux system, so the process id in the record is not enough for the engine
  // to count as running.
  write_runtime({{"port", dead_port}, {"models_dir", "/m"}, {"pid", 1}});
  for (const char* route : {"/engine/pull", "/engine/delete-model"}) {
    // The model is empty too, yet the answer is 503 and not 400: the engine is checked before the
    // model name.
    auto r = backend->post(route, {{"model", ""}});
    EXPECT_EQ(r.status, 503) << route;
    EXPECT_EQ(r.json_body()["detail"], "the local engine is not running");
  }
  json status = backend->get("/engine/status").json_body();
  EXPECT_EQ(status["running"], false);
  // The port and models directory still come from the record, even though nothing answers there.
  EXPECT_EQ(status["port"], dead_port);
  EXPECT_EQ(status["models_dir"], "/m");
  EXPECT_EQ(status["models"], json::array());

  // Without a record the `port` and `models_dir` keys disappear altogether instead of turning
  // null.
  fs::remove(runtime_file());
  EXPECT_EQ(backend->get("/engine/status").json_body(),
            json({{"running", false}, {"models", json::array()}, {"model_present", false}, {"installed", false}}));
}

TEST_F(EngineRoutes, SelectStatusAndDelete) {
  engine->set_models({"llama3.2:3b", "qwen2.5:latest"});
  for (const char* route : {"/engine/select-model", "/engine/delete-model", "/engine/pull"}) {
    // With the engine running, a name of blanks counts as missing and gets 400.
    auto r = backend->post(route, {{"model", "  "}});
    EXPECT_EQ(r.status, 400) << route;
    EXPECT_EQ(r.json_body()["detail"], "model is required");
  }
  struct Case {
    std::string model;
    bool present;
  };
  // Another tag of an installed model does not count as present, while a name without a tag
  // matches its ":latest" entry. The last case must stay last, since the saved config is checked
  // against it below.
  for (const Case& c : std::vector<Case>{{"llama3.2:1b", false}, {"qwen2.5", true}, {"llama3.2:3b", true}}) {
    auto selected = backend->post("/engine/select-model", {{"model", c.model}});
    ASSERT_EQ(selected.status, 200);
    EXPECT_EQ(selected.json_body(), json({{"ok", true}, {"model", c.model}}));
    json status = backend->get("/engine/status").json_body();
    EXPECT_EQ(status["running"], true);
    EXPECT_EQ(status["models"], json({"llama3.2:3b", "qwen2.5:latest"}));
    EXPECT_EQ(status["active_model"], c.model);
    EXPECT_EQ(status["model_present"], c.present) << c.model;
  }
  json saved = parse_json(testing::read_text(backend->config_path()))["llm"];
  EXPECT_EQ(saved["provider"], "ollama");
  EXPECT_EQ(saved["managed_local"], true);
  EXPECT_EQ(saved["model"], "llama3.2:3b");

  EXPECT_EQ(backend->post("/engine/delete-model", {{"model", "qwen2.5:latest"}}).json_body(),
            json({{"ok", true}, {"model", "qwen2.5:latest"}}));
  EXPECT_EQ(engine->delete_bodies().back(), json({{"name", "qwen2.5:latest"}}));
  engine->set_delete_status(404);
  auto failed = backend->post("/engine/delete-model", {{"model", "llama3.2:3b"}});
  // Put back before the checks, because the fake is shared and later deletes expect it to succeed.
  engine->set_delete_status(200);
  // The engine's refusal is reported in the body with `ok` false; the route itself still answers
  // 200.
  EXPECT_EQ(failed.status, 200);
  EXPECT_EQ(failed.json_body()["ok"], false);
  EXPECT_THAT(failed.json_body()["error"].get<std::string>(), HasSubstr("404"));
  EXPECT_EQ(parse_json(testing::read_text(backend->config_path()))["llm"]["model"], "llama3.2:3b");
}

TEST_F(EngineRoutes, SearchAsksTheHubInOrderWithAClampedLimit) {
  // Of the four entries one is usable: an empty id, an entry that is not an object and one without
  // an id are dropped without failing the search.
  hub->set_search_reply(R"([{"id":"owner/Model-GGUF","downloads":50,"likes":3},{"id":""},"x",{"downloads":1}])");
  auto r = backend->get("/engine/search?q=%20llama%203%20");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(
      r.json_body(),
      json({{"ok", true},
            {"results",
             {{{"id", "owner/Model-GGUF"}, {"downloads", 50}, {"likes", 3}, {"pull", "hf.co/owner/Model-GGUF"}}}}}));
  auto last = hub->requests().back();
  EXPECT_EQ(last.path, "/api/models");
  // The blanks around the search text are trimmed and the inner one is encoded again. Without a
  // limit in the request, 20 is asked for.
  EXPECT_EQ(last.query, "filter=gguf&search=llama%203&sort=downloads&direction=-1&limit=20");
  EXPECT_EQ(last.user_agent, "corvane");
  // 0 is treated like no limit and becomes 20; other values are brought into 1 to 50, so 500
  // becomes 50 and -3 becomes 1.
  for (const auto& [given, asked] :
       std::vector<std::pair<std::string, std::string>>{{"0", "20"}, {"500", "50"}, {"-3", "1"}, {"7", "7"}}) {
    backend->get("/engine/search?limit=" + given);
    EXPECT_THAT(hub->requests().back().query, ::testing::EndsWith("&limit=" + asked)) << given;
  }
  hub->set_search_reply("unavailable", 503);
  json failed = backend->get("/engine/search?q=x").json_body();
  EXPECT_EQ(failed["ok"], false);
  EXPECT_EQ(failed["results"], json::array());
  EXPECT_THAT(failed["error"].get<std::string>(), HasSubstr("503"));
  hub->set_search_reply("[]");
}

TEST_F(EngineRoutes, RecommendationOffersTheLadder) {
  json r = backend->get("/engine/recommend").json_body();
  EXPECT_EQ(r["options"], json({"llama3.2:1b", "llama3.2:3b", "llama3.1:8b"}));
  EXPECT_TRUE(r["ram_bytes"].is_number_unsigned());
  // Which one it is depends on the memory of the machine running the test. The 8b model is offered
  // as an option but not accepted as a recommendation.
  EXPECT_TRUE(r["recommended"] == "llama3.2:1b" || r["recommended"] == "llama3.2:3b");
  // Sent without the helper of the backend process, so it lacks what that helper adds to its
  // requests, and the route turns it away.
  EXPECT_EQ(testing::http_request(backend->port(), "GET", "/engine/recommend").status, 401);
}

}  // namespace
}  // namespace brelvo
