/*
 * Checks how tasks are made from raw suggestions, hashed into ids, moved between statuses and
 * turned into dictionaries and JSON text. Most tests build a Task through from_extraction by way
 * of one small helper, then read its fields, call set_status or normalise on it, or send it
 * through to_dict and from_dict. An id is derived from the content when a task is made and then
 * stays with it, so a later edit shows in content_hash but not in the id. Where a test needs a
 * starting status that set_status would refuse to reach, it writes the field directly.
 */
#include "tasks/task.h"
#include "common/ids.h"

#include <gtest/gtest.h>

#include <type_traits>

namespace brelvo {
namespace {

Task suggestion(const json& raw, std::optional<std::string> source = std::nullopt) {
  return Task::from_extraction(raw, source);
}

TEST(TaskId, IsTheContentHashOfFourNormalisedFields) {
  Task t = suggestion(json{{"task", "Send the deck"}, {"owner", "Anna"}, {"suggested_tool", "Jira"}}, "api");
  // The fields are trimmed and lower-cased, then joined with the byte 0x01 in the order task,
  // owner, tool, source. The literal is split after each \x01 because a hex escape swallows every
  // hex digit that follows: "\x01anna" in one piece would start with the single byte 0x1a.
  EXPECT_EQ(t.id, sha256_prefix("send the deck\x01"
                                "anna\x01"
                                "jira\x01"
                                "api",
                                16));
  EXPECT_EQ(t.id.size(), 16u);
}

TEST(TaskId, IgnoresCaseAndSurroundingBlanksOnly) {
  const Task base = suggestion(json{{"task", "Send the deck"}, {"owner", "Anna"}, {"suggested_tool", "jira"}}, "api");
  struct Case {
    json raw;
    std::optional<std::string> source;
    bool same;
  };
  // The first row differs from the base in case and blanks alone, the second adds fields that are
  // not hashed. Each later row changes exactly one of the four hashed fields, so a field dropped
  // from the hash makes its own row fail.
  const Case cases[] = {
      {json{{"task", "  SEND THE DECK\t"}, {"owner", " anna "}, {"suggested_tool", " JIRA "}}, " API ", true},
      {json{{"task", "Send the deck"},
            {"owner", "Anna"},
            {"suggested_tool", "jira"},
            {"context", "x"},
            {"tags", json::array({"a"})},
            {"session_id", "s1"}},
       "api", true},
      {json{{"task", "Send the decks"}, {"owner", "Anna"}, {"suggested_tool", "jira"}}, "api", false},
      {json{{"task", "Send the deck"}, {"owner", "Bo"}, {"suggested_tool", "jira"}}, "api", false},
      {json{{"task", "Send the deck"}, {"owner", "Anna"}, {"suggested_tool", "mail"}}, "api", false},
      {json{{"task", "Send the deck"}, {"owner", "Anna"}, {"suggested_tool", "jira"}}, "recording", false},
      {json{{"task", "Send the deck"}, {"owner", "Anna"}, {"suggested_tool", "jira"}}, std::nullopt, false},
  };
  for (const auto& c : cases) EXPECT_EQ(suggestion(c.raw, c.source).id == base.id, c.same) << c.raw.dump();
}

TEST(TaskId, UsesFullUnicodeLowerCasing) {
  // The capital Σ at the end of the word has to come out like the final ς of the second spelling.
  // A mapping that looks at one letter at a time gives σ there, and the two ids would differ.
  EXPECT_EQ(suggestion(json{{"task", "ΟΔΟΣ"}}).id, suggestion(json{{"task", "οδος"}}).id);
  // Non-breaking and other Unicode blanks are stripped too.
  EXPECT_EQ(suggestion(json{{"task", "\u00a0Straße\u2003"}}).id, suggestion(json{{"task", "straße"}}).id);
}

TEST(TaskId, IsKeptWhenTheTextChangesLater) {
  Task t = suggestion(json{{"task", "one"}});
  std::string id = t.id;
  t.task = "two";
  // An id that is already set survives normalise(), so a stored task can be edited without losing
  // its identity. content_hash() is computed from the current text and therefore moves on.
  t.normalise();
  EXPECT_EQ(t.id, id);
  EXPECT_NE(t.content_hash(), id);
}

TEST(Task, SuggestedToolIsNormalised) {
  EXPECT_EQ(suggestion(json{{"task", "x"}, {"suggested_tool", "  Jira "}}).suggested_tool, "jira");
  EXPECT_EQ(suggestion(json{{"task", "x"}, {"suggested_tool", ""}}).suggested_tool, "none");
  EXPECT_EQ(suggestion(json{{"task", "x"}}).suggested_tool, "none");
  // A task filled in by hand skips from_extraction, so normalise() has to apply the same rule for
  // the tool itself.
  Task direct;
  direct.task = "x";
  direct.suggested_tool = "";
  EXPECT_EQ(direct.normalise().suggested_tool, "none");
}

TEST(TaskStatusTable, AllowsExactlyTheListedChanges) {
  using S = TaskStatus;
  // The order here is also the order of the rows and columns of the table below. A new status
  // needs a place in all three, and the loop bounds of 5 have to grow with it.
  const S all[] = {S::pending, S::approved, S::rejected, S::executed, S::failed};
  // allowed[from][to] without a dry-run result; the diagonal is "no change".
  const bool allowed[5][5] = {
      /* pending  */ {true, true, true, false, false},
      /* approved */ {true, true, true, true, true},
      /* rejected */ {true, false, true, false, false},
      /* executed */ {false, false, false, true, false},
      /* failed   */ {true, true, true, false, true},
  };
  for (int f = 0; f < 5; ++f) {
    for (int t = 0; t < 5; ++t) {
      Task task = suggestion(json{{"task", "x"}});
      task.status = all[f];
      // A stamp far in the past makes any update visible at once, without waiting for the clock to
      // tick.
      task.updated_at = "2000-01-01T00:00:00+00:00";
      std::string label = std::string(status_text(all[f])) + " -> " + status_text(all[t]);
      if (allowed[f][t]) {
        EXPECT_NO_THROW(task.set_status(all[t])) << label;
        EXPECT_EQ(task.status, all[t]) << label;
        // Setting the status a task already has is accepted but is not a change, so updated_at
        // must stay. For approved to approved f equals t and the old stamp is expected; for
        // approved to failed a new one is.
        EXPECT_EQ(task.updated_at != "2000-01-01T00:00:00+00:00", f != t) << label;
      } else {
        // The copy shows that a refused change leaves nothing half done: neither the status nor
        // updated_at may have moved when the exception arrives.
        Task before = task;
        EXPECT_THROW(task.set_status(all[t]), InvalidTransition) << label;
        EXPECT_EQ(task.to_dict(), before.to_dict()) << label;
      }
    }
  }
}

TEST(TaskStatusTable, ExecutedGoesBackToApprovedOnlyAfterADryRun) {
  struct Case {
    json result;
    bool allowed;
  };
  // Only the JSON boolean true under dry_run opens the way back. The text "true", the number 1, an
  // object without the key and null all count as a real execution.
  const Case cases[] = {
      {json{{"dry_run", true}}, true},    {json{{"dry_run", false}}, false}, {json::object(), false},
      {json{{"dry_run", "true"}}, false}, {json{{"dry_run", 1}}, false},     {nullptr, false},
  };
  for (const auto& c : cases) {
    Task t = suggestion(json{{"task", "x"}});
    // Written directly because a new task is pending, and pending to executed is not an allowed
    // change.
    t.status = TaskStatus::executed;
    t.execution_result = c.result;
    if (c.allowed) {
      // This overload takes the status as text and has to apply the same table as the one that
      // takes the enum.
      t.set_status("approved");
      EXPECT_EQ(t.status, TaskStatus::approved);
    } else {
      EXPECT_THROW(t.set_status("approved"), InvalidTransition) << c.result.dump();
    }
  }
}

TEST(TaskStatusTable, MessagesNameTaskAndStatuses) {
  Task t = suggestion(json{{"task", "x"}});
  try {
    t.set_status(TaskStatus::executed);
    // Reached only when set_status did not throw; without it a change that was wrongly accepted
    // would pass unnoticed.
    FAIL();
  } catch (const InvalidTransition& e) {
    EXPECT_EQ(std::string(e.what()), "cannot move task " + t.id + " from pending to executed");
  }
  try {
    // Status names are matched with their exact case, so the capital A makes this an unknown
    // status, not a refused change.
    t.set_status("Approved");
    FAIL();
  } catch (const InvalidStatus& e) {
    EXPECT_EQ(std::string(e.what()), "'Approved' is not a valid TaskStatus");
  }
  // Two separate kinds of error (the routes answer 409 for one and 400 for the other).
  static_assert(!std::is_base_of_v<InvalidStatus, InvalidTransition>);
  // Checked in both directions, so that a handler for one kind can never catch the other, whatever
  // the order of the catch clauses.
  static_assert(!std::is_base_of_v<InvalidTransition, InvalidStatus>);
}

TEST(TaskExtraction, ConvertsARawSuggestion) {
  Task t = Task::from_extraction(json{{"task", "  Book the room  "},
                                      {"owner", ""},
                                      {"context", "budget talk"},
                                      {"tags", "blocker"},
                                      {"evidence", json::array({"  we need a room ", "   ", "", 42})},
                                      {"source", "ignored"},
                                      {"session_id", "own"},
                                      {"link", nullptr},
                                      {"status", "approved"},
                                      {"unknown", 1}},
                                 std::string("recording"), std::nullopt);
  EXPECT_EQ(t.task, "Book the room");
  EXPECT_EQ(t.owner, std::nullopt);
  EXPECT_EQ(t.context, "budget talk");
  // A lone string where a list is expected becomes a list of one.
  EXPECT_EQ(t.tags, std::vector<std::string>{"blocker"});
  // Entries are trimmed, blank ones are dropped, and the number 42 is kept as its text.
  EXPECT_EQ(t.evidence, (std::vector<std::string>{"we need a room", "42"}));
  // The source passed as an argument is used and the one inside the raw object is ignored. The
  // session id works differently: the raw value "own" stands because no argument was given.
  EXPECT_EQ(t.source, "recording");
  EXPECT_EQ(t.session_id, "own");
  EXPECT_EQ(t.link, std::nullopt);
  // A raw suggestion cannot approve itself: its status field is ignored and the task starts as
  // pending.
  EXPECT_EQ(t.status, TaskStatus::pending);
  EXPECT_FALSE(t.user_edited);
  EXPECT_EQ(t.created_at, t.updated_at);
  // The stamp has whole seconds only: 19 characters for date, T and time plus 6 for the offset
  // make 25.
  EXPECT_EQ(t.created_at.size(), 25u);
  EXPECT_TRUE(t.created_at.ends_with("+00:00"));
  EXPECT_EQ(t.id, t.content_hash());

  // When both are present, the session id given as an argument wins over the raw one.
  EXPECT_EQ(
      Task::from_extraction(json{{"task", "x"}, {"session_id", "own"}}, std::nullopt, std::string("given")).session_id,
      "given");
  // A missing task key is accepted, whereas a task that is present but null is refused in
  // RefusesATaskThatIsNotText.
  EXPECT_EQ(Task::from_extraction(json::object()).task, "");
}

TEST(Task, AnswerTextIsTheDictionaryDumpedByteForByte) {
  Task plain = suggestion(json{{"task", "x"}});
  // The text mixes what a JSON writer must treat differently: a two-byte and a four-byte UTF-8
  // character, quotes, a newline, a control character, and a lone 0xff that is not valid UTF-8.
  Task full = suggestion(json{{"task", "Book the r\xc3\xa4um \"B\"\n\x01 \xf0\x9f\x98\x80 \xff"},
                              {"owner", "Anna"},
                              {"tags", json::array({"a", "b\\c"})},
                              {"evidence", json::array({"she said so"})},
                              {"suggested_tool", "jira"}});
  full.tool_arguments = json{{"n", 1.5}, {"list", json::array({1, nullptr, true, json::object()})}, {"é", "ü"}};
  full.user_edited = true;
  full.execution_result = json{{"ok", false}};
  for (const Task* t : {&plain, &full}) {
    std::string text;
    t->append_json(text);
    // append_json writes its own text, so this ties it to the dictionary form: a field added to
    // to_dict but not there, or escaped in another way, shows up here. The plain task covers the
    // fields that are unset.
    EXPECT_EQ(text, dumps(t->to_dict(), {.indent = -1, .ensure_ascii = false}));
  }
}

TEST(TaskExtraction, RefusesATaskThatIsNotText) {
  for (const json& bad : {json(nullptr), json(3), json::array({"x"})}) {
    try {
      Task::from_extraction(json{{"task", bad}});
      FAIL() << bad.dump();
    } catch (const TaskConversionError& e) {
      EXPECT_EQ(e.field, "task");
    }
  }
  // Numbers are turned into text inside evidence, but a tool has to be text from the start.
  EXPECT_THROW(Task::from_extraction(json{{"task", "x"}, {"suggested_tool", 5}}), TaskConversionError);
  EXPECT_THROW(Task::from_extraction(json::array()), TaskConversionError);
}

TEST(TaskDict, RoundTripsInFieldOrder) {
  Task t = suggestion(json{{"task", "x"}, {"tags", json::array({"a"})}}, "api");
  t.tool_arguments = json{{"k", 1}};
  t.execution_result = json{{"dry_run", true}};
  json d = t.to_dict();
  std::vector<std::string> keys;
  // The expected order is not alphabetical, so the json type has to keep the keys in the order in
  // which to_dict inserts them.
  for (auto it = d.begin(); it != d.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"task",
                                            "owner",
                                            "context",
                                            "suggested_action",
                                            "suggested_tool",
                                            "tool_arguments",
                                            "tool_argument_labels",
                                            "tags",
                                            "excerpt",
                                            "evidence",
                                            "status",
                                            "id",
                                            "source",
                                            "session_id",
                                            "link",
                                            "instance_id",
                                            "created_at",
                                            "updated_at",
                                            "execution_result",
                                            "user_edited"}));
  EXPECT_EQ(Task::from_dict(d).to_dict(), d);
}

TEST(TaskDict, IgnoresUndeclaredKeysAndRefusesBadStatus) {
  // Unlike from_extraction, from_dict restores a stored task, so it takes over the status and the
  // id it finds.
  Task t = Task::from_dict(json{{"task", "x"}, {"status", "failed"}, {"colour", "red"}, {"id", "abc"}});
  EXPECT_EQ(t.status, TaskStatus::failed);
  EXPECT_EQ(t.id, "abc");
  EXPECT_FALSE(t.to_dict().contains("colour"));
  // Without a stored id one is derived from the content, and "x" and "X " normalise to the same
  // text.
  EXPECT_EQ(Task::from_dict(json{{"task", "x"}}).id, Task::from_dict(json{{"task", "X "}}).id);
  EXPECT_THROW(Task::from_dict(json{{"task", "x"}, {"status", "done"}}), InvalidStatus);
  // The lone string that from_extraction would wrap into a list is an error here.
  EXPECT_THROW(Task::from_dict(json{{"task", "x"}, {"tags", "a"}}), TaskConversionError);
}

}  // namespace
}  // namespace brelvo
