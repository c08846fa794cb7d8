// A meeting over HTTP with the real backend program: a private PulseAudio server, espeak-ng
// speech played into the microphone feed, the configured Whisper model (a scripted one in a
// private model cache), and a fake language model on loopback.
#include "audio/echo_canceller.h"
#include "audio_test_util.h"
#include "common/clock.h"
#include "fakes/fake_llm_server.h"
#include "fakes/scripted_whisper_model.h"
#include "meeting_support.h"
#include "support/require.h"
#include "support/sink_playback.h"
#include "support/test_audio_server.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <pulse/error.h>
#include <pulse/simple.h>
#include <sndfile.h>
#include <sys/stat.h>

#include <condition_variable>
#include <csignal>
#include <map>
#include <set>
#include <sstream>
#include <thread>

namespace brelvo {
namespace {

using namespace std::chrono_literals;
using testing::BackendProcess;
using testing::FakeLlmServer;
using testing::FakeReply;
using testing::TempDir;
using testing::TestAudioServer;
namespace openai_replies = testing::openai_replies;

const char* SENTENCE = "Let us review the budget numbers on Thursday.";

// Holds chosen model requests until released (the test's explicit hand-off).
class Gate {
 public:
  void hold() {
    std::unique_lock lock(mutex_);
    ++held_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return open_; });
  }
  bool wait_held(int n, std::chrono::seconds timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return held_ >= n; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int held_ = 0;
  bool open_ = false;
};

// Header frame count and the samples that decode, read in chunks to the end.
std::pair<std::int64_t, std::int64_t> header_and_decoded(const fs::path& path) {
  SF_INFO info{};
  SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
  if (!f) return {-1, -1};
  std::vector<short> chunk(8192);
  std::int64_t decoded = 0;
  for (sf_count_t got; (got = sf_readf_short(f, chunk.data(), 8192)) > 0;) decoded += got;
  sf_close(f);
  return {info.frames, decoded};
}

// Polls a job until it ends and returns its record.
// The task list once it holds anything; empty when a minute passes first.
json listed_tasks(const BackendProcess& backend) {
  json tasks = json::array();
  testing::wait_until(
      [&] {
        tasks = backend.get("/tasks").json_body()["tasks"];
        return !tasks.empty();
      },
      60s);
  return tasks;
}

json wait_job(const BackendProcess& backend, const testing::HttpResult& started) {
  const json body = started.json_body();
  if (!body.contains("job_id")) return body;
  json job;
  // Only a hang ends the wait: a re-transcription beside a loaded machine's other tests can take
  // minutes.
  testing::wait_until(
      [&] {
        job = backend.get("/jobs/" + body["job_id"].get<std::string>()).json_body();
        return job.value("status", "") != "running";
      },
      300s);
  return job;
}

class Meeting : public ::testing::Test {
 protected:
  void SetUp() override {
    BRELVO_REQUIRE_COMPONENT(TestAudioServer::tools_available(), TestAudioServer::missing_tools());
    BRELVO_REQUIRE_COMPONENT(testing::speech_tools_available(), testing::missing_speech_tools());
    audio = std::make_unique<TestAudioServer>();
    audio->use_in_this_process();
    testing::install_scripted_whisper_model(models / "hf", "small.en",
                                            std::string("<|0.00|> ") + SENTENCE + "<|20.00|>");
    speech = testing::espeak_clip("Good morning everyone, let us look at the numbers for the third quarter.", 48000);
    // Enough silence to close the utterance: an idle sink may stop delivering frames at once.
    testing::append_silence(speech, 48000 * 2);
    llm.set_handler([this](const testing::RecordedRequest& r) {
      const std::string system = r.system_text();
      if (system.find("You extract action items") != std::string::npos) {
        if (hold_extraction) gate.hold();
        ++asked_extractions;
        if (rate_limits > 0) {
          --rate_limits;
          return openai_replies::rate_limited(retry_after);
        }
        // A task of its own per session: the same text twice would be one card.
        const int n = ++extractions;
        return openai_replies::chat(n == 1 ? R"([{"task": "Review the budget numbers"}])"
                                           : "[{\"task\": \"Review the budget numbers " + std::to_string(n) + "\"}]");
      }
      if (system.find("catch up instantly") != std::string::npos) {
        if (hold_summary) gate.hold();
        return openai_replies::chat("The team looks at the budget.");
      }
      if (system.find("MOST RECENT question") != std::string::npos)
        return openai_replies::chat(R"({"found": true, "question": "When is the review?", "context": "budget"})");
      return openai_replies::chat("[]");
    });
  }
  void TearDown() override {
    gate.release();
    ::unsetenv("PULSE_SERVER");
  }

