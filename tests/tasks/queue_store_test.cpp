/*
 * Exercises the file-backed task queue, from single changes up to racing threads and a writer
 * killed in the middle of its work. Most tests check both the store's answer and the text of
 * queue.json, because a change has to be on disk when the call returns, and a refused or empty
 * change must leave the file untouched. Removed ids take a path of their own: they are appended to
 * a log, folded into a list when a store next opens, and then keep later imports out. Execution
 * claims are tested as locks on single tasks.
 */
#include "tasks/queue_store.h"
#include "common/files.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <algorithm>
#include <csignal>
#include <random>
#include <set>
#include <thread>

namespace brelvo {
namespace {

using testing::TempDir;

// Reads the file itself and not the store, so a change that exists in memory alone is noticed. A
// missing or broken file throws.
json file_json(const fs::path& p) {
  return parse_json(testing::read_text(p));
}

// Imports take an array even for a single suggestion.
json one(const json& suggestion) {
  return json::array({suggestion});
}

class QueueStoreTest : public ::testing::Test {
 protected:
  // Declared before `path`, whose initialiser uses it. The `out` folder is deliberately not
  // created here, which makes the first save create it.
  TempDir dir;
  fs::path path = dir / "out" / "queue.json";
};

TEST_F(QueueStoreTest, WritesThePrettyOwnerOnlyFileAfterEveryChange) {
  QueueStore store(path);
  EXPECT_FALSE(fs::exists(path));  // the folder is made at the first save
  auto added = store.import_extraction(one(json{{"task", "Réserver la salle"}}), std::string("api"));
  ASSERT_EQ(added.size(), 1u);
  std::string text = testing::read_text(path);
  // Fixes the layout: two-space indent, `task` and `owner` first, and the accented letter written
  // as an escape so the file stays ASCII.
  EXPECT_TRUE(text.starts_with("[\n  {\n    \"task\": \"R\\u00e9server la salle\",\n    \"owner\": null,"));
  EXPECT_NE(text.back(), '\n');
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask keeps the permission bits and drops the file type that st_mode also holds.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(file_json(path)[0], added[0].to_dict());

  store.set_status(added[0].id, TaskStatus::approved);
  EXPECT_EQ(file_json(path)[0]["status"], "approved");
  EXPECT_TRUE(store.remove(added[0].id));
  // An emptied queue is written as an empty array; the file is not deleted.
  EXPECT_EQ(testing::read_text(path), "[]");
  // No temporary files are left beside it (and no removed id: api imports never consult the list).
  std::set<std::string> entries;
  for (const auto& e : fs::directory_iterator(path.parent_path())) entries.insert(e.path().filename().string());
  EXPECT_EQ(entries, (std::set<std::string>{"queue.json"}));
}

TEST_F(QueueStoreTest, LoadsWhatItSavedAndAnEmptyFile) {
  {
    // The inner block destroys the first store before the second one opens, so what is read back
    // can have come from the file alone.
    QueueStore store(path);
    store.import_extraction(json::array({json{{"task", "a"}}, json{{"task", "b"}}}), std::string("api"));
  }
  QueueStore again(path);
  ASSERT_EQ(again.size(), 2u);
  EXPECT_EQ(again.all()[0].task, "a");

  // A file of zero bytes counts as an empty queue, unlike the broken texts in the test on invalid
  // files below.
  testing::write_text(path, "");
  EXPECT_EQ(QueueStore(path).size(), 0u);
}

TEST_F(QueueStoreTest, DuplicateIdsInTheFileKeepTheFirstPlace) {
  // For a repeated id the position comes from the first entry and the content from the last: x1
  // stays ahead of x2 but holds task `c`.
  testing::write_text(path, R"([{"task": "a", "id": "x1"}, {"task": "b", "id": "x2"}, {"task": "c", "id": "x1"}])");
  QueueStore store(path);
  auto all = store.all();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].id, "x1");
  EXPECT_EQ(all[0].task, "c");
  EXPECT_EQ(all[1].id, "x2");
}

TEST_F(QueueStoreTest, AnInvalidFileFailsConstructionAndIsLeftAlone) {
  // One text for each way to be wrong: cut-off JSON, an object instead of an array, an unknown
  // status, an element that is no object, and an entry without a task.
  const char* bad[] = {"{", "{\"task\": \"a\"}", "[{\"task\": \"a\", \"status\": \"done\"}]", "[1]",
                       "[{\"owner\": \"no task\"}]"};
  for (const char* text : bad) {
    testing::write_text(path, text);
    EXPECT_ANY_THROW(QueueStore store(path)) << text;
    // The text must survive the failed start unchanged, so the user can still repair the file by
    // hand.
    EXPECT_EQ(testing::read_text(path), text);
  }
}

