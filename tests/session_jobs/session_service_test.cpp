// The sessions service's model work without HTTP: the application built in this process on
// private folders, its service called directly, the model a fake server on 127.0.0.1.
#include "fakes/fake_llm_server.h"
#include "server/app.h"
#include "sessions/manifest.h"
#include "support/scoped_env.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>

namespace brelvo::testing::service {
namespace {

constexpr const char* kSession = "20240501-090000";

// A gate the fake's handler waits on until the test opens it.
struct Gate {
  // Guards open. wait and release both take it, so a release cannot slip in between the check of
  // open and the sleep.
  std::mutex m;
  std::condition_variable cv;
  bool open = false;
  void wait() {
    std::unique_lock lock(m);
    // The predicate covers a spurious wake-up and a gate that was opened before the wait began.
    // Nothing sets open back to false, so once released, later waits return at once.
    cv.wait(lock, [this] { return open; });
  }
  void release() {
    std::lock_guard lock(m);
    open = true;
    cv.notify_all();
  }
};

// Members are built in the order written, all before SetUp runs: dir has to precede env, whose
// paths lie inside it, and llm has to be up before SetUp reads its base_url.
class SessionServiceJobs : public ::testing::Test {
 protected:
  FakeLlmServer llm{FakeLlmServer::Flavor::OpenAI};
  TempDir dir;
  ScopedEnv env{{{"BRELVO_STORE", (dir / "store.db").string()},
                 {"BRELVO_LOG_DIR", (dir / "logs").string()},
                 {"OPENAI_API_KEY", std::nullopt}}};
  std::unique_ptr<App> app;
  // Shared, because the fake's handler keeps its own reference and may still be waiting on the
  // gate while the test body moves on.
  std::shared_ptr<Gate> gate = std::make_shared<Gate>();

  void SetUp() override {
    AppConfig config;
    config.source_path = dir / "config.json";
    config.queue_path = (dir / "data" / "queue.json").string();
    config.llm.provider = "openai_compatible";
    config.llm.model = "notes-model";
    config.llm.base_url = llm.base_url();
    // Created only once the environment and the config point into dir and at the fake. svc, data,
    // transcript and poll all go through app, so none of them can be used before this.
    app = create_app(CreateOptions{
        .token = "t", .config = config, .secrets = std::make_shared<TokenStore>(dir / "mcp-tokens.json")});
    fs::create_directories(data());
  }
  void TearDown() override {
    // Opened first, so that a handler still held by a test that ended early can return before the
    // server is stopped. Opening it a second time does no harm.
    gate->release();
    llm.stop();
    app->run_shutdown();
  }

