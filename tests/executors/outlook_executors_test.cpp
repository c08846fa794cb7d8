// The local mail and calendar executors through `dispatch` on approved tasks of a real queue.json:
// previews, live runs on this platform (no writers), and live runs with scripted writers.
#include "executors/outlook_executors.h"
#include "common/clock.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <chrono>

namespace brelvo {
namespace {

using testing::TempDir;

// Stands in for the mail app: the test sets the answers, and the writer keeps count of the probes
// and the drafts it accepted.
struct ScriptedMailWriter : MailWriter {
  Availability availability{true, "Mail is scriptable"};
  std::string fail;  // non-empty: `send` throws it
  int probes = 0;
  std::vector<EmailDraft> sent;
  Availability available() override {
    ++probes;
    return availability;
  }
  json send(const EmailDraft& draft) override {
    // Throws before the draft is stored, so `sent` holds successful sends alone.
    if (!fail.empty()) throw std::runtime_error(fail);
    sent.push_back(draft);
    // These keys end up in the execution record, where the live test looks for them.
    return {{"sent", true}, {"to", draft.to}};
  }
};

// Calendar counterpart of the mail writer, with the same order: a scripted failure comes before
// anything is stored.
struct ScriptedCalendarWriter : CalendarWriter {
  Availability availability{true, "calendar access granted"};
  std::string fail;
  int probes = 0;
  std::vector<EventSpec> created;
  Availability available() override {
    ++probes;
    return availability;
  }
  json create_event(const EventSpec& spec) override {
    if (!fail.empty()) throw std::runtime_error(fail);
    created.push_back(spec);
    // The fixed event id lets the test see that the writer's answer reaches the record unchanged.
    return {{"created", true}, {"event_id", "EV-1"}, {"title", spec.title}};
  }
};

class OutlookExecutorsTest : public ::testing::Test {
 protected:
  // An approved task of `tool` from `suggestion` (its task text, owner, link...) with `arguments`.
  std::string add(const std::string& tool, json suggestion, const json& arguments = nullptr) {
    // The suggestion is a copy, so it may be changed. Callers may pass `{}`, which is a null value
    // here; this assignment turns it into an object, so it must come before the `contains` check.
    suggestion["suggested_tool"] = tool;
    if (!suggestion.contains("task")) suggestion["task"] = "Follow up";
    // A source of its own keeps equal task texts apart.
    auto added = store_.import_extraction(json::array({suggestion}), "test-" + std::to_string(++count_));
    std::string id = added.at(0).id;
    // Reviewed arguments are stored while the task is not yet approved; null stands for none
    // given.
    if (!arguments.is_null()) store_.update_fields(id, json{{"tool_arguments", arguments}});
    store_.set_status(id, TaskStatus::approved);
    return id;
  }

  json run(const std::string& id, const ExecutorRegistry& registry) {
    // Held in a local so that the claim lasts for the whole dispatch.
    auto claim = store_.claim_execution(id);
    return dispatch(store_, claim, registry);
  }

  // The registry an execution request builds on this platform.
  static ExecutorRegistry registry(bool dry_run, std::string_view platform = "linux") {
    ExecutorRegistry r = ExecutorRegistry::defaults(dry_run);
    // The platform is a plain text argument, so the macOS and Windows branches can be tested on
    // another system. These executors are added to the default registry.
    for (auto& e : make_outlook_executors(dry_run, platform)) r.register_executor(e);
    return r;
  }

  // Builds new executors around the fixture's shared writers, so a test can change a writer
  // between runs and read what it collected afterwards.
  ExecutorRegistry scripted(bool dry_run) {
    ExecutorRegistry r = ExecutorRegistry::defaults(dry_run);
    r.register_executor(std::make_shared<OutlookEmailExecutor>(dry_run, json::object(), mail_));
    r.register_executor(std::make_shared<OutlookCalendarExecutor>(dry_run, json::object(), calendar_));
    return r;
  }

  // The failure of a live dispatch.
  ExecutionError failure(const std::string& id, const ExecutorRegistry& r) {
    try {
      run(id, r);
    } catch (const ExecutionError& e) {
      // The copy carries the details as well as the message, which the permission checks need.
      return e;
    }
    ADD_FAILURE() << "no failure";
    return ExecutionError("");
  }

