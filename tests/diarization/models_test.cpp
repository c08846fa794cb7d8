// The speaker-separation library as installed (loading, version, layout) and the model folder:
// catalogue resolution, downloads from a stand-in model hub (byte-equal, once, never a cut
// body), and the readiness the settings show.
#include "diarization/diarization_models.h"
#include "diarization/sherpa_library.h"
#include "diarization/speaker_turns.h"
#include "fakes/fake_model_hub.h"
#include "support/scoped_env.h"
#include "support/test_support.h"
#include "transcription/hub_client.h"

#include <gtest/gtest.h>

#include <future>

namespace brelvo {
namespace {

using testing::FakeModelHub;
using testing::TempDir;

// Checks the two things speaker separation needs: the engine library, loaded from a folder, and a
// pair of model files, one for segmentation and one embedding file named after the chosen id.
// Environment variables, set for one test through ScopedEnv, tell the code where the library, the
// model folder and the downloads are. The readiness tests only put files in place or leave them
// out. The download tests share a fixture whose hub serves both files and counts transfers, and
// those counts show whether a file was fetched again or left alone.
TEST(SherpaLibrary, InstalledLibraryLoadsWithThePinnedVersion) {
  const diarization::SherpaLoad load = diarization::load_sherpa(fs::path(BRELVO_SHERPA_DIR));
  ASSERT_NE(load.api, nullptr) << load.reason;
  // The version is checked before the configuration is used: create_diarization takes our own
  // struct by address, and another version could lay out its fields differently.
  EXPECT_STREQ(load.api->version(), "1.13.8");
  // Our layout of the configuration is the library's: missing model files give null, no crash.
  diarization::so::DiarizationConfig config{};
  config.segmentation.pyannote.model = "/nonexistent/segmentation.onnx";
  config.segmentation.pyannote.window_shift_ratio = 0.1f;
  config.segmentation.num_threads = 1;
  config.segmentation.provider = "cpu";
  config.embedding.model = "/nonexistent/embedding.onnx";
  config.embedding.num_threads = 1;
  config.embedding.provider = "cpu";
  // With -1 the number of speakers is left open, and the threshold decides which voices are
  // joined.
  config.clustering.num_clusters = -1;
  config.clustering.threshold = 0.8f;
  EXPECT_EQ(load.api->create_diarization(&config), nullptr);
}

TEST(SherpaLibrary, EmptyFolderIsReportedAsNotInstalled) {
  TempDir empty;
  const diarization::SherpaLoad load = diarization::load_sherpa(empty.path());
  EXPECT_EQ(load.api, nullptr);
  // rfind with position 0 is a starts-with test, so the wording after the prefix may change
  // freely.
  EXPECT_EQ(
      load.reason.rfind("sherpa-onnx is not installed — rebuild the app (it bundles the diarization engine) or ", 0),
      0u)
      << load.reason;

  // The variable leads diarization_status to the same empty folder, so the settings must show the
  // loader's own reason, word for word.
  testing::ScopedEnv env("BRELVO_SHERPA_ONNX_DIR", empty.path().string());
  const DiarizationReadiness ready = diarization_status(std::nullopt);
  EXPECT_FALSE(ready.ok);
  EXPECT_EQ(ready.reason, load.reason);
  EXPECT_FALSE(ready.models_ready);
}

TEST(DiarizationModels, ReadinessLooksForTheChosenModelsFiles) {
  TempDir dir;
  // The real library is used, so ok stays true and only models_ready can vary with the files
  // written below.
  testing::ScopedEnv lib("BRELVO_SHERPA_ONNX_DIR", BRELVO_SHERPA_DIR);
  testing::ScopedEnv models("BRELVO_DIARIZATION_MODELS", dir.path().string());
  // A usable library and missing models are separate answers: ok does not turn false because the
  // models still have to be downloaded.
  EXPECT_EQ(diarization_status(std::string("campplus_en")).to_json(),
            (json{{"ok", true}, {"reason", nullptr}, {"models_ready", false}}));
  testing::write_text(dir / "segmentation.onnx", "seg");
  testing::write_text(dir / "embedding-campplus_en.onnx", "emb");
  EXPECT_TRUE(diarization_status(std::string("campplus_en")).models_ready);
  // Unknown and absent ids mean the default model, whose file is missing here.
  EXPECT_FALSE(diarization_status(std::string("my_model")).models_ready);
  EXPECT_FALSE(diarization_status(std::nullopt).models_ready);
}

// An id outside the catalogue falls back to the default model instead of becoming part of a file
// name: "../../etc" gives embedding-titanet_en.onnx.
TEST(DiarizationModels, CatalogueIdsResolveToTheirFiles) {
  const struct {
    std::optional<std::string> id;
    std::string file;
  } cases[] = {
      {std::nullopt, "embedding-titanet_en.onnx"},
      {"wespeaker_en", "embedding-wespeaker_en.onnx"},
      {"../../etc", "embedding-titanet_en.onnx"},
      {"my_model", "embedding-titanet_en.onnx"},
  };
  for (const auto& c : cases) EXPECT_EQ(embedding_file_name(c.id), c.file) << c.id.value_or("(none)");
  testing::ScopedEnv endpoint("HF_ENDPOINT", "http://127.0.0.1:9");
  // Both override variables are set here, so values from the shell that runs the tests cannot
  // change the addresses expected below.
  testing::ScopedEnv seg("BRELVO_DIARIZATION_SEG_URL", "");
  testing::ScopedEnv emb("BRELVO_DIARIZATION_EMB_URL", "");
  EXPECT_EQ(segmentation_url(),
            "http://127.0.0.1:9/csukuangfj/sherpa-onnx-pyannote-segmentation-3-0/resolve/main/model.onnx");
  // The hub's file name does not follow from the id, unlike the local name, so the catalogue has
  // to map one to the other.
  EXPECT_EQ(embedding_url(std::string("campplus_multi")),
            "http://127.0.0.1:9/csukuangfj/speaker-embedding-models/resolve/main/"
            "3dspeaker_speech_campplus_sv_zh-cn_16k-common.onnx");
}

// Each test gets its own hub, with transfer counts from zero, and its own model folder.
class ModelDownloads : public ::testing::Test {
 protected:
  // SetUp runs after all members are built, so the two bodies are ready although they are declared
  // after the hub.
  void SetUp() override {
    hub.add_file("stand/seg", "model.onnx", segmentation, false);
    hub.add_file("stand/emb", "embedding.onnx", embedding, false);
  }
  std::string seg_url() const { return hub.endpoint() + "/stand/seg/resolve/main/model.onnx"; }
  std::string emb_url() const { return hub.endpoint() + "/stand/emb/resolve/main/embedding.onnx"; }

