// The session being recorded is out of reach of every file operation: the application's own
// recorder records from a private audio server and decodes with a scripted model.
#include "fakes/scripted_whisper_model.h"
#include "server/app.h"
#include "session_fixture.h"
#include "support/require.h"
#include "support/scoped_env.h"
#include "support/test_audio_server.h"
#include "transcription/whisper_transcriber.h"

#include <gtest/gtest.h>

namespace brelvo {
namespace {

using testing::folder_snapshot;
using testing::known_samples;
using testing::put_block;
using testing::TempDir;
using testing::write_text;

Response call(App& app, const std::string& method, const std::string& path, const std::string& body = "") {
  Request req;
  req.method = method;
  req.path = path;
  req.body = body;
  req.headers["authorization"] = "Bearer t";
  if (!body.empty()) req.headers["content-type"] = "application/json";
  return app.handle(std::move(req));
}

// The whole application in this process, on private folders, stores and secrets.
struct InProcessApp {
  TempDir dir;
  testing::ScopedEnv env{{{"BRELVO_STORE", (dir / "store.db").string()}, {"BRELVO_LOG_DIR", (dir / "logs").string()}}};
  std::unique_ptr<App> app;
  explicit InProcessApp(std::optional<recording::RecorderSetup> recorder_setup = std::nullopt) {
    AppConfig config;
    config.source_path = dir / "config.json";
    config.queue_path = (dir / "data" / "queue.json").string();
    app = create_app(CreateOptions{.token = "t",
                                   .config = config,
                                   .secrets = std::make_shared<TokenStore>(dir / "mcp-tokens.json"),
                                   .recorder_setup = std::move(recorder_setup)});
  }
  ~InProcessApp() { app->run_shutdown(); }
};

std::string detail_of(const Response& r) {
  return parse_json(r.body).value("detail", "");
}

TEST(LiveSessionGuard, EveryFileOperationOnTheRecordedSessionIsRefused) {
  BRELVO_REQUIRE_COMPONENT(testing::TestAudioServer::tools_available(), testing::TestAudioServer::missing_tools());
  testing::TestAudioServer server;
  server.use_in_this_process();
  TempDir models;
  const fs::path model = models / "scripted.bin";
  testing::write_scripted_whisper_model(model, "<|0.00|> Hello.<|1.00|>");
  recording::RecorderSetup setup;
  setup.transcriber_factory = [model](const std::string&, const std::string&) {
    return std::make_unique<transcription::WhisperTranscriber>(model, "scripted",
                                                               transcription::WhisperOptions{.threads = 1});
  };
  InProcessApp in_process(std::move(setup));
  App* app = in_process.app.get();
  fs::path data = app->state.data_dir();

  recording::RecordingOptions options;
  options.model = "scripted";
  app->state.capture->recorder().start(options);
  ASSERT_TRUE(testing::wait_until([&] { return app->state.live_session_id().has_value(); }, std::chrono::seconds(60)));
  const std::string live = *app->state.live_session_id();

  // The live session's files as the recorder may have them, and an earlier saved session.
  const std::string saved = "20200101-090000";
  write_text(data / ("transcript-" + live + ".txt"), "[09:00:00] You: live\n");
  put_block(data, saved, "you", known_samples(1600, 1));
  write_text(data / ("transcript-" + saved + ".txt"), "[09:00:00] You: saved\n");
  auto before = folder_snapshot(data);

  struct Case {
    std::string method, path, body, detail;
  } cases[] = {
      {"DELETE", "/sessions/" + live, "", "session is currently recording — stop it first"},
      {"POST", "/sessions/combine", dumps_compact(json{{"session_ids", {saved, live}}}),
       "one of these sessions is currently recording — stop it first"},
      {"POST", "/sessions/" + live + "/split", R"({"at_seconds": 86399})",
       "this session is currently recording — stop it first"},
      {"POST", "/sessions/" + live + "/merge-audio", "", "this session is currently recording — stop it first"},
  };
  for (const auto& c : cases) {
    Response r = call(*app, c.method, c.path, c.body);
    EXPECT_EQ(r.status, 409) << c.path << " " << r.body;
    EXPECT_EQ(detail_of(r), c.detail) << c.path;
  }
  EXPECT_EQ(folder_snapshot(data), before);
  EXPECT_FALSE(fs::exists(data / "trash"));
  // Another session is not held back.
  EXPECT_EQ(call(*app, "DELETE", "/sessions/" + saved).status, 200);

  app->state.capture->recorder().stop(30);
}

TEST(SessionClaimsInRoutes, ASecondOperationOnAClaimedSessionIsRefused) {
  InProcessApp in_process;
  App* app = in_process.app.get();
  fs::path data = app->state.data_dir();
  const std::string id = "20200101-090000";
  put_block(data, id, "you", known_samples(1600, 1));
  put_block(data, id, "you-2", known_samples(1600, 2));
  write_text(data / ("transcript-" + id + ".txt"), "[09:00:00] You: a\n[09:00:30] You: b\n");
  auto before = folder_snapshot(data);
  {
    // Held as a running operation on it would hold it.
    auto held = app->state.session_claims.try_claim({id});
    ASSERT_TRUE(held);
    for (auto [method, path] :
         {std::pair{"DELETE", "/sessions/" + id}, std::pair{"POST", "/sessions/" + id + "/merge-audio"},
          std::pair{"POST", "/sessions/" + id + "/restore"}}) {
      Response r = call(*app, method, path);
      EXPECT_EQ(r.status, 409) << path << " " << r.body;
    }
    EXPECT_EQ(call(*app, "POST", "/sessions/" + id + "/split", R"({"at_seconds": 32420})").status, 409);
    // Its manifest too, which the operation would overwrite.
    EXPECT_EQ(call(*app, "POST", "/sessions/" + id + "/label", R"({"label": "x"})").status, 409);
    EXPECT_EQ(call(*app, "POST", "/sessions/" + id + "/speakers", R"({"names": {}})").status, 409);
    EXPECT_EQ(
        call(*app, "POST", "/sessions/combine", dumps_compact(json{{"session_ids", {id, "20200101-100000"}}})).status,
        409);
    EXPECT_EQ(folder_snapshot(data), before);
  }
  EXPECT_EQ(call(*app, "POST", "/sessions/" + id + "/merge-audio").status, 200);
}

}  // namespace
}  // namespace brelvo
