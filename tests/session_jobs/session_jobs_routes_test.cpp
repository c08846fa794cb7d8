/*
 * Drives the summarize and ask routes of a real backend process whose language model is a fake
 * server in the test process. A test writes transcripts and manifests straight into the backend's
 * data folder, scripts the model's replies, posts a request and polls the job it returns, then
 * checks what was stored and what the model was sent. Requests refused up front give an error
 * status and no job; failures during the work show in the job's own status and code.
 */
#include "common/text.h"
#include "fakes/fake_llm_server.h"
#include "sessions/session_questions.h"
#include "store/store.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <sstream>

namespace brelvo::testing {
namespace {

constexpr const char* kSession = "20240501-090000";

// No session bus: the backend keeps its secrets in a file and never waits on a keyring.
std::map<std::string, std::string> file_secrets(const TempDir& dir) {
  // XDG_RUNTIME_DIR points into the test's own folder, so the backend does not use the runtime
  // folder of the user running the tests.
  fs::create_directories(dir / "runtime");
  return {{"DBUS_SESSION_BUS_ADDRESS", ""}, {"XDG_RUNTIME_DIR", (dir / "runtime").string()}, {"OPENAI_API_KEY", ""}};
}

// A gate the fake's handler waits on until the test opens it.
struct Gate {
  std::mutex m;
  std::condition_variable cv;
  bool open = false;
  // The flag stays set after release, so a handler that arrives late passes at once, and the
  // predicate keeps a spurious wakeup from letting one through early.
  void wait() {
    std::unique_lock lock(m);
    cv.wait(lock, [this] { return open; });
  }
  void release() {
    std::lock_guard lock(m);
    open = true;
    cv.notify_all();
  }
};

// Members are destroyed in reverse order, so the backend goes before the folder it runs on and
// before the model server it calls.
class SessionJobs : public ::testing::Test {
 protected:
  FakeLlmServer llm{FakeLlmServer::Flavor::OpenAI};
  TempDir env_dir;
  std::unique_ptr<BackendProcess> backend;
  std::shared_ptr<Gate> gate;

  void SetUp() override { start(true); }
  // The gate opens first, because a test that failed early may leave a handler blocked in wait,
  // and that handler could not finish while the server stops.
  void TearDown() override {
    if (gate) gate->release();
    llm.stop();
  }

  // With usable true the backend talks to the fake server as an OpenAI-compatible model; with
  // false it gets the openai provider and no key in its config, which the routes must treat as no
  // model at all.
  void start(bool usable) {
    json llm_config =
        usable ? json{{"provider", "openai_compatible"}, {"model", "notes-model"}, {"base_url", llm.base_url()}}
               : json{{"provider", "openai"}, {"model", "gpt-test"}};
    backend = std::make_unique<BackendProcess>(
        BackendProcess::Options{.env = file_secrets(env_dir), .config_json = dumps_pretty(json{{"llm", llm_config}})});
  }

  fs::path data() const { return backend->data_dir(); }
  void transcript(const std::string& id, const std::string& text) {
    // The folder may not exist yet. The manifest helper does not create it, so a test that needs
    // both writes the transcript first.
    fs::create_directories(data());
    write_text(data() / ("transcript-" + id + ".txt"), text);
  }
  void manifest(const std::string& id, const json& m) {
    write_text(data() / ("session-" + id + ".json"), dumps_pretty(m));
  }
  std::optional<json> read_manifest_json(const std::string& id) const {
    auto text = read_file(data() / ("session-" + id + ".json"));
    if (!text) return std::nullopt;
    return parse_json(*text);
  }

  // Completion requests whose last user turn is the routing question, or the others.
  std::vector<json> bodies(bool routing) const {
    std::vector<json> out;
    for (const auto& r : llm.completion_requests()) {
      json body = r.json_body();
      std::string last = body["messages"].back()["content"].get<std::string>();
      // A search from position 0 backwards matches only at the start. A routing prompt opens with
      // the question label and carries the catalog, while an answer request ends with the bare
      // question, such as "next?".
      bool is_route = last.rfind("Question: ", 0) == 0 && last.find("Session catalog:") != std::string::npos;
      if (is_route == routing) out.push_back(body);
    }
    return out;
  }