  void start_backend(const json& extra = json::object()) {
    json config{{"llm", {{"provider", "openai_compatible"}, {"model", "m"}, {"base_url", llm.base_url()}}},
                {"save_transcripts", true},
                {"save_recordings", true}};
    config.update(extra);
    std::map<std::string, std::string> env = audio->client_env();
    env["HF_HOME"] = (models / "hf").string();
    env["HF_ENDPOINT"] = "http://127.0.0.1:9";  // nothing listens there: no download
    for (const auto& [key, value] : extra_env) env[key] = value;
    backend = std::make_unique<BackendProcess>(
        BackendProcess::Options{.env = env, .config_json = dumps_pretty(config), .wrapper = wrapper});
  }

  // Starts a recording of both tracks and waits until both streams are open.
  void start_recording() {
    auto started = backend->post("/recording/start", json{{"system_device", "system"}});
    ASSERT_EQ(started.status, 200) << started.body;
    ASSERT_TRUE(testing::wait_until(
        [&] {
          json s = backend->get("/recording/status").json_body();
          return s["state"] == "recording" && s["levels"].size() == 2;
        },
        60s))
        << backend->get("/recording/status").body;
  }

  // Plays the speech into the microphone and waits for one more final line than `finals`.
  void speak_and_wait(std::size_t finals) {
    ASSERT_EQ(testing::play_into_sink("test_mic_feed", speech), "");
    ASSERT_TRUE(testing::wait_until([&] { return final_lines().size() > finals; }, 60s))
        << backend->get("/recording/status").body;
  }

  // One spoken line recorded, then the stop: its answer.
  json spoken_and_stopped() {
    start_recording();
    speak_and_wait(0);
    auto stop = backend->post("/recording/stop", json::object());
    EXPECT_EQ(stop.status, 200) << stop.body;
    return stop.json_body();
  }

  std::vector<json> final_lines() const {
    return testing::final_lines_in(backend->get("/recording/status").json_body());
  }

  json finished_job(const json& stop_answer) const {
    return testing::follow_finalize_job(stop_answer,
                                        [&](const std::string& path) { return backend->get(path).json_body(); });
  }

  std::vector<json> diag(const std::string& name) const {
    std::vector<json> out;
    for (json& l : backend->diagnostics_lines())
      if (l["event"] == name) out.push_back(std::move(l));
    return out;
  }

