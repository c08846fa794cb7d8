// The recording routes' refusals and status, the session finalize and its post-recording
// automation, voice triggers and question alerts, the segment finalisations and the recorder
// health tick, against the application built in this process with a fake language model.
#include "common/text.h"
#include "recording_test_app.h"
#include "services/capture_service.h"

#include <gtest/gtest.h>

#include "support/closed_port.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <thread>

namespace brelvo {
namespace {

using testing::FakeLlmServer;
using testing::FakeReply;
using testing::TestApp;
namespace openai_replies = testing::openai_replies;

// A service that is down at its port: every connection is accepted and closed without an answer.
class DownService {
 public:
  // Binds and listens before the accept thread starts, so once construction succeeds a client can
  // connect without waiting. The thread holds `this`, so the object must stay at one address until
  // stop() has joined it.
  explicit DownService(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Lets bind() take the port while connections from an earlier listener on it are still in
    // TIME_WAIT.
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0)
      throw std::runtime_error("the down service could not bind");
    // One connection is handled at a time: count it, close it, accept the next. The loop's only
    // way out is a failing accept(), which stop() brings about.
    thread_ = std::thread([this] {
      for (;;) {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        // Counted before the close, so a client that has seen its connection end finds the count
        // already raised.
        ++accepted;
        ::close(c);
      }
    });
  }
  ~DownService() { stop(); }
  // May be called more than once: the first call leaves fd_ at -1 and later ones return at once,
  // so the test can free the port early and the destructor still runs without harm.
  void stop() {
    if (fd_ < 0) return;
    ::shutdown(fd_, SHUT_RDWR);
    // The shutdown above wakes the blocked accept(). The join comes before close() so that the
    // thread cannot call accept() on a descriptor number that has been handed to something else.
    thread_.join();
    ::close(fd_);
    fd_ = -1;
  }
  // Atomic because the accept thread raises it while the test thread reads it.
  std::atomic<int> accepted{0};