TEST_F(QueueStoreTest, ImportIsIdempotentAndSkipsEmptyTasks) {
  QueueStore store(path);
  // Two of the four are added. The blank one is skipped, and `call bob ` matches `Call Bob` from
  // the same batch once case and outer spaces are ignored.
  json batch = json::array(
      {json{{"task", "Call Bob"}}, json{{"task", "   "}}, json{{"task", "call bob "}}, json{{"task", "Write notes"}}});
  auto first = store.import_extraction(batch, std::string("api"));
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0].task, "Call Bob");
  EXPECT_EQ(first[1].task, "Write notes");
  // The modification time is compared as well as the text, because rewriting the same content
  // would leave the text equal.
  auto mtime = fs::last_write_time(path);
  std::string before = testing::read_text(path);
  EXPECT_TRUE(store.import_extraction(batch, std::string("api")).empty());
  EXPECT_EQ(testing::read_text(path), before);
  EXPECT_EQ(fs::last_write_time(path), mtime);
  // Another source is another card.
  EXPECT_EQ(store.import_extraction(one(json{{"task", "Call Bob"}}), std::string("recording")).size(), 1u);
}

TEST_F(QueueStoreTest, ABadSuggestionAddsNothingFromItsImport) {
  QueueStore store(path);
  // The valid suggestion comes first, so a store that added entries one by one would already hold
  // it when the second one fails. The error reports the zero-based index, here 1, and the field.
  json batch = json::array({json{{"task", "fine"}}, json{{"task", 7}}});
  try {
    store.import_extraction(batch, std::string("api"));
    FAIL();
  } catch (const ImportError& e) {
    EXPECT_EQ(e.index, 1u);
    EXPECT_EQ(e.field, "task");
  }
  EXPECT_EQ(store.size(), 0u);
  EXPECT_FALSE(fs::exists(path));
}

// The live voice-trigger card and the recording pass describe one commitment in other words.
struct MergeCase : QueueStoreTest {
  // The short card made while people are still talking. It has no context, tool, tags or owner,
  // and those gaps are what the later pass can fill.
  json live = json{{"task", "Send budget to finance"},
                   {"evidence", json::array({"we owe finance the budget"})},
                   {"session_id", "s1"}};
  // Its quote contains the live card's quote once case and punctuation are ignored. That overlap
  // lets the two count as one commitment although their task texts differ a good deal.
  json full = json{{"task", "Anna sends the revised budget to finance by Friday"},
                   {"context", "Q3 planning"},
                   {"evidence", json::array({"We owe finance the budget, Anna said."})},
                   {"suggested_tool", "jira"},
                   {"tags", json::array({"follow-up"})},
                   {"owner", "Anna"}};
};

TEST_F(MergeCase, RecordingPassRefinesAnUneditedLiveCard) {
  QueueStore store(path);
  auto card = store.import_extraction(one(live), std::string("trigger:budget"), std::string("s1")).at(0);
  auto added = store.import_extraction(one(full), std::string("recording"), std::string("s1"));
  // The result lists new cards only, so a merge returns nothing even though the stored card has
  // changed.
  EXPECT_TRUE(added.empty());
  ASSERT_EQ(store.size(), 1u);
  Task merged = *store.get(card.id);
  EXPECT_EQ(merged.task, full["task"]);
  EXPECT_EQ(merged.context, "Q3 planning");
  // The evidence is replaced, not added to: the live quote is gone.
  EXPECT_EQ(merged.evidence, std::vector<std::string>{"We owe finance the budget, Anna said."});
  EXPECT_EQ(merged.suggested_tool, "jira");
  EXPECT_EQ(merged.tags, std::vector<std::string>{"follow-up"});
  EXPECT_EQ(merged.owner, "Anna");
  EXPECT_EQ(file_json(path)[0]["task"], full["task"]);
}