  TempDir models;
  std::unique_ptr<TestAudioServer> audio;
  std::vector<std::int16_t> speech;
  FakeLlmServer llm{FakeLlmServer::Flavor::OpenAI};
  Gate gate;
  std::atomic<bool> hold_extraction{false};
  std::atomic<bool> hold_summary{false};
  std::atomic<int> extractions{0};
  std::atomic<int> rate_limits{0};  // extraction requests still to be answered 429
  std::string retry_after = "1";    // their Retry-After
  std::atomic<int> asked_extractions{0};
  std::map<std::string, std::string> extra_env;
  std::vector<std::string> wrapper;
  std::unique_ptr<BackendProcess> backend;
};

// The stop answers with the saved session while the model still holds the extraction; the
// finalize job it names lands the task once the model answers.
TEST_F(Meeting, TheStopAnswersFirstAndItsJobLandsTheTasks) {
  hold_extraction = true;
  start_backend();
  start_recording();
  speak_and_wait(0);
  const std::size_t spoken = final_lines().size();

  auto stop = backend->post("/recording/stop", json::object());
  ASSERT_EQ(stop.status, 200) << stop.body;
  const json answer = stop.json_body();
  const std::string sid = answer["session_id"];
  EXPECT_EQ(answer["status"], "running");
  ASSERT_TRUE(answer["job_id"].is_string()) << answer.dump();
  EXPECT_TRUE(answer["warning"].is_null()) << answer.dump();
  EXPECT_EQ(answer["lines"].size(), spoken);
  const bool held = gate.wait_held(1, 60s);
  if (!held) gate.release();
  ASSERT_TRUE(held) << "the extraction reaches the model after the answer";
  const json running = backend->get("/jobs/" + answer["job_id"].get<std::string>()).json_body();
  EXPECT_EQ(running["status"], "running");
  EXPECT_TRUE(backend->get("/tasks").json_body()["tasks"].empty());
  std::string transcript = testing::read_text(backend->data_dir() / ("transcript-" + sid + ".txt"));
  EXPECT_EQ(static_cast<std::size_t>(std::count(transcript.begin(), transcript.end(), '\n')), spoken)
      << "the transcript is saved before the answer";

  gate.release();
  const json job = finished_job(answer);
  EXPECT_EQ(job["status"], "done");
  EXPECT_EQ(job["tasks_imported"], 1);
  EXPECT_EQ(job["extraction"], "extracted 1 action item(s)");
  json tasks = backend->get("/tasks").json_body()["tasks"];
  ASSERT_EQ(tasks.size(), 1u);
  EXPECT_EQ(tasks[0]["source"], "recording");
  EXPECT_EQ(tasks[0]["session_id"], sid);
  EXPECT_EQ(extractions, 1);
  EXPECT_EQ(backend->stop(), 0);
}

// A quit while the model holds the extraction loses none of the meeting's items: the next start
// extracts them again, and the one after that owes nothing more.
TEST_F(Meeting, AQuitDuringTheExtractionRunsItOnceAtTheNextStart) {
  hold_extraction = true;
  start_backend();
  start_recording();
  speak_and_wait(0);
  auto stop = backend->post("/recording/stop", json::object());
  ASSERT_EQ(stop.status, 200) << stop.body;
  const std::string sid = stop.json_body()["session_id"];
  const bool held = gate.wait_held(1, 60s);
  if (!held) gate.release();
  ASSERT_TRUE(held) << "the extraction reaches the model";
  EXPECT_EQ(backend->stop(), 0);
  hold_extraction = false;
  gate.release();  // the answer finds nobody waiting

  backend->kill_and_restart();  // the process has ended already: this only starts it again
  const json tasks = listed_tasks(*backend);
  ASSERT_FALSE(tasks.empty()) << "the owed extraction runs at the start";
  ASSERT_EQ(tasks.size(), 1u) << tasks.dump();
  EXPECT_EQ(tasks[0]["session_id"], sid);
  EXPECT_EQ(tasks[0]["source"], "recording");
  ASSERT_TRUE(testing::wait_until([&] { return !diag("extraction_resumed_done").empty(); }, 60s));
  EXPECT_EQ(diag("extraction_resumed_done")[0]["fields"]["tasks"], 1);
  const int asked = extractions;

  EXPECT_EQ(backend->stop(), 0);
  backend->kill_and_restart();
  ASSERT_TRUE(testing::wait_until([&] { return diag("extractions_owed").size() == 3; }, 60s));
  EXPECT_EQ(diag("extractions_owed")[1]["fields"]["sessions"], json::array({sid}));
  EXPECT_EQ(diag("extractions_owed")[2]["fields"]["sessions"], json::array()) << "owed once only";
  EXPECT_EQ(extractions, asked);
  EXPECT_EQ(backend->get("/tasks").json_body()["tasks"].size(), 1u);
  EXPECT_EQ(backend->stop(), 0);
}

// One rate limit at the end of a meeting only delays its items: the extraction waits the
// Retry-After and asks again.
TEST_F(Meeting, ARateLimitedExtractionIsAskedAgainAfterItsWait) {
  rate_limits = 1;
  start_backend();
  const json job = finished_job(spoken_and_stopped());
  EXPECT_EQ(job["status"], "done");
  EXPECT_EQ(job["extraction"], "extracted 1 action item(s)") << job.dump();
  EXPECT_EQ(job["tasks_imported"], 1);
  EXPECT_EQ(backend->get("/tasks").json_body()["tasks"].size(), 1u);
  EXPECT_EQ(rate_limits, 0);
  EXPECT_EQ(extractions, 1);
  EXPECT_EQ(backend->stop(), 0);
}

// The model rate-limits every try of the extraction at the stop: the meeting stays owed, and the
// next answer of the model (the settings' model test) lands its items, once.
TEST_F(Meeting, ARateLimitedStopLandsItsItemsOnceTheModelAnswers) {
  rate_limits = 3;
  start_backend();
  const json stop = spoken_and_stopped();
  const std::string sid = stop.value("session_id", "");
  const json job = finished_job(stop);
  EXPECT_EQ(job["status"], "done") << job.dump();
  EXPECT_EQ(job["tasks_imported"], 0);
  EXPECT_NE(job.value("extraction", "").find("tried again once the model answers"), std::string::npos) << job.dump();
  EXPECT_EQ(asked_extractions, 3);
  const fs::path mark = backend->data_dir() / (".extract-" + sid);
  EXPECT_TRUE(fs::exists(mark)) << "the meeting stays owed";
  EXPECT_TRUE(backend->get("/tasks").json_body()["tasks"].empty());

  auto probe = backend->request("POST", "/config/llm/test");
  EXPECT_EQ(probe.json_body()["ok"], true) << probe.body;
  const json tasks = listed_tasks(*backend);
  ASSERT_EQ(tasks.size(), 1u) << tasks.dump();
  EXPECT_EQ(tasks[0]["session_id"], sid);
  ASSERT_TRUE(testing::wait_until([&] { return !diag("extraction_resumed_done").empty(); }, 60s));
  EXPECT_FALSE(fs::exists(mark));
  EXPECT_EQ(extractions, 1);

  // Owed no more: another answer and another start ask nothing again.
  EXPECT_EQ(backend->request("POST", "/config/llm/test").json_body()["ok"], true);
  EXPECT_EQ(backend->stop(), 0);
  backend->kill_and_restart();
  ASSERT_TRUE(testing::wait_until([&] { return diag("extractions_owed").size() == 2; }, 60s));
  EXPECT_EQ(diag("extractions_owed")[1]["fields"]["sessions"], json::array());
  EXPECT_EQ(extractions, 1);
  EXPECT_EQ(backend->get("/tasks").json_body()["tasks"].size(), 1u);
  EXPECT_EQ(backend->stop(), 0);
}

// The model's port is closed at the stop: the meeting stays owed through a start with the model
// still away, and the start after it is back lands its items once.
TEST_F(Meeting, AModelAwayAtTheStopLandsItsItemsAtAStartOnceItIsBack) {
  start_backend();
  const int port = llm.port();
  start_recording();
  speak_and_wait(0);
  llm.stop();
  auto stopped = backend->post("/recording/stop", json::object());
  ASSERT_EQ(stopped.status, 200) << stopped.body;
  const json stop = stopped.json_body();
  const std::string sid = stop.value("session_id", "");
  const json job = finished_job(stop);
  EXPECT_EQ(job["tasks_imported"], 0);
  EXPECT_NE(job.value("extraction", "").find("tried again once the model answers"), std::string::npos) << job.dump();
  const fs::path mark = backend->data_dir() / (".extract-" + sid);
  EXPECT_TRUE(fs::exists(mark));

  EXPECT_EQ(backend->stop(), 0);
  backend->kill_and_restart();  // still away
  // The diagnostics log goes on across starts: the stop's try, then this start's.
  ASSERT_TRUE(testing::wait_until([&] { return diag("extraction_owed_again").size() == 2; }, 60s));
  EXPECT_TRUE(fs::exists(mark));
  EXPECT_EQ(testing::read_text(mark), "2") << "two tries so far";
  EXPECT_EQ(backend->stop(), 0);

  FakeLlmServer back(FakeLlmServer::Flavor::OpenAI, port);
  back.set_handler([&](const testing::RecordedRequest&) {
    ++extractions;
    return openai_replies::chat(R"([{"task": "Review the budget numbers"}])");
  });
  backend->kill_and_restart();
  const json tasks = listed_tasks(*backend);
  ASSERT_EQ(tasks.size(), 1u) << tasks.dump();
  EXPECT_EQ(tasks[0]["session_id"], sid);
  ASSERT_TRUE(testing::wait_until([&] { return diag("extraction_resumed_done").size() == 2; }, 60s));
  EXPECT_EQ(diag("extraction_resumed_done")[1]["fields"]["tasks"], 1);
  EXPECT_FALSE(fs::exists(mark));
  EXPECT_EQ(extractions, 1);
  EXPECT_EQ(back.completion_requests().size(), 1u);
  EXPECT_EQ(backend->stop(), 0);
}

// A Retry-After past the longest wait is not waited for: the extraction asks once and the meeting
// stays owed.
TEST_F(Meeting, ARetryAfterPastTheCeilingIsNotWaitedFor) {
  rate_limits = 100;
  retry_after = "3600";
  start_backend();
  const json job = finished_job(spoken_and_stopped());
  EXPECT_EQ(job["tasks_imported"], 0);
  EXPECT_NE(job.value("extraction", "").find("HTTP 429"), std::string::npos) << job.dump();
  EXPECT_EQ(asked_extractions, 1);
  EXPECT_EQ(backend->stop(), 0);
}

// A recording the backend was killed in was never finalized: the start that repairs it also
// extracts its items.
TEST_F(Meeting, AKilledRecordingsItemsAreExtractedAtTheNextStart) {
  start_backend();
  start_recording();
  speak_and_wait(0);
  const std::string sid = backend->get("/recording/status").json_body()["session_id"];
  const fs::path transcript = backend->data_dir() / ("transcript-" + sid + ".txt");
  ASSERT_TRUE(testing::wait_until([&] { return fs::exists(transcript) && fs::file_size(transcript) > 0; }, 30s));
  backend->kill_and_restart();

  const json tasks = listed_tasks(*backend);
  ASSERT_FALSE(tasks.empty()) << "the killed session's items are extracted";
  ASSERT_EQ(tasks.size(), 1u) << tasks.dump();
  EXPECT_EQ(tasks[0]["session_id"], sid);
  EXPECT_EQ(extractions, 1);
  EXPECT_FALSE(diag("session_repaired").empty());
  EXPECT_EQ(backend->stop(), 0);
}

// Nothing to extract: the stop answers the outcome itself, and no job is started.
TEST_F(Meeting, ASilentStopAnswersAtOnce) {
  start_backend();
  start_recording();
  auto stop = backend->post("/recording/stop", json::object());
  ASSERT_EQ(stop.status, 200) << stop.body;
  const json answer = stop.json_body();
  EXPECT_EQ(answer["status"], "done");
  EXPECT_FALSE(answer.contains("job_id"));
  EXPECT_EQ(answer["extraction"], "skipped (empty transcript)");
  EXPECT_EQ(answer["tasks_imported"], 0);
  EXPECT_EQ(extractions, 0);
  EXPECT_EQ(backend->stop(), 0);
}

// The echo canceller's raw captures of a saved two-track session are its audio uncompressed:
// they go when the session ends, unless verbose diagnostics keep them; kept, they carry its id,
// count in the storage the sessions list shows, and go with the session.
TEST_F(Meeting, RawCapturesStayOnlyWithVerboseDiagnosticsAndBelongToTheirSession) {
  bool with_canceller = true;
  try {
    audio::EchoCanceller probe;
  } catch (const audio::EchoCancellerUnavailable&) {
    with_canceller = false;  // speexdsp missing: no canceller, no captures
  }
  auto raw_files = [](const fs::path& folder) {
    std::set<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder, ec))
      if (e.path().extension() == ".raw") names.insert(e.path().filename().string());
    return names;
  };
  for (const bool verbose : {false, true}) {
    SCOPED_TRACE(verbose ? "verbose" : "not verbose");
    start_backend(json{{"diagnostics", {{"verbose", verbose}}}});
    start_recording();
    speak_and_wait(0);
    auto stop = backend->post("/recording/stop", json::object());
    ASSERT_EQ(stop.status, 200) << stop.body;
    const std::string sid = stop.json_body()["session_id"];
    finished_job(stop.json_body());

    const fs::path out = backend->data_dir();
    const std::set<std::string> captures = raw_files(out);
    if (!verbose) {
      EXPECT_TRUE(captures.empty()) << captures.size() << " raw captures kept unasked";
      EXPECT_EQ(backend->stop(), 0);
      continue;
    }
    for (const std::string& name : captures) {
      EXPECT_FALSE(name.starts_with("aec-debug-")) << name;
      EXPECT_TRUE(name.starts_with("aec-" + sid + "-")) << name;
    }
    if (with_canceller) {
      EXPECT_EQ(captures, (std::set<std::string>{"aec-" + sid + "-others.raw", "aec-" + sid + "-you.raw"}));
    }
    std::int64_t audio_bytes = 0;
    for (const auto& e : fs::directory_iterator(out)) {
      const std::string name = e.path().filename().string();
      if (name.starts_with("recording-") || name.starts_with("aec-")) audio_bytes += fs::file_size(e.path());
    }
    EXPECT_EQ(backend->get("/sessions").json_body()["storage"]["audio_bytes"], audio_bytes);
    auto trashed = backend->request("DELETE", "/sessions/" + sid);
    ASSERT_EQ(trashed.status, 200) << trashed.body;
    EXPECT_TRUE(raw_files(out).empty()) << "none stays behind when the session goes";
    EXPECT_EQ(raw_files(out / "trash"), captures);
    auto restored = backend->post("/sessions/" + sid + "/restore", json::object());
    ASSERT_EQ(restored.status, 200) << restored.body;
    EXPECT_EQ(raw_files(out), captures);
    EXPECT_EQ(backend->stop(), 0);
  }
}