 private:
  // Set to -1 once stopped; stop() relies on this to know whether there is still a thread to join.
  int fd_ = -1;
  std::thread thread_;
};

// While the model is unreachable, status polls re-check it in the background at most once a
// minute on the application's clock; once it answers, the state clears; new settings start over.
TEST(RecordingStatus, AnUnreachableModelIsReCheckedAtMostOnceAMinute) {
  // The port is fixed up front because two servers use it in turn, first the one that is down and
  // later the one that answers, while the application's settings stay the same.
  const int port = testing::closed_loopback_port();
  auto down = std::make_unique<DownService>(port);
  TestApp t(true, [&](AppConfig& c) { c.llm.base_url = "http://127.0.0.1:" + std::to_string(port) + "/v1"; });
  // Each call is itself a status poll, so asking for the state can also set off a re-check.
  auto reachable = [&] { return t.answer("GET", "/recording/status")["llm"]["reachable"].get<bool>(); };
  auto rechecks = [&] { return t.events("llm_recheck").size(); };
  auto patience = std::chrono::seconds(30);

  // This failing call begins the outage. It makes exactly one connection, which is the base for
  // the connection counts in the steps below.
  t.request("POST", "/config/llm/test");
  ASSERT_EQ(down->accepted.load(), 1);
  // The test's clock moves only when the test sets it, so the outage's start is an exact value and
  // the steps can sit right at the edge of the minute.
  const double outage = t.now.load();
  struct Step {
    double at;        // seconds after the failed call
    int connections;  // reaching the service once the step's polls are done
    std::size_t rechecks;
  };
  // The re-check at 60 s fails (still down); none runs again before 120 s.
  for (const Step& step : {Step{0, 1, 0}, Step{59, 1, 0}, Step{60, 2, 1}, Step{90, 2, 1}, Step{119.5, 2, 1}}) {
    SCOPED_TRACE(step.at);
    // The minute counts from the last attempt, not from the start of the outage: 59 is too early,
    // 60 re-checks, and 119.5 is only 59.5 s after that re-check, so the count stays at 1.
    t.now = outage + step.at;
    // A poll answers from the known state and leaves the re-check to the background, so the step
    // waits for the logged event. Where no new re-check is due, the count already matches on the
    // first pass.
    ASSERT_TRUE(testing::wait_until(
        [&] {
          EXPECT_FALSE(reachable());
          return rechecks() == step.rechecks;
        },
        patience));
    // Polling again at the same clock time shows that extra polls open no further connection.
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(reachable());
    EXPECT_EQ(down->accepted.load(), step.connections);
  }

  // The service is back, but the state clears only with the next re-check, a minute after the last.
  down->stop();
  // Takes over the same port, which works only because stop() has closed the old listener.
  FakeLlmServer up(FakeLlmServer::Flavor::OpenAI, port);
  up.set_default_reply(openai_replies::chat("ok"));
  // The clock still stands at 119.5 s, so this poll reports the old state and sends nothing to the
  // new server.
  EXPECT_FALSE(reachable());
  EXPECT_EQ(up.request_count(), 0u);
  t.now = outage + 120;
  // The poll that starts the re-check can still answer with the old state, so polling goes on
  // until the result is in.
  ASSERT_TRUE(testing::wait_until([&] { return reachable(); }, patience));
  // However many polls the wait above needed, they led to a single request.
  EXPECT_EQ(up.completion_requests().size(), 1u);
  EXPECT_EQ(t.events("llm_recheck").back()["fields"]["reachable"], true);

  // New settings: whatever the old ones met, the model counts as reachable again at once.
  up.stop();
  t.request("POST", "/config/llm/test");
  ASSERT_FALSE(reachable());
  // The server behind this address is stopped, so the state that follows comes from the change of
  // settings and not from a call that succeeded.
  ASSERT_EQ(t.request("PUT", "/config/llm",
                      R"({"provider": "openai_compatible", "model": "m", "base_url": ")" + up.base_url() + R"("})")
                .status,
            200);
  EXPECT_TRUE(reachable());
}

TEST(RecordingRoutes, RefusalsCarryTheirTexts) {
  TestApp t;
  struct Case {
    const char* method;
    const char* path;
    const char* body;
    int status;
    const char* detail;  // null: a 422 list
  };
  // No row gets a recording going, so the 409 rows hold in any order. The rows also show that
  // input is judged before state: an unknown source gives 400 and a malformed body 422, although
  // nothing is recording, while valid input gets as far as the 409.
  const Case cases[] = {
      {"POST", "/recording/start", R"({"system_device": "loopback"})", 400, "unknown system-audio source: 'loopback'"},
      {"POST", "/recording/start", R"({"device": 3, "system_device": 3})", 400,
       "mic and system-audio source must be different devices (recording the same input twice would duplicate every "
       "line)"},
      {"POST", "/recording/start", R"({"device": "three"})", 422, nullptr},
      {"POST", "/recording/start", R"({"system_device": [1]})", 422, nullptr},
      {"POST", "/recording/system_device", R"({"system_device": "loopback"})", 400,
       "unknown system-audio source: 'loopback'"},
      {"POST", "/recording/system_device", R"({"system_device": "system"})", 409, "not recording"},
      {"POST", "/recording/stop", "", 409, "not recording"},
      {"POST", "/recording/mic_muted", R"({"muted": true})", 409, "not recording"},
      {"POST", "/recording/mic_muted", R"({})", 422, nullptr},
      {"POST", "/recording/mic_muted", R"({"muted": "loud"})", 422, nullptr},
      {"POST", "/recording/quick_note", R"({"kind": "poem"})", 400, "unknown quick-note kind: 'poem'"},
      {"POST", "/recording/quick_note", R"({"kind": "summary"})", 409, "not recording"},
      {"POST", "/recording/quick_note", R"({"seconds": 30})", 422, nullptr},
      {"POST", "/recording/quick_note", R"({"kind": "question", "seconds": "soon"})", 422, nullptr},
      {"GET", "/recording/status?since_ev=abc", "", 422, nullptr},
  };
  for (const auto& c : cases) {
    Response r = t.request(c.method, c.path, c.body);
    EXPECT_EQ(r.status, c.status) << c.path << " " << c.body << " " << r.body;
    json body = parse_json(r.body);
    if (c.detail) {
      EXPECT_EQ(body["detail"], c.detail) << c.path << " " << c.body;
    } else {
      // Validation refusals carry a list of problems in `detail`, where the other refusals carry a
      // plain text.
      EXPECT_TRUE(body["detail"].is_array()) << r.body;
    }
  }
  ASSERT_EQ(t.events("recording_stop_failed").size(), 1u);
  // Three rows post to mic_muted but just one event is logged: the two bodies refused with 422
  // leave no such event.
  ASSERT_EQ(t.events("recording_mic_mute_failed").size(), 1u);
  EXPECT_EQ(t.events("recording_system_device_change_failed").size(), 1u);
  EXPECT_EQ(t.llm.request_count(), 0u);
}

TEST(RecordingStatus, CursorFormAlertsOnceAndLlmOnlyWhileUsable) {
  TestApp t;
  json full = t.answer("GET", "/recording/status");
  EXPECT_TRUE(full.contains("lines"));
  EXPECT_FALSE(full.contains("events"));
  EXPECT_FALSE(full.contains("alerts"));
  // No model call has been made yet, and the model counts as reachable until one fails.
  EXPECT_EQ(full["llm"], (json{{"reachable", true}, {"error", nullptr}}));

  // Giving a cursor switches the answer to the incremental form. Here it comes back as a reset
  // with an empty list of lines, even though nothing has been recorded.
  json reset = t.answer("GET", "/recording/status?since_ev=0");
  EXPECT_EQ(reset["reset"], true);
  EXPECT_EQ(reset["lines"], json::array());
  EXPECT_EQ(reset["state"], "idle");

  // 25 alerts between two polls: the newest 20 arrive, oldest first, and only once.
  for (int i = 0; i < 25; ++i)
    t.st().capture->question_alerts().push(json{{"kind", "question"}, {"text", std::to_string(i)}});
  // Texts "0" to "24" were pushed. Keeping the newest 20 drops "0" to "4", so the first to arrive
  // is "5" and the last "24".
  json first = t.answer("GET", "/recording/status?since_ev=0");
  ASSERT_EQ(first["alerts"].size(), 20u);
  EXPECT_EQ(first["alerts"][0]["text"], "5");
  EXPECT_EQ(first["alerts"][19]["text"], "24");
  // The poll before this one used the cursor form and this one does not, so both forms take from
  // the same alerts: what one has delivered, the other no longer shows.
  EXPECT_FALSE(t.answer("GET", "/recording/status").contains("alerts"));

  // Recording an error text marks the model unreachable without any call being made, and the
  // status passes that text on unchanged.
  t.st().facilities.view->record_llm(std::string("Connection refused"));
  EXPECT_EQ(t.answer("GET", "/recording/status")["llm"], (json{{"reachable", false}, {"error", "Connection refused"}}));

  // With no usable model the `llm` key is left out altogether, rather than reported as
  // unreachable.
  TestApp unusable(false);
  EXPECT_FALSE(unusable.answer("GET", "/recording/status").contains("llm"));
}

TEST(QuickNote, WindowLabelRoundsHalvesToEven) {
  // The halves are the telling rows: 30 s is 0.5 min and gives 0, 90 s is 1.5 and gives 2, 150 s
  // is 2.5 and gives 2, 210 s is 3.5 and gives 4. Rounding halves up would give 1 for the first
  // and 3 for the third.
  const std::pair<double, const char*> cases[] = {
      {10, "last 0 min"},  {30, "last 0 min"},  {90, "last 2 min"},    {150, "last 2 min"},
      {210, "last 4 min"}, {300, "last 5 min"}, {3600, "last 60 min"},
  };
  for (const auto& [seconds, label] : cases) EXPECT_EQ(window_label(seconds), label) << seconds;
}

TEST(Triggers, ReplyParsingToleratesSmallModels) {
  struct Case {
    const char* reply;
    bool capture;
    const char* text;
    std::vector<std::string> evidence;
  };
  // Only a JSON `false` turns a capture down; the string "false", the number 0 and a missing key
  // all keep it. A text that is null or 0 becomes empty, blank quotes are dropped, and a lone
  // string of evidence becomes a list of one. A reply that is not a JSON object is kept whole as
  // the text, so an odd answer does not lose the item.
  const Case cases[] = {
      {R"({"capture": true, "text": " Send the deck ", "evidence": ["we send the deck", " ", "x"]})",
       true,
       "Send the deck",
       {"we send the deck", "x"}},
      {"```json\n{\"capture\": true, \"text\": \"Fenced\", \"evidence\": \"one quote\"}\n```",
       true,
       "Fenced",
       {"one quote"}},
      {"Just send the deck.", true, "Just send the deck.", {}},
      {R"({"capture": false, "text": "x"})", false, "x", {}},
      {R"({"capture": "false", "text": "kept"})", true, "kept", {}},
      {R"({"capture": 0, "text": null})", true, "", {}},
      {R"({"text": 0, "evidence": []})", true, "", {}},
      {"[1, 2]", true, "[1, 2]", {}},
      {"", true, "", {}},
  };
  for (const auto& c : cases) {
    TriggerReply r = parse_trigger_response(c.reply);
    EXPECT_EQ(r.capture, c.capture) << c.reply;
    EXPECT_EQ(r.text, c.text) << c.reply;
    EXPECT_EQ(r.evidence, c.evidence) << c.reply;
  }
}

// Builds a hit with a fixed session and time, so the tests can compare stored values exactly. Only
// the label, the destination and the excerpt vary; `phrase` stays "action item" unless a test
// overwrites it.
json trigger_hit(const std::string& label, const std::string& destination, const std::string& context) {
  return json{{"label", label},    {"category", "action"},    {"destination", destination},
              {"prompt", nullptr}, {"phrase", "action item"}, {"session_id", "20260101-100000"},
              {"at", "10:00:05"},  {"ts", 1767261605.0},      {"context", context}};
}

TEST(Triggers, WriteUpsReachTheirDestinations) {
  TestApp t;
  // Replies are queued before the call that uses them. handle_trigger has stored its result by the
  // time it returns, so the checks can follow without waiting.
  t.llm.push_reply(openai_replies::chat(R"({"capture": true, "text": "Send the deck", "evidence": ["deck"]})"));
  t.st().capture->handle_trigger(trigger_hit("Action Item", "tasks", "You: action item, I send the deck"));
  std::vector<Task> tasks = t.st().store->all();
  ASSERT_EQ(tasks.size(), 1u);
  EXPECT_EQ(tasks[0].task, "Send the deck");
  // The source joins "trigger:" and the label, which tells live captures apart from the tasks that
  // finalize adds with the source "recording".
  EXPECT_EQ(tasks[0].source, "trigger:Action Item");
  EXPECT_EQ(tasks[0].session_id, "20260101-100000");
  EXPECT_EQ(tasks[0].status, TaskStatus::pending);
  // The write-up request: the excerpt as the one user turn, the rule's contract, 300 tokens.
  auto sent = t.llm.completion_requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].json_body()["max_tokens"], 300);
  EXPECT_NE(sent[0].system_text().find("\"capture\""), std::string::npos);
  EXPECT_EQ(t.audit("trigger_fired").size(), 1u);

  // An unknown destination is kept on a note.
  t.llm.push_reply(openai_replies::chat(R"({"capture": true, "text": "Park the budget"})"));
  t.st().capture->handle_trigger(trigger_hit("Parking", "whiteboard", "Others: parking lot the budget"));
  json notes = t.notes();
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0]["text"], "Park the budget");
  // The unknown name stays on the note, so it still shows where the item was meant to go.
  EXPECT_EQ(notes[0]["destination"], "whiteboard");
  EXPECT_EQ(notes[0]["at"], "10:00:05");
  // `raw` marks text taken straight from the transcript; a note written by the model does not have
  // the key.
  EXPECT_FALSE(notes[0].contains("raw"));

  // Judged not a new item: nothing stored, the skip audited.
  t.llm.push_reply(openai_replies::chat(R"({"capture": false, "text": "x"})"));
  // Called directly, process_trigger returns its verdict and still hands back the text. It stores
  // nothing and writes no audit entry; handle_trigger does that part.
  json skipped = process_trigger(
      t.st().facilities.config->snapshot(), trigger_hit("Action Item", "tasks", "You: action item"),
      t.st().capture->trigger_destinations(), t.st().facilities.secrets.get(), t.st().facilities.diag.get());
  EXPECT_EQ(skipped["skipped"], true);
  EXPECT_EQ(skipped["text"], "x");
  t.llm.push_reply(openai_replies::chat(R"({"capture": false})"));
  t.st().capture->handle_trigger(trigger_hit("Action Item", "tasks", "You: action item"));
  EXPECT_EQ(t.st().store->all().size(), 1u);
  EXPECT_EQ(t.notes().size(), 1u);
  ASSERT_EQ(t.audit("trigger_skipped").size(), 1u);
  EXPECT_EQ(t.audit("trigger_skipped")[0]["label"], "Action Item");
  // One event comes from the direct process_trigger call and one from handle_trigger, while the
  // audit above holds just the second.
  EXPECT_EQ(t.events("trigger_skipped").size(), 2u);
}

