// The Graph executors through `dispatch` on approved tasks, posting to the fake Graph: dry runs
// post nothing, live runs post exactly the members that are set, failures say what to do.
#include "executors/graph_executors.h"
#include "graph_test_util.h"
#include "support/scoped_env.h"
#include "tasks/queue_store.h"

#include <gmock/gmock.h>

namespace brelvo::testing {
namespace {

// Puts tasks through a queue on disk (import, arguments, approval, claim), dispatches them to the
// Graph executors, and checks both the returned record and what the fake Graph received. The
// fixture signs in one account, "acct", before a test starts and hands its auth flow to the
// executors through a shared slot, so a test can clear the flow under them. The scope test builds
// the same pieces by hand, because it needs two flows over one token store and a clock it can
// move.
class GraphExecutors : public ::testing::Test {
 protected:
  void SetUp() override {
    flow_ = std::make_shared<GraphAuthFlow>(fake_config(ms_), file_store(dir_));
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs against an
    // account without tokens.
    ASSERT_TRUE(sign_in(*flow_, "acct")["ok"].get<bool>());
    slot_->set(flow_);
  }
  // Takes the suggestion by value because the body edits it: a missing name is filled in and the
  // arguments are cut out. The task is read back after the approval, so the caller gets its final
  // stored form.
  Task add(json suggestion) {
    if (!suggestion.contains("task")) suggestion["task"] = "Task " + std::to_string(++count_);
    // A null here means that no arguments were given. An empty object is different: it would still
    // be written to the task.
    json arguments = suggestion.value("tool_arguments", json());
    suggestion.erase("tool_arguments");
    auto added = store_.import_extraction(json::array({suggestion}));
    // The arguments are stored as an edit after the import, which saw the suggestion without them.
    // at(0) throws if the import added nothing, so a rejected suggestion ends the test at this
    // point.
    if (!arguments.is_null()) store_.update_fields(added.at(0).id, json{{"tool_arguments", arguments}});
    store_.set_status(added.at(0).id, TaskStatus::approved);
    return *store_.get(added.at(0).id);
  }
  // Each run gets a new registry, with the defaults and the Graph executors built for the same
  // mode. They all hold the same slot_, which is how a later slot_->set reaches them.
  ExecutorRegistry registry(bool dry_run) {
    ExecutorRegistry r = ExecutorRegistry::defaults(dry_run);
    for (auto& e : make_graph_executors(dry_run, slot_)) r.register_executor(e);
    return r;
  }
  // dispatch works on a claim, not on a task id, so dry runs claim their task as well. A task has
  // to be approved by add before it comes here.
  json run(const Task& t, bool dry_run) {
    auto claim = store_.claim_execution(t.id);
    return dispatch(store_, claim, registry(dry_run));
  }
  // The ExecutionError of a live run: (message, details).
  std::pair<std::string, json> failure(const Task& t) {
    // Only ExecutionError is turned into a result; another exception type leaves this method and
    // fails the test.
    try {
      run(t, false);
    } catch (const ExecutionError& e) {
      return {e.what(), e.details};
    }
    // ADD_FAILURE is used because a fatal assertion can't stand in a function that returns a
    // value.
    ADD_FAILURE() << "the live run succeeded";
    return {};
  }