// Meetings are private even when the user's umask would share them: every file of a recorded
// session, the side logs and the folders the backend makes are the owner's alone.
TEST_F(Meeting, ItsFilesAndFoldersAreTheOwnersAloneUnderAnOpenUmask) {
  const mode_t before = ::umask(022);  // the backend inherits it
  start_backend();
  ::umask(before);
  start_recording();
  speak_and_wait(0);
  auto stop = backend->post("/recording/stop", json::object());
  ASSERT_EQ(stop.status, 200) << stop.body;
  const std::string sid = stop.json_body()["session_id"];
  EXPECT_EQ(finished_job(stop.json_body())["status"], "done");

  auto mode_of = [](const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 ? static_cast<unsigned>(st.st_mode & 07777) : 0u;
  };
  const fs::path out = backend->data_dir();
  std::map<std::string, unsigned> session_files;
  for (const auto& e : fs::directory_iterator(out))
    if (e.path().filename().string().find(sid) != std::string::npos)
      session_files[e.path().filename().string()] = mode_of(e.path());
  for (const std::string& name :
       {"session-" + sid + ".json", "transcript-" + sid + ".txt", "recording-" + sid + "-you.flac"})
    EXPECT_TRUE(session_files.count(name)) << name;
  for (const auto& [name, mode] : session_files) EXPECT_EQ(mode, 0600u) << name;
  EXPECT_EQ(mode_of(out / "audit.log"), 0600u);
  EXPECT_EQ(mode_of(out / ".backend.lock"), 0600u);
  bool daily = false;
  for (const auto& e : fs::directory_iterator(backend->log_dir())) {
    if (!e.path().filename().string().starts_with("diagnostics-")) continue;
    daily = true;
    EXPECT_EQ(mode_of(e.path()), 0600u) << e.path();
  }
  EXPECT_TRUE(daily);
  EXPECT_EQ(mode_of(out), 0700u) << "made by the backend";
  EXPECT_EQ(mode_of(backend->log_dir()), 0700u) << "made by the backend";
  EXPECT_EQ(backend->stop(), 0);
}