TEST(Triggers, WithoutAModelTheRawLineIsKept) {
  const std::string long_line = "Others: so the action item is " + std::string(200, 'x');
  const std::string context = "You: hello\nOthers: the budget\n" + long_line + "\nYou: fine";
  struct Case {
    bool usable;
    std::string context;
    std::string phrase;
    std::string text;
  };
  // Each row falls back one step further: the line with the phrase in any letter case, then the
  // first line of the excerpt, then the phrase itself, then a fixed text. In the first row the
  // line is 30 characters plus 200 "x", so 160 keeps those 30 and 130 "x" before the ellipsis.
  const Case cases[] = {
      // the line naming the phrase, cut at 160 code points
      {false, context, "Action Item", long_line.substr(0, 160) + "\xE2\x80\xA6"},
      {false, "You: first\nYou: second", "absent", "You: first"},
      {false, "", "action item", "action item"},
      {false, "", "", "(captured)"},
  };
  for (const auto& c : cases) {
    // A new application for each row, so that the single note found belongs to that row.
    TestApp t(c.usable);
    json hit = trigger_hit("Follow", "notes", c.context);
    hit["phrase"] = c.phrase;
    t.st().capture->handle_trigger(hit);
    json notes = t.notes();
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0]["text"], c.text);
    EXPECT_EQ(notes[0]["raw"], true);
    EXPECT_EQ(t.llm.request_count(), 0u);
  }

  // A model that cannot be reached: the raw line, the error, and the health signal.
  TestApp down;
  // The server is stopped after the application was set up with it, so the model still counts as
  // configured and the call is really tried and fails.
  down.llm.stop();
  down.st().capture->handle_trigger(trigger_hit("Action Item", "notes", "You: the action item is the deck"));
  json notes = down.notes();
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0]["text"], "You: the action item is the deck");
  EXPECT_EQ(notes[0]["raw"], true);
  EXPECT_TRUE(notes[0]["error"].is_string());
  EXPECT_EQ(down.events("trigger_llm_failed").size(), 1u);
  EXPECT_FALSE(down.st().facilities.llm_monitor.health().reachable);
}

