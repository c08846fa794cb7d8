// A meeting through the routes of the application built in this process on a test clock that
// the test moves on instead of waiting: a private PulseAudio server, espeak-ng speech played
// into the microphone feed, the configured Whisper model (a scripted one in a private model
// cache) and a fake language model on loopback.
#include "audio_test_util.h"
#include "fakes/fake_llm_server.h"
#include "fakes/scripted_whisper_model.h"
#include "meeting_support.h"
#include "recording_test_app.h"
#include "server/app.h"
#include "support/require.h"
#include "support/scoped_env.h"
#include "support/sink_playback.h"
#include "support/test_audio_server.h"
#include "support/test_clock.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <sstream>
#include <thread>

namespace brelvo {
namespace {

using namespace std::chrono_literals;

const char* SPOKEN_SENTENCE = "Let us review the budget numbers on Thursday.";

std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

struct Answer {
  int status = 0;
  json body;
  std::string text;
};

class MeetingOnTestClock : public ::testing::Test {
 protected:
  void SetUp() override {
    BRELVO_REQUIRE_COMPONENT(testing::TestAudioServer::tools_available(), testing::TestAudioServer::missing_tools());
    BRELVO_REQUIRE_COMPONENT(testing::speech_tools_available(), testing::missing_speech_tools());
    audio = std::make_unique<testing::TestAudioServer>();
    testing::install_scripted_whisper_model(dir / "hf", "small.en",
                                            std::string("<|0.00|> ") + SPOKEN_SENTENCE + "<|20.00|>");
    // Set before the application exists and put back after it is gone: no thread of it reads
    // the environment meanwhile.
    env = std::make_unique<testing::ScopedEnv>(std::map<std::string, std::optional<std::string>>{
        {"PULSE_SERVER", audio->server_address()},
        {"HF_HOME", (dir / "hf").string()},
        {"HF_ENDPOINT", "http://127.0.0.1:9"},  // nothing listens there: no download
        {"BRELVO_CONFIG", (dir / "config" / "config.json").string()},
        {"BRELVO_STORE", (dir / "config" / "store.db").string()},
        {"BRELVO_LOG_DIR", (dir / "logs").string()},
        {"BRELVO_ENGINE_RUNTIME", std::nullopt},
        {"OPENAI_API_KEY", std::nullopt},
        {"ANTHROPIC_API_KEY", std::nullopt}});
    speech = testing::espeak_clip("Good morning everyone, let us look at the numbers for the third quarter.", 48000);
    // Enough silence to close the utterance: an idle sink may stop delivering frames at once.
    testing::append_silence(speech, 48000 * 2);
    llm.set_handler([this](const testing::RecordedRequest& r) {
      const std::string system = r.system_text();
      if (system.find("You extract action items") != std::string::npos) {
        // A task of its own per session: the same text twice would be one card.
        const int n = ++extractions;
        return testing::openai_replies::chat(n == 1 ? R"([{"task": "Review the budget numbers"}])"
                                                    : "[{\"task\": \"Review the budget numbers " + std::to_string(n) +
                                                          "\"}]");
      }
      if (system.find("catch up instantly") != std::string::npos)
        return testing::openai_replies::chat("The team looks at the budget.");
      if (system.find("MOST RECENT question") != std::string::npos)
        return testing::openai_replies::chat(
            R"({"found": true, "question": "When is the review?", "context": "budget"})");
      return testing::openai_replies::chat("[]");
    });
  }
  void TearDown() override {
    if (app) app->run_shutdown();
    app.reset();
    env.reset();
    audio.reset();
  }

