// A recording started before its model is on disk, over HTTP with the real backend program: the
// fake model hub holds the download until the test lets it go, so the stop meets it under way.
#include "fakes/fake_model_hub.h"
#include "fakes/scripted_whisper_model.h"
#include "support/require.h"
#include "support/test_audio_server.h"
#include "support/test_support.h"
#include "transcription/hub_cache.h"
#include "transcription/model_catalogue.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>

namespace brelvo {
namespace {

using namespace std::chrono_literals;
using testing::BackendProcess;
using testing::FakeModelHub;
using testing::TempDir;
using testing::TestAudioServer;

std::uintmax_t size_or_zero(const fs::path& path) {
  std::error_code ec;
  const std::uintmax_t size = fs::file_size(path, ec);
  return ec ? 0 : size;
}

// Open (established) TCP connections of this machine to 127.0.0.1:`port`, from the kernel's
// table: a client's socket leaves that state within its own close, so this needs no waiting.
int connections_to(int port) {
  char suffix[16];
  std::snprintf(suffix, sizeof suffix, ":%04X", static_cast<unsigned>(port));
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the header
  int open = 0;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    fields >> slot >> local >> remote >> state;
    if (remote == std::string("0100007F") + suffix && state == "01") ++open;
  }
  return open;
}

// The stop answers while the hub still holds the model's transfer (the test lets it go only
// later): the download is cancelled, not waited for. Its partial file stays, and a start right
// after resumes it from there and records once it completes.
TEST(RecordingModelDownload, AStopAnswersWhileTheHubHoldsTheDownloadAndTheNextStartResumesIt) {
  BRELVO_REQUIRE_COMPONENT(TestAudioServer::tools_available(), TestAudioServer::missing_tools());
  TestAudioServer audio;
  TempDir home;
  const fs::path scripted = home / "scripted.bin";
  testing::write_scripted_whisper_model(scripted, "<|0.00|> Hello there.<|1.00|>");
  const std::string content = testing::read_text(scripted);
  const transcription::WhisperModelFile small = *transcription::resolve_whisper_model("small.en");
  constexpr std::size_t HELD_AFTER = 64 * 1024;
  ASSERT_GT(content.size(), 2 * HELD_AFTER);

  FakeModelHub hub;
  hub.add_file(small.repo, small.file, content);
  hub.hold_transfers(true, HELD_AFTER);
  const fs::path repo_dir = home / "hf" / "hub" / transcription::repo_folder_name(small.repo);
  const fs::path part = repo_dir / "snapshots" / hub.commit(small.repo) / (small.file + ".part");

  std::map<std::string, std::string> env = audio.client_env();
  env["HF_HOME"] = (home / "hf").string();
  env["HF_ENDPOINT"] = hub.endpoint();
  BackendProcess backend(BackendProcess::Options{.env = env});
  const int hub_port = std::stoi(hub.endpoint().substr(hub.endpoint().rfind(':') + 1));
  const auto state = [&] { return backend.get("/recording/status").json_body().value("state", ""); };

  auto started = backend.post("/recording/start", json{{"model", "small.en"}});
  ASSERT_EQ(started.status, 200) << started.body;
  EXPECT_EQ(started.json_body()["state"], "starting");
  // The hand-off: the transfer has begun and its first bytes are on disk; the hub holds the rest.
  ASSERT_TRUE(testing::wait_until([&] { return size_or_zero(part) >= HELD_AFTER; }, 60s));
  EXPECT_EQ(state(), "starting");
  EXPECT_GE(connections_to(hub_port), 1) << "the held transfer's connection";

  auto stopped = backend.post("/recording/stop", json::object());
  ASSERT_EQ(stopped.status, 200) << stopped.body;
  EXPECT_EQ(connections_to(hub_port), 0) << "the stop answered with the download still connected to the hub";
  const json summary = stopped.json_body();
  EXPECT_TRUE(summary["lines"].empty()) << summary.dump();
  EXPECT_TRUE(summary["error"].is_null()) << summary.dump();
  EXPECT_EQ(state(), "idle");
  EXPECT_EQ(size_or_zero(part), HELD_AFTER) << "the partial file is kept for the next start";
  EXPECT_EQ(hub.transfers(small.repo, small.file), 1);

  // A start right after, the hub still holding: its download takes the file over (the stopped
  // one no longer holds its lock) and asks for the rest only.
  started = backend.post("/recording/start", json{{"model", "small.en"}});
  ASSERT_EQ(started.status, 200) << started.body;
  ASSERT_TRUE(testing::wait_until([&] { return hub.transfers(small.repo, small.file) == 2; }, 60s))
      << "the second start's download never reached the hub";
  std::vector<std::string> ranges;
  for (const auto& request : hub.requests()) {
    if (request.method == "GET" && request.path.rfind("/cdn/", 0) == 0) ranges.push_back(request.range);
  }
  EXPECT_EQ(ranges, (std::vector<std::string>{"", "bytes=" + std::to_string(HELD_AFTER) + "-"}));

  hub.hold_transfers(false);
  ASSERT_TRUE(testing::wait_until([&] { return state() == "recording"; }, 60s))
      << backend.get("/recording/status").body;
  stopped = backend.post("/recording/stop", json::object());
  ASSERT_EQ(stopped.status, 200) << stopped.body;
  EXPECT_TRUE(stopped.json_body()["error"].is_null()) << stopped.body;
  EXPECT_FALSE(fs::exists(part));
  EXPECT_EQ(testing::read_text(repo_dir / "snapshots" / hub.commit(small.repo) / small.file), content);
  EXPECT_EQ(backend.stop(), 0);
}

}  // namespace
}  // namespace brelvo