  SessionService& svc() { return *app->state.sessions; }
  fs::path data() const { return app->state.data_dir(); }
  void transcript(const std::string& id, const std::string& text) {
    write_text(data() / ("transcript-" + id + ".txt"), text);
  }
  json poll(const std::string& job_id) {
    // Kept outside the lambda so that the last state looked up is the one answered. An unknown id
    // is waited for like a running job. After 60 seconds the check fails but poll still returns,
    // with a null json if no job was ever found.
    std::optional<LLMJob> job;
    EXPECT_TRUE(wait_until(
        [&] {
          job = app->state.llm_jobs->get(job_id);
          return job && job->status != "running";
        },
        std::chrono::seconds(60)));
    return job ? job->poll_answer() : json();
  }
  // Answers every completion with `text` once the gate opens.
  void hold_answers(const std::string& text) {
    // Copies of the gate pointer and of the text are captured, since the handler runs after this
    // method has returned.
    llm.set_handler([held = gate, text](const RecordedRequest&) {
      held->wait();
      return openai_replies::chat(text);
    });
  }
};

TEST_F(SessionServiceJobs, ASummaryIsStoredFromTheNamedTranscript) {
  transcript(kSession, "[09:00:01] You: hello\n[09:00:05] Others: hi\n");
  // The name lives in the manifest alone; the transcript file keeps saying "Others". The request
  // body checked at the end must therefore have had the name put in on the way to the model.
  update_manifest(data(), kSession, [](json& m) { m["speaker_names"] = {{"Others", "Dana"}}; });
  llm.set_default_reply(openai_replies::chat("  Notes  "));

  json record = svc().summarize(kSession, true);
  EXPECT_EQ(record["text"], "Notes");
  EXPECT_EQ(record["auto"], true);
  EXPECT_EQ(record["model"], "notes-model");
  // The record returned and the one stored are the same object, with the reply's outer blanks
  // already trimmed in both.
  EXPECT_EQ(read_manifest(data(), kSession)->at("summary"), record);
  ASSERT_EQ(llm.completion_requests().size(), 1u);
  EXPECT_NE(llm.completion_requests()[0].body.find("Dana: hi"), std::string::npos);
}

// Each failure keeps the status its route and its job answer with.
TEST_F(SessionServiceJobs, SummaryFailuresCarryTheirStatus) {
  struct Case {
    std::string transcript;
    FakeReply reply;
    int status;
    std::string detail_start;
  };
  // In the empty transcript case the model's reply would make a good summary, so the 409 can only
  // come from the transcript. In the last case the reply is blank once trimmed, which counts as a
  // failure and not as an empty summary.
  const Case cases[] = {
      {"", openai_replies::chat("x"), 409, "the transcript is empty"},
      {"[09:00:01] You: hello\n", openai_replies::context_overflow(), 413,
       "can't summarize: this is longer than notes-model's context window"},
      {"[09:00:01] You: hello\n", openai_replies::engine_model_load_failure("qwen9"), 503,
       "the local engine couldn't load 'notes-model'"},
      {"[09:00:01] You: hello\n", openai_replies::chat("   "), 502, "the model returned an empty summary"},
  };
  for (const auto& c : cases) {
    transcript(kSession, c.transcript);
    llm.set_default_reply(c.reply);
    try {
      svc().summarize(kSession, false);
      // A non-fatal failure, so the cases after this one still run.
      ADD_FAILURE() << c.detail_start;
    } catch (const SessionRefused& e) {
      EXPECT_EQ(e.status, c.status);
      // rfind with position 0 can match only at the start, so this compares the beginning of the
      // message and leaves its tail free.
      EXPECT_EQ(std::string(e.what()).rfind(c.detail_start, 0), 0u) << e.what();
    } catch (const ModelCallFailed& e) {
      EXPECT_EQ(e.status, c.status);
      EXPECT_EQ(std::string(e.what()).rfind(c.detail_start, 0), 0u) << e.what();
    }
  }
  // All four cases used this session, and none of them left a manifest behind.
  EXPECT_FALSE(read_manifest(data(), kSession));
  EXPECT_THROW(svc().summarize("20240501-100000", false), SessionRefused);
}

// A refusal keeps its status as the job's code; a session busy when the summary is written has
// never had one, and gains none.
TEST_F(SessionServiceJobs, SummaryJobsKeepTheirCodes) {
  transcript(kSession, "[09:00:01] You: hello\n");
  llm.set_default_reply(openai_replies::context_overflow());
  json overflow = poll(svc().start_summary(kSession));
  EXPECT_EQ(overflow["status"], "error");
  EXPECT_EQ(overflow["code"], 413);

  hold_answers("Notes");
  // The overflow job has already sent its request, so the wait below needs the count from before
  // this job to tell the new request from the old one.
  const std::size_t before = llm.request_count();
  std::string job = svc().start_summary(kSession);
  ASSERT_TRUE(llm.wait_for_requests(before + 1, std::chrono::seconds(30)));
  // Taken while the answer is held back, so the job meets the busy session when it comes to write.
  // The claim must stay in scope until poll returns, because its end would free the session.
  auto claim = app->state.session_claims.try_claim({kSession}, "a test");
  ASSERT_TRUE(claim);
  gate->release();
  json busy = poll(job);
  EXPECT_EQ(busy["status"], "error");
  EXPECT_FALSE(busy.contains("code")) << busy.dump();
  EXPECT_NE(busy["error"].get<std::string>().find("busy"), std::string::npos) << busy.dump();
  EXPECT_FALSE(read_manifest(data(), kSession));
}

TEST_F(SessionServiceJobs, AnAnswerJoinsTheThreadAndTheNextQuestionSeesIt) {
  transcript(kSession, "[09:00:01] You: the budget is 40\n");
  llm.set_default_reply(openai_replies::chat("It is 40."));
  // The fields are session id, question, scope and request id. An empty request id is accepted;
  // the question just has no id to be cancelled by.
  json first = svc().ask(AskRequest{kSession, "What is the budget?", "session", ""});
  ASSERT_EQ(first["ok"], true) << first.dump();
  EXPECT_EQ(first["entry"]["answer"], "It is 40.");
  EXPECT_EQ(first["entry"]["sessions_read"], json::array({kSession}));

  svc().ask(AskRequest{kSession, "And next year?", "session", ""});
  json thread = read_manifest(data(), kSession)->at("ask");
  ASSERT_EQ(thread.size(), 2u);
  EXPECT_EQ(thread[0]["question"], "What is the budget?");
  ASSERT_EQ(llm.completion_requests().size(), 2u);
  // The transcript says "the budget is 40", which does not contain "It is 40.", so a match can
  // only come from the earlier answer.
  EXPECT_NE(llm.completion_requests()[1].body.find("It is 40."), std::string::npos);

  svc().clear_ask(kSession);
  EXPECT_FALSE(read_manifest(data(), kSession)->contains("ask"));
}

// A cancel that arrives while the model answers drops the answer; the id leaves the cancel set
// when the question ends, so it cannot cancel a later question.
TEST_F(SessionServiceJobs, ACancelWhileTheModelAnswersStoresNothing) {
  transcript(kSession, "[09:00:01] You: hello\n");
  hold_answers("the answer");
  // ask blocks until the gate opens, so it needs its own thread. Without launch::async the call
  // could be deferred until get, and no request would arrive to wait for.
  auto answer = std::async(std::launch::async, [&] {
    return svc().ask(AskRequest{kSession, "Why?", "session", "req-00001"});
  });
  ASSERT_TRUE(llm.wait_for_requests(1, std::chrono::seconds(30)));
  // The blanks around the id show that it is trimmed before it is matched.
  svc().cancel_ask(" req-00001 ");
  gate->release();
  EXPECT_EQ(answer.get(), (json{{"ok", false}, {"cancelled", true}}));
  EXPECT_FALSE(read_manifest(data(), kSession));
  EXPECT_EQ(app->state.sessions->pending_ask_cancels(), 0u);

  json again = svc().ask(AskRequest{kSession, "Why?", "session", "req-00001"});
  EXPECT_EQ(again["ok"], true) << again.dump();
}

// A question cancelled before it is asked never reaches the model.
TEST_F(SessionServiceJobs, ACancelBeforeTheAnswerSkipsTheModel) {
  transcript(kSession, "[09:00:01] You: hello\n");
  // No question with this id is running yet; the cancel is remembered until one comes.
  svc().cancel_ask("req-00002");
  json answer = svc().ask(AskRequest{kSession, "Why?", "session", "req-00002"});
  EXPECT_EQ(answer, (json{{"ok", false}, {"cancelled", true}}));
  EXPECT_EQ(llm.completion_requests().size(), 0u);
}

TEST_F(SessionServiceJobs, AskRefusals) {
  transcript(kSession, "[09:00:01] You: hello\n");
  struct Case {
    AskRequest ask;
    int status;
    std::string detail;
  };
  const Case cases[] = {
      {{"bad", "Why?", "session", ""}, 400, "invalid session id: 'bad'"},
      {{kSession, "  ", "session", ""}, 400, "question must not be empty"},
      {{kSession, "Why?", "some", ""}, 400, "invalid scope: 'some'"},
      {{kSession, "Why?", "session", "no spaces"}, 400, "invalid request id: 'no spaces'"},
      {{"20240501-100000", "Why?", "session", ""}, 404, "no saved transcript for this session"},
  };
  for (const auto& c : cases) {
    try {
      // The refusal is thrown by start_ask itself, so the caller gets the status without polling a
      // job.
      svc().start_ask(c.ask);
      ADD_FAILURE() << c.detail;
    } catch (const SessionRefused& e) {
      EXPECT_EQ(e.status, c.status) << c.detail;
      EXPECT_EQ(e.what(), c.detail);
    }
  }
  EXPECT_THROW(svc().cancel_ask("no spaces"), SessionRefused);
}

}  // namespace
}  // namespace brelvo::testing::service