  void start_app(const std::function<void(AppConfig&)>& adjust = {}) {
    AppConfig c;
    c.source_path = dir / "config" / "config.json";
    c.queue_path = (data() / "queue.json").string();
    c.output_dir = data().string();
    c.llm.provider = "openai_compatible";
    c.llm.model = "m";
    c.llm.base_url = llm.base_url();
    c.save_transcripts = true;
    c.save_recordings = true;
    if (adjust) adjust(c);
    recording::RecorderSetup setup;  // the default audio sources and decoder, on the test clock
    setup.clock = clock.function();
    app = create_app(CreateOptions{.token = "t",
                                   .config = c,
                                   .secrets = std::make_shared<TokenStore>(dir / "tokens.json", nullptr, "test"),
                                   .recorder_setup = std::move(setup),
                                   .clock = clock.function()});
  }

  fs::path data() const { return dir / "data"; }

  Answer call(const std::string& method, const std::string& path_and_query, const json& body = nullptr) const {
    Request req;
    req.method = method;
    req.path = path_and_query;
    if (const auto q = path_and_query.find('?'); q != std::string::npos) {
      req.path = path_and_query.substr(0, q);
      std::istringstream query(path_and_query.substr(q + 1));
      for (std::string kv; std::getline(query, kv, '&');) {
        const auto eq = kv.find('=');
        req.query.emplace(kv.substr(0, eq), eq == std::string::npos ? "" : kv.substr(eq + 1));
      }
    }
    req.headers["authorization"] = "Bearer t";
    if (!body.is_null()) {
      req.body = dumps_compact(body);
      req.headers["content-type"] = "application/json";
    }
    const Response r = app->handle(std::move(req));
    Answer a{r.status, nullptr, r.body};
    try {
      a.body = parse_json(r.body);
    } catch (const std::exception&) {
      // not JSON: the text alone tells what went wrong
    }
    return a;
  }
  json status() const { return call("GET", "/recording/status").body; }

  // Starts a recording of both tracks and waits until both streams are open.
  void start_recording() {
    const Answer started = call("POST", "/recording/start", json{{"system_device", "system"}});
    ASSERT_EQ(started.status, 200) << started.text;
    ASSERT_TRUE(testing::wait_until(
        [&] {
          const json s = status();
          return s["state"] == "recording" && s["levels"].size() == 2;
        },
        60s))
        << status().dump();
  }

  // Plays the speech into the microphone and waits for one more final line than `finals`.
  void speak_and_wait(std::size_t finals) {
    ASSERT_EQ(testing::play_into_sink("test_mic_feed", speech), "");
    ASSERT_TRUE(testing::wait_until([&] { return final_lines().size() > finals; }, 60s)) << status().dump();
  }

  std::vector<json> final_lines() const { return testing::final_lines_in(status()); }

  json finished_job(const json& stop_answer) const {
    return testing::follow_finalize_job(stop_answer, [&](const std::string& path) { return call("GET", path).body; });
  }

  std::vector<json> diag(const std::string& name) const {
    std::vector<json> out;
    std::vector<fs::path> files;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir / "logs", ec))
      if (e.path().filename().string().starts_with("diagnostics-")) files.push_back(e.path());
    std::sort(files.begin(), files.end());
    for (const fs::path& f : files)
      for (json& l : testing::json_lines(f))
        if (l["event"] == name) out.push_back(std::move(l));
    return out;
  }

  std::vector<testing::RecordedRequest> model_requests(const std::string& system_part) const {
    std::vector<testing::RecordedRequest> out;
    for (const auto& r : llm.completion_requests())
      if (r.system_text().find(system_part) != std::string::npos) out.push_back(r);
    return out;
  }

  testing::TempDir dir;
  std::unique_ptr<testing::TestAudioServer> audio;
  std::unique_ptr<testing::ScopedEnv> env;
  std::vector<std::int16_t> speech;
  testing::FakeLlmServer llm{testing::FakeLlmServer::Flavor::OpenAI};
  std::atomic<int> extractions{0};
  // The application's and the recorder's time; declared before the application, which uses it.
  testing::TestClock clock;
  std::unique_ptr<App> app;
};