  // Takes the reply that started a job and polls until the status leaves "running". After 60
  // seconds the check fails but the last answer is still returned, so callers check the status
  // themselves.
  json wait_job(const HttpResult& started) const {
    EXPECT_EQ(started.status, 200) << started.body;
    std::string id = started.json_body()["job_id"].get<std::string>();
    json answer;
    EXPECT_TRUE(wait_until(
        [&] {
          answer = backend->get("/jobs/" + id).json_body();
          return answer["status"] != "running";
        },
        std::chrono::seconds(60)));
    return answer;
  }

  HttpResult ask(const std::string& id, const json& body) const {
    return backend->post("/sessions/" + id + "/ask", body);
  }

  // Routing replies `route`, answers reply "the answer"; an open gate holds the answer back.
  void script(const std::string& route, const std::string& answer = "the answer") {
    // Copies the gate as it is now, so a test must set it before calling script. The handler's own
    // share also keeps the gate alive after the fixture lets go of it.
    auto held = gate;
    llm.set_handler([route, answer, held](const RecordedRequest& r) {
      json body = r.json_body();
      std::string last = body["messages"].back()["content"].get<std::string>();
      if (last.rfind("Question: ", 0) == 0) return openai_replies::chat(route);
      if (held) held->wait();
      return openai_replies::chat(answer);
    });
  }