TEST(Triggers, CardsAreTaggedWithAToolLaterOnlyWithAModelAndATool) {
  // Builds an application with one tool or none, fires one trigger, waits for the tagging where it
  // is expected, and returns the application for the caller to inspect.
  auto run = [](bool with_tools, const std::string& answer) {
    auto t = std::make_unique<TestApp>(
        true, [&](AppConfig& c) { c.mcp_servers = json::parse(R"([{"id": "jira", "command": "/no/such/server"}])"); });
    if (with_tools) {
      mcp::ToolMeta meta;
      meta.name = "create_issue";
      meta.description = "Create an issue";
      // The configured command does not exist, so the tool list is put in by hand instead of being
      // asked from a server.
      t->st().mcp_tools->set_tools("jira", {meta});
    }
    std::promise<void> asked;
    // Replaces the model's choice of a tool with a fixed answer. It holds `asked` by reference,
    // which lives only as long as this call of `run`.
    t->st().capture->suggest_tool() = [&asked, answer](const std::string& text, const std::vector<mcp::ToolMeta>& tools,
                                                       LLMProvider&, const std::optional<std::string>&) {
      EXPECT_EQ(text, "File the bug");
      EXPECT_EQ(tools.size(), 1u);
      // A promise can be set only once, so a second suggestion for the same card would throw here.
      asked.set_value();
      return answer;
    };
    t->llm.push_reply(openai_replies::chat(R"({"capture": true, "text": "File the bug"})"));
    t->st().capture->handle_trigger(trigger_hit("Action Item", "tasks", "You: action item file the bug"));
    if (with_tools) {
      EXPECT_EQ(asked.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
      // The card is stored first and tagged later in the background. Waiting for the event means
      // that the tagging, and with it the use of `asked`, is over before `run` returns.
      EXPECT_TRUE(testing::wait_until([&] { return !t->events("tool_backfill").empty(); }, std::chrono::seconds(30)));
    }
    return t;
  };
  auto tagged = run(true, "create_issue");
  EXPECT_EQ(tagged->st().store->all()[0].suggested_tool, "create_issue");
  EXPECT_EQ(tagged->events("tool_backfill")[0]["fields"]["applied"], true);
  auto none = run(true, "none");
  // "none" is stored on the task as an answer of its own, although the event reports it as not
  // applied.
  EXPECT_EQ(none->st().store->all()[0].suggested_tool, "none");
  EXPECT_EQ(none->events("tool_backfill")[0]["fields"]["applied"], false);
  auto no_tools = run(false, "create_issue");
  // There is no event to wait for in this case, so the pool is shut down before the log is
  // checked.
  no_tools->st().capture->enrich_pool().shutdown_nowait();
  EXPECT_TRUE(no_tools->events("tool_backfill").empty());
}

// The `kind` value sends handle_trigger down the alert path instead of the write-up. `line` stays
// the same in all the tests' hits; only the excerpt changes.
json question_hit(const std::string& context) {
  return json{{"kind", "question_alert"},
              {"session_id", "20260101-100000"},
              {"line", "Alex, can you send it?"},
              {"user_names", json::array({"Alex"})},
              {"context", context}};
}

TEST(QuestionAlerts, CooldownComesBeforeAnyModelCall) {
  TestApp t;
  t.llm.set_default_reply(openai_replies::chat(R"({"asked": true, "question": "Can you send it?"})"));
  t.st().capture->handle_trigger(question_hit("Others: Alex, can you send it?"));
  ASSERT_EQ(t.llm.completion_requests().size(), 1u);
  // The user's name is put into the instructions in quotes, so the model can judge whether the
  // question is meant for that person.
  EXPECT_NE(t.llm.completion_requests()[0].system_text().find("\"Alex\""), std::string::npos);
  json notes = t.notes();
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0]["category"], "question");
  EXPECT_EQ(notes[0]["label"], "Question for you");
  EXPECT_EQ(notes[0]["source"], "live");
  EXPECT_EQ(t.audit("question_alert").size(), 1u);

  // At 29 s the hit is dropped and at 29 + 2 = 31 s it goes through, so the cooldown ends
  // somewhere between the two.
  t.now = t.now + 29;
  t.st().capture->handle_trigger(question_hit("Others: and the other one?"));
  EXPECT_EQ(t.llm.completion_requests().size(), 1u) << "dropped within the cooldown, before the model";
  t.now = t.now + 2;
  t.st().capture->handle_trigger(question_hit("Others: Alex, and the slides?"));
  EXPECT_EQ(t.llm.completion_requests().size(), 2u);

  json polled = t.answer("GET", "/recording/status");
  ASSERT_EQ(polled["alerts"].size(), 2u);
  // The alert carries the note's id, so a client can find the note that belongs to it. The older
  // alert comes first.
  EXPECT_EQ(polled["alerts"][0],
            (json{{"kind", "question"}, {"note_id", notes[0]["id"]}, {"text", "Can you send it?"}}));
  EXPECT_FALSE(t.answer("GET", "/recording/status").contains("alerts"));

  // Not asked: no alert, and the cooldown does not start.
  t.now = t.now + 60;
  t.llm.push_reply(openai_replies::chat(R"({"asked": false})"));
  t.st().capture->handle_trigger(question_hit("Others: nice weather"));
  EXPECT_EQ(t.events("question_alert_rejected").size(), 1u);
  EXPECT_EQ(t.events("question_alert_rejected")[0]["fields"]["gated_line"], true);
  // The clock has not moved since the rejected question, so reaching the model here is what shows
  // that a rejection starts no cooldown.
  t.llm.push_reply(openai_replies::error(400, "bad request"));
  t.st().capture->handle_trigger(question_hit("Others: Alex?"));
  EXPECT_EQ(t.events("question_alert_llm_failed").size(), 1u);
  EXPECT_EQ(t.notes().size(), 2u);
  t.st().capture->handle_trigger(question_hit(" "));
  // The four requests are the two alerts, the rejected question and the failed call; the blank
  // excerpt adds none.
  EXPECT_EQ(t.llm.completion_requests().size(), 4u) << "an empty excerpt asks nothing";
}