TEST_F(MeetingOnTestClock, FollowedNotedAndStoppedIntoTasks) {
  start_app();
  ASSERT_NO_FATAL_FAILURE(start_recording());

  // The interface's poll: rising event numbers carrying partial and final lines.
  std::atomic<bool> polling{true};
  std::vector<json> events;
  std::int64_t cursor = 0;
  struct Joiner {
    std::atomic<bool>& flag;
    std::thread& thread;
    ~Joiner() {
      flag = false;
      if (thread.joinable()) thread.join();
    }
  };
  std::thread poller;
  Joiner joiner{polling, poller};
  poller = std::thread([&] {
    while (polling) {
      const json s = call("GET", "/recording/status?since_ev=" + std::to_string(cursor)).body;
      EXPECT_FALSE(s.contains("lines") && !s.value("reset", false)) << "the cursor form carries no full lines";
      if (s.contains("events"))
        for (const json& e : s["events"]) events.push_back(e);
      cursor = s["ev"].get<std::int64_t>();
      // The interface's pace; the checks are on the order of the events, never on their timing.
      std::this_thread::sleep_for(300ms);
    }
  });
  ASSERT_NO_FATAL_FAILURE(speak_and_wait(0));

  // A minute later the clock stops: the next speech starts inside the 10 s window that 5 s ask
  // for however long its decoding takes, and the first lies outside it.
  clock.advance(60);
  clock.pause();
  ASSERT_NO_FATAL_FAILURE(speak_and_wait(final_lines().size()));
  const double now = clock.now();
  const std::vector<json> finals = final_lines();
  const std::size_t spoken = finals.size();
  std::size_t in_window = 0;
  for (const json& l : finals) in_window += l["ts"].get<double>() >= now - 10;
  ASSERT_GE(in_window, 1u);
  ASSERT_LT(in_window, spoken);

  const Answer short_note = call("POST", "/recording/quick_note", json{{"kind", "summary"}, {"seconds", 5}});
  ASSERT_EQ(short_note.status, 200) << short_note.text;
  ASSERT_TRUE(short_note.body["note"].is_object()) << short_note.text;
  EXPECT_EQ(short_note.body["note"]["label"], "Summary \xC2\xB7 last 0 min");
  const Answer summary = call("POST", "/recording/quick_note", json{{"kind", "summary"}, {"seconds", 7200}});
  ASSERT_EQ(summary.status, 200) << summary.text;
  EXPECT_EQ(summary.body["note"]["label"], "Summary \xC2\xB7 last 60 min");
  EXPECT_EQ(summary.body["note"]["text"], "The team looks at the budget.");
  const std::vector<testing::RecordedRequest> summaries = model_requests("catch up instantly");
  ASSERT_EQ(summaries.size(), 2u);
  EXPECT_EQ(occurrences(summaries[0].body, SPOKEN_SENTENCE), in_window) << "the short window's lines only";
  EXPECT_EQ(occurrences(summaries[1].body, SPOKEN_SENTENCE), spoken) << "the hour's: every line";
  const Answer question = call("POST", "/recording/quick_note", json{{"kind", "question"}, {"seconds", 0}});
  ASSERT_EQ(question.status, 200) << question.text;
  EXPECT_EQ(question.body["note"]["text"], "When is the review? \xE2\x80\x94 budget");
  polling = false;
  poller.join();
  // The stop's deadline runs on the recorder's clock.
  clock.resume();

  const Answer stop = call("POST", "/recording/stop", json::object());
  ASSERT_EQ(stop.status, 200) << stop.text;
  const json& answer = stop.body;
  const std::string sid = answer["session_id"];
  EXPECT_EQ(answer["lines"].size(), spoken);
  EXPECT_FALSE(answer.contains("extraction")) << "extraction runs as the stop's job";
  const json job = finished_job(answer);
  EXPECT_EQ(job["status"], "done");
  EXPECT_EQ(job["extraction"], "extracted 1 action item(s)");
  EXPECT_EQ(job["tasks_imported"], 1);

  std::set<std::int64_t> partial_seqs, final_seqs;
  for (std::size_t i = 1; i < events.size(); ++i) EXPECT_GT(events[i]["ev"], events[i - 1]["ev"]);
  for (const json& e : events)
    if (e["type"] == "upsert")
      (e["line"]["final"] == true ? final_seqs : partial_seqs).insert(e["line"]["seq"].get<std::int64_t>());
  EXPECT_FALSE(partial_seqs.empty());
  EXPECT_FALSE(final_seqs.empty());

  const std::vector<testing::RecordedRequest> extraction = model_requests("You extract action items");
  ASSERT_EQ(extraction.size(), 1u);
  EXPECT_NE(extraction[0].body.find(SPOKEN_SENTENCE), std::string::npos) << "the transcript travels to the model";

  const json tasks = call("GET", "/tasks").body["tasks"];
  ASSERT_EQ(tasks.size(), 1u);
  EXPECT_EQ(tasks[0]["task"], "Review the budget numbers");
  EXPECT_EQ(tasks[0]["status"], "pending");
  EXPECT_EQ(tasks[0]["source"], "recording");
  EXPECT_EQ(tasks[0]["session_id"], sid);

  const json notes = parse_json(testing::read_text(data() / "notes.json"));
  ASSERT_EQ(notes.size(), 3u);
  for (const json& n : notes) EXPECT_EQ(n["session_id"], sid);
  EXPECT_EQ(diag("recording_started").size(), 1u);
  EXPECT_EQ(diag("quick_note").size(), 3u);
}