TEST_F(Meeting, SigtermDuringASlowQuickNoteKeepsTheRecordingWhole) {
  hold_summary = true;
  start_backend();
  start_recording();
  speak_and_wait(0);
  const std::string sid = backend->get("/recording/status").json_body()["session_id"];

  std::thread note([&] { backend->post("/recording/quick_note", json{{"kind", "summary"}, {"seconds", 3600}}); });
  if (!gate.wait_held(1, 60s)) {
    gate.release();
    note.join();
    FAIL() << "the quick note never reached the model";
  }
  const auto signalled = std::chrono::steady_clock::now();
  backend->process().signal(SIGTERM);
  EXPECT_EQ(backend->process().wait(10s), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - signalled, 3s) << "within the desktop program's grace period";
  gate.release();
  note.join();

  const fs::path out = backend->data_dir();
  EXPECT_TRUE(fs::exists(out / ("transcript-" + sid + ".txt")));
  json manifest = parse_json(testing::read_text(out / ("session-" + sid + ".json")));
  EXPECT_EQ(manifest["id"], sid);
  std::int64_t frames = 0;
  const auto samples = testing::read_audio_file(out / ("recording-" + sid + "-you.flac"), &frames);
  EXPECT_TRUE(fs::exists(out / ("recording-" + sid + "-others.flac")));
  EXPECT_GT(frames, 16000);
  EXPECT_EQ(frames, static_cast<std::int64_t>(samples.size())) << "the block reads back whole";
  EXPECT_TRUE(fs::exists(out / "notes.json") ? parse_json(testing::read_text(out / "notes.json")).empty() : true)
      << "no note from the abandoned request";
}

