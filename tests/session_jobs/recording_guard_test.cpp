/*
 * Runs the application inside the test process with a recorder fed by fake devices, and posts to
 * the summarize and ask routes of the session being recorded. Both must answer 409 with the same
 * detail; once the recorder is stopped, the application must report no live session id.
 */
#include "../recording/recording_test_util.h"
#include "server/app.h"

#include <gtest/gtest.h>

namespace brelvo::testing {
namespace {

// The session being recorded is out of reach of the summary and the questions.
TEST(SessionJobsRecordingGuard, TheLiveSessionAnswers409) {
  TempDir dir;
  AppConfig config;
  config.source_path = dir / "config.json";
  config.queue_path = (dir / "data" / "queue.json").string();
  // A model is configured because the routes also answer 409 when none is usable; the detail
  // checked below then proves which refusal it was.
  config.llm.provider = "openai_compatible";
  config.llm.model = "m";
  config.llm.base_url = "http://127.0.0.1:9/v1";
  // The recorder of the application is built from the rig's fake devices and decoder.
  Rig rig;
  rig.audio.device("mic").set_script({{0, 1000, 1}});
  // The rig is declared before the application, so it is destroyed after it and outlives the
  // recorder that uses its fakes.
  auto app = create_app(CreateOptions{.token = "t", .config = config, .recorder_setup = rig.setup});
  app->state.capture->recorder().start(Rig::options());
  ASSERT_TRUE(wait_for([&] { return app->state.capture->recorder().status()["state"] == "recording"; }));
  std::string live = app->state.capture->recorder().status()["session_id"];
  ASSERT_EQ(app->state.live_session_id(), live);

  auto call = [&](const std::string& path, const json& body) {
    Request req;
    req.method = "POST";
    req.path = path;
    req.headers["authorization"] = "Bearer t";
    req.headers["content-type"] = "application/json";
    req.body = body.dump();
    req.headers["content-length"] = std::to_string(req.body.size());
    return app->handle(req);
  };
  for (const auto& [path, body] : {std::pair{"/sessions/" + live + "/summarize", json::object()},
                                   std::pair{"/sessions/" + live + "/ask", json{{"question", "Why?"}}}}) {
    Response r = call(path, body);
    EXPECT_EQ(r.status, 409) << path;
    EXPECT_EQ(parse_json(r.body)["detail"], "session is currently recording — stop it first") << path;
  }
  app->state.capture->recorder().stop();
  EXPECT_FALSE(app->state.live_session_id());
  app->run_shutdown();
}

}  // namespace
}  // namespace brelvo::testing
