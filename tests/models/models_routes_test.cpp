/*
 * Drives the model routes of a real backend that downloads from a fake hub into a temporary cache.
 * A test puts a file on the hub, posts a download and polls the status until it is no longer
 * "downloading", then looks at the answer, the hub's transfer count and the files on disk. The
 * suite shares one hub, cache and backend, so models fetched by one test stay there for later
 * ones. The test of a cache filled earlier builds its own set, because it starts the backend
 * twice.
 */
#include "fakes/fake_model_hub.h"
#include "fakes/scripted_whisper_model.h"
#include "support/test_support.h"
#include "transcription/model_catalogue.h"

#include <gtest/gtest.h>

namespace brelvo {
namespace {

using testing::BackendProcess;
using testing::FakeModelHub;

class ModelsRoutes : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    hub = new FakeModelHub();
    // The optional is dereferenced unchecked, so "small.en" has to stay in the catalogue.
    small = *transcription::resolve_whisper_model("small.en");
    // 2,000,000 bytes are later reported as 2.0, so a megabyte is counted as 1,000,000 bytes.
    hub->add_file(small.repo, small.file, std::string(2'000'000, 's'));
    home = new testing::TempDir();
    // HF_HOME and HF_ENDPOINT point the backend at the temporary cache and the fake hub instead of
    // the user's cache and the public one.
    backend = new BackendProcess(BackendProcess::Options{
        .env = {{"HF_HOME", (home->path() / "hf").string()}, {"HF_ENDPOINT", hub->endpoint()}}});
  }
  static void TearDownTestSuite() {
    // A test that failed midway may have left a transfer held back; it is released before the
    // backend is stopped.
    hub->hold_transfers(false);
    backend->stop();
    delete backend;
    delete home;
    delete hub;
  }

  // The model goes into the query unescaped, so it must not contain characters with a meaning in a
  // URL.
  static json poll(const std::string& model, const std::string& engine = "whisper") {
    auto r = backend->get("/models/download/status?model=" + model + "&engine=" + engine);
    EXPECT_EQ(r.status, 200) << r.body;
    return r.json_body();
  }

  static FakeModelHub* hub;
  static testing::TempDir* home;
  static BackendProcess* backend;
  static transcription::WhisperModelFile small;
};

FakeModelHub* ModelsRoutes::hub = nullptr;
testing::TempDir* ModelsRoutes::home = nullptr;
BackendProcess* ModelsRoutes::backend = nullptr;
transcription::WhisperModelFile ModelsRoutes::small;

TEST_F(ModelsRoutes, RefuseBadInputWithoutStartingAnything) {
  struct Case {
    json body;
    int status;
    std::string detail;
  };
  // A blank model or unknown engine gets 400 with its own text, while a missing field gets 422, as
  // checked after the loop.
  const std::vector<Case> cases = {
      {{{"model", " "}}, 400, "model must not be empty"},
      {{{"model", "small.en"}, {"engine", "foo"}}, 400, "unknown engine: 'foo'"},
  };
  for (const auto& c : cases) {
    auto r = backend->post("/models/download", c.body);
    EXPECT_EQ(r.status, c.status) << c.body.dump();
    EXPECT_EQ(r.json_body()["detail"], c.detail);
  }
  EXPECT_EQ(backend->post("/models/download", json::object()).status, 422);
  EXPECT_EQ(backend->get("/models/download/status").status, 422);
  EXPECT_EQ(testing::http_request(backend->port(), "GET", "/models/engines").status, 401);
  // The count is shared by the suite, so this expects to run ahead of the test that downloads
  // small.en.
  EXPECT_EQ(hub->transfers(small.repo, small.file), 0);
}