// The recording names the test microphone by its index, so once that source is gone no other
// input (a monitor now the default) stands in for it and the outage shows.
TEST_F(Meeting, LostMicrophoneIsLoggedAndItsReturnToo) {
  start_backend();
  std::optional<int> mic;
  const json devices = backend->get("/recording/devices").json_body();
  for (const json& d : devices["devices"])
    if (d["default"] == true && d["id"].is_number_integer()) mic = d["id"].get<int>();
  ASSERT_TRUE(mic) << devices.dump();
  auto started = backend->post("/recording/start", json{{"device", *mic}, {"system_device", "system"}});
  ASSERT_EQ(started.status, 200) << started.body;
  ASSERT_TRUE(testing::wait_until(
      [&] {
        json s = backend->get("/recording/status").json_body();
        return s["state"] == "recording" && s["levels"].size() == 2;
      },
      60s))
      << backend->get("/recording/status").body;
  const std::string sid = backend->get("/recording/status").json_body()["session_id"];

  std::string modules;
  ASSERT_EQ(audio->pactl({"list", "short", "modules"}, &modules), 0);
  std::optional<int> remap;
  std::istringstream rows(modules);
  for (std::string row; std::getline(rows, row);)
    if (row.find("module-remap-source") != std::string::npos && row.find("source_name=test_mic") != std::string::npos)
      remap = std::stoi(row);
  ASSERT_TRUE(remap) << modules;
  audio->unload_module(*remap);

  ASSERT_TRUE(testing::wait_until([&] { return !diag("recording_mic_unavailable").empty(); }, 60s))
      << backend->get("/recording/status").body;
  const json lost = diag("recording_mic_unavailable")[0];
  EXPECT_EQ(lost["level"], "warn");
  EXPECT_EQ(lost["fields"]["session_id"], sid);
  EXPECT_TRUE(lost["fields"]["detail"].is_string());
  json status = backend->get("/recording/status").json_body();
  EXPECT_EQ(status["state"], "recording") << "the session goes on without the microphone";
  EXPECT_EQ(status["mic_error"]["kind"], "mic_unavailable");
  EXPECT_EQ(status["warning"], status["mic_error"]["message"]);
  EXPECT_TRUE(diag("recording_mic_recovered").empty());

  audio->load_module("module-remap-source", "master=test_mic_feed.monitor source_name=test_mic");
  ASSERT_TRUE(testing::wait_until([&] { return !diag("recording_mic_recovered").empty(); }, 60s))
      << backend->get("/recording/status").body;
  EXPECT_EQ(diag("recording_mic_recovered")[0]["fields"]["session_id"], sid);
  status = backend->get("/recording/status").json_body();
  EXPECT_TRUE(status["mic_error"].is_null()) << status.dump();
  EXPECT_TRUE(status["warning"].is_null()) << status.dump();
  EXPECT_EQ(diag("recording_mic_unavailable").size(), 1u) << "one outage, logged once";

  // The microphone is heard again after its return.
  speak_and_wait(0);
  const std::vector<json> finals = final_lines();
  EXPECT_EQ(finals.back()["speaker"], "You");
  auto stop = backend->post("/recording/stop", json::object());
  ASSERT_EQ(stop.status, 200) << stop.body;
  EXPECT_EQ(backend->stop(), 0);
}