TEST_F(MergeCase, AnEditedLiveCardOnlyGetsEmptyFieldsFilled) {
  QueueStore store(path);
  auto card = store.import_extraction(one(live), std::string("trigger:budget"), std::string("s1")).at(0);
  // Editing one field marks the whole card as the user's. From then on the import may fill gaps
  // but not replace any text already there, including fields the user did not touch.
  store.update_fields(card.id, json{{"suggested_action", "mail it"}});
  EXPECT_TRUE(store.import_extraction(one(full), std::string("recording"), std::string("s1")).empty());
  Task merged = *store.get(card.id);
  EXPECT_EQ(merged.task, "Send budget to finance");
  EXPECT_EQ(merged.evidence, std::vector<std::string>{"we owe finance the budget"});
  EXPECT_EQ(merged.context, "Q3 planning");  // was empty
  EXPECT_EQ(merged.suggested_action, "mail it");
  // A card without a tool counts as having a gap, so the tool is filled in as the context is.
  EXPECT_EQ(merged.suggested_tool, "jira");
}

TEST_F(MergeCase, WithoutASessionThereAreTwoCards) {
  QueueStore store(path);
  // The suggestions are the same as before, but no session id is given. Likeness across two
  // sources is not enough to merge without a shared session.
  store.import_extraction(one(live), std::string("trigger:budget"));
  EXPECT_EQ(store.import_extraction(one(full), std::string("recording")).size(), 1u);
  EXPECT_EQ(store.size(), 2u);
}

TEST_F(MergeCase, AnApprovedCardIsLeftAsItIs) {
  QueueStore store(path);
  auto card = store.import_extraction(one(live), std::string("trigger:budget"), std::string("s1")).at(0);
  store.set_status(card.id, TaskStatus::approved);
  // Taken after the approval. The later import must neither refine the approved card nor add its
  // own version as a second one.
  std::string before = testing::read_text(path);
  EXPECT_TRUE(store.import_extraction(one(full), std::string("recording"), std::string("s1")).empty());
  EXPECT_EQ(store.size(), 1u);
  EXPECT_EQ(testing::read_text(path), before);
}

TEST_F(QueueStoreTest, NearDuplicateThresholds) {
  auto task = [](const std::string& text, std::vector<std::string> evidence = {}) {
    Task t;
    t.task = text;
    t.evidence = std::move(evidence);
    return t;
  };
  struct Case {
    Task candidate, existing;
    bool duplicate;
  };
  // Likeness is twice the matching characters divided by both lengths. `abcde` and `abcdx` give
  // 2*4/10 = 0.8, which is enough alone, so the limit itself counts. `abcd` and `abxy` give 2*2/8
  // = 0.5, which needs a shared quote. Texts or quotes that normalise to nothing never match;
  // otherwise the empty string would be found inside any other.
  const Case cases[] = {
      {task("abcde"), task("abcdx"), true},                                           // exactly 0.8
      {task("abcd", {"shared quote"}), task("abxy", {"a shared quote here"}), true},  // 0.5 with overlap
      {task("abcd", {"one"}), task("abxy", {"two"}), false},                          // 0.5 without
      {task("abcd"), task("abxy"), false},
      {task("Abc-DE!"), task("abc de"), true},  // compared normalised
      {task("!!!"), task("!!!"), false},        // empty after normalising
      {task("abcd", {"   "}), task("abxy", {"..."}), false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(is_near_duplicate(c.candidate, c.existing), c.duplicate) << c.candidate.task << " / " << c.existing.task;
  // Letters are lowered, the ends trimmed and each run of other characters becomes one space. The
  // `é` falls into such a run with the spaces after it, which leaves `caf`.
  EXPECT_EQ(normalise_for_match("  Café  au-lait\tNOW "), "caf au lait now");
}

TEST_F(QueueStoreTest, ListsByCreationTimeThenMapOrder) {
  // The two early entries share a timestamp, so they keep their order in the file. The entries
  // have no id, and loading accepts that.
  testing::write_text(path, R"([{"task": "late", "created_at": "2024-05-02T00:00:00+00:00"},
    {"task": "early", "created_at": "2024-05-01T00:00:00+00:00", "status": "approved"},
    {"task": "early too", "created_at": "2024-05-01T00:00:00+00:00"}])");
  QueueStore store(path);
  auto all = store.all();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].task, "early");
  EXPECT_EQ(all[1].task, "early too");
  EXPECT_EQ(all[2].task, "late");
  auto approved = store.by_status(TaskStatus::approved);
  ASSERT_EQ(approved.size(), 1u);
  EXPECT_EQ(approved[0].task, "early");
}