  // Members are built in this order: store_ takes its path from dir_ and env_ takes its URL from
  // ms_, so both must stay below them. Destruction runs in reverse, so the fake and the folder
  // outlive what uses them.
  TempDir dir_;
  FakeMicrosoft ms_;
  std::shared_ptr<GraphAuthFlow> flow_;
  std::shared_ptr<GraphAuthSlot> slot_ = std::make_shared<GraphAuthSlot>();
  QueueStore store_{dir_ / "queue.json"};
  ScopedEnv env_{"BRELVO_GRAPH_BASE", std::optional<std::string>(ms_.graph_base())};
  int count_ = 0;
};

TEST_F(GraphExecutors, DryRunsPreviewAndPostNothing) {
  // With nothing but the tool set, a dry run still succeeds and puts the gap into its preview
  // text. The live run of a task without a recipient is refused, as FailuresSayWhatToDo checks.
  Task bare = add({{"suggested_tool", "graph.email"}});
  json record = run(bare, true);
  EXPECT_EQ(record["status"], "dry_run");
  EXPECT_EQ(record["tool"], "graph.email");
  EXPECT_EQ(record["would"], "create a draft email (no recipient — review first)");
  EXPECT_EQ(record["note"], "creates a DRAFT — you review and send it yourself in Outlook");

  // No tool_arguments here, so the draft is filled from the task itself: the recipient from owner,
  // the body from suggested_action and the subject from the task name.
  Task reply = add({{"task", "Send the minutes"},
                    {"suggested_tool", "graph.email"},
                    {"owner", "bo@example.com"},
                    {"suggested_action", "Share the notes"},
                    {"link", "message://%3Cabc%40mail.example%3E"}});
  record = run(reply, true);
  EXPECT_EQ(record["would"], "create a draft email to bo@example.com in Outlook");
  EXPECT_EQ(record["to"], json({"bo@example.com"}));
  EXPECT_EQ(record["body"], "Share the notes");
  EXPECT_EQ(record["subject"], "Send the minutes");
  EXPECT_EQ(record["cc"], json::array());
  // The link's %3Cabc%40mail.example%3E decodes to the id in angle brackets, and the record holds
  // it without them.
  EXPECT_EQ(record["reply_to_id"], "abc@mail.example");

  Task event = add({{"suggested_tool", "graph.calendar"}, {"tool_arguments", {{"title", "Sync"}}}});
  record = run(event, true);
  EXPECT_EQ(record["would"], "create calendar event 'Sync' at (no start time — review first)");
  EXPECT_EQ(record["start"], nullptr);
  // Covers the three dry runs together: no request of any kind reached Graph.
  EXPECT_TRUE(ms_.graph_requests().empty());
  EXPECT_EQ(ms_.requests_to("/common/oauth2/v2.0/token").size(), 1u);  // the sign-in's only
}

TEST_F(GraphExecutors, LiveDraftAndEventPostOnlyWhatIsSet) {
  Task mail =
      add({{"suggested_tool", "graph.email"},
           {"instance_id", "acct"},
           {"tool_arguments", {{"to", "a@example.com, b@example.com"}, {"subject", "Minutes"}, {"body", "Here"}}}});
  json record = run(mail, false);
  EXPECT_EQ(record["status"], "done");
  EXPECT_EQ(record["result"], "draft to a@example.com, b@example.com created in Outlook");
  EXPECT_EQ(record["sent"], false);
  EXPECT_TRUE(record["draft_id"].is_string());
  EXPECT_TRUE(record["web_link"].get<std::string>().starts_with("https://outlook.example/"));
  auto drafts = ms_.posted("/v1.0/me/messages");
  ASSERT_EQ(drafts.size(), 1u);
  // The whole body is compared, so an extra member such as an empty ccRecipients would fail. A
  // "to" given as one string stays one recipient entry, commas included.
  EXPECT_EQ(drafts[0], json::parse(R"({"subject": "Minutes", "body": {"contentType": "Text", "content": "Here"},
      "toRecipients": [{"emailAddress": {"address": "a@example.com, b@example.com"}}]})"));

  // A list gives one recipient per entry and drops blank ones: "a@x", " ", "b@x" leaves two. The
  // fake keeps earlier posts, so this draft is drafts[1].
  Task with_cc = add({{"task", "Other"},
                      {"suggested_tool", "graph.email"},
                      {"instance_id", "acct"},
                      {"tool_arguments", {{"to", {"a@x", " ", "b@x"}}, {"cc", {"c@x"}}}}});
  run(with_cc, false);
  drafts = ms_.posted("/v1.0/me/messages");
  ASSERT_EQ(drafts.size(), 2u);
  EXPECT_EQ(drafts[1]["toRecipients"].size(), 2u);
  EXPECT_EQ(drafts[1]["ccRecipients"], json::parse(R"([{"emailAddress": {"address": "c@x"}}])"));

  Task event = add({{"task", "Plan"},
                    {"suggested_tool", "graph.calendar"},
                    {"instance_id", "acct"},
                    {"tool_arguments", {{"title", "Planning"}, {"start", "1700000000"}}}});
  record = run(event, false);
  EXPECT_EQ(record["result"], "event 'Planning' created");
  EXPECT_TRUE(record["event_id"].is_string());
  auto events = ms_.posted("/v1.0/me/events");
  ASSERT_EQ(events.size(), 1u);
  // Without an end, the event lasts one hour: 1700000000 is 22:13:20 UTC, so it ends at 23:13:20.
  // The start may be a string of epoch seconds, as here, or a number, as in the next event.
  EXPECT_EQ(events[0], json::parse(R"({"subject": "Planning",
      "start": {"dateTime": "2023-11-14T22:13:20", "timeZone": "UTC"},
      "end": {"dateTime": "2023-11-14T23:13:20", "timeZone": "UTC"}})"));

  // There is no title argument, so the subject falls back to the task name, and the task's context
  // becomes the event body.
  Task full = add(
      {{"task", "Full"},
       {"context", "from the meeting"},
       {"suggested_tool", "graph.calendar"},
       {"instance_id", "acct"},
       {"tool_arguments", {{"start", 1700000000}, {"end", 1700000900}, {"location", "Lab"}, {"attendees", "d@x"}}}});
  run(full, false);
  events = ms_.posted("/v1.0/me/events");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1]["subject"], "Full");
  // The given end wins over the one-hour default: 1700000900 is 900 seconds after the start, so
  // 22:13:20 becomes 22:28:20.
  EXPECT_EQ(events[1]["end"]["dateTime"], "2023-11-14T22:28:20");
  EXPECT_EQ(events[1]["location"], json({{"displayName", "Lab"}}));
  EXPECT_EQ(events[1]["body"], json({{"contentType", "Text"}, {"content", "from the meeting"}}));
  EXPECT_EQ(events[1]["attendees"], json::parse(R"([{"emailAddress": {"address": "d@x"}, "type": "required"}])"));
  for (const auto& r : ms_.graph_requests()) EXPECT_EQ(r.headers.at("content-type"), "application/json");
}