// A backend killed mid-speech leaves blocks without a length and no manifest; the next start
// repairs the session in the background, and its jobs then work on it.
TEST_F(Meeting, AKilledRecordingIsRepairedAtTheNextStart) {
  TempDir speaker_models;
  const fs::path standin = BRELVO_STANDIN_MODELS;
  fs::copy_file(standin / "segmentation.onnx", speaker_models / "segmentation.onnx");
  fs::copy_file(standin / "embedding.onnx", speaker_models / "embedding-titanet_en.onnx");
  extra_env = {{"BRELVO_DIARIZATION_MODELS", speaker_models.path().string()},
               {"BRELVO_SHERPA_ONNX_DIR", BRELVO_SHERPA_DIR}};
  start_backend();
  start_recording();
  speak_and_wait(0);
  const std::string sid = backend->get("/recording/status").json_body()["session_id"];
  const fs::path out = backend->data_dir();
  const fs::path transcript = out / ("transcript-" + sid + ".txt");
  ASSERT_TRUE(testing::wait_until([&] { return fs::exists(transcript) && fs::file_size(transcript) > 0; }, 30s));

  std::thread speaking([&] { testing::play_into_sink("test_mic_feed", speech); });
  // Killed while the microphone is speaking: an utterance is open.
  testing::wait_until(
      [&] {
        const json status = backend->get("/recording/status").json_body();
        for (const json& l : status["lines"])
          if (l["final"] == false) return true;
        return false;
      },
      30s);
  const std::string before = testing::read_text(transcript);
  backend->kill_and_restart();
  speaking.join();

  json meta;
  ASSERT_TRUE(testing::wait_until(
      [&] {
        const json listing = backend->get("/sessions").json_body();
        for (const json& s : listing["sessions"])
          if (s["id"] == sid && s["meta"].is_object() && s["meta"].contains("recovered_at")) meta = s["meta"];
        return meta.is_object();
      },
      60s))
      << backend->get("/sessions").body;
  EXPECT_EQ(meta["recordings"], json::array({"recording-" + sid + "-others.flac", "recording-" + sid + "-you.flac"}));
  EXPECT_EQ(meta["transcript"], "transcript-" + sid + ".txt");
  for (const std::string track : {"you", "others"}) {
    const auto [header, decoded] = header_and_decoded(out / ("recording-" + sid + "-" + track + ".flac"));
    EXPECT_GT(decoded, 16000) << track;
    EXPECT_EQ(header, decoded) << track;
  }
  EXPECT_EQ(testing::read_text(transcript), before) << "the transcript is left as it was";
  EXPECT_FALSE(fs::exists(out / (".live-" + sid)));

  const json retranscribed = wait_job(*backend, backend->post("/sessions/" + sid + "/retranscribe",
                                                              json{{"engine", "whisper"}, {"model", "small.en"}}));
  EXPECT_EQ(retranscribed["status"], "done") << retranscribed.dump();
  const json diarized = wait_job(*backend, backend->post("/sessions/" + sid + "/diarize", json::object()));
  EXPECT_EQ(diarized["status"], "done") << diarized.dump();
  EXPECT_EQ(backend->stop(), 0);
}