TEST(Finalize, EarlyReturnsAskTheModelNothing) {
  // Everything that could follow a recording is switched on, so the exact comparison below also
  // shows that an empty transcript stops the work before any of those steps.
  TestApp t(true, [](AppConfig& c) {
    c.auto_summarize_sessions = true;
    c.diarization_enabled = c.diarization_auto = c.save_recordings = true;
  });
  json empty = t.st().capture->finalize("20260101-100000", "manual_stop", " \n ");
  EXPECT_EQ(empty, (json{{"tasks_imported", 0}, {"extraction", "skipped (empty transcript)"}}));

  TestApp no_llm(false, [](AppConfig& c) { c.auto_summarize_sessions = true; });
  json r = no_llm.st().capture->finalize("20260101-100000", "manual_stop", "You: we ship on Friday");
  EXPECT_EQ(r["extraction"],
            "skipped \xE2\x80\x94 no LLM configured (transcript saved; set an API key or a local model in Settings to "
            "auto-extract action items)");
  // Summaries are switched on here too, but without a model the step leaves no entry at all, not
  // even a skip.
  EXPECT_FALSE(r.contains("auto_summary"));

  // A recording that ended in error: the stop answers at once.
  recording::RecorderSetup broken;
  // The failure comes up only after the start request has been answered with 200, which is why the
  // test waits for the state "error" before it stops the recording.
  broken.transcriber_factory = [](const std::string&,
                                  const std::string&) -> std::unique_ptr<transcription::Transcriber> {
    throw std::runtime_error("no weights");
  };
  TestApp errored(true, {}, broken);
  ASSERT_EQ(errored.request("POST", "/recording/start", "{}").status, 200);
  ASSERT_TRUE(testing::wait_until([&] { return errored.answer("GET", "/recording/status")["state"] == "error"; },
                                  std::chrono::seconds(30)));
  Response stop = errored.request("POST", "/recording/stop");
  ASSERT_EQ(stop.status, 200) << stop.body;
  json answer = parse_json(stop.body);
  EXPECT_EQ(answer["extraction"], "skipped (recording ended with an error)");
  EXPECT_EQ(answer["tasks_imported"], 0);
  EXPECT_EQ(answer["status"], "done");
  // No background job was begun, so there is no id to poll; the answer is already final.
  EXPECT_FALSE(answer.contains("job_id"));
  EXPECT_EQ(errored.events("recording_errored").size(), 1u);
  EXPECT_EQ(errored.audit("recording_stop")[0]["errored"], true);
  for (TestApp* app : {&t, &no_llm, &errored}) EXPECT_EQ(app->llm.request_count(), 0u);
}