  FakeModelHub hub;
  TempDir dir;
  // The body is 3,145,728 equal bytes and a 19-byte tail. The tail differs from the filling, so a
  // body that lost its end cannot compare equal.
  const std::string segmentation = std::string(3 << 20, 's') + "end of segmentation";
  const std::string embedding = std::string(1 << 20, 'e') + "end of embedding";
};

TEST_F(ModelDownloads, FetchesEachMissingFileOnceByteForByte) {
  testing::ScopedEnv seg("BRELVO_DIARIZATION_SEG_URL", seg_url());
  testing::ScopedEnv emb("BRELVO_DIARIZATION_EMB_URL", emb_url());
  // The override is stored under the chosen id's name, whatever the id.
  download_models(dir.path(), std::string("campplus_en"));
  EXPECT_EQ(testing::read_text(dir / "segmentation.onnx"), segmentation);
  EXPECT_EQ(testing::read_text(dir / "embedding-campplus_en.onnx"), embedding);
  EXPECT_TRUE(models_present(dir.path(), std::string("campplus_en")));
  // Both calls find the files in place, so the transfer counts must stay at 1.
  ensure_models(dir.path(), std::string("campplus_en"));
  download_models(dir.path(), std::string("campplus_en"));
  EXPECT_EQ(hub.transfers("stand/seg", "model.onnx"), 1);
  EXPECT_EQ(hub.transfers("stand/emb", "embedding.onnx"), 1);

  // With the segmentation model present only the embedding model is fetched.
  download_models(dir.path(), std::string("wespeaker_en"));
  EXPECT_EQ(hub.transfers("stand/seg", "model.onnx"), 1);
  // The count reaches 2 because the override serves the same hub file for either id; it is fetched
  // again to be stored under the second id's name.
  EXPECT_EQ(hub.transfers("stand/emb", "embedding.onnx"), 2);
  EXPECT_TRUE(fs::exists(dir / "embedding-wespeaker_en.onnx"));
}

TEST_F(ModelDownloads, CutBodyLeavesNoModelAndTheNextAttemptSucceeds) {
  testing::ScopedEnv seg("BRELVO_DIARIZATION_SEG_URL", seg_url());
  testing::ScopedEnv emb("BRELVO_DIARIZATION_EMB_URL", emb_url());
  hub.cut_transfers("stand/seg", "model.onnx", 1 << 20);
  EXPECT_THROW(download_models(dir.path(), std::nullopt), transcription::HubError);
  // Presence goes by file name, not by content: the readiness test above is satisfied by
  // three-byte files. A cut body left under the final name would therefore count as a ready model.
  EXPECT_FALSE(fs::exists(dir / "segmentation.onnx"));
  EXPECT_FALSE(fs::exists(dir / "segmentation.onnx.part"));
  EXPECT_FALSE(models_present(dir.path(), std::nullopt));
  // The hub is not reset in between, so this attempt succeeds only if the cut applied to the first
  // transfer alone.
  download_models(dir.path(), std::nullopt);
  EXPECT_EQ(testing::read_text(dir / "segmentation.onnx"), segmentation);
}

TEST_F(ModelDownloads, MissingFileOnTheHubFailsWithTheStatus) {
  testing::ScopedEnv seg("BRELVO_DIARIZATION_SEG_URL", hub.endpoint() + "/stand/seg/resolve/main/missing.onnx");
  try {
    download_models(dir.path(), std::nullopt);
    // Without this, a download that raised nothing would skip the catch block and pass.
    FAIL() << "no failure";
  } catch (const transcription::HubError& e) {
    EXPECT_NE(std::string(e.what()).find("HTTP 404"), std::string::npos) << e.what();
  }
  EXPECT_TRUE(fs::is_empty(dir.path()) || !fs::exists(dir / "segmentation.onnx"));
}

TEST_F(ModelDownloads, TwoDownloadsAtOnceMakeOneTransfer) {
  testing::ScopedEnv seg("BRELVO_DIARIZATION_SEG_URL", seg_url());
  testing::ScopedEnv emb("BRELVO_DIARIZATION_EMB_URL", emb_url());
  // While the transfer is held the first download cannot finish, so the second is started with the
  // files still missing.
  hub.hold_transfers(true);
  auto first = std::async(std::launch::async, [&] { download_models(dir.path(), std::nullopt); });
  // The count reaches 1 although the transfer is held, so the hub counts a transfer when it
  // begins. Waiting for it makes sure the first download is under way before the second starts.
  ASSERT_TRUE(
      testing::wait_until([&] { return hub.transfers("stand/seg", "model.onnx") == 1; }, std::chrono::seconds(60)));
  auto second = std::async(std::launch::async, [&] { download_models(dir.path(), std::nullopt); });
  hub.hold_transfers(false);
  // get() rethrows what the download threw in its thread, so a failure in either one fails the
  // test.
  first.get();
  second.get();
  EXPECT_EQ(hub.transfers("stand/seg", "model.onnx"), 1);
  EXPECT_EQ(hub.transfers("stand/emb", "embedding.onnx"), 1);
  EXPECT_EQ(testing::read_text(dir / "segmentation.onnx"), segmentation);
}

}  // namespace
}  // namespace brelvo
