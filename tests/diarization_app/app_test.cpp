// Voice matching after a separation (prints stored, known people suggested for unnamed speakers)
// and the recorder guard, on the application built in this process.
#include "server/app.h"
#include "diarization/session_fixture.h"
#include "secrets/token_store.h"
#include "sessions/manifest.h"
#include "support/scoped_env.h"
#include "support/test_support.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <future>

namespace brelvo {
namespace {

using testing::local_epoch;
using testing::silence_pcm;
using testing::tone_pcm;

const fs::path STANDIN = BRELVO_STANDIN_MODELS;
const std::string ID = "20250314-100000";

// Runs a whole application on a temporary folder and calls its request handler directly. Requests,
// background jobs, the store and the session files all work on that folder, so a test can post a
// request and then look at the state and the files behind it.
class AppSessionJobs : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir / "models");
    fs::copy_file(STANDIN / "segmentation.onnx", dir / "models" / "segmentation.onnx");
    fs::copy_file(STANDIN / "embedding.onnx", dir / "models" / "embedding-titanet_en.onnx");
    app = make_app();
  }
  // Shuts the application down while its folder and environment settings still exist, since those
  // members are destroyed only after this.
  void TearDown() override { app->run_shutdown(); }

  // Each call uses the same paths, so an application built later finds the files and the store of
  // the earlier one. The token must equal the bearer token that post() sends.
  std::unique_ptr<App> make_app(std::optional<recording::RecorderSetup> recorder_setup = std::nullopt) {
    AppConfig config;
    config.source_path = dir / "config.json";
    config.queue_path = (dir / "data" / "queue.json").string();
    config.output_dir = (dir / "out").string();
    CreateOptions options{.token = "t", .config = config, .recorder_setup = std::move(recorder_setup)};
    options.secrets = std::make_shared<TokenStore>(dir / "mcp-tokens.json", nullptr, "tests");
    return create_app(std::move(options));
  }
  // The application again, with its recorder built from `recorder_setup`.
  void rebuild_app(recording::RecorderSetup recorder_setup) {
    // The old application is shut down and destroyed before the new one is built. Assigning
    // directly would build the second while the first still held the same files.
    app->run_shutdown();
    app.reset();
    app = make_app(std::move(recorder_setup));
  }

  fs::path data() const { return app->state.data_dir(); }
  Response post(const std::string& path, const std::string& body = "{}") {
    Request req;
    req.method = "POST";
    req.path = path;
    req.body = body;
    req.headers["authorization"] = "Bearer t";
    req.headers["content-type"] = "application/json";
    return app->handle(std::move(req));
  }
  // Starts a job and polls until its status is no longer "running", for at most 120 s. A job that
  // isn't found counts as unfinished, and the result is a null json if none ever appears. It uses
  // EXPECT because the ASSERT macros can't be used in a function that returns a value.
  json run_job(const std::string& path, const std::string& body = "{}") {
    const Response r = post(path, body);
    EXPECT_EQ(r.status, 200) << r.body;
    const std::string job = parse_json(r.body)["job_id"];
    std::optional<LLMJob> record;
    EXPECT_TRUE(testing::wait_until(
        [&] {
          record = app->state.llm_jobs->get(job);
          return record && record->status != "running";
        },
        std::chrono::seconds(120)));
    return record ? record->poll_answer() : json();
  }
  // The voices take 0-6, 7-13 and 14-20 s from 10:00:00, so the transcript lines at 2, 9 and 16 s
  // fall inside one turn each. Tests call this again before another run to put back the text
  // labelled "Others".
  void write_session() {
    const std::string low = tone_pcm(150, 0.3, 6), high = tone_pcm(900, 0.5, 6);
    testing::write_block(data(), ID, "others", low + silence_pcm(1) + high + silence_pcm(1) + low,
                         local_epoch(ID, 10, 0, 0.0));
    testing::write_text(data() / ("transcript-" + ID + ".txt"),
                        "[10:00:02] Others: low words\n[10:00:09] Others: high words\n[10:00:16] Others: low again\n");
  }

  // The order of these members matters: the environment values are built from the folder, and the
  // application reads both. Destruction runs the other way, application first and folder last.
  testing::TempDir dir;
  testing::ScopedEnv env{
      std::map<std::string, std::optional<std::string>>{{"BRELVO_SHERPA_ONNX_DIR", BRELVO_SHERPA_DIR},
                                                        {"BRELVO_DIARIZATION_MODELS", (dir / "models").string()},
                                                        {"BRELVO_LOG_DIR", (dir / "logs").string()},
                                                        {"BRELVO_STORE", (dir / "store.db").string()},
                                                        {"BRELVO_CONFIG", (dir / "config.json").string()}}};
  std::unique_ptr<App> app;
};