TEST_F(QueueStoreTest, HumanEditClearsStaleArgumentsAndMarksTheCard) {
  QueueStore store(path);
  auto t = store.import_extraction(one(json{{"task", "File the bug"}, {"suggested_tool", "jira"}})).at(0);
  store.update_fields(t.id,
                      json{{"tool_arguments", {{"summary", "bug"}}}, {"tool_argument_labels", {{"summary", "S"}}}});

  struct Case {
    json edit;
    // False means the saved tool arguments must be gone after the edit.
    bool keeps_arguments;
  };
  // Arguments belong to one task text and one tool. They are dropped when either really changes,
  // but not for the same text again or for ` JIRA `, which normalises to the stored tool. An edit
  // that brings its own arguments keeps those, even with a new task text.
  const Case cases[] = {
      {json{{"owner", "Bo"}}, true},
      {json{{"task", "File the bug"}}, true},  // same text
      {json{{"suggested_tool", " JIRA "}}, true},
      {json{{"task", "File two bugs"}}, false},
      {json{{"suggested_tool", "mail"}}, false},
      {json{{"task", "File three bugs"}, {"tool_arguments", {{"summary", "new"}}}}, true},
  };
  for (const auto& c : cases) {
    // Restores the same starting card each round, since earlier cases change the text or the tool.
    // It passes the arguments along with the text, so they are not cleared by the reset itself.
    store.update_fields(t.id, json{{"task", "File the bug"},
                                   {"suggested_tool", "jira"},
                                   {"tool_arguments", {{"summary", "bug"}}},
                                   {"tool_argument_labels", {{"summary", "S"}}}});
    Task edited = store.update_fields(t.id, c.edit);
    EXPECT_EQ(edited.tool_arguments.is_object(), c.keeps_arguments) << c.edit.dump();
    // Labels are cleared together with the arguments. In the last case they stay, although the
    // edit brings new arguments and no labels.
    EXPECT_EQ(edited.tool_argument_labels.is_object(), c.keeps_arguments || c.edit.contains("tool_arguments"))
        << c.edit.dump();
    EXPECT_TRUE(edited.user_edited);
    EXPECT_EQ(edited.id, t.id);
  }
  // An empty tool is stored as `none`.
  EXPECT_EQ(store.update_fields(t.id, json{{"suggested_tool", ""}}).suggested_tool, "none");
  EXPECT_EQ(file_json(path)[0]["user_edited"], true);

  std::string before = testing::read_text(path);
  try {
    // `owner` alone would be accepted. One field that may not be edited refuses the whole edit,
    // and the file shows that the owner was not written either.
    store.update_fields(t.id, json{{"owner", "X"}, {"status", "approved"}});
    FAIL();
  } catch (const FieldNotAllowed& e) {
    EXPECT_STREQ(e.what(), "field not editable: status");
  }
  EXPECT_EQ(testing::read_text(path), before);
  EXPECT_THROW(store.update_fields("nope", json::object()), NoSuchTask);
}

TEST_F(QueueStoreTest, BackfillNeverOverwritesAndOnlyTouchesPendingCards) {
  QueueStore store(path);
  auto t = store.import_extraction(one(json{{"task", "a"}, {"suggested_tool", "jira"}, {"owner", "Bo"}})).at(0);
  // True means at least one field was filled: the tool and owner are already set and stay, while
  // the empty context takes `c`.
  EXPECT_TRUE(store.backfill_fields(t.id, json{{"suggested_tool", "mail"}, {"context", "c"}, {"owner", "X"}}));
  Task after = *store.get(t.id);
  EXPECT_EQ(after.suggested_tool, "jira");
  EXPECT_EQ(after.owner, "Bo");
  EXPECT_EQ(after.context, "c");
  // The context now has a value, so there is nothing left to fill and the answer is false.
  EXPECT_FALSE(store.backfill_fields(t.id, json{{"context", "other"}}));

  auto u = store.import_extraction(one(json{{"task", "b"}})).at(0);
  // The tool name is trimmed and lowered on this path too.
  EXPECT_TRUE(store.backfill_fields(u.id, json{{"suggested_tool", " Mail "}, {"tags", json::array({"x"})}}));
  EXPECT_EQ(store.get(u.id)->suggested_tool, "mail");
  EXPECT_FALSE(store.backfill_fields(u.id, json{{"suggested_tool", "none"}}));
  store.set_status(u.id, TaskStatus::approved);
  // A card that is no longer pending, or an unknown id, gives false here, whereas update_fields
  // throws for an unknown id.
  EXPECT_FALSE(store.backfill_fields(u.id, json{{"owner", "late"}}));
  EXPECT_FALSE(store.backfill_fields("missing", json{{"owner", "late"}}));
  try {
    // This card is approved, which alone would give false, so the throw shows that field names are
    // checked before the card's state. The message names both refused fields in sorted order and
    // leaves out `owner`, which is allowed.
    store.backfill_fields(u.id, json{{"task", "x"}, {"owner", "y"}, {"status", "z"}});
    FAIL();
  } catch (const FieldNotAllowed& e) {
    EXPECT_STREQ(e.what(), "not backfillable: ['status', 'task']");
  }
}