TEST_F(MeetingOnTestClock, SilenceSplitsTheRecordingAndEachSessionIsExtractedOnce) {
  // A gap no real wait of this test comes near, below the block cap of an hour.
  start_app([](AppConfig& c) { c.recording_silence_gap_minutes = 30; });
  ASSERT_NO_FATAL_FAILURE(start_recording());
  ASSERT_NO_FATAL_FAILURE(speak_and_wait(0));
  const std::string first = status()["session_id"];
  const double first_ts = final_lines().back()["ts"];

  // Half an hour and a minute of silence pass at once.
  clock.advance(31 * 60);
  ASSERT_TRUE(testing::wait_until([&] { return !diag("session_rollover_fired").empty(); }, 60s))
      << "no split after the gap: " << status().dump();
  const json rollover = diag("session_rollover_fired")[0]["fields"];
  EXPECT_EQ(rollover["old_sid"], first);
  EXPECT_EQ(rollover["reason"], "gap");
  EXPECT_NE(status()["session_id"], first);
  ASSERT_TRUE(testing::wait_until([&] { return !diag("segment_finalize_done").empty(); }, 60s));
  const json done = diag("segment_finalize_done")[0]["fields"];
  EXPECT_EQ(done["old_sid"], first);
  EXPECT_EQ(done["ok"], true);
  EXPECT_EQ(done["tasks"], 1);

  // Speech after the gap belongs to the new session.
  ASSERT_EQ(testing::play_into_sink("test_mic_feed", speech), "");
  ASSERT_TRUE(testing::wait_until(
      [&] {
        const std::vector<json> finals = final_lines();
        return !finals.empty() && finals.back()["ts"].get<double>() > first_ts;
      },
      60s))
      << status().dump();
  const Answer stop = call("POST", "/recording/stop", json::object());
  ASSERT_EQ(stop.status, 200) << stop.text;
  const std::string second = stop.body["session_id"];
  EXPECT_NE(second, first);
  EXPECT_EQ(rollover["new_sid"], second);
  EXPECT_EQ(finished_job(stop.body)["tasks_imported"], 1);

  EXPECT_EQ(extractions, 2) << "each session once";
  std::set<std::string> sessions;
  const json tasks = call("GET", "/tasks").body["tasks"];
  for (const json& t : tasks) sessions.insert(t["session_id"].get<std::string>());
  EXPECT_EQ(sessions, (std::set<std::string>{first, second}));
  EXPECT_EQ(diag("session_rollover_fired").size(), 1u);
}

}  // namespace
}  // namespace brelvo
