#include "fakes/fake_model_hub.h"
#include "support/scoped_env.h"
#include "support/test_support.h"
#include "transcription/hub_cache.h"
#include "transcription/hub_client.h"
#include "transcription/model_catalogue.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace brelvo::transcription {
namespace {

using testing::FakeModelHub;
using ::testing::HasSubstr;
using testing::ScopedEnv;
using testing::TempDir;

using testing::kWhisperRepo;

std::string bytes(size_t n, char seed) {
  std::string data(n, '\0');
  for (size_t i = 0; i < n; ++i) data[i] = static_cast<char>(seed + static_cast<char>(i * 7 % 251));
  return data;
}

// A private cache root and the fake hub as the endpoint.
class HubTest : public ::testing::Test {
 protected:
  TempDir dir;
  FakeModelHub hub;
  ScopedEnv home{"HF_HOME", (dir / "hf").string()};
  ScopedEnv endpoint{"HF_ENDPOINT", hub.endpoint() + "/"};

  fs::path repo_dir(const std::string& repo) const { return dir / "hf" / "hub" / repo_folder_name(repo); }
  std::vector<fs::path> blobs(const std::string& repo) const {
    std::vector<fs::path> found;
    if (!fs::exists(repo_dir(repo) / "blobs")) return found;
    for (const auto& entry : fs::directory_iterator(repo_dir(repo) / "blobs")) found.push_back(entry.path());
    return found;
  }
};

TEST(ModelCatalogue, CacheFolderNames) {
  const struct {
    const char* model;
    std::optional<std::string> folder;
  } cases[] = {
      {"small.en", "models--ggerganov--whisper.cpp"},
      {"large-v3", "models--ggerganov--whisper.cpp"},
      {"distil-small.en", "models--distil-whisper--distil-small.en"},
      {"mlx-community/parakeet-tdt-0.6b-v3", "models--mlx-community--parakeet-tdt-0.6b-v3"},
      {"Some.Owner/repo_name-1", "models--Some.Owner--repo_name-1"},
      {"tiny.en", std::nullopt},
      {"../small.en", std::nullopt},
      {"owner/../../etc", std::nullopt},
      {"owner/repo/file.bin", std::nullopt},
      {"/etc/passwd", std::nullopt},
      {"owner--x/repo", std::nullopt},
      {"owner/.hidden", std::nullopt},
      {"owner/repo.", std::nullopt},
      {"owner\\repo", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(hf_repo_cache_dirname(c.model), c.folder) << c.model;
}

TEST(ModelCatalogue, WhisperModelFiles) {
  EXPECT_EQ(resolve_whisper_model("small.en")->file, "ggml-small.en.bin");
  EXPECT_EQ(resolve_whisper_model("distil-small.en")->repo, "distil-whisper/distil-small.en");
  EXPECT_EQ(resolve_whisper_model("distil-small.en")->file, "ggml-distil-small.en.bin");
  EXPECT_EQ(resolve_whisper_model("someone/whisper-ggml")->file, "ggml-model.bin");
  EXPECT_FALSE(resolve_whisper_model("small"));
  EXPECT_FALSE(resolve_whisper_model("someone/x/ggml-model.bin"));
}

TEST(HubCache, RepositoryFileNames) {
  const struct {
    const char* path;
    bool ok;
  } cases[] = {{"ggml-small.en.bin", true},
               {"nested/config.json", true},
               {"a b.txt", true},
               {"../x", false},
               {"a/../b", false},
               {"/abs", false},
               {"a//b", false},
               {"a/", false},
               {".", false},
               {"a\\b", false},
               {"bad\nname", false},
               {"", false}};
  for (const auto& c : cases) EXPECT_EQ(is_valid_repo_file(c.path), c.ok) << c.path;
}

TEST(HubCache, RootFollowsHfHome) {
  {
    ScopedEnv home("HF_HOME", "/srv/models");
    EXPECT_EQ(hub_cache_dir(), fs::path("/srv/models/hub"));
  }
  ScopedEnv unset("HF_HOME", std::nullopt);
  ScopedEnv user("HOME", "/home/someone");
  EXPECT_EQ(hub_cache_dir(), fs::path("/home/someone/.cache/huggingface/hub"));
}

TEST_F(HubTest, LargeFileThroughTheStorageRedirectLandsInTheSharedLayout) {
  const std::string content = bytes(300000, 'a');
  hub.add_file(kWhisperRepo, "ggml-small.en.bin", content);
  const fs::path path = hub_download(kWhisperRepo, "ggml-small.en.bin");

  const std::string commit = hub.commit(kWhisperRepo);
  const std::string etag = hub.etag(kWhisperRepo, "ggml-small.en.bin");
  EXPECT_EQ(path, repo_dir(kWhisperRepo) / "snapshots" / commit / "ggml-small.en.bin");
  EXPECT_TRUE(fs::is_symlink(path));
  EXPECT_EQ(fs::read_symlink(path), fs::path("../../blobs/" + etag));
  EXPECT_EQ(testing::read_text(repo_dir(kWhisperRepo) / "blobs" / etag), content);
  EXPECT_EQ(testing::read_text(repo_dir(kWhisperRepo) / "refs" / "main"), commit);
  EXPECT_TRUE(is_model_cached("small.en"));
  EXPECT_EQ(hf_cache_megabytes("small.en"), 0.3);

  // present already: metadata is checked, nothing is transferred again
  hub_download(kWhisperRepo, "ggml-small.en.bin");
  EXPECT_EQ(hub.transfers(kWhisperRepo, "ggml-small.en.bin"), 1);
}

TEST_F(HubTest, SmallFileServedDirectlyAndRenamedRepositoryFollowed) {
  hub.add_file("owner/new-name", "nested/config.json", "{\"a\": 1}", false);
  hub.rename_repo("owner/old-name", "owner/new-name");
  const fs::path path = hub_download("owner/old-name", "nested/config.json");
  EXPECT_EQ(testing::read_text(path), "{\"a\": 1}");
  EXPECT_EQ(fs::read_symlink(path), fs::path("../../../blobs/" + hub.etag("owner/new-name", "nested/config.json")));
  EXPECT_EQ(path.parent_path().parent_path().parent_path().parent_path(), repo_dir("owner/old-name"));
}

TEST_F(HubTest, MissingRepositoriesAndFilesAreReportedAndLeaveNothing) {
  hub.add_file(kWhisperRepo, "ggml-small.en.bin", "x");
  try {
    hub_download("nobody/nothing", "ggml-model.bin");
    FAIL();
  } catch (const HubError& e) {
    EXPECT_STREQ(e.what(), "repository nobody/nothing not found on the model hub");
  }
  try {
    hub_download(kWhisperRepo, "ggml-tiny.bin");
    FAIL();
  } catch (const HubError& e) {
    EXPECT_STREQ(e.what(), "ggml-tiny.bin not found in ggerganov/whisper.cpp on the model hub");
  }
  EXPECT_TRUE(blobs(kWhisperRepo).empty());
  EXPECT_FALSE(is_model_cached("ggerganov/whisper.cpp"));
}

TEST_F(HubTest, UnreachableHubIsAHubError) {
  ScopedEnv dead("HF_ENDPOINT", "http://127.0.0.1:9");
  EXPECT_THAT([] { hub_download(kWhisperRepo, "ggml-small.en.bin"); },
              ::testing::ThrowsMessage<HubError>(HasSubstr("cannot reach the model hub at http://127.0.0.1:9")));
}

TEST_F(HubTest, CutConnectionIsNeverTakenAsCachedAndResumesWithARange) {
  const std::string content = bytes(200000, 'q');
  hub.add_file(kWhisperRepo, "ggml-base.en.bin", content);
  hub.cut_transfers(kWhisperRepo, "ggml-base.en.bin", 70000);

  EXPECT_THROW(hub_download(kWhisperRepo, "ggml-base.en.bin"), HubError);
  EXPECT_TRUE(blobs(kWhisperRepo).empty());
  EXPECT_FALSE(is_model_cached("base.en"));
  EXPECT_EQ(hf_cache_megabytes("base.en"), 0.1);  // the partial file counts as progress

  const fs::path path = hub_download(kWhisperRepo, "ggml-base.en.bin");
  EXPECT_EQ(testing::read_text(path), content);
  EXPECT_TRUE(is_model_cached("base.en"));
  std::vector<std::string> ranges;
  for (const auto& request : hub.requests()) {
    if (request.method == "GET" && request.path.rfind("/cdn/", 0) == 0) ranges.push_back(request.range);
  }
  EXPECT_EQ(ranges, (std::vector<std::string>{"", "bytes=70000-"}));
  EXPECT_FALSE(fs::exists(path.string() + ".part"));
}

TEST_F(HubTest, ServerIgnoringRangesGivesTheWholeFileAgain) {
  const std::string content = bytes(150000, 'z');
  hub.add_file(kWhisperRepo, "ggml-base.en.bin", content);
  hub.cut_transfers(kWhisperRepo, "ggml-base.en.bin", 100000);
  EXPECT_THROW(hub_download(kWhisperRepo, "ggml-base.en.bin"), HubError);
  hub.set_ranges_supported(false);
  EXPECT_EQ(testing::read_text(hub_download(kWhisperRepo, "ggml-base.en.bin")), content);
}

TEST_F(HubTest, ConcurrentDownloadsOfOneFileShareOneTransfer) {
  const std::string content = bytes(400000, 'k');
  hub.add_file(kWhisperRepo, "ggml-small.en.bin", content);
  hub.hold_transfers(true);
  std::vector<std::string> results(3);
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i) {
    threads.emplace_back([&, i] {
      try {
        results[i] = testing::read_text(hub_download(kWhisperRepo, "ggml-small.en.bin"));
      } catch (const std::exception& e) {
        results[i] = std::string("error: ") + e.what();
      }
    });
  }
  ASSERT_TRUE(testing::wait_until([&] { return hub.transfers(kWhisperRepo, "ggml-small.en.bin") >= 1; },
                                  std::chrono::seconds(30)));
  hub.hold_transfers(false);
  for (auto& thread : threads) thread.join();
  for (const auto& result : results) EXPECT_TRUE(result == content) << result.substr(0, 80);
  EXPECT_EQ(hub.transfers(kWhisperRepo, "ggml-small.en.bin"), 1);
}

// Descriptors of this process open on `path`.
int open_descriptors_of(const fs::path& path) {
  int n = 0;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd", ec)) {
    std::error_code link_ec;
    if (fs::read_symlink(entry.path(), link_ec) == path) ++n;
  }
  return n;
}

// A cancel ends a download at once, both in its transfer and in its wait for the lock another
// download of the file holds, with the hub still holding the bytes; the partial file stays and
// the next download resumes it.
TEST_F(HubTest, ACancelEndsTheTransferAndTheWaitForTheLockAndKeepsThePartialFile) {
  const std::string content = bytes(400000, 'c');
  hub.add_file(kWhisperRepo, "ggml-small.en.bin", content);
  constexpr size_t HELD_AFTER = 50000;
  hub.hold_transfers(true, HELD_AFTER);
  const fs::path part = repo_dir(kWhisperRepo) / "snapshots" / hub.commit(kWhisperRepo) / "ggml-small.en.bin.part";
  const fs::path lock = dir / "hf" / "hub" / ".locks" / repo_folder_name(kWhisperRepo) / "ggml-small.en.bin.lock";
  const auto part_size = [&] {
    std::error_code ec;
    const auto size = fs::file_size(part, ec);
    return ec ? 0 : size;
  };

  DownloadCancel first_cancel;
  DownloadCancel second_cancel;
  auto first =
      std::async(std::launch::async, [&] { return hub_download(kWhisperRepo, "ggml-small.en.bin", &first_cancel); });
  std::future<fs::path> second;
  // Whatever fails below, no download is left waiting on the hub when the futures are dropped.
  struct Release {
    FakeModelHub& hub;
    ~Release() { hub.hold_transfers(false); }
  } release{hub};

  ASSERT_TRUE(testing::wait_until([&] { return part_size() >= HELD_AFTER; }, std::chrono::seconds(30)));
  second =
      std::async(std::launch::async, [&] { return hub_download(kWhisperRepo, "ggml-small.en.bin", &second_cancel); });
  // The hand-off: the second download has opened the lock file the first one holds.
  ASSERT_TRUE(testing::wait_until([&] { return open_descriptors_of(lock) == 2; }, std::chrono::seconds(30)));
  second_cancel.cancel();
  ASSERT_EQ(second.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "the lock wait ignored the cancel";
  EXPECT_THROW(second.get(), DownloadCancelled);
  first_cancel.cancel();
  ASSERT_EQ(first.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "the transfer ignored the cancel";
  EXPECT_THROW(first.get(), DownloadCancelled);

  EXPECT_EQ(part_size(), HELD_AFTER);
  EXPECT_TRUE(blobs(kWhisperRepo).empty());
  EXPECT_EQ(hub.transfers(kWhisperRepo, "ggml-small.en.bin"), 1);
  hub.hold_transfers(false);
  EXPECT_EQ(testing::read_text(hub_download(kWhisperRepo, "ggml-small.en.bin")), content);
  std::vector<std::string> ranges;
  for (const auto& request : hub.requests()) {
    if (request.method == "GET" && request.path.rfind("/cdn/", 0) == 0) ranges.push_back(request.range);
  }
  EXPECT_EQ(ranges, (std::vector<std::string>{"", "bytes=50000-"}));
  EXPECT_FALSE(fs::exists(part));
}

TEST_F(HubTest, SnapshotOfARepository) {
  const std::string repo = "mlx-community/parakeet-tdt-0.6b-v3";
  hub.add_file(repo, "config.json", "{}", false);
  hub.add_file(repo, "model.safetensors", bytes(50000, 'm'));
  hub.add_file(repo, "tokenizer/vocab.txt", "a\nb\n", false);
  EXPECT_FALSE(is_model_cached(repo, "parakeet"));
  const fs::path snapshot = snapshot_download(repo);
  EXPECT_EQ(snapshot, repo_dir(repo) / "snapshots" / hub.commit(repo));
  EXPECT_EQ(testing::read_text(snapshot / "tokenizer" / "vocab.txt"), "a\nb\n");
  EXPECT_EQ(fs::file_size(snapshot / "model.safetensors"), 50000u);
  EXPECT_TRUE(is_model_cached(repo, "parakeet"));
  EXPECT_FALSE(is_model_cached(repo, "whisper"));  // no ggml-model.bin there
  EXPECT_EQ(hf_cache_megabytes(repo), 0.1);
}

TEST_F(HubTest, UnsafeNamesInAListingAreRefused) {
  const std::string repo = "evil/listing";
  hub.add_file(repo, "../../escape.txt", "gotcha", false);
  EXPECT_THAT([&] { snapshot_download(repo); }, ::testing::ThrowsMessage<HubError>(HasSubstr("unsafe file name")));
  EXPECT_FALSE(fs::exists(dir / "hf" / "escape.txt"));
  EXPECT_FALSE(fs::exists(dir / "hf" / "hub" / "escape.txt"));
}

TEST_F(HubTest, CacheQuestionsNeverTouchTheNetwork) {
  hub.add_file(kWhisperRepo, "ggml-small.en.bin", bytes(120000, 's'));
  hub.add_file(kWhisperRepo, "ggml-base.en.bin", bytes(2600000, 'b'));
  hub_download(kWhisperRepo, "ggml-small.en.bin");
  hub_download(kWhisperRepo, "ggml-base.en.bin");
  const size_t before = hub.requests().size();

  const struct {
    const char* model;
    const char* engine;
    bool cached;
    std::optional<double> megabytes;
  } cases[] = {
      {"small.en", "whisper", true, 0.1},
      {"base.en", "whisper", true, 2.6},  // its own file, not the whole shared repository
      {"medium.en", "whisper", false, 0.0},
      {"ggerganov/whisper.cpp", "whisper", false, 2.7},
      {"small.en", "parakeet", false, 0.1},
      {"small.en", "other", false, 0.1},
      {"mlx-community/parakeet-tdt-0.6b-v2", "parakeet", false, 0.0},
      {"../../etc", "whisper", false, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_model_cached(c.model, c.engine), c.cached) << c.model << " " << c.engine;
    EXPECT_EQ(hf_cache_megabytes(c.model), c.megabytes) << c.model;
  }
  EXPECT_EQ(hub.requests().size(), before);

  // a snapshot whose ref is gone, or whose file is a broken link, is not cached
  fs::remove(repo_dir(kWhisperRepo) / "blobs" / hub.etag(kWhisperRepo, "ggml-small.en.bin"));
  EXPECT_FALSE(is_model_cached("small.en"));
  fs::remove(repo_dir(kWhisperRepo) / "refs" / "main");
  EXPECT_FALSE(is_model_cached("base.en"));
}

}  // namespace
}  // namespace brelvo::transcription