TEST(Finalize, SuggestionsLandOnTheBoardCleaned) {
  TestApp t(true, [](AppConfig& c) {
    c.task_tags = {"follow-up", "Decision"};
    c.mcp_servers = json::parse(R"([{"id": "jira", "command": "/no/such/server"}])");
  });
  mcp::ToolMeta meta;
  meta.name = "create_issue";
  t.st().mcp_tools->set_tools("jira", {meta});
  // A live capture of the session is already on the board.
  t.st().store->import_extraction(json::array({json{{"task", "Book the room"}}}), std::string("trigger:Action Item"),
                                  std::string("20260101-100000"));
  t.llm.push_reply(openai_replies::chat(dumps_compact(json::array({
      json{{"task", "Send the budget"}, {"tags", {"decision", "made-up"}}, {"suggested_tool", "CREATE_ISSUE"}},
      json{{"task", "Call the vendor"}, {"suggested_tool", "delete_everything"}},
  }))));
  json r =
      t.st().capture->finalize("20260101-100000", "manual_stop", "You: I send the budget\nOthers: call the vendor");
  EXPECT_EQ(r, (json{{"tasks_imported", 2}, {"extraction", "extracted 2 action item(s)"}}));
  auto sent = t.llm.completion_requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_NE(sent[0].body.find("I send the budget"), std::string::npos);
  EXPECT_NE(sent[0].system_text().find("create_issue"), std::string::npos);
  std::map<std::string, Task> by_text;
  // Keyed by text, so a task stored twice would collapse into one entry; three entries mean three
  // different tasks.
  for (const Task& task : t.st().store->all()) by_text[task.task] = task;
  ASSERT_EQ(by_text.size(), 3u);
  const Task& budget = by_text["Send the budget"];
  EXPECT_EQ(budget.source, "recording");
  EXPECT_EQ(budget.session_id, "20260101-100000");
  // "decision" passes because it matches the configured "Decision" in another letter case;
  // "made-up" is not in the configured list and is dropped.
  EXPECT_EQ(budget.tags, std::vector<std::string>{"decision"});
  EXPECT_EQ(ascii_lower(budget.suggested_tool), "create_issue") << "a listed tool, in any letter case";
  // A tool that is not among the listed ones is replaced by "none", so a name the model made up
  // does not reach the board.
  EXPECT_EQ(by_text["Call the vendor"].suggested_tool, "none");
  ASSERT_EQ(t.events("llm_extraction").size(), 1u);
  EXPECT_EQ(t.events("llm_extraction")[0]["fields"]["live_items"], 1);
  EXPECT_EQ(t.events("llm_extraction")[0]["fields"]["reason"], "manual_stop");
  EXPECT_EQ(t.audit("tasks_extracted")[0]["count"], 2);

  // A failing model: a text, the health signal, and nothing added.
  t.llm.set_default_reply(FakeReply::raw(503, "connection refused upstream"));
  json failed = t.st().capture->finalize("20260101-110000", "gap", "You: more work");
  EXPECT_EQ(failed["tasks_imported"], 0);
  EXPECT_TRUE(failed["extraction"].get<std::string>().starts_with("extraction failed: ")) << failed;
  EXPECT_TRUE(failed["extraction"].get<std::string>().ends_with(" (transcript saved)")) << failed;
  EXPECT_EQ(t.st().store->all().size(), 3u);
  EXPECT_EQ(t.events("llm_extraction")[1]["level"], "error");
}

