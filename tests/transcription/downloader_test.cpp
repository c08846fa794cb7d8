/*
 * Runs the model downloader against a fake model hub, with the cache directory and the hub address
 * redirected through environment variables. A test places files on the hub, calls start(), and
 * then polls status() until the download has left the "downloading" state. Invalid requests and a
 * second, different download make start() throw, while anything that goes wrong later is reported
 * through the status. The hub can hold or cut transfers, which lets the tests look at a download
 * in the middle or make it fail.
 */
#include "fakes/fake_model_hub.h"
#include "support/scoped_env.h"
#include "support/test_support.h"
#include "transcription/model_catalogue.h"
#include "transcription/model_downloader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace brelvo::transcription {
namespace {

using testing::FakeModelHub;
using ::testing::HasSubstr;
using testing::ScopedEnv;
using testing::TempDir;

using testing::kWhisperRepo;

// The order of the members matters. The directory and the hub come first because the two
// environment settings are built from them, and the downloader comes last, so it is destroyed
// while the hub and the settings still exist.
class DownloaderTest : public ::testing::Test {
 protected:
  TempDir dir;
  FakeModelHub hub;
  ScopedEnv home{"HF_HOME", (dir / "hf").string()};
  ScopedEnv endpoint{"HF_ENDPOINT", hub.endpoint()};
  ModelDownloader downloader;

  // Transfers are released before the wait. A test that stopped early at a failed assertion may
  // have left them held, and finished() would then sit out its whole timeout.
  void TearDown() override {
    hub.hold_transfers(false);
    finished();
  }

  // Waits for the running download to end; its final status.
  DownloadStatus finished() {
    // The value is returned even after a timeout, so the expectation must not end the function, as
    // a fatal assertion would try to do.
    EXPECT_TRUE(
        testing::wait_until([&] { return downloader.status().status != "downloading"; }, std::chrono::seconds(60)));
    return downloader.status();
  }
};

TEST_F(DownloaderTest, StartsIdleAndRefusesBadRequests) {
  EXPECT_EQ(dumps_compact(to_json(downloader.status())),
            R"({"model": null, "engine": "whisper", "status": "idle", "error": null})");
  // Both refusals come as exceptions from start() itself and leave the status untouched, so a bad
  // request never looks like a failed download.
  EXPECT_THAT([&] { downloader.start(" \t "); },
              ::testing::ThrowsMessage<std::invalid_argument>("model must not be empty"));
  EXPECT_THAT([&] { downloader.start("small.en", "foo"); },
              ::testing::ThrowsMessage<std::invalid_argument>("unknown engine: foo"));
  EXPECT_EQ(downloader.status().status, "idle");
}

TEST_F(DownloaderTest, OneDownloadAtATime) {
  hub.add_file(kWhisperRepo, "ggml-small.en.bin", std::string(600000, 's'));
  // Holding the transfer partway keeps the status at "downloading" for as long as the checks below
  // need it.
  hub.hold_transfers(true, 320000);
  const DownloadStatus started = downloader.start("  small.en ");
  EXPECT_EQ(dumps_compact(to_json(started)),
            R"({"model": "small.en", "engine": "whisper", "status": "downloading", "error": null})");
  // The unfinished part counts towards the size on disk, rounded to one decimal: 320000 bytes show
  // as 0.3 and the complete 600000 as 0.6.
  ASSERT_TRUE(testing::wait_until([&] { return hf_cache_megabytes("small.en") == 0.3; }, std::chrono::seconds(30)));

  // the same model again answers the running download; anything else is refused
  EXPECT_EQ(to_json(downloader.start("small.en")), to_json(started));
  EXPECT_THAT([&] { downloader.start("base.en"); },
              ::testing::ThrowsMessage<DownloadBusy>("already downloading 'small.en'"));
  // The engine is part of the comparison: the same model name under another engine is a different
  // download.
  EXPECT_THAT([&] { downloader.start("small.en", "parakeet"); },
              ::testing::ThrowsMessage<DownloadBusy>("already downloading 'small.en'"));
  EXPECT_FALSE(is_model_cached("small.en"));

  hub.hold_transfers(false);
  EXPECT_EQ(finished().status, "done");
  EXPECT_TRUE(is_model_cached("small.en"));
  EXPECT_EQ(hf_cache_megabytes("small.en"), 0.6);
  // The second start() for the same model joined the running download and did not begin another
  // transfer.
  EXPECT_EQ(hub.transfers(kWhisperRepo, "ggml-small.en.bin"), 1);
}

TEST_F(DownloaderTest, FailuresEndInTheErrorStatusAndANewStartIsAccepted) {
  hub.add_file(kWhisperRepo, "ggml-base.en.bin", std::string(100000, 'b'));
  // The connection breaks off after 30000 of the 100000 bytes. The incomplete file must not pass
  // for a cached model.
  hub.cut_transfers(kWhisperRepo, "ggml-base.en.bin", 30000);
  downloader.start("base.en");
  const DownloadStatus failed = finished();
  EXPECT_EQ(failed.status, "error");
  EXPECT_THAT(failed.error.value_or(""), HasSubstr("download of ggerganov/whisper.cpp/ggml-base.en.bin"));
  EXPECT_FALSE(is_model_cached("base.en"));

  // This name is accepted, but the hub has no such file, so the failure comes from the lookup and
  // not from the check of the name.
  downloader.start("medium.en");
  EXPECT_EQ(finished().error, "ggml-medium.en.bin not found in ggerganov/whisper.cpp on the model hub");

  // The same model is asked for again after two failures, with no reset in between: an "error"
  // status does not block a new start.
  downloader.start("base.en");
  EXPECT_EQ(finished().status, "done");
  EXPECT_TRUE(is_model_cached("base.en"));
}

TEST_F(DownloaderTest, RefusedIdsFailBeforeAnyRequest) {
  for (const char* model : {"../../../etc/passwd", "owner/repo/../../x", "tiny.en", "owner/.."}) {
    downloader.start(model);
    // Waiting inside the loop is needed because the next start() would be refused as busy while
    // this one is still running.
    const DownloadStatus status = finished();
    EXPECT_EQ(status.status, "error") << model;
    EXPECT_EQ(status.error, std::string("unknown Whisper model: ") + model);
  }
  downloader.start("../escape", "parakeet");
  EXPECT_EQ(finished().error, "not a model-hub repository id: ../escape");
  EXPECT_TRUE(hub.requests().empty());
  // The ids are checked before the cache is touched, so not even its top directory is created.
  EXPECT_FALSE(fs::exists(dir / "hf"));
}

TEST_F(DownloaderTest, ParakeetModelsDownloadAsSnapshots) {
  const std::string repo = "mlx-community/parakeet-tdt-0.6b-v2";
  hub.add_file(repo, "config.json", "{}", false);
  hub.add_file(repo, "model.safetensors", std::string(40000, 'p'));
  // Here the model is named by its full repository id, and its two files have to arrive together
  // before it counts as cached.
  downloader.start(repo, "parakeet");
  const DownloadStatus done = finished();
  EXPECT_EQ(done.status, "done");
  EXPECT_EQ(done.engine, "parakeet");
  EXPECT_TRUE(is_model_cached(repo, "parakeet"));
}

}  // namespace
}  // namespace brelvo::transcription