TEST_F(AppSessionJobs, PrintsAreStoredAndKnownPeopleSuggestedForUnnamedSpeakers) {
  write_session();
  // Written once and not by write_session(), so what one run leaves in the manifest is still there
  // for the next.
  write_manifest(data(), ID, json{{"id", ID}});
  json first = run_job("/sessions/" + ID + "/diarize", R"({"num_speakers": 2})");
  ASSERT_EQ(first["status"], "done") << first.dump();
  // Nobody is enrolled yet, so the answer holds an empty object, not a missing key.
  EXPECT_EQ(first["suggestions"], json::object());
  const auto prints = app->state.connector_store->get_session_speakers(ID);
  ASSERT_EQ(prints.size(), 2u);
  // The print of the low voice, which speaks first, becomes Ada's. The next run on the same audio
  // should come almost exactly back to it.
  app->state.connector_store->enroll_voice("Ada", prints.at("Speaker 1"));

  write_session();
  json second = run_job("/sessions/" + ID + "/diarize", R"({"num_speakers": 2})");
  ASSERT_EQ(second["status"], "done") << second.dump();
  EXPECT_EQ(second["suggestions"]["Speaker 1"]["name"], "Ada");
  EXPECT_GT(second["suggestions"]["Speaker 1"]["confidence"].get<double>(), 0.99);
  // The high voice is too unlike Ada's print to get a suggestion.
  EXPECT_FALSE(second["suggestions"].contains("Speaker 2"));
  EXPECT_EQ((*read_manifest(data(), ID))["speaker_suggestions"]["Speaker 1"]["name"], "Ada");

  // A speaker the user has named gets no suggestion in the manifest.
  write_session();
  update_manifest(data(), ID, [](json& m) { m["speaker_names"] = {{"Speaker 1", "Ann"}}; });
  json third = run_job("/sessions/" + ID + "/diarize", R"({"num_speakers": 2})");
  // The job's answer still names Ada, as it goes by the voice alone. Only the manifest leaves out
  // the named speaker, and since that was the sole suggestion, the key stored by the second run
  // must be gone.
  EXPECT_EQ(third["suggestions"]["Speaker 1"]["name"], "Ada");
  EXPECT_FALSE(read_manifest(data(), ID)->contains("speaker_suggestions"));
}

TEST_F(AppSessionJobs, RunningRecordingRefusesBeforeAnyOtherCheck) {
  // A recorder held in "starting" while its engine loads.
  std::promise<void> release;
  // A shared future can be copied into the factory's lambda, which a plain future can't.
  std::shared_future<void> released = release.get_future().share();
  recording::RecorderSetup setup;
  setup.transcriber_factory = [released](const std::string&,
                                         const std::string&) -> std::unique_ptr<transcription::Transcriber> {
    // Blocks the engine load until the test releases it. If an ASSERT ends the test early,
    // destroying the promise also wakes this wait.
    released.wait();
    throw std::runtime_error("no engine in this test");
  };
  rebuild_app(std::move(setup));
  app->state.capture->recorder().start(recording::RecordingOptions{});
  ASSERT_EQ(app->state.capture->recorder().status()["state"], "starting");

  const Response retranscribe = post("/sessions/not-an-id/retranscribe", "{}");
  // The id is invalid, yet the answer is 409: here the recorder is checked before the id.
  EXPECT_EQ(retranscribe.status, 409);
  EXPECT_EQ(parse_json(retranscribe.body)["detail"], "stop the current recording before re-transcribing");
  // Diarizing checks the form of the id first, so the same bad id gives 400. With a well-formed id
  // the recorder guard answers, although no such session was written.
  EXPECT_EQ(post("/sessions/not-an-id/diarize").status, 400);
  const Response diarize = post("/sessions/" + ID + "/diarize");
  EXPECT_EQ(diarize.status, 409);
  EXPECT_EQ(parse_json(diarize.body)["detail"], "stop the current recording before diarizing");
  release.set_value();
}

}  // namespace
}  // namespace brelvo

int main(int argc, char** argv) {
  // This program may also be started as a worker for a background job. That has to be settled
  // before the test framework starts, or the worker would run the tests. A negative result means a
  // normal test run; otherwise it is the worker's exit code.
  if (int rc = brelvo::worker::run_worker_if_marked(argc, argv, brelvo::backend_job_functions()); rc >= 0) {
    // _exit doesn't flush the standard streams, so buffered output would be lost without these
    // calls.
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(rc);
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