TEST_F(ModelsRoutes, DownloadIsFollowedUntilTheModelIsCached) {
  // The hub stops after 600,000 bytes, which gives a steady 0.6 MB to wait for and keeps the
  // download running during the checks below.
  hub->hold_transfers(true, 600'000);
  auto started = backend->post("/models/download", {{"model", " small.en "}});
  ASSERT_EQ(started.status, 200) << started.body;
  EXPECT_EQ(started.json_body()["model"], "small.en");
  EXPECT_EQ(started.json_body()["status"], "downloading");

  // The partial file shows on disk while the hub holds the rest back.
  json held;
  ASSERT_TRUE(testing::wait_until(
      [&] {
        held = poll("small.en");
        // The type is checked first, because get<double>() throws on null.
        return held["downloaded_mb"].is_number() && held["downloaded_mb"].get<double>() >= 0.6;
      },
      std::chrono::seconds(30)))
      << held.dump();
  EXPECT_EQ(held["status"], "downloading");
  EXPECT_EQ(held["cached"], false);

  // One download runs at a time: another model is refused with 409, while the running one may be
  // posted again.
  auto busy = backend->post("/models/download", {{"model", "base.en"}});
  EXPECT_EQ(busy.status, 409);
  EXPECT_EQ(busy.json_body()["detail"], "already downloading 'small.en'");
  // The same model again answers the running download instead of a second one.
  EXPECT_EQ(backend->post("/models/download", {{"model", "small.en"}}).json_body()["status"], "downloading");

  // The status belongs to the model asked for, so base.en is idle although a download is under
  // way.
  json other = poll("base.en");
  EXPECT_EQ(other["status"], "idle");
  EXPECT_EQ(other["error"], nullptr);
  EXPECT_EQ(other["downloaded_mb"], 0.0);
  EXPECT_EQ(other["cached"], false);

  hub->hold_transfers(false);
  json done;
  ASSERT_TRUE(testing::wait_until(
      [&] {
        done = poll("small.en");
        // Waiting for anything but "downloading" lets an error end the wait at once, where waiting
        // for "done" would use up the full minute.
        return done["status"] != "downloading";
      },
      std::chrono::seconds(60)));
  EXPECT_EQ(done["status"], "done") << done.dump();
  EXPECT_EQ(done["cached"], true);
  EXPECT_EQ(done["downloaded_mb"], 2.0);
  // The engine is not compared: the finished download is still reported.
  EXPECT_EQ(poll("small.en", "parakeet")["status"], "done");
  // Two posts for small.en led to a single transfer.
  EXPECT_EQ(hub->transfers(small.repo, small.file), 1);

  bool logged = false;
  for (const auto& line : backend->diagnostics_lines())
    if (line.value("event", "") == "model_download_started" && line["fields"].value("model", "") == "small.en")
      logged = true;
  EXPECT_TRUE(logged);
}

TEST_F(ModelsRoutes, ABodyThatIsNotTheAnnouncedFileIsNotCached) {
  const auto base = *transcription::resolve_whisper_model("base.en");
  hub->add_file(base.repo, base.file, std::string(1'500'000, 'b'));
  // The body no longer matches the hash the hub announces, so the download has to end in a SHA-256
  // error and not in a cached model.
  hub->corrupt_file(base.repo, base.file);
  ASSERT_EQ(backend->post("/models/download", {{"model", "base.en"}}).status, 200);
  json ended;
  ASSERT_TRUE(testing::wait_until(
      [&] {
        ended = poll("base.en");
        return ended["status"] != "downloading";
      },
      std::chrono::seconds(60)));
  EXPECT_EQ(ended["status"], "error") << ended.dump();
  EXPECT_NE(ended["error"].get<std::string>().find("SHA-256"), std::string::npos) << ended.dump();
  EXPECT_EQ(ended["cached"], false);
  // The rejected data must not stay behind as a partial file; all of HF_HOME is searched, not just
  // this repository.
  for (const auto& entry : fs::recursive_directory_iterator(home->path() / "hf"))
    EXPECT_FALSE(entry.path().string().ends_with(".part")) << entry.path();
}

// Every entry below the hub cache: its kind, link target or content.
std::map<std::string, std::string> hub_listing(const fs::path& hub) {
  // Keyed by relative path, so two listings are equal when no entry was added, removed, relinked
  // or rewritten.
  std::map<std::string, std::string> listing;
  for (const auto& entry : fs::recursive_directory_iterator(hub)) {
    const std::string name = fs::relative(entry.path(), hub).string();
    // Links are tested first because is_regular_file follows them, and a snapshot link would
    // otherwise be listed with its blob's content.
    if (entry.is_symlink()) {
      listing[name] = "link " + fs::read_symlink(entry.path()).string();
    } else if (entry.is_regular_file()) {
      listing[name] = "file " + read_file(entry.path()).value_or("");
    } else {
      listing[name] = "folder";
    }
  }
  return listing;
}

TEST_F(ModelsRoutes, AnEightBitCopyIsMadeBesideTheCacheWhichStaysAsDownloaded) {
  const auto medium = *transcription::resolve_whisper_model("medium.en");
  testing::TempDir models;
  // The hub serves a scripted model here instead of repeated letters, as the 8-bit copy is made
  // from the weights in the file.
  testing::write_scripted_whisper_model(models / "f16.bin", "<|0.00|> Hello world.<|1.50|>");
  const std::string f16 = read_file(models / "f16.bin").value();
  hub->add_file(medium.repo, medium.file, f16);
  // The copy is named after the etag of its source and lies beside the hub folder: an etag "abc"
  // gives brelvo-q8_0/abc.q8_0.bin.
  const fs::path q8 = home->path() / "hf" / "brelvo-q8_0" / (hub->etag(medium.repo, medium.file) + ".q8_0.bin");

  ASSERT_EQ(backend->post("/models/download", {{"model", "medium.en"}}).status, 200);
  json done;
  ASSERT_TRUE(testing::wait_until(
      [&] {
        done = poll("medium.en");
        return done["status"] != "downloading";
      },
      std::chrono::seconds(60)));
  ASSERT_EQ(done["status"], "done") << done.dump();
  // Listed once the download is done; the same listing after the copy exists shows that making it
  // left the hub cache alone.
  const auto listing = hub_listing(home->path() / "hf" / "hub");

  // "done" covers the download, not the copy, which has to be waited for separately.
  ASSERT_TRUE(testing::wait_until([&] { return fs::exists(q8); }, std::chrono::seconds(120)))
      << backend->process().stderr_text();
  EXPECT_LT(fs::file_size(q8), f16.size());
  // The whole status answer is compared, so the copy must not change downloaded_mb either.
  EXPECT_EQ(poll("medium.en"), done);
  EXPECT_EQ(done["cached"], true);
  EXPECT_EQ(hub_listing(home->path() / "hf" / "hub"), listing);
  // The blob is named by the etag, and its content must still be the 16-bit file as served.
  const fs::path blob = home->path() / "hf" / "hub" / transcription::hf_repo_cache_dirname("medium.en").value() /
                        "blobs" / hub->etag(medium.repo, medium.file);
  EXPECT_EQ(read_file(blob), f16);
  EXPECT_NE(backend->process().stderr_text().find("[backend] 8-bit weights for ggml-medium.en.bin: checked"),
            std::string::npos)
      << backend->process().stderr_text();
}

// A model already in the cache when the backend starts (downloaded by an earlier version, or by
// a recording start) gets its 8-bit copy too, without a download.
TEST(ModelsAtStart, TheConfiguredModelCachedEarlierGetsItsEightBitCopy) {
  // Has its own hub and home, since two backends run here one after the other on the same cache.
  FakeModelHub hub;
  const auto base = *transcription::resolve_whisper_model("base.en");
  testing::TempDir models;
  testing::write_scripted_whisper_model(models / "f16.bin", "<|0.00|> Hello world.<|1.50|>");
  hub.add_file(base.repo, base.file, read_file(models / "f16.bin").value());
  testing::TempDir home;
  const std::map<std::string, std::string> env = {{"HF_HOME", (home.path() / "hf").string()},
                                                  {"HF_ENDPOINT", hub.endpoint()}};
  const fs::path q8 = home.path() / "hf" / "brelvo-q8_0" / (hub.etag(base.repo, base.file) + ".q8_0.bin");
  {
    BackendProcess first(BackendProcess::Options{.env = env});
    ASSERT_EQ(first.post("/models/download", {{"model", "base.en"}}).status, 200);
    ASSERT_TRUE(testing::wait_until([&] { return fs::exists(q8); }, std::chrono::seconds(120)))
        << first.process().stderr_text();
    // Stopped before its copy is deleted, so that it cannot write to the cache while the second
    // backend works there.
    first.stop();
  }
  // As an earlier version left it: the model cached, no copy and no marker.
  fs::remove_all(q8.parent_path());
  const auto listing = hub_listing(home.path() / "hf" / "hub");
  // No download is posted to this backend, so a new copy can come only from what it does at its
  // start with the configured model.
  BackendProcess second(BackendProcess::Options{.env = env, .config_json = json{{"whisper_model", "base.en"}}.dump()});
  ASSERT_TRUE(testing::wait_until([&] { return fs::exists(q8); }, std::chrono::seconds(120)))
      << second.process().stderr_text();
  EXPECT_EQ(hub_listing(home.path() / "hf" / "hub"), listing);
  // The count is still that of the first backend: the second used the cached file.
  EXPECT_EQ(hub.transfers(base.repo, base.file), 1);
  second.stop();
}

TEST_F(ModelsRoutes, EnginesListTheCatalogueAndTheConfiguredModels) {
  auto r = backend->get("/models/engines");
  ASSERT_EQ(r.status, 200);
  json body = r.json_body();
  // An assertion that ends the test, because the lines below index both entries; their order is
  // part of the check.
  ASSERT_EQ(body["engines"].size(), 2u);
  EXPECT_EQ(body["engines"][0]["id"], "whisper");
  EXPECT_EQ(body["engines"][1]["id"], "parakeet");
  // The suite's backend is given no config_json, so these are the values in force without one, and
  // the downloads made by other tests must not have changed them.
  EXPECT_EQ(body["stt_engine"], "whisper");
  EXPECT_EQ(body["whisper_model"], "small.en");
  EXPECT_EQ(body["parakeet_model"], "mlx-community/parakeet-tdt-0.6b-v3");
}

}  // namespace
}  // namespace brelvo