TEST_F(QueueStoreTest, ExecutionRecordsAndPreviews) {
  QueueStore store(path);
  auto t = store.import_extraction(one(json{{"task", "a"}})).at(0);
  // Refused: pending cannot become executed, and the result is not attached (in memory or on disk).
  EXPECT_THROW(store.record_execution(t.id, json{{"ok", true}}, true), InvalidTransition);
  EXPECT_TRUE(store.get(t.id)->execution_result.is_null());
  store.set_status(t.id, TaskStatus::approved);
  EXPECT_TRUE(file_json(path)[0]["execution_result"].is_null());

  // A preview stores its result but leaves the status alone, so the approved task can still be
  // executed.
  Task preview = store.record_preview(t.id, json{{"dry_run", true}, {"preview", "p"}});
  EXPECT_EQ(preview.status, TaskStatus::approved);
  EXPECT_EQ(file_json(path)[0]["execution_result"]["preview"], "p");

  Task done = store.record_execution(t.id, json{{"ok", true}, {"dry_run", false}}, true);
  EXPECT_EQ(done.status, TaskStatus::executed);
  EXPECT_EQ(file_json(path)[0]["status"], "executed");
  // An executed task takes no second outcome, and the first result stays in place.
  EXPECT_THROW(store.record_execution(t.id, json{{"ok", false}}, false), InvalidTransition);
  EXPECT_EQ(store.get(t.id)->execution_result["ok"], true);
  EXPECT_THROW(store.record_preview("nope", json::object()), NoSuchTask);
}

TEST_F(QueueStoreTest, RemoveByStatusWritesOnlyWhenSomethingWent) {
  QueueStore store(path);
  auto added = store.import_extraction(json::array({json{{"task", "a"}}, json{{"task", "b"}}, json{{"task", "c"}}}));
  std::string before = testing::read_text(path);
  EXPECT_EQ(store.remove_by_status(TaskStatus::rejected), 0u);
  EXPECT_EQ(testing::read_text(path), before);
  // The first and last of three are rejected, so the removal has to work around the one in
  // between.
  store.set_status(added[0].id, TaskStatus::rejected);
  store.set_status(added[2].id, TaskStatus::rejected);
  EXPECT_EQ(store.remove_by_status(TaskStatus::rejected), 2u);
  ASSERT_EQ(file_json(path).size(), 1u);
  EXPECT_EQ(file_json(path)[0]["task"], "b");
  EXPECT_FALSE(store.remove("nope"));
  EXPECT_EQ(store.get(added[1].id)->task, "b");
}