// The data folder on a small file system of its own (a tmpfs in a private user and mount
// namespace that a holder process keeps across backend starts): a full disk ends blocks instead
// of corrupting them, the stop says what could not be written, and every block decodes to its end.
TEST_F(Meeting, AFullDiskEndsBlocksCleanlyAndTheStopSaysSo) {
  TempDir ns;
  const fs::path data = ns / "data";
  fs::create_directories(data);
  testing::ChildProcess holder(
      {{"/usr/bin/unshare", "--user", "--map-root-user", "--mount", "sh", "-c",
        "mount -t tmpfs -o size=3m tmpfs '" + data.string() + "' && echo mounted && exec sleep 3600"},
       {},
       {},
       {},
       ns / "holder"});
  if (!testing::wait_until([&] { return holder.stdout_text().find("mounted") != std::string::npos; }, 10s)) {
    BRELVO_REQUIRE_COMPONENT(false, "a private mount namespace (unshare): " + holder.stderr_text());
  }
  const std::string pid = std::to_string(holder.pid());
  // The tmpfs as the holder's namespace sees it.
  const fs::path out = fs::path("/proc") / pid / "root" / data.relative_path();
  wrapper = {"/usr/bin/nsenter", "--target", pid, "--user", "--mount", "--preserve-credentials", "--"};
  start_backend(json{{"queue_path", (data / "tasks.json").string()}});
  start_recording();
  speak_and_wait(0);
  const std::string sid = backend->get("/recording/status").json_body()["session_id"];

  // Fills the file system to the last byte.
  auto fill = [&](const std::string& name) {
    std::FILE* filler = std::fopen((out / name).c_str(), "wb");
    ASSERT_NE(filler, nullptr);
    const std::string block(64 * 1024, 'x');
    while (std::fwrite(block.data(), 1, block.size(), filler) == block.size()) {
    }
    std::fclose(filler);
    std::FILE* crumbs = std::fopen((out / (name + "-crumbs")).c_str(), "wb");
    if (crumbs) {
      while (std::fputc('x', crumbs) != EOF && std::fflush(crumbs) == 0) {
      }
      std::fclose(crumbs);
    }
  };
  auto raw_captures_left = [&] {
    int n = 0;
    for (const auto& entry : fs::directory_iterator(out)) n += entry.path().extension() == ".raw";
    return n;
  };
  fill("filler");
  // The echo canceller's raw captures stop at the first write the disk refuses and give their
  // room to the blocks; the test takes that room too.
  ASSERT_TRUE(testing::wait_until([&] { return raw_captures_left() == 0; }, 60s)) << raw_captures_left();
  fill("filler-2");
  ASSERT_EQ(testing::play_into_sink("test_mic_feed", speech), "");
  ASSERT_TRUE(testing::wait_until(
      [&] {
        const json status = backend->get("/recording/status").json_body();
        return status["warning"].is_string() &&
               status["warning"].get<std::string>().find("could not write the recording") != std::string::npos;
      },
      60s))
      << backend->get("/recording/status").body;

  auto stop = backend->post("/recording/stop", json::object());
  ASSERT_EQ(stop.status, 200) << stop.body;
  const std::string warning = stop.json_body().value("warning", "");
  EXPECT_NE(warning.find("could not write the recording"), std::string::npos) << stop.body;
  EXPECT_NE(warning.find("could not write the session manifest"), std::string::npos) << stop.body;

  // Space again; the next start repairs what the full disk left.
  for (const char* name : {"filler", "filler-crumbs", "filler-2", "filler-2-crumbs"}) fs::remove(out / name);
  EXPECT_EQ(raw_captures_left(), 0) << "none is written again";
  backend->kill_and_restart();
  ASSERT_TRUE(testing::wait_until(
      [&] {
        const json m = backend->get("/sessions").json_body();
        for (const json& s : m["sessions"])
          if (s["id"] == sid && s["meta"].is_object() && s["meta"].contains("recovered_at")) return true;
        return false;
      },
      60s))
      << backend->get("/sessions").body;
  int blocks = 0;
  for (const auto& entry : fs::directory_iterator(out)) {
    const std::string name = entry.path().filename().string();
    if (!name.ends_with(".flac")) continue;
    ++blocks;
    SF_INFO info{};
    SNDFILE* f = sf_open(entry.path().c_str(), SFM_READ, &info);
    ASSERT_NE(f, nullptr) << name;
    std::vector<short> chunk(8192);
    std::int64_t decoded = 0;
    for (sf_count_t got; (got = sf_readf_short(f, chunk.data(), 8192)) > 0;) decoded += got;
    EXPECT_EQ(sf_error(f), SF_ERR_NO_ERROR) << name;
    EXPECT_EQ(decoded, info.frames) << name;
    EXPECT_GT(decoded, 0) << name;
    sf_close(f);
  }
  EXPECT_GE(blocks, 2);
  EXPECT_EQ(backend->stop(), 0);
  holder.signal(SIGKILL);
}

}  // namespace
}  // namespace brelvo