TEST(PostRecording, EachStepBecomesAText) {
  const std::string sid = "20260101-100000";
  struct Case {
    const char* name;
    bool diar_auto, save_recordings, summaries, transcript, models_ready;
    bool diarize_fails;
    // An empty value means that the key must be missing from the result, which is different from a
    // step that reports a skip.
    std::optional<std::string> diarization, summary;
  };
  const std::string saving_off =
      "skipped \xE2\x80\x94 transcript saving is off (enable \xE2\x80\x9CSave transcripts\xE2\x80\x9D in Settings)";
  // The steps do not depend on each other's success: with the models missing, diarization is
  // skipped and the summary is still saved. With recordings off, diarization leaves no entry
  // although it is set to run by itself.
  const Case cases[] = {
      {"both", true, true, true, true, true, false, "2 speaker(s)", "saved"},
      {"recordings off", true, false, false, true, true, false, std::nullopt, std::nullopt},
      {"models missing", true, true, true, true, false, false, "skipped: models not downloaded", "saved"},
      {"diarization fails", true, true, false, true, true, true, "failed: worker crashed", std::nullopt},
      {"no transcript", false, true, true, false, true, false, std::nullopt, saving_off},
  };
  for (const auto& c : cases) {
    TestApp t(true, [&](AppConfig& cfg) {
      cfg.diarization_enabled = true;
      cfg.diarization_auto = c.diar_auto;
      cfg.save_recordings = c.save_recordings;
      cfg.auto_summarize_sessions = c.summaries;
      cfg.diarization_max_speakers = 3;
    });
    if (c.transcript) testing::write_text(t.data() / ("transcript-" + sid + ".txt"), "[10:00:00] You: hi\n");
    std::vector<std::string> calls;
    // The three hooks stand in for the real work and write down each call with its arguments, so
    // the order can be checked as well as the result.
    t.st().capture->post_recording().diarization_status = [&](const std::string& embedding) {
      calls.push_back("status " + embedding);
      return json{{"ok", true},
                  {"reason", c.models_ready ? json(nullptr) : json("models not downloaded")},
                  {"models_ready", c.models_ready}};
    };
    t.st().capture->post_recording().diarize_session = [&](const std::string& id, const std::string& engine,
                                                           const std::string& model, int speakers, const std::string&) {
      calls.push_back("diarize " + id + " " + engine + " " + model + " " + std::to_string(speakers));
      // The exception must end up as a text in the result; if it escaped finalize, the test would
      // fail here.
      if (c.diarize_fails) throw std::runtime_error("worker crashed");
      return 2;
    };
    t.st().capture->post_recording().generate_session_summary = [&](const std::string& id) {
      calls.push_back("summary " + id);
    };
    // An empty list is a valid answer with no tasks, so extraction succeeds and the post-recording
    // steps go on.
    t.llm.push_reply(openai_replies::chat("[]"));
    json r = t.st().capture->finalize(sid, "manual_stop", "You: hi");
    EXPECT_EQ(r.contains("auto_diarization"), c.diarization.has_value()) << c.name << r;
    if (c.diarization) {
      EXPECT_EQ(r["auto_diarization"], *c.diarization) << c.name;
    }
    EXPECT_EQ(r.contains("auto_summary"), c.summary.has_value()) << c.name << r;
    if (c.summary) {
      EXPECT_EQ(r["auto_summary"], *c.summary) << c.name;
    }
    // The models are checked first, then diarization runs, and the summary comes last. The 3 is
    // diarization_max_speakers from above, passed on as the speaker count.
    if (c.diarization == "2 speaker(s)") {
      EXPECT_EQ(calls, (std::vector<std::string>{"status titanet_en", "diarize " + sid + " whisper small.en 3",
                                                 "summary " + sid}));
    }
  }

  // A refused summary is a skip with the refusal's text; any other failure is a failure.
  TestApp t(true, [](AppConfig& cfg) { cfg.auto_summarize_sessions = true; });
  testing::write_text(t.data() / ("transcript-" + sid + ".txt"), "[10:00:00] You: hi\n");
  t.st().capture->post_recording().generate_session_summary = [](const std::string&) {
    // An HttpError is read as a refusal and gives "skipped: " with its text, while the plain
    // runtime_error further down gives "failed: ".
    throw HttpError(409, "no usable model");
  };
  json refused;
  // Called without finalize, so the result holds just what the post-recording steps write into the
  // object passed in.
  t.st().capture->run_post_recording(sid, refused);
  EXPECT_EQ(refused["auto_summary"], "skipped: no usable model");
  t.st().capture->post_recording().generate_session_summary = [](const std::string&) {
    throw std::runtime_error("disk full");
  };
  json failed;
  t.st().capture->run_post_recording(sid, failed);
  EXPECT_EQ(failed["auto_summary"], "failed: disk full");
  json no_session;
  t.st().capture->run_post_recording("", no_session);
  // Without a session id nothing is written, so the value stays null and does not even become an
  // empty object.
  EXPECT_TRUE(no_session.is_null());
}