// Two flows share one token store and one clock. The first signs in with read scopes, the second
// finds those tokens under the same account, and a later sign-in through the second replaces the
// grant.
TEST(GraphScopes, AnOlderReadOnlyGrantRefreshesWithItsOwnScopeAndASignInCuresItsWrites) {
  TempDir dir;
  FakeMicrosoft ms;
  ManualClock clock;
  ScopedEnv env{"BRELVO_GRAPH_BASE", std::optional<std::string>(ms.graph_base())};
  auto store = file_store(dir);
  GraphOAuthConfig old_config = fake_config(ms);
  old_config.scopes = {"User.Read", "Mail.Read", "Calendars.Read", "Chat.Read", "offline_access"};
  GraphAuthFlow old_flow(old_config, store, {}, clock.fn());
  ASSERT_TRUE(sign_in(old_flow, "acct")["ok"].get<bool>());

  // Today's flow asks for the write scopes, but the older grant refreshes with what it holds:
  // the fake refuses a refresh that asks for more.
  auto flow = std::make_shared<GraphAuthFlow>(fake_config(ms), store, TokenPoster{}, clock.fn());
  // Two hours on the clock are enough for the stored access token to need a refresh; the second
  // token call below confirms that one took place.
  clock.advance(7200);
  ASSERT_TRUE(flow->access_token("acct").has_value());
  auto token_calls = ms.requests_to("/common/oauth2/v2.0/token");
  ASSERT_EQ(token_calls.size(), 2u);
  EXPECT_EQ(token_calls[1].params.at("grant_type"), "refresh_token");
  EXPECT_EQ(token_calls[1].params.at("scope"), "User.Read Mail.Read Calendars.Read Chat.Read offline_access");

  auto slot = std::make_shared<GraphAuthSlot>();
  slot->set(flow);
  QueueStore queue{dir / "queue.json"};
  ExecutorRegistry registry = ExecutorRegistry::defaults(false);
  for (auto& e : make_graph_executors(false, slot)) registry.register_executor(e);
  // Repeats the fixture's add and run for this queue. The suggestion is const, and operator[] on a
  // const json requires the key to exist, so a suggestion passed here must contain tool_arguments.
  auto run = [&](const json& suggestion) {
    auto added = queue.import_extraction(json::array({suggestion}));
    queue.update_fields(added.at(0).id, json{{"tool_arguments", suggestion["tool_arguments"]}});
    queue.set_status(added.at(0).id, TaskStatus::approved);
    auto claim = queue.claim_execution(added.at(0).id);
    return dispatch(queue, claim, registry);
  };
  json mail{{"task", "Send minutes"},
            {"suggested_tool", "graph.email"},
            {"instance_id", "acct"},
            {"tool_arguments", {{"to", "a@example.com"}, {"subject", "Minutes"}}}};
  try {
    run(mail);
    ADD_FAILURE() << "a draft went through on a read-only grant";
  } catch (const ExecutionError& e) {
    // An exact comparison: the details hold the sign-in flag and nothing else.
    EXPECT_EQ(e.details, json({{"needs_auth", true}}));
  }

  // A new sign-in asks for the write scopes and the draft and an event go through.
  json started = flow->start("acct");
  // Only the authorize URL of this start is looked at; the helper below carries out the sign-in.
  EXPECT_EQ(query_param(started["authorize_url"], "scope"),
            "User.Read Mail.ReadWrite Calendars.ReadWrite Chat.Read offline_access");
  ASSERT_TRUE(sign_in(*flow, "acct")["ok"].get<bool>());
  // Another name makes this a second task, apart from the one whose run failed.
  mail["task"] = "Send minutes again";
  EXPECT_EQ(run(mail)["status"], "done");
  json event{{"task", "Plan"},
             {"suggested_tool", "graph.calendar"},
             {"instance_id", "acct"},
             {"tool_arguments", {{"title", "Planning"}, {"start", "1700000000"}}}};
  EXPECT_EQ(run(event)["status"], "done");
  // A single draft in total means that the refused attempt left none behind.
  EXPECT_EQ(ms.posted("/v1.0/me/messages").size(), 1u);
  EXPECT_EQ(ms.posted("/v1.0/me/events").size(), 1u);
}

