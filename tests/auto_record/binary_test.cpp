// The backend program with calendar auto-recording on: a private audio server, the scripted
// Whisper model and a synced calendar item with a join link that starts a minute on. The first
// tick of the loop (30 s after start) begins the recording by itself.
#include "common/clock.h"
#include "fakes/scripted_whisper_model.h"
#include "linked_meeting.h"
#include "support/require.h"
#include "support/test_audio_server.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

namespace brelvo {
namespace {

using namespace std::chrono_literals;
using testing::BackendProcess;
using testing::TempDir;
using testing::TestAudioServer;

TEST(AutoRecordBinary, TheFirstTickStartsTheMeeting) {
  BRELVO_REQUIRE_COMPONENT(TestAudioServer::tools_available(), TestAudioServer::missing_tools());
  TestAudioServer audio;
  TempDir dir;
  testing::install_scripted_whisper_model(dir / "hf", "small.en", "<|0.00|> Hello.<|2.00|>");
  const fs::path store_path = dir / "store.db";
  // The window is 5 minutes wide, so a slow start of the program still lands inside it.
  const std::string item_id = testing::add_linked_meeting(store_path, epoch_seconds_now() + 60);
  std::map<std::string, std::string> env = audio.client_env();
  env["HF_HOME"] = (dir / "hf").string();
  env["HF_ENDPOINT"] = "http://127.0.0.1:9";  // nothing listens there: no download
  env["BRELVO_STORE"] = store_path.string();
  BackendProcess backend(BackendProcess::Options{
      .env = env, .config_json = dumps_pretty(json{{"auto_record_calendar", true}, {"save_transcripts", true}})});

  std::string state;
  ASSERT_TRUE(testing::wait_until(
      [&] {
        state = backend.get("/recording/status").json_body().value("state", "");
        return state == "starting" || state == "recording";
      },
      120s))
      << backend.get("/recording/status").body;
  // The loop writes its line just after the recorder has begun, so the state may show first.
  auto logged = [&] {
    for (const json& l : backend.diagnostics_lines())
      if (l["event"] == "auto_record_started" && l["fields"]["item_id"] == item_id) return true;
    return false;
  };
  EXPECT_TRUE(testing::wait_until(logged, 120s));
  EXPECT_EQ(backend.post("/recording/stop", json::object()).status, 200);
}

}  // namespace
}  // namespace brelvo