TEST_F(QueueStoreTest, RemovedIdsAreRecordedFirstAndKeepSyncedImportsOut) {
  QueueStore store(path);
  json suggestions = json::array({json{{"task", "a"}}, json{{"task", "b"}}, json{{"task", "c"}}});
  // Ids from this source are recorded when removed, unlike those imported as `api`.
  auto added = store.import_extraction(suggestions, std::string("local_outlook"));
  ASSERT_EQ(added.size(), 3u);
  EXPECT_FALSE(fs::exists(store.removed_path()));
  ASSERT_TRUE(store.remove(added[0].id));
  store.set_status(added[1].id, TaskStatus::rejected);
  ASSERT_EQ(store.remove_by_status(TaskStatus::rejected), 1u);
  // Appended, one line per removal; the array is written when a store opens.
  EXPECT_FALSE(fs::exists(store.removed_path()));
  // The lines stand in order of removal, first the single removal and then the one by status, each
  // a complete JSON object.
  EXPECT_EQ(testing::read_text(store.removed_log_path()),
            "{\"id\": \"" + added[0].id + "\"}\n{\"id\": \"" + added[1].id + "\"}\n");
  struct stat st {};
  ASSERT_EQ(::stat(store.removed_log_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A later sync of the same items brings neither back, also after a restart.
  QueueStore again(path);
  // Opening the second store has already folded the log into the list. A set is compared because
  // the order in the list does not matter here.
  std::set<std::string> recorded;
  for (const auto& id : file_json(again.removed_path())) recorded.insert(id.get<std::string>());
  EXPECT_EQ(recorded, (std::set<std::string>{added[0].id, added[1].id}));
  ASSERT_EQ(::stat(again.removed_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Two suggestions are kept out by the list and the third by its card still in the queue.
  EXPECT_TRUE(again.import_extraction(suggestions, std::string("local_outlook")).empty());
  EXPECT_EQ(again.size(), 1u);

  // When the list cannot be written, nothing is removed.
  fs::remove(again.removed_log_path());
  // A folder in the log's place makes appending fail even for a user whom file permissions do not
  // stop. The entry inside it keeps the folder from being deleted as if it were empty.
  fs::create_directories(again.removed_log_path() / "blocker");
  std::string before = testing::read_text(path);
  // The id is recorded before the queue changes. In the opposite order a failure here would lose
  // the card and let the next sync bring it back.
  EXPECT_THROW(again.remove(added[2].id), FileError);
  EXPECT_TRUE(again.get(added[2].id));
  EXPECT_EQ(testing::read_text(path), before);
}

TEST_F(QueueStoreTest, RemovedIdsFoldAtStartAndForgetPurgedSessions) {
  const std::string kept_session = "20260102-090000", purged_session = "20260101-100000";
  std::vector<std::string> ids;
  {
    QueueStore store(path);
    auto api = store.import_extraction(one(json{{"task", "from the api"}}), std::string("api"));
    auto lone = store.import_extraction(one(json{{"task", "no session"}}), std::string("graph"));
    auto a = store.import_extraction(one(json{{"task", "kept"}}), std::string("graph"), kept_session);
    auto b = store.import_extraction(one(json{{"task", "purged"}}), std::string("graph"), purged_session);
    // From here on `ids` holds, in order, the api task, the one without a session, the one of the
    // kept session and the one of the purged session.
    for (const auto& t : {api[0], lone[0], a[0], b[0]}) {
      ids.push_back(t.id);
      ASSERT_TRUE(store.remove(t.id));
    }
    EXPECT_FALSE(store.was_removed(ids[0]));  // api: not recorded
    EXPECT_TRUE(store.was_removed(ids[3]));
  }
  // A removal cut short by a crash leaves half a line at the end of the log.
  testing::write_text(path.parent_path() / "queue-removed.log",
                      testing::read_text(path.parent_path() / "queue-removed.log") + "{\"id\": \"dead");

  // Tells the store which sessions still exist. While opening, it drops the recorded ids whose
  // session this answers false for.
  auto alive = [&](const std::string& sid) { return sid == kept_session; };
  QueueStore store(path, alive);
  EXPECT_FALSE(fs::exists(store.removed_log_path()));
  // Two entries remain: a plain string where no session is known, and an object that carries the
  // session. The purged session's id is forgotten, the half line is ignored and the api id was
  // never recorded.
  json expected = json::array({ids[1], {{"id", ids[2]}, {"session_id", kept_session}}});
  json list = file_json(store.removed_path());
  // Both sides are sorted by their text, since the order of the list is not part of what is
  // tested.
  std::sort(list.begin(), list.end(), [](const json& x, const json& y) { return x.dump() < y.dump(); });
  std::sort(expected.begin(), expected.end(), [](const json& x, const json& y) { return x.dump() < y.dump(); });
  EXPECT_EQ(list, expected);
  EXPECT_TRUE(store.was_removed(ids[1]));
  EXPECT_TRUE(store.was_removed(ids[2]));
  EXPECT_FALSE(store.was_removed(ids[3]));

  // An array of plain ids, as older lists hold, still reads; nothing is rewritten for it.
  testing::write_text(store.removed_path(), "[\n  \"" + ids[3] + "\"\n]");
  // The id belongs to the purged session, but a plain string does not say so. With no session to
  // ask about, it is kept.
  QueueStore legacy(path, alive);
  EXPECT_TRUE(legacy.was_removed(ids[3]));
  EXPECT_EQ(testing::read_text(legacy.removed_path()), "[\n  \"" + ids[3] + "\"\n]");
}

TEST_F(QueueStoreTest, ASecondExecutionClaimIsRefused) {
  QueueStore store(path);
  auto t = store.import_extraction(one(json{{"task", "a"}})).at(0);
  EXPECT_THROW(store.claim_execution("nope"), NoSuchTask);
  {
    ExecutionClaim claim = store.claim_execution(t.id);
    EXPECT_TRUE(store.execution_claimed(t.id));
    EXPECT_THROW(store.claim_execution(t.id), ExecutionInProgress);
    // The claim passes to `moved`, and the emptied `claim` must not release it. Both end with the
    // block, after which the task is free.
    ExecutionClaim moved = std::move(claim);
    EXPECT_THROW(store.claim_execution(t.id), ExecutionInProgress);
  }
  EXPECT_FALSE(store.execution_claimed(t.id));
  // The returned claim is not kept, so it is released at once and the race below starts with a
  // free task.
  EXPECT_NO_THROW(store.claim_execution(t.id));

  // Many threads racing for one task: exactly one wins.
  std::atomic<int> wins{0};
  std::vector<std::thread> threads;
  // The winner's claim is kept until the test ends; if it were dropped inside the thread, a later
  // thread could win as well. Each thread writes to its own slot, so the vector needs no lock, and
  // its size is fixed before they start.
  std::vector<std::optional<ExecutionClaim>> held(16);
  for (int i = 0; i < 16; ++i)
    threads.emplace_back([&, i] {
      try {
        held[i].emplace(store.claim_execution(t.id));
        ++wins;
      } catch (const ExecutionInProgress&) {
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(wins.load(), 1);
}

// While a claim is held only the outcome may change the task, so it always finds its task.
TEST_F(QueueStoreTest, AClaimedTaskChangesOnlyThroughItsOutcome) {
  QueueStore store(path);
  auto added = store.import_extraction(json::array({json{{"task", "running"}}, json{{"task", "idle"}}}));
  const std::string id = added.at(0).id;
  // Both tasks end up rejected, so the removal by status further down would take both if the claim
  // did not protect this one.
  store.set_status(id, TaskStatus::approved);
  store.set_status(id, TaskStatus::rejected);
  store.set_status(added.at(1).id, TaskStatus::approved);
  store.set_status(added.at(1).id, TaskStatus::rejected);
  {
    ExecutionClaim claim = store.claim_execution(id);
    const std::string before = testing::read_text(path);
    const std::vector<std::pair<std::string, std::function<void()>>> refused = {
        {"status", [&] { store.set_status(id, TaskStatus::pending); }},
        {"edit",
         [&] {
           store.update_fields(id, json{{"task", "other"}});
         }},
        {"remove", [&] { store.remove(id); }},
    };
    for (const auto& [what, change] : refused) {
      try {
        change();
        ADD_FAILURE() << what;
      } catch (const ExecutionInProgress& e) {
        EXPECT_STREQ(e.what(), ("task " + id + " is already executing").c_str()) << what;
      }
    }
    EXPECT_EQ(testing::read_text(path), before);
    // Removal by status passes over the claimed task without throwing, unlike remove(), and counts
    // just the idle one.
    EXPECT_EQ(store.remove_by_status(TaskStatus::rejected), 1u) << "the claimed task stays";
    EXPECT_TRUE(store.get(id));
    // Recording an outcome is the change a claim leaves open, so the running execution can still
    // store its result.
    EXPECT_EQ(store.record_preview(id, json{{"status", "dry_run"}}).execution_result["status"], "dry_run");
  }
  EXPECT_TRUE(store.remove(id)) << "released, it is the user's again";
}

TEST_F(QueueStoreTest, ConcurrentWritersLoseNoUpdate) {
  QueueStore store(path);
  constexpr int kThreads = 8, kPerThread = 15;
  std::vector<std::thread> threads;
  for (int w = 0; w < kThreads; ++w) {
    threads.emplace_back([&, w] {
      for (int i = 0; i < kPerThread; ++i) {
        std::string text = "thread " + std::to_string(w) + " task " + std::to_string(i);
        // The text is unique to thread and round, so the import adds exactly one task and at(0)
        // has something to return.
        std::string id = store.import_extraction(one(json{{"task", text}}), std::string("api")).at(0).id;
        store.update_fields(id, json{{"owner", "owner " + std::to_string(w)}});
        store.set_status(id, TaskStatus::approved);
        if (i % 2) store.set_status(id, TaskStatus::rejected);
        // Reads and edits of other threads' tasks go on at the same time.
        auto all = store.all();
        // `all` is this thread's own copy, so the index stays in range whatever the others do. The
        // result is ignored, because the chosen task may have left the pending state by now, in
        // which case nothing is filled.
        if (!all.empty()) store.backfill_fields(all[i % all.size()].id, json{{"context", "seen"}});
      }
    });
  }
  for (auto& t : threads) t.join();

  json file = file_json(path);
  // 8 threads with 15 tasks each give 120; a lost write would show as a smaller number or as a
  // wrong field below.
  ASSERT_EQ(file.size(), static_cast<size_t>(kThreads * kPerThread));
  std::map<std::string, json> by_task;
  // Keyed by text, since the order in the file depends on how the threads interleaved.
  for (const auto& t : file) by_task[t["task"].get<std::string>()] = t;
  for (int w = 0; w < kThreads; ++w) {
    for (int i = 0; i < kPerThread; ++i) {
      const json& t = by_task.at("thread " + std::to_string(w) + " task " + std::to_string(i));
      EXPECT_EQ(t["owner"], "owner " + std::to_string(w));
      // Odd rounds went on from approved to rejected, even ones stopped at approved.
      EXPECT_EQ(t["status"], i % 2 ? "rejected" : "approved");
      EXPECT_EQ(t["user_edited"], true);
    }
  }
  QueueStore reloaded(path);
  EXPECT_EQ(reloaded.size(), file.size());
}

TEST_F(QueueStoreTest, SurvivesSigkillAtRandomMoments) {
  fs::create_directories(path.parent_path());
  // The fixed seed repeats the same delays on each run of the test; the exact point of each kill
  // still depends on the machine.
  std::mt19937 rng(20240521);
  std::uniform_int_distribution<int> delay_us(0, 20000);
  // A save that puts a new file in place of the old one changes the inode number, so a change here
  // means at least one complete replacement. 0 stands for no file yet.
  auto inode = [&]() -> ino_t {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
  };
  std::size_t last_count = 0;
  int runs_with_progress = 0;
  for (int run = 0; run < 200; ++run) {
    {
      ino_t before = inode();
      // All runs work on the same queue file, so each writer starts from what the previous kill
      // left behind.
      testing::ChildProcess child({.argv = {QUEUE_WRITER_BIN, path.string()}, .log_dir = dir / "child"});
      // Kill it somewhere in the middle of its writes: once it has replaced the file at least once,
      // then at a random time later, which is what picks the kill point.
      ASSERT_TRUE(testing::wait_until([&] { return inode() != before || !child.running(); }, std::chrono::seconds(30)))
          << "run " << run << ": the writer neither wrote nor ended; " << child.stderr_text();
      std::this_thread::sleep_for(std::chrono::microseconds(delay_us(rng)));
      child.signal(SIGKILL);
      // 128 plus signal number 9 is 137: the writer died of the signal and did not end by itself
      // earlier.
      ASSERT_EQ(child.wait(std::chrono::seconds(30)), 128 + SIGKILL) << child.stderr_text();
    }
    if (!fs::exists(path)) {
      // A missing file is acceptable while no run has saved anything; later it would mean that a
      // kill lost the whole queue.
      ASSERT_EQ(last_count, 0u) << "queue.json vanished after run " << run;
      continue;
    }
    json file;
    // A file caught half written would fail to parse here.
    ASSERT_NO_THROW(file = file_json(path)) << "run " << run << ": " << testing::read_text(path);
    ASSERT_TRUE(file.is_array());
    // A prefix of the write sequence: task-0 .. task-(n-1), each approved when its index is a
    // multiple of 3, except that the newest one's approval may not be written yet.
    std::size_t n = file.size();
    // The count may stay the same but never shrink, since tasks seen after one run must still be
    // there after the next.
    ASSERT_GE(n, last_count) << "run " << run;
    for (std::size_t k = 0; k < n; ++k) {
      ASSERT_EQ(file[k]["task"], "task-" + std::to_string(k)) << "run " << run;
      std::string status = file[k]["status"];
      bool approved_due = k % 3 == 0;
      // With 4 tasks in the file, task-0 must be approved and task-1 and task-2 pending, while
      // task-3 is due for approval but newest, so either status is accepted. With 5 tasks, task-3
      // has to be approved.
      if (k + 1 < n || !approved_due)
        ASSERT_EQ(status, approved_due ? "approved" : "pending") << "run " << run << " task " << k;
      else
        ASSERT_TRUE(status == "approved" || status == "pending");
    }
    if (n > last_count) ++runs_with_progress;
    last_count = n;
  }
  // Without this the test could pass with writers that hardly wrote; more than half of the 200
  // runs must have added a task.
  EXPECT_GT(runs_with_progress, 100);
  // Valid JSON is not enough: the store itself has to accept the file after the last kill.
  EXPECT_NO_THROW(QueueStore reloaded(path));
}

}  // namespace
}  // namespace brelvo