  std::vector<json> audit() const {
    std::vector<json> out;
    std::istringstream in(read_file(data() / "audit.log").value_or(""));
    for (std::string l; std::getline(in, l);) out.push_back(parse_json(l));
    return out;
  }
};

TEST_F(SessionJobs, SummarizeRefusesAtOnceWithoutAJob) {
  // Only blank lines: the file exists, so the refusal is 409 for an empty transcript and not 404
  // for a missing one.
  transcript("20240502-100000", "\n  \n");
  struct Case {
    std::string id;
    int status;
    std::string detail;
  };
  const Case cases[] = {
      {"abc", 400, "invalid session id: 'abc'"},
      {kSession, 404, "no saved transcript for this session"},
      {"20240502-100000", 409, "the transcript is empty"},
  };
  for (const auto& c : cases) {
    auto r = backend->post("/sessions/" + c.id + "/summarize", json::object());
    EXPECT_EQ(r.status, c.status) << c.id;
    EXPECT_EQ(r.json_body()["detail"], c.detail) << c.id;
  }
  EXPECT_EQ(llm.request_count(), 0u);
  EXPECT_FALSE(fs::exists(data() / "session-20240502-100000.json"));
}

TEST_F(SessionJobs, WithoutAUsableModelSummaryAndQuestionsAreRefused) {
  // Reset first: assigning alone would start the second backend while the first still runs. The
  // transcript is written after the restart, since data() then points at the new process.
  backend.reset();
  start(false);
  transcript(kSession, "[09:00:01] You: hello\n");
  auto summary = backend->post(std::string("/sessions/") + kSession + "/summarize", json::object());
  EXPECT_EQ(summary.status, 409);
  EXPECT_EQ(summary.json_body()["detail"],
            "no LLM configured — set an API key or a local model in Settings to summarize");
  auto question = ask(kSession, {{"question", "What?"}});
  EXPECT_EQ(question.status, 409);
  EXPECT_EQ(question.json_body()["detail"],
            "no LLM configured — set an API key or a local model in Settings to ask questions");
}

TEST_F(SessionJobs, SummaryUsesNamesCompactionAndTheNearestMeeting) {
  // The two lines by You must merge into one and Others must become Dana, so the model is sent
  // "You: hello team" and then "Dana: hi", without the times.
  transcript(kSession, "[09:00:01] You: hello\n[09:00:03] You: team\n[09:00:05] Others: hi\n");
  manifest(kSession, {{"id", kSession}, {"speaker_names", {{"Others", "Dana"}}}, {"label", "kept"}});
  const std::string late = "20240501-110000";
  transcript(late, "[11:00:01] You: later\n");
  {
    // Plain (unencrypted) columns read back under any key.
    Store store(backend->config_path().parent_path() / "store.db", std::make_shared<ColumnCipher>(nullptr, true));
    auto calendar = [&](const std::string& source, double ts, const std::string& subject) {
      Item it;
      it.instance_id = "cal";
      it.provider = "graph";
      it.capability = "calendar";
      it.source_id = source;
      it.ts = ts;
      it.subject = subject;
      it.body = "Budget review";
      store.upsert_item(it);
    };
    // Planning is 900 seconds after the first session's start, at 09:15:00, and still counts as
    // its meeting. Too far is 901 seconds before the second's start, at 10:44:59, so that summary
    // must name no meeting.
    calendar("a", *session_start_epoch(kSession) + 900, "Planning");
    calendar("b", *session_start_epoch(late) - 901, "Too far");
  }
  llm.set_default_reply(openai_replies::chat("  Notes of the meeting  "));

  json done = wait_job(backend->post(std::string("/sessions/") + kSession + "/summarize", json::object()));
  ASSERT_EQ(done["status"], "done") << done.dump();
  EXPECT_EQ(done["summary"]["text"], "Notes of the meeting");
  EXPECT_EQ(done["summary"]["auto"], false);
  EXPECT_EQ(done["summary"]["meeting"], "Planning");
  EXPECT_EQ(done["summary"]["model"], "notes-model");
  json saved = *read_manifest_json(kSession);
  EXPECT_EQ(saved["summary"], done["summary"]);
  EXPECT_EQ(saved["label"], "kept");
  ASSERT_EQ(llm.completion_requests().size(), 1u);
  std::string sent = llm.completion_requests()[0].body;
  // The request body is raw JSON, so a line break in the prompt appears as a backslash followed by
  // n.
  EXPECT_NE(sent.find("You: hello team\\nDana: hi"), std::string::npos) << sent;
  EXPECT_NE(sent.find("Title: Planning\\nAgenda / description: Budget review"), std::string::npos) << sent;
  EXPECT_EQ(audit().back()["event"], "session_summarized");
  EXPECT_EQ(audit().back()["session_id"], kSession);

  json other = wait_job(backend->post("/sessions/" + late + "/summarize", json::object()));
  ASSERT_EQ(other["status"], "done") << other.dump();
  EXPECT_FALSE(other["summary"].contains("meeting"));
  EXPECT_EQ(llm.completion_requests()[1].body.find("Too far"), std::string::npos);
}

TEST_F(SessionJobs, AFailedSummaryCarriesItsStatus) {
  transcript(kSession, "[09:00:01] You: hello\n");
  struct Case {
    FakeReply reply;
    int code;
    std::string detail_start;
  };
  const Case cases[] = {
      {openai_replies::context_overflow(), 413, "can't summarize: this is longer than notes-model's context window"},
      {openai_replies::engine_model_load_failure("qwen9"), 503, "the local engine couldn't load 'notes-model'"},
      {openai_replies::chat("   "), 502, "the model returned an empty summary"},
  };
  for (const auto& c : cases) {
    // The overflow is retried on halves: every call overflows.
    llm.set_default_reply(c.reply);
    json failed = wait_job(backend->post(std::string("/sessions/") + kSession + "/summarize", json::object()));
    EXPECT_EQ(failed["status"], "error") << failed.dump();
    EXPECT_EQ(failed["code"], c.code) << failed.dump();
    EXPECT_EQ(failed["error"].get<std::string>().rfind(c.detail_start, 0), 0u) << failed.dump();
  }
  EXPECT_FALSE(read_manifest_json(kSession));
}

TEST_F(SessionJobs, AskRefusals) {
  transcript(kSession, "[09:00:01] You: hello\n");
  struct Case {
    std::string id;
    json body;
    int status;
    std::string detail;
  };
  // The body cases use a session that has a transcript, so their 400 comes from the body alone;
  // the last id is well formed but has no transcript.
  const Case cases[] = {
      {"abc", {{"question", "Why?"}}, 400, "invalid session id: 'abc'"},
      {kSession, {{"question", "  "}}, 400, "question must not be empty"},
      {kSession, {{"question", "Why?"}, {"scope", "x"}}, 400, "invalid scope: 'x'"},
      {kSession, {{"question", "Why?"}, {"request_id", "bad id!"}}, 400, "invalid request id: 'bad id!'"},
      {"20240502-100000", {{"question", "Why?"}}, 404, "no saved transcript for this session"},
  };
  for (const auto& c : cases) {
    auto r = ask(c.id, c.body);
    EXPECT_EQ(r.status, c.status) << c.body.dump();
    EXPECT_EQ(r.json_body()["detail"], c.detail) << c.body.dump();
  }
  auto cancel = backend->post("/sessions/ask/cancel", {{"request_id", "no"}});
  EXPECT_EQ(cancel.status, 400);
  EXPECT_EQ(cancel.json_body()["detail"], "invalid request id: 'no'");
  EXPECT_EQ(llm.request_count(), 0u);
}

TEST_F(SessionJobs, AllSessionsQuestionsPickHitsOrTheNewest) {
  for (int day = 1; day <= 6; ++day) {
    std::string id = "2024050" + std::to_string(day) + "-090000";
    transcript(id, "[09:00:01] You: day " + std::to_string(day) + (day == 1 ? " on the launch-budget" : "") + "\n");
  }
  // The router's reply holds no JSON to pick sessions from, so the choice falls back to word hits
  // and, without any, to the newest sessions.
  script("no JSON here");
  const std::string from = "20240506-090000";

  // No transcript contains this question's words, so the newest four of six are read, days 3 to 6,
  // listed oldest first. All six still count as searched.
  json newest = wait_job(ask(from, {{"question", "Anything new?"}, {"scope", "all"}}));
  ASSERT_EQ(newest["status"], "done") << newest.dump();
  EXPECT_EQ(newest["entry"]["sessions_read"],
            json::array({"20240503-090000", "20240504-090000", "20240505-090000", "20240506-090000"}));
  EXPECT_EQ(newest["entry"]["sessions_searched"], 6);
  EXPECT_EQ(newest["entry"]["answer"], "the answer");

  // Only day 1 matches, so it is read alone; the session the question was asked from is not added.
  json hit = wait_job(ask(from, {{"question", "What was decided about the Q3 launch budget?"}, {"scope", "all"}}));
  ASSERT_EQ(hit["status"], "done") << hit.dump();
  EXPECT_EQ(hit["entry"]["sessions_read"], json::array({"20240501-090000"}));
  std::string catalog = bodies(true).back()["messages"].back()["content"];
  EXPECT_NE(catalog.find("transcript contains: launch, budget"), std::string::npos) << catalog;
  // Only the number of terms is logged, never the words.
  for (const auto& line : backend->diagnostics_lines()) {
    if (line.value("event", "") == "session_ask_routed") {
      EXPECT_TRUE(line["fields"]["terms"].is_number()) << dumps_compact(line);
    }
  }
  json thread = (*read_manifest_json(from))["ask"];
  ASSERT_EQ(thread.size(), 2u);
  EXPECT_EQ(thread[1]["question"], "What was decided about the Q3 launch budget?");
}

TEST_F(SessionJobs, AnOversizedFirstTranscriptIsReadAlone) {
  transcript("20240501-090000", "[09:00:01] You: small\n");
  // This text is over 300,000 characters and the router names it first. It must be read anyway,
  // and the small transcript named second is then left out.
  transcript("20240502-090000", "[09:00:01] You: " + std::string(300'000, 'w') + "\n");
  script("{\"sessions\": [\"20240502-090000\", \"20240501-090000\"]}");
  json done = wait_job(ask("20240502-090000", {{"question", "Anything new?"}, {"scope", "all"}}));
  ASSERT_EQ(done["status"], "done") << done.dump();
  EXPECT_EQ(done["entry"]["sessions_read"], json::array({"20240502-090000"}));
}

TEST_F(SessionJobs, HistoryIsTheLastEightEntries) {
  transcript(kSession, "[09:00:01] You: hello\n");
  // Eleven elements, the first of which is not an object and must not break the reading. Of q1 to
  // q10 the last eight go to the model, q3 to q10, followed by the new question.
  json thread = json::array({"not an entry"});
  for (int i = 1; i <= 10; ++i) thread.push_back({{"question", "q" + std::to_string(i)}, {"answer", "a"}});
  manifest(kSession, {{"id", kSession}, {"ask", thread}, {"summary", {{"text", "kept"}}}});
  script("");
  json done = wait_job(ask(kSession, {{"question", "next?"}}));
  ASSERT_EQ(done["status"], "done") << done.dump();
  json messages = bodies(false).back()["messages"];
  std::vector<std::string> questions;
  for (const auto& m : messages) {
    if (m["role"] == "user") questions.push_back(m["content"]);
  }
  EXPECT_EQ(questions, (std::vector<std::string>{"q3", "q4", "q5", "q6", "q7", "q8", "q9", "q10", "next?"}));
  // The limit applies to what is sent, not to what is stored: the 11 old elements stay and the new
  // entry makes 12.
  EXPECT_EQ((*read_manifest_json(kSession))["ask"].size(), 12u);

  // Clearing keeps the summary; a session without a manifest stays without one.
  EXPECT_EQ(backend->request("DELETE", std::string("/sessions/") + kSession + "/ask").json_body(),
            (json{{"ok", true}}));
  json cleared = *read_manifest_json(kSession);
  EXPECT_FALSE(cleared.contains("ask"));
  EXPECT_EQ(cleared["summary"]["text"], "kept");
  EXPECT_EQ(backend->request("DELETE", "/sessions/20240502-100000/ask").status, 200);
  EXPECT_FALSE(fs::exists(data() / "session-20240502-100000.json"));
}

TEST_F(SessionJobs, ACancelWhileTheModelAnswersStoresNothing) {
  transcript(kSession, "[09:00:01] You: hello\n");
  gate = std::make_shared<Gate>();
  script("");
  auto started = ask(kSession, {{"question", "Why?"}, {"request_id", "req-00001"}});
  // Waiting until the model has the request makes the cancel hit a call in progress; the gate
  // opens only afterwards, so the answer cannot arrive first.
  ASSERT_TRUE(llm.wait_for_requests(1, std::chrono::seconds(30)));
  EXPECT_EQ(backend->post("/sessions/ask/cancel", {{"request_id", " req-00001 "}}).json_body(), (json{{"ok", true}}));
  gate->release();
  json done = wait_job(started);
  // A cancelled question ends as "done", not as "error"; the ok and cancelled fields tell it apart
  // from an answered one.
  EXPECT_EQ(done["status"], "done");
  EXPECT_EQ(done["ok"], false);
  EXPECT_EQ(done["cancelled"], true);
  EXPECT_FALSE(read_manifest_json(kSession));
}

TEST_F(SessionJobs, AContextOverflowEndsTheQuestionWith413) {
  transcript(kSession, "[09:00:01] You: hello\n");
  llm.set_default_reply(openai_replies::context_overflow());
  json failed = wait_job(ask(kSession, {{"question", "Why?"}}));
  EXPECT_EQ(failed["status"], "error");
  EXPECT_EQ(failed["code"], 413);
  EXPECT_EQ(failed["error"].get<std::string>().rfind("can't answer that: this is longer than", 0), 0u);
}

TEST_F(SessionJobs, ASummaryFinishingAfterTheSessionWasTrashedWritesNothing) {
  transcript(kSession, "[09:00:01] You: hello\n");
  gate = std::make_shared<Gate>();
  auto held = gate;
  llm.set_handler([held](const RecordedRequest&) {
    held->wait();
    return openai_replies::chat("notes");
  });
  auto started = backend->post(std::string("/sessions/") + kSession + "/summarize", json::object());
  // The job has read the transcript by the time the model is asked, so the move below falls
  // between reading and saving.
  ASSERT_TRUE(llm.wait_for_requests(1, std::chrono::seconds(30)));
  // The session goes to the trash while the model writes.
  fs::create_directories(data() / "trash");
  fs::rename(data() / (std::string("transcript-") + kSession + ".txt"),
             data() / "trash" / (std::string("transcript-") + kSession + ".txt"));
  gate->release();
  // The job must notice before saving that the transcript is gone and fail with 404. A manifest
  // written now would leave part of a trashed session in the data folder.
  json failed = wait_job(started);
  EXPECT_EQ(failed["status"], "error");
  EXPECT_EQ(failed["code"], 404);
  EXPECT_EQ(failed["error"], "no saved transcript for this session");
  EXPECT_FALSE(fs::exists(data() / (std::string("session-") + kSession + ".json")));
}

}  // namespace
}  // namespace brelvo::testing