TEST_F(GraphExecutors, FailuresSayWhatToDo) {
  // The cases also fix the order of the checks. The first has neither a recipient nor a signed-in
  // account, and the recipient is what gets reported, so arguments are checked before the sign-in.
  // A start of "tomorrow" is reported like a missing one.
  struct Case {
    json suggestion;
    std::string message;
    bool needs_auth;
  } cases[] = {
      {{{"suggested_tool", "graph.email"}, {"instance_id", "nobody"}},
       "no recipient for the email — use 'Review args' to set one first",
       false},
      {{{"suggested_tool", "graph.calendar"}, {"instance_id", "acct"}, {"tool_arguments", {{"start", "tomorrow"}}}},
       "no start time for the event — use 'Review args' to set one first",
       false},
      {{{"suggested_tool", "graph.email"}, {"owner", "bo@x"}}, "task has no source account to act as", false},
      {{{"suggested_tool", "graph.email"}, {"owner", "bo@x"}, {"instance_id", "nobody"}},
       "not signed in to Microsoft",
       true},
  };
  for (const auto& c : cases) {
    auto [message, details] = failure(add(c.suggestion));
    EXPECT_EQ(message, c.message) << c.suggestion.dump();
    EXPECT_EQ(details.value("needs_auth", false), c.needs_auth) << c.suggestion.dump();
  }
  // A 403 from Graph is reported as an expired sign-in with the needs_auth flag. The 500 below
  // keeps its status and response text in the message and sets no flag, since signing in again
  // would not help.
  ms_.fail_graph(403);
  auto [message, details] =
      failure(add({{"suggested_tool", "graph.email"}, {"owner", "bo@x"}, {"instance_id", "acct"}}));
  EXPECT_EQ(message, "Microsoft sign-in expired — sign in again");
  EXPECT_EQ(details, json({{"needs_auth", true}}));
  ms_.fail_graph(500);
  std::tie(message, details) =
      failure(add({{"task", "T500"}, {"suggested_tool", "graph.email"}, {"owner", "bo@x"}, {"instance_id", "acct"}}));
  EXPECT_THAT(message, ::testing::StartsWith("Graph write failed (500) {\"error\""));
  EXPECT_FALSE(details.value("needs_auth", false));
  // The refused writes did reach the fake, but posted() doesn't count them, so the list is still
  // empty after all the failures.
  EXPECT_TRUE(ms_.posted("/v1.0/me/messages").empty());

  // An empty slot is how the executors see an app that isn't configured. This step comes last
  // because nothing puts the flow back.
  slot_->set(nullptr);
  std::tie(message, details) =
      failure(add({{"task", "Unset"}, {"suggested_tool", "graph.email"}, {"owner", "bo@x"}, {"instance_id", "acct"}}));
  EXPECT_EQ(message, "Microsoft app not configured");
}

}  // namespace
}  // namespace brelvo::testing