TEST(SegmentFinalize, RunsOnThePoolAndWhatShutdownDropsIsLogged) {
  TestApp t;
  t.llm.set_default_reply(openai_replies::chat(R"([{"task": "Ship it"}])"));
  recording::SegmentInfo info;
  info.session_id = "20260101-100000";
  info.new_session_id = "20260101-101000";
  info.reason = "gap";
  info.dropped_samples = 0;
  info.text = "You: we ship it";
  // Returns before the finalisation is done, since the work goes to the pool; the end is seen
  // through the logged event.
  t.st().capture->handle_segment(info);
  ASSERT_TRUE(
      testing::wait_until([&] { return !t.events("segment_finalize_done").empty(); }, std::chrono::seconds(30)));
  json done = t.events("segment_finalize_done")[0]["fields"];
  EXPECT_EQ(done["old_sid"], info.session_id);
  EXPECT_EQ(done["ok"], true);
  EXPECT_EQ(done["tasks"], 1);
  EXPECT_EQ(t.events("session_rollover_fired")[0]["fields"]["new_sid"], info.new_session_id);
  EXPECT_EQ(t.events("pcm_boundary_continuity")[0]["fields"]["dropped_samples"], 0);
  // The tasks belong to the session that has just closed, not to the new one that follows it.
  EXPECT_EQ(t.st().store->all()[0].session_id, info.session_id);

  // The worker busy: two more wait, and the shutdown drops and names them.
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  // Holds the worker until the gate opens. The job has its own copy of the shared future, so it
  // does not depend on the test's variable staying alive.
  t.st().capture->segment_pool().submit([gate] { gate.wait(); });
  info.session_id = "20260101-101000";
  t.st().capture->handle_segment(info);
  info.session_id = "20260101-102000";
  t.st().capture->handle_segment(info);
  // The gate is still closed here, so the shutdown must come back without waiting for the running
  // job; if it waited, the test would hang, because the release comes only afterwards.
  t.app->run_shutdown();
  // Lets the blocked job end, so that the pool's thread can finish before the application is
  // destroyed.
  release.set_value();
  std::vector<std::string> dropped;
  for (const json& e : t.events("segment_finalize_dropped")) dropped.push_back(e["fields"]["old_sid"]);
  EXPECT_EQ(dropped, (std::vector<std::string>{"20260101-101000", "20260101-102000"}));
  // The one start is from the first segment; the two dropped ones never began.
  EXPECT_EQ(t.events("segment_finalize_started").size(), 1u);
}

TEST(RecorderHealth, OutagesAreLoggedOnceAndDeafnessAfterAMinute) {
  testing::TempDir dir;
  DiagLog diag(dir.path());
  // Builds the part of a status answer that the health tick is given here, with each error either
  // null or an object.
  auto status = [](const char* state, bool mic, bool sys) {
    json s{
        {"state", state}, {"session_id", "20260101-100000"}, {"mic_error", nullptr}, {"system_audio_error", nullptr}};
    if (mic) s["mic_error"] = json{{"kind", "mic_unavailable"}, {"message", "m"}, {"detail", "unplugged"}};
    if (sys) s["system_audio_error"] = json{{"kind", "system_audio_lost"}, {"message", "s"}};
    return s;
  };
  struct Tick {
    double at;
    const char* state;
    bool mic, sys;
  };
  // A 55 s outage; one of 60 s and more that also loses the system audio for a while; a stop
  // during an outage; a recording that starts without its microphone.
  const Tick ticks[] = {
      {0, "recording", false, false},  {10, "recording", true, false},  {40, "recording", true, false},
      {65, "recording", true, false},  {75, "recording", false, false}, {100, "recording", true, true},
      {150, "recording", true, true},  {160, "recording", true, false}, {170, "recording", true, false},
      {180, "recording", true, false}, {190, "idle", false, false},     {200, "recording", true, false},
  };
  // Carried from tick to tick: it remembers the running outage, so a lasting error is logged once
  // and its length can be measured.
  RecorderHealthState state;
  for (const auto& t : ticks) {
    json s = status(t.state, t.mic, t.sys);
    // The status comes through a callable and the time as a number, so the test needs neither a
    // recorder nor a real clock.
    recorder_health_tick(
        state, [&] { return s; }, 1000 + t.at, diag);
  }
  // The exception must not leave the tick; it is logged as the last event in the list below.
  recorder_health_tick(
      state, []() -> json { throw std::runtime_error("status failed"); }, 1300, diag);
  std::vector<std::string> seen;
  for (const auto& e : fs::directory_iterator(dir.path())) {
    for (const json& l : testing::json_lines(e.path())) {
      std::string name = l["event"];
      // The length is added to this name only, so the comparison also proves at which tick
      // deafness was declared.
      if (name == "recording_deaf") name += " " + std::to_string(l["fields"]["seconds"].get<int>());
      seen.push_back(name);
    }
  }
  // The first outage starts at 10 and is last seen at 65, so only its loss and recovery appear.
  // The second starts at 100 and reaches 60 s at 160, which gives one "deaf" entry that 170 and
  // 180 do not repeat. Going idle at 190 logs no recovery, and the loss at 200 counts as new. The
  // system audio's return at 160 is not logged.
  EXPECT_EQ(seen,
            (std::vector<std::string>{"recording_mic_unavailable", "recording_mic_recovered",
                                      "recording_mic_unavailable", "recording_system_audio_lost", "recording_deaf 60",
                                      "recording_mic_unavailable", "recorder_health_error"}));
}

}  // namespace
}  // namespace brelvo