  TempDir dir_;
  QueueStore store_{dir_ / "queue.json"};
  // Numbers the import sources, so repeated suggestions with the default text still become
  // separate tasks.
  int count_ = 0;
  std::shared_ptr<ScriptedMailWriter> mail_ = std::make_shared<ScriptedMailWriter>();
  std::shared_ptr<ScriptedCalendarWriter> calendar_ = std::make_shared<ScriptedCalendarWriter>();
};

TEST_F(OutlookExecutorsTest, EmailPreviews) {
  // Ten characters over the subject limit: 130 go in and the first 120 must come out.
  const std::string long_text(130, 'x');
  struct Case {
    std::string name;
    json suggestion;
    json arguments;
    json expected;  // keys of the record to compare
  };
  const std::vector<Case> cases = {
      {"the owner is the recipient when no `to` is set",
       {{"task", "Send the notes"}, {"owner", "dana@example.com"}, {"suggested_action", "Mail Dana the notes"}},
       nullptr,
       {{"would", "send email to dana@example.com"},
        {"to", {"dana@example.com"}},
        {"cc", json::array()},
        {"subject", "Send the notes"},
        {"body", "Mail Dana the notes"},
        {"reply_to_id", nullptr}}},
      {"one text with a comma is one recipient",
       {{"task", "Send the deck"}, {"owner", "dana@example.com"}},
       {{"to", "a@example.com, b@example.com"}, {"cc", {"c@example.com", " "}}, {"subject", "Deck"}, {"body", "Here"}},
       {{"would", "send email to a@example.com, b@example.com"},
        {"to", {"a@example.com, b@example.com"}},
        {"cc", {"c@example.com"}},
        {"subject", "Deck"},
        {"body", "Here"}}},
      {"a list of recipients, blanks dropped",
       {{"task", "Invite"}},
       {{"to", {"a@example.com", "", "b@example.com"}}},
       {{"would", "send email to a@example.com, b@example.com"}, {"to", {"a@example.com", "b@example.com"}}}},
      {"the Message-ID of a message:// link",
       {{"task", "Answer Ana"}, {"owner", "ana@example.com"}, {"link", "message://%3Cabc%40example.com%3E"}},
       nullptr,
       {{"reply_to_id", "abc@example.com"}, {"body", "Answer Ana"}}},
      {"a reviewed reply_to_id wins over the link",
       {{"task", "Answer Ana"}, {"owner", "ana@example.com"}, {"link", "message://%3Cabc%40example.com%3E"}},
       {{"reply_to_id", "<given@example.com>"}},
       {{"reply_to_id", "<given@example.com>"}}},
      {"no recipient at all",
       {{"task", long_text}},
       nullptr,
       {{"would", "send email (no recipient set — review first)"},
        {"to", json::array()},
        {"subject", long_text.substr(0, 120)}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A dry run, so no mail layer is needed and a missing recipient shows up as a hint in `would`
    // instead of an error.
    json record = run(add("outlook.email", c.suggestion, c.arguments), registry(true));
    EXPECT_EQ(record["tool"], "outlook.email");
    EXPECT_EQ(record["status"], "dry_run");
    EXPECT_EQ(record["dry_run"], true);
    // Just the keys a case lists are compared, so each case can stay with the rule it is about.
    for (const auto& [key, value] : c.expected.items()) EXPECT_EQ(record[key], value) << key;
  }
}

TEST_F(OutlookExecutorsTest, CalendarPreviews) {
  const double start = 1700000000.0;
  // Formatted with the same local-time helper instead of a fixed text, so the expectation holds in
  // any time zone.
  const std::string at =
      local_format(std::chrono::system_clock::from_time_t(static_cast<std::time_t>(start)), "%Y-%m-%d %H:%M");
  struct Case {
    std::string name;
    json suggestion;
    json arguments;
    json expected;
  };
  // A start may be a number or numeric text: "1700000000" becomes 1700000000.0. Text that is not a
  // number, or a value as large as 1e300, becomes 0.0, which stands for no start, and the preview
  // asks for a review. The title falls back to the task text and the body to the context. A
  // missing end is null; the given one, 1700001800, is half an hour after the start.
  const std::vector<Case> cases = {
      {"a start as numeric text",
       {{"task", "Plan the review"}, {"context", "Q3 numbers"}},
       {{"title", "Review"}, {"start", "1700000000"}, {"attendees", "a@example.com, b@example.com"}},
       {{"would", "create calendar event 'Review' at " + at},
        {"title", "Review"},
        {"start", start},
        {"end", nullptr},
        {"location", ""},
        {"body", "Q3 numbers"},
        {"attendees", {"a@example.com, b@example.com"}}}},
      {"a start as a number, with an end",
       {{"task", "Plan the review"}},
       {{"start", start}, {"end", start + 1800}, {"location", "Room 4"}, {"body", "Agenda"}},
       {{"would", "create calendar event 'Plan the review' at " + at},
        {"start", start},
        {"end", start + 1800},
        {"location", "Room 4"},
        {"body", "Agenda"}}},
      {"a written date counts as missing",
       {{"task", "Plan the review"}},
       {{"start", "next Tuesday 3pm"}},
       {{"would", "create calendar event 'Plan the review' at (no start time set — review first)"}, {"start", 0.0}}},
      {"a start no calendar can show counts as missing",
       {{"task", "Plan the review"}},
       {{"start", 1e300}},
       {{"would", "create calendar event 'Plan the review' at (no start time set — review first)"}, {"start", 0.0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json record = run(add("outlook.calendar", c.suggestion, c.arguments), registry(true));
    EXPECT_EQ(record["tool"], "outlook.calendar");
    EXPECT_EQ(record["status"], "dry_run");
    for (const auto& [key, value] : c.expected.items()) EXPECT_EQ(record[key], value) << key;
  }
}

TEST_F(OutlookExecutorsTest, LiveRunsOnThisPlatformFailWithTheFactoryMessage) {
  struct Case {
    std::string tool;
    json suggestion;
    json arguments;
    std::string message;
  };
  // The last two cases lack a recipient or a usable start. On linux they would fail anyway, so
  // their messages prove that the task is checked before the platform is considered.
  const std::vector<Case> cases = {
      {"outlook.email", {{"owner", "dana@example.com"}}, nullptr, "local Outlook send is not supported on linux yet"},
      {"outlook.calendar", {}, {{"start", "1700000000"}}, "local Outlook event creation is not supported on linux yet"},
      // The task's own faults come first.
      {"outlook.email", {}, nullptr, "no recipient for the email — use 'Review args' to set one before sending"},
      {"outlook.calendar",
       {},
       {{"start", "next Tuesday 3pm"}},
       "no start time for the event — use 'Review args' to set one first"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    ExecutionError e = failure(add(c.tool, c.suggestion, c.arguments), registry(false));
    EXPECT_EQ(std::string(e.what()), c.message);
    // Signing in or granting access would not help on an unsupported platform, so the failure must
    // not ask for it.
    EXPECT_FALSE(e.details.contains("needs_auth"));
  }
  // The macOS and Windows layers are reached and answer that they are not available.
  ExecutionError mac = failure(add("outlook.email", {{"owner", "dana@example.com"}}), registry(false, "darwin"));
  // The message is a fixed opening followed by the reason the layer gives for not being available.
  EXPECT_EQ(std::string(mac.what()),
            "can't send via the local mail app: the osascript runner is not part of this build");
  EXPECT_EQ(mac.details["needs_auth"], true);
  ExecutionError win = failure(add("outlook.calendar", {}, {{"start", 1700000000}}), registry(false, "win32"));
  EXPECT_EQ(std::string(win.what()),
            "can't create the event in the local calendar: COM automation library unavailable (install the Windows "
            "extra): the COM binding is not part of this build");
  // An unavailable layer is reported as a permission matter, even when the reason is a missing
  // library.
  EXPECT_EQ(win.details["needs_auth"], true);
}

TEST_F(OutlookExecutorsTest, LiveRunsThroughScriptedWriters) {
  // A dry run never asks a writer.
  run(add("outlook.email", {{"owner", "dana@example.com"}}), scripted(true));
  run(add("outlook.calendar", {}, {{"start", 1700000000}}), scripted(true));
  // Both previews above were complete tasks, so the zero is due to the dry run and not to an
  // earlier refusal.
  EXPECT_EQ(mail_->probes, 0);
  EXPECT_EQ(calendar_->probes, 0);

  json sent = run(add("outlook.email", {{"task", "Send the notes"}, {"owner", "dana@example.com"}},
                      {{"cc", "eve@example.com"}, {"body", "Notes attached"}}),
                  scripted(false));
  EXPECT_EQ(sent["status"], "done");
  EXPECT_EQ(sent["result"], "email sent to dana@example.com");
  EXPECT_EQ(sent["sent"], true);
  // A list even for one recipient, as the writer returned it.
  EXPECT_EQ(sent["to"], json({"dana@example.com"}));
  // Stops the test here if nothing was sent, since the next lines read the first entry.
  ASSERT_EQ(mail_->sent.size(), 1u);
  EXPECT_EQ(mail_->sent[0].to, std::vector<std::string>{"dana@example.com"});
  // A single text given for `cc` becomes a list of one.
  EXPECT_EQ(mail_->sent[0].cc, std::vector<std::string>{"eve@example.com"});
  // No subject was reviewed, so the task text is used, as in the preview.
  EXPECT_EQ(mail_->sent[0].subject, "Send the notes");
  EXPECT_EQ(mail_->sent[0].body, "Notes attached");

  json created =
      run(add("outlook.calendar", {{"task", "Plan the review"}}, {{"start", "1700000000"}}), scripted(false));
  EXPECT_EQ(created["status"], "done");
  EXPECT_EQ(created["result"], "event 'Plan the review' created");
  EXPECT_EQ(created["created"], true);
  EXPECT_EQ(created["event_id"], "EV-1");
  EXPECT_EQ(created["title"], "Plan the review");
  ASSERT_EQ(calendar_->created.size(), 1u);
  // The numeric text was converted; whole seconds of this size are exact in a double, so plain
  // equality works.
  EXPECT_EQ(calendar_->created[0].start, 1700000000.0);
  // No end was given, and the event must carry none rather than a made-up length.
  EXPECT_FALSE(calendar_->created[0].end);

  // A writer that is not available asks for permission; one that fails carries its message.
  struct Case {
    std::string tool;
    json arguments;
    std::function<void()> set_up;
    std::string message;
    bool needs_auth;
  };
  // The cases build on one another, because the writers keep their state between them. Each
  // failing writer is therefore first made available again; otherwise the refusal from the case
  // before would hide its message.
  const std::vector<Case> cases = {
      {"outlook.email",
       {{"to", "a@example.com"}},
       [&] {
         mail_->availability = {false, "Mail is not running"};
       },
       "can't send via the local mail app: Mail is not running",
       true},
      {"outlook.email",
       {{"to", "a@example.com"}},
       [&] {
         mail_->availability = {true, ""};
         mail_->fail = "recipient refused";
       },
       "recipient refused",
       false},
      {"outlook.calendar",
       {{"start", 1700000000}},
       [&] {
         calendar_->availability = {false, "calendar access denied"};
       },
       "can't create the event in the local calendar: calendar access denied",
       true},
      {"outlook.calendar",
       {{"start", 1700000000}},
       [&] {
         calendar_->availability = {true, ""};
         calendar_->fail = "could not save event";
       },
       "could not save event",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    // Run right before the dispatch and not while the table is built, or the last setting for each
    // writer would apply to all of its cases.
    c.set_up();
    ExecutionError e = failure(add(c.tool, {}, c.arguments), scripted(false));
    EXPECT_EQ(std::string(e.what()), c.message);
    // Present when access is missing, absent when an available writer fails, so that a caller asks
    // for permission just where it could help.
    EXPECT_EQ(e.details.contains("needs_auth"), c.needs_auth);
    if (c.needs_auth) {
      EXPECT_EQ(e.details["needs_auth"], true);
    }
  }
  // Still the one success from above for each writer: the four failures added nothing.
  EXPECT_EQ(mail_->sent.size(), 1u);
  EXPECT_EQ(calendar_->created.size(), 1u);
}

}  // namespace
}  // namespace brelvo
