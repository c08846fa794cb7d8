/*
 * Drives the settings endpoints under /config of a running backend over HTTP and checks the
 * responses against the saved config.json and the diagnostics and audit logs. One backend process
 * serves the whole SettingsRoutes suite, so a setting saved by one test is still there in the
 * next. Tests that expect a default must therefore run before another test changes that setting,
 * while others first save the value they start from. Fixture helpers send requests and read the
 * files back. A separate concurrency test starts its own backend and sends one change per section
 * at the same time.
 */
#include "common/clock.h"
#include "llm/prompts.h"
#include "sessions/manifest.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <sstream>
#include <thread>

namespace brelvo {
namespace {

using testing::BackendProcess;
using testing::HttpResult;

// The members are static because the backend is created once per suite, not once per test. Nothing
// resets the configuration between tests, so a new test should save the values it depends on or
// leave behind a state that later tests accept.
class SettingsRoutes : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { backend = new BackendProcess(); }
  // Runs after the last test of the suite. A nonzero exit code fails the suite and prints the
  // backend's stderr, which is read before the process object is deleted.
  static void TearDownTestSuite() {
    EXPECT_EQ(backend->stop(), 0) << backend->process().stderr_text();
    delete backend;
    backend = nullptr;
  }

  static HttpResult get(const std::string& path) { return backend->get(path); }
  // Sends the body as compact JSON without checking the status, so it also suits requests that are
  // meant to fail. Malformed text has to go through expect_refused or backend->request, which take
  // a plain string.
  static HttpResult put(const std::string& path, const json& body) {
    return backend->request("PUT", path, dumps_compact(body));
  }
  // For changes that must succeed. The check is non-fatal, so a failed request is reported with
  // its path and body and the test still goes on with the returned response.
  static HttpResult put_ok(const std::string& path, const json& body) {
    HttpResult r = put(path, body);
    EXPECT_EQ(r.status, 200) << path << " " << dumps_compact(body) << " -> " << r.body;
    return r;
  }
  // The file's bytes (nullopt while no setting has been saved yet).
  static std::optional<std::string> config_bytes() { return read_file(backend->config_path()); }
  // Parses the file afresh on each call, so a json value taken earlier keeps the older state and
  // can be compared with a later one. With no file yet the result is an empty object, and a
  // looked-up key then gives null and fails its comparison.
  static json config_file() { return parse_json(config_bytes().value_or("{}")); }
  // Reads the audit log as one JSON object per line, in file order, so back() is the newest entry.
  // A missing log gives an empty list; call back() after an action that is known to have written
  // an entry.
  static std::vector<json> audit_lines() {
    std::vector<json> out;
    std::istringstream in(read_file(backend->data_dir() / "audit.log").value_or(""));
    for (std::string l; std::getline(in, l);) out.push_back(parse_json(l));
    return out;
  }
  // Filters the diagnostics by event name and keeps their order. Earlier tests may have logged the
  // same event in the shared backend, so callers look at back() or compare the size before and
  // after, not the absolute count.
  static std::vector<json> diag_events(const std::string& event) {
    std::vector<json> out;
    for (const auto& line : backend->diagnostics_lines())
      if (line.value("event", "") == event) out.push_back(line);
    return out;
  }
  // A refused request answers `status` with `detail` and leaves config.json as it was.
  static void expect_refused(const std::string& method, const std::string& path, const std::string& body, int status,
                             const json& detail = nullptr) {
    // Puts the request into the message of each failure below, which matters when a table of cases
    // calls this in a loop.
    SCOPED_TRACE(method + " " + path + " " + body);
    // Must be read before the request is sent. The comparison at the end is on raw bytes, so even
    // a rewrite with the same values in another format would show. If no file existed before, none
    // may exist afterwards.
    auto before = config_bytes();
    HttpResult r = backend->request(method, path, body);
    EXPECT_EQ(r.status, status) << r.body;
    // A null detail means the caller checks the status alone. A json null can't be told apart from
    // an omitted argument here.
    if (!detail.is_null()) {
      EXPECT_EQ(r.json_body()["detail"], detail);
    }
    // Type and shape errors answer with a list of error entries, whereas the 400 refusals in these
    // tests carry one message string.
    if (status == 422) {
      EXPECT_TRUE(r.json_body()["detail"].is_array()) << r.body;
    }
    EXPECT_EQ(config_bytes(), before);
  }
  // The two fields a storage request must carry: leaving out save_recordings answers 422, as the
  // wrong-type table shows. Tests of other storage settings start from this body and add to it.
  static json both_booleans() { return json{{"save_transcripts", true}, {"save_recordings", false}}; }
  // Takes body by value, so the caller's object stays unchanged. Keys in more replace keys of the
  // same name and new ones are added at the end.
  static json with(json body, const json& more) {
    for (auto it = more.begin(); it != more.end(); ++it) body[it.key()] = *it;
    return body;
  }

  static BackendProcess* backend;
};

// Stays null until SetUpTestSuite runs, so the helpers must not be called from static initialisers
// or from tests outside this fixture.
BackendProcess* SettingsRoutes::backend = nullptr;

// Uses the bare http_request helper, which is given just the port, method, path and body, instead
// of the backend's own request methods that the other tests succeed with. The PUT has a valid
// body, so 401 can't be mistaken for a complaint about its content.
TEST_F(SettingsRoutes, RequireTheToken) {
  for (const char* path : {"/config/storage", "/config/prompts", "/config/triggers", "/config/execution"})
    EXPECT_EQ(testing::http_request(backend->port(), "GET", path).status, 401) << path;
  EXPECT_EQ(testing::http_request(backend->port(), "PUT", "/config/execution", R"({"dry_run": false})").status, 401);
}

// Two saves show the two ways an omitted field is handled. The first sets many fields away from
// their defaults; the second sends just the required booleans, after which gap and block are back
// at 5.0 and 60.0 while the other fields keep the first save's values.
TEST_F(SettingsRoutes, StorageWithOnlyTheBooleansResetsGapAndBlockAndKeepsTheRest) {
  put_ok("/config/storage", with(both_booleans(), {{"recording_silence_gap_minutes", 2.5},
                                                   {"recording_max_block_minutes", 30},
                                                   {"trash_retention_days", 90},
                                                   {"whisper_model", " base.en "},
                                                   {"parakeet_model", "   "},
                                                   {"stt_engine", "parakeet"},
                                                   {"diarization_max_speakers", 4},
                                                   {"working_hours_start", 8},
                                                   {"auto_briefing_interval_hours", 3},
                                                   {"session_summary_prompt", "  Keep it short.  "},
                                                   {"session_ask_max_tokens", 2048}}));
  // Snapshot after the first save. Text fields were trimmed on the way in, so " base.en " is
  // stored as "base.en".
  json first = config_file();
  EXPECT_EQ(first["recording_silence_gap_minutes"], 2.5);
  EXPECT_EQ(first["whisper_model"], "base.en");
  EXPECT_EQ(first["parakeet_model"], "mlx-community/parakeet-tdt-0.6b-v3");  // blank is ignored
  EXPECT_EQ(first["session_summary_prompt"], "Keep it short.");

  put_ok("/config/storage", json{{"save_transcripts", false}, {"save_recordings", true}});
  json second = config_file();
  EXPECT_EQ(second["save_transcripts"], false);
  EXPECT_EQ(second["save_recordings"], true);
  // Compares the written text because json equality treats 5 and 5.0 as the same number. The file
  // has to hold the floating-point form.
  EXPECT_EQ(dumps_compact(second["recording_silence_gap_minutes"]), "5.0");
  EXPECT_EQ(dumps_compact(second["recording_max_block_minutes"]), "60.0");
  // Removes the four keys that the second save is expected to change. What remains must be
  // identical, which also catches a field that was reset, added or dropped without being listed
  // here.
  for (const char* key :
       {"save_transcripts", "save_recordings", "recording_silence_gap_minutes", "recording_max_block_minutes"}) {
    first.erase(key);
    second.erase(key);
  }
  EXPECT_EQ(second, first);

  // The order of the keys in the response is part of the check, since the vector is filled in
  // iteration order. A new storage field has to be added at its place in this list too.
  json shown = get("/config/storage").json_body();
  std::vector<std::string> keys;
  for (auto it = shown.begin(); it != shown.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"save_transcripts",
                                            "save_recordings",
                                            "recording_silence_gap_minutes",
                                            "recording_max_block_minutes",
                                            "auto_record_calendar",
                                            "diarization_enabled",
                                            "diarization_auto",
                                            "diarization_max_speakers",
                                            "diarization_embedding_model",
                                            "diarization_embedding_models",
                                            "diarization_available",
                                            "working_hours_start",
                                            "working_hours_end",
                                            "auto_briefing_enabled",
                                            "auto_briefing_interval_hours",
                                            "trash_retention_days",
                                            "whisper_model",
                                            "stt_engine",
                                            "parakeet_model",
                                            "auto_summarize_sessions",
                                            "session_summary_prompt",
                                            "session_summary_prompt_default",
                                            "session_summary_max_tokens",
                                            "session_ask_max_tokens"}));
  EXPECT_EQ(shown["stt_engine"], "parakeet");
  // The built-in prompt is shown next to the user's own, which the first save set to "Keep it
  // short.", so the default stays visible while it is overridden.
  EXPECT_EQ(shown["session_summary_prompt_default"], std::string(SESSION_SUMMARY_TASK));
}

// Out-of-range numbers are accepted with 200 and moved to the nearest limit instead of being
// refused. For example, a retention of 5000 days is stored as 3650 and -5 as 0; an hour of 30
// becomes 23 and -1 becomes 0.
TEST_F(SettingsRoutes, StorageClampsEveryBoundedSetting) {
  struct Case {
    json body;
    json stored;
  };
  // The third row is about conversion as much as limits: 5.0 has no fraction and is stored as 5,
  // and the string "1" becomes the number 1. A retention of 5.5 is refused with 422 in the
  // wrong-type test. Zero speakers stays zero, but a briefing interval of 0 is raised to 1.
  const Case cases[] = {
      {{{"trash_retention_days", 5000}, {"diarization_max_speakers", 50}, {"working_hours_start", 30}},
       {{"trash_retention_days", 3650}, {"diarization_max_speakers", 20}, {"working_hours_start", 23}}},
      {{{"trash_retention_days", -5}, {"diarization_max_speakers", 0}, {"working_hours_end", -1}},
       {{"trash_retention_days", 0}, {"diarization_max_speakers", 0}, {"working_hours_end", 0}}},
      {{{"trash_retention_days", 5.0}, {"diarization_max_speakers", "1"}, {"auto_briefing_interval_hours", 0}},
       {{"trash_retention_days", 5}, {"diarization_max_speakers", 1}, {"auto_briefing_interval_hours", 1}}},
      {{{"auto_briefing_interval_hours", 99}, {"session_summary_max_tokens", 10}, {"session_ask_max_tokens", 99999}},
       {{"auto_briefing_interval_hours", 24}, {"session_summary_max_tokens", 128}, {"session_ask_max_tokens", 8192}}},
      {{{"recording_silence_gap_minutes", 0.01}, {"recording_max_block_minutes", 0}},
       {{"recording_silence_gap_minutes", 0.1}, {"recording_max_block_minutes", 0.5}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(dumps_compact(c.body));
    put_ok("/config/storage", with(both_booleans(), c.body));
    json file = config_file();
    // Compares the listed keys alone, because the shared configuration also holds values from
    // earlier rows and tests.
    for (auto it = c.stored.begin(); it != c.stored.end(); ++it) EXPECT_EQ(file[it.key()], *it) << it.key();
  }
}

// The retention in the refused body is valid by itself. It must still not be stored, so the engine
// has to be checked before any field of the request takes effect: 60 stays, 7 is dropped.
TEST_F(SettingsRoutes, AnUnknownEngineRefusesTheWholeRequest) {
  put_ok("/config/storage", with(both_booleans(), {{"trash_retention_days", 60}}));
  expect_refused("PUT", "/config/storage",
                 dumps_compact(with(both_booleans(), {{"stt_engine", "foo"}, {"trash_retention_days", 7}})), 400,
                 "unknown engine: 'foo'");
  // The refusal helper compared the file; this asks the running backend, whose in-memory value
  // must not have moved either.
  EXPECT_EQ(get("/config/storage").json_body()["trash_retention_days"], 60);
}

TEST_F(SettingsRoutes, EngineChangeIsLoggedOnlyWhenItDiffers) {
  // Sets a known starting engine, since an earlier test may have left parakeet selected and the
  // first switch below would then be no change.
  put_ok("/config/storage", with(both_booleans(), {{"stt_engine", "whisper"}}));
  std::size_t before = diag_events("stt_engine_changed").size();
  put_ok("/config/storage", with(both_booleans(), {{"stt_engine", "parakeet"}}));
  put_ok("/config/storage", with(both_booleans(), {{"stt_engine", "parakeet"}}));
  auto events = diag_events("stt_engine_changed");
  // Two identical requests follow each other, so a count of exactly one more shows that the first
  // was logged and the repeat was not.
  ASSERT_EQ(events.size(), before + 1);
  EXPECT_EQ(events.back()["fields"]["engine"], "parakeet");
  EXPECT_EQ(config_file()["stt_engine"], "parakeet");
}

TEST_F(SettingsRoutes, ARetentionChangePurgesTheExpiredTrashOnce) {
  fs::path trash = backend->data_dir() / "trash";
  // Puts a transcript and its manifest into the trash as if the session had been deleted days_ago
  // days back. The age comes from deleted_at in the manifest, so neither a file timestamp nor real
  // waiting is involved.
  auto trash_session = [&](const std::string& id, int days_ago) {
    testing::write_text(trash / ("transcript-" + id + ".txt"), "[10:00:00] You: hi\n");
    auto when = std::chrono::system_clock::now() - std::chrono::hours(24 * days_ago);
    write_manifest(trash, id, json{{"id", id}, {"deleted_at", local_iso(when)}});
  };
  auto in_trash = [&](const std::string& id) { return fs::exists(trash / ("transcript-" + id + ".txt")); };

  // Fixes the starting value before any session is put in the trash, so that the later 30 is
  // surely a change and this save can't remove the test data.
  put_ok("/config/storage", with(both_booleans(), {{"trash_retention_days", 365}}));
  // One session on each side of the 30-day limit: at 31 days it is purged together with its
  // manifest, at 29 days it stays.
  trash_session("20250101-100000", 31);
  trash_session("20250102-100000", 29);
  put_ok("/config/storage", with(both_booleans(), {{"trash_retention_days", 30}}));
  EXPECT_FALSE(in_trash("20250101-100000"));
  EXPECT_FALSE(fs::exists(trash / "session-20250101-100000.json"));
  EXPECT_TRUE(in_trash("20250102-100000"));

  // The same value again is no change, so nothing is purged.
  trash_session("20250103-100000", 31);
  put_ok("/config/storage", with(both_booleans(), {{"trash_retention_days", 30}}));
  EXPECT_TRUE(in_trash("20250103-100000"));
  // Leaving the retention out counts as no change as well, so the 31-day-old session survives this
  // save too.
  put_ok("/config/storage", both_booleans());
  EXPECT_TRUE(in_trash("20250103-100000"));

  // A purge that cannot read the trash fails the request after the new value was saved.
  fs::remove_all(trash);
  testing::write_text(trash, "not a folder");
  HttpResult r = put("/config/storage", with(both_booleans(), {{"trash_retention_days", 10}}));
  EXPECT_EQ(r.status, 500) << r.body;
  EXPECT_EQ(config_file()["trash_retention_days"], 10);
  // Takes away the plain file that stands where the trash folder belongs, so later tests on the
  // same backend don't meet it.
  fs::remove(trash);
}

// An unknown embedding model is handled unlike an unknown engine: the request succeeds with 200
// and the previous choice stays, here campplus_en after my_model was sent.
TEST_F(SettingsRoutes, EmbeddingModelOutsideTheTableIsIgnored) {
  put_ok("/config/storage", with(both_booleans(), {{"diarization_embedding_model", "campplus_en"}}));
  put_ok("/config/storage", with(both_booleans(), {{"diarization_embedding_model", "my_model"}}));
  EXPECT_EQ(config_file()["diarization_embedding_model"], "campplus_en");
  json shown = get("/config/storage").json_body();
  EXPECT_EQ(shown["diarization_embedding_model"], "campplus_en");
  // Compared as text so that the order of the models counts as well as their labels.
  EXPECT_EQ(dumps_compact(shown["diarization_embedding_models"]),
            dumps_compact(json{{"titanet_en", "NeMo TitaNet — English (recommended)"},
                               {"wespeaker_en", "WeSpeaker VoxCeleb — English"},
                               {"campplus_en", "3D-Speaker CAM++ — English"},
                               {"campplus_multi", "3D-Speaker CAM++ — multilingual"}}));
  // The installed separation library loads; this configuration folder holds no models.
  EXPECT_EQ(shown["diarization_available"], (json{{"ok", true}, {"reason", nullptr}, {"models_ready", false}}));
}

// Listing follows the registry's order, entry by entry. Overrides live in the prompts object of
// the file, apart from session_summary, which is kept in session_summary_prompt, the same key the
// storage endpoint writes.
TEST_F(SettingsRoutes, PromptsListTheRegistryAndStoreOverrides) {
  json listed = get("/config/prompts").json_body()["prompts"];
  // Fatal, because the loop below indexes both lists with the same position.
  ASSERT_EQ(listed.size(), REGISTRY().size());
  for (std::size_t i = 0; i < listed.size(); ++i) {
    EXPECT_EQ(listed[i]["id"], REGISTRY()[i].id);
    EXPECT_EQ(listed[i]["default"], REGISTRY()[i].default_text);
  }
  std::vector<std::string> keys;
  for (auto it = listed[0].begin(); it != listed[0].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "label", "group", "description", "default", "override",
                                            "locked_prefix", "locked_suffix", "placeholders"}));

  // The message lists the unknown ids sorted, not in the order sent. The known window_summary in
  // the same body is not saved either.
  expect_refused("PUT", "/config/prompts", R"({"prompts": {"zeta": "x", "window_summary": "w", "alpha": "y"}})", 400,
                 "unknown prompt id(s): alpha, zeta");

  put_ok("/config/prompts", json{{"prompts",
                                  {{"window_summary", "  Two lines.  "},
                                   {"tool_args", "Fill it."},
                                   {"session_summary", " Bullet points. "}}}});
  json file = config_file();
  // Text is trimmed before it is stored. The summary prompt must be missing from this object,
  // since it has its own key.
  EXPECT_EQ(file["prompts"], (json{{"window_summary", "Two lines."}, {"tool_args", "Fill it."}}));
  EXPECT_EQ(file["session_summary_prompt"], "Bullet points.");
  // The logged list holds sorted ids without their texts: tool_args comes first although
  // window_summary was sent first, and session_summary isn't among them.
  EXPECT_EQ(diag_events("prompts_config_changed").back()["fields"]["overridden"],
            json::array({"tool_args", "window_summary"}));
  listed = get("/config/prompts").json_body()["prompts"];
  for (const auto& entry : listed) {
    std::string id = entry["id"];
    // An id without an override reports an empty string, not null. This also requires that no
    // earlier test left another prompt overridden.
    json expected = id == "window_summary"    ? json("Two lines.")
                    : id == "tool_args"       ? json("Fill it.")
                    : id == "session_summary" ? json("Bullet points.")
                                              : json("");
    EXPECT_EQ(entry["override"], expected) << id;
  }

  // A blank summary prompt selects the built-in one and leaves the overrides alone; a blank
  // override of another id removes it.
  put_ok("/config/prompts", json{{"prompts", {{"session_summary", "   "}, {"tool_args", ""}}}});
  file = config_file();
  EXPECT_EQ(file["session_summary_prompt"], "");
  EXPECT_EQ(file["prompts"], (json{{"window_summary", "Two lines."}}));
}

// The first check needs the default hotkeys, so no earlier test in the suite may change them.
TEST_F(SettingsRoutes, HotkeysKeepTheThreeActions) {
  json shown = get("/config/hotkeys").json_body()["hotkeys"];
  EXPECT_EQ(shown, (json{{"mute", "CommandOrControl+Alt+M"},
                         {"summary", "CommandOrControl+Alt+S"},
                         {"question", "CommandOrControl+Alt+Q"}}));
  // The detail text puts the unknown actions in a bracketed, quoted list. One unknown action is
  // enough to refuse the request, even with a known one beside it.
  HttpResult refused = put("/config/hotkeys", json{{"hotkeys", {{"mute", "X"}, {"zap", "Y"}}}});
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.json_body()["detail"], "unknown hotkey action(s): ['zap']");
  expect_refused("PUT", "/config/hotkeys", R"({"hotkeys": {"zz": "1", "mute": "X", "aa": "2"}})", 400,
                 "unknown hotkey action(s): ['aa', 'zz']");

  // An empty string is a stored value here and does not bring the default back, unlike a blank
  // prompt override, which is removed. The action left out, question, keeps its current key.
  HttpResult r = put_ok("/config/hotkeys", json{{"hotkeys", {{"summary", ""}, {"mute", " Ctrl+Shift+M "}}}});
  json stored = config_file()["hotkeys"];
  EXPECT_EQ(stored["summary"], "");
  EXPECT_EQ(stored["mute"], "Ctrl+Shift+M");
  EXPECT_EQ(stored["question"], "CommandOrControl+Alt+Q");
  // The response carries the full set after merging, not just the two actions that were sent.
  EXPECT_EQ(r.json_body(), (json{{"ok", true}, {"hotkeys", stored}}));
  EXPECT_EQ(get("/config/hotkeys").json_body()["hotkeys"], stored);
}

// Tags are trimmed and compared without regard to case, and the first spelling wins: "Decision "
// is dropped because "decision" came before it.
TEST_F(SettingsRoutes, TagsDropBlanksAndCaseVariants) {
  put_ok("/config/tags", json{{"tags", {"decision", "Decision ", "", "research"}}, {"capture_mode", "eager"}});
  EXPECT_EQ(get("/config/tags").json_body(), (json{{"tags", {"decision", "research"}}, {"capture_mode", "eager"}}));

  // Three pairs that need Unicode case rules: an accented letter, Greek capitals against small
  // letters, and ß matching SS. Lower-casing ASCII alone would keep all six tags; the expected
  // result is the first of each pair.
  put_ok("/config/tags", json{{"tags", {"café", "Café ", "ΟΔΟΣ", "οδοσ", "STRASSE", "straße"}}});
  // The raw string keeps the backslash sequence as typed, so this looks for the escaped form in
  // the file's bytes. Non-ASCII letters are written as escapes and come back as letters when
  // parsed.
  EXPECT_NE(config_bytes()->find(R"("caf\u00e9",)"), std::string::npos);
  EXPECT_EQ(config_file()["task_tags"], json::array({"café", "ΟΔΟΣ", "STRASSE"}));
  EXPECT_EQ(config_file()["capture_mode"], "eager");  // not given: kept

  // The valid tags in this body must be dropped along with the bad mode.
  expect_refused("PUT", "/config/tags", R"({"tags": ["other"], "capture_mode": "lazy"})", 400,
                 "capture_mode must be 'strict' or 'eager'");
  EXPECT_EQ(config_file()["task_tags"], json::array({"café", "ΟΔΟΣ", "STRASSE"}));
}

TEST_F(SettingsRoutes, TriggersStoreDeclaredKeysWithDefaults) {
  // The first rule is nearly bare and carries two keys that aren't stored, prompt_default and
  // colour. The second sets each stored field, so nothing in it may be replaced by a default.
  json rules = json::array({
      json{{"label", "Decision"}, {"phrases", {"we decided"}}, {"prompt_default", "shown text"}, {"colour", "red"}},
      json{{"label", "Action"},
           {"category", "action"},
           {"destination", "tasks"},
           {"enabled", false},
           {"phrases", {"to do"}},
           {"prompt", "Write the task."}},
  });
  put_ok("/config/triggers", json{{"enabled", true},
                                  {"rules", rules},
                                  {"context_seconds", 1},
                                  {"forward_seconds", -3},
                                  {"user_names", {"Anna", " anna", "ANNA ", "", "Bo"}}});
  json file = config_file();
  EXPECT_EQ(file["triggers_enabled"], true);
  // Text comparison also fixes the key order and the explicit nulls. The first rule gains category
  // null, destination notes, enabled true and prompt null.
  EXPECT_EQ(dumps_compact(file["triggers"]), dumps_compact(json::array({json{{"label", "Decision"},
                                                                             {"category", nullptr},
                                                                             {"destination", "notes"},
                                                                             {"enabled", true},
                                                                             {"phrases", {"we decided"}},
                                                                             {"prompt", nullptr}},
                                                                        json{{"label", "Action"},
                                                                             {"category", "action"},
                                                                             {"destination", "tasks"},
                                                                             {"enabled", false},
                                                                             {"phrases", {"to do"}},
                                                                             {"prompt", "Write the task."}}})));
  // Small values are raised to the lower limit: 1 second of context becomes 5.0 and -3 seconds
  // forward becomes 0.0.
  EXPECT_EQ(dumps_compact(file["trigger_context_seconds"]), "5.0");
  EXPECT_EQ(dumps_compact(file["trigger_forward_seconds"]), "0.0");
  // Names follow the same trimming and case-insensitive rule as tags, so the three spellings of
  // Anna leave the first one.
  EXPECT_EQ(file["user_names"], json::array({"Anna", "Bo"}));
  EXPECT_EQ(file["question_alerts_enabled"], true);

  json shown = get("/config/triggers").json_body();
  // The default shown depends on the rule's category: without one it is the general capture text,
  // with "action" it is that category's task.
  EXPECT_EQ(shown["rules"][0]["prompt_default"], std::string(TRIGGER_CAPTURE_DEFAULT));
  EXPECT_EQ(shown["rules"][1]["prompt_default"], std::string(*trigger_category_task("action")));
  EXPECT_EQ(shown["context_seconds"], 5.0);
  EXPECT_EQ(shown["user_names"], json::array({"Anna", "Bo"}));

  // What GET showed goes back as it is; the shown default is dropped again.
  put_ok("/config/prompts", json{{"prompts", {{"trigger_capture", "Capture it."}}}});
  // The trigger_capture override takes precedence over the category's own text in what is shown
  // for the action rule.
  shown = get("/config/triggers").json_body();
  EXPECT_EQ(shown["rules"][1]["prompt_default"], "Capture it.");
  put_ok("/config/triggers", json{{"enabled", false}, {"rules", shown["rules"]}, {"question_alerts_enabled", false}});
  file = config_file();
  // Six keys are label, category, destination, enabled, phrases and prompt. Were the shown default
  // stored, it would stay frozen in the rule when the prompt is changed later.
  EXPECT_EQ(file["triggers"][0].size(), 6u);
  EXPECT_FALSE(file["triggers"][0].contains("prompt_default"));
  EXPECT_EQ(file["user_names"], json::array({"Anna", "Bo"}));  // not given: kept
  EXPECT_EQ(file["question_alerts_enabled"], false);
  // A blank text removes the override, so the shared backend shows the built-in defaults again.
  put_ok("/config/prompts", json{{"prompts", {{"trigger_capture", ""}}}});
}

// One unusable phrase refuses the whole request, though "ok" and "shout" are fine. The message
// names the rule's label and the phrase so that the user can find it.
TEST_F(SettingsRoutes, ATriggerPhraseThatCanNeverFireIsRefused) {
  expect_refused("PUT", "/config/triggers",
                 R"({"enabled": true, "rules": [{"label": "Fine", "phrases": ["ok"]}, )"
                 R"({"label": "Loud", "phrases": ["shout", "!!!"]}]})",
                 400, "trigger rule 'Loud': the phrase '!!!' has no letter (a-z) or digit, so it would never fire");
}

// Starts from the default false, so this must be the first test in the suite to change the
// setting. The log entry names the value "on", unlike the request and the file.
TEST_F(SettingsRoutes, RecordOthersIsKeptInTheConfigForTheNextStart) {
  EXPECT_EQ(get("/config/capture_others").json_body(), (json{{"capture_others", false}}));
  EXPECT_EQ(put_ok("/config/capture_others", json{{"capture_others", true}}).json_body(),
            (json{{"ok", true}, {"capture_others", true}}));
  EXPECT_EQ(config_file()["capture_others"], true);
  EXPECT_EQ(get("/config/capture_others").json_body(), (json{{"capture_others", true}}));
  EXPECT_EQ(diag_events("capture_others_changed").back()["fields"], (json{{"on", true}}));
}

// Expects the defaults for consent, onboarding and execution, so no earlier test may set them. The
// request field others_dont_ask is stored under another name, others_consent_dont_ask.
TEST_F(SettingsRoutes, ConsentOnboardingAndExecutionAreLoggedAndAudited) {
  EXPECT_EQ(get("/config/consent").json_body(), (json{{"others_dont_ask", false}}));
  HttpResult r = put_ok("/config/consent", json{{"others_dont_ask", true}});
  EXPECT_EQ(r.json_body(), (json{{"ok", true}, {"others_dont_ask", true}}));
  EXPECT_EQ(config_file()["others_consent_dont_ask"], true);
  // Taking the last entry works because the consent change is the latest audited action at this
  // point.
  json audit = audit_lines().back();
  EXPECT_EQ(audit["event"], "others_consent_dont_ask");
  EXPECT_EQ(audit["dont_ask"], true);
  EXPECT_EQ(diag_events("others_consent_dont_ask_changed").back()["fields"], (json{{"dont_ask", true}}));

  EXPECT_EQ(get("/config/onboarding").json_body(), (json{{"completed", false}, {"version", 1}}));
  // Completing the onboarding is a POST without a body. Its diagnostics entry records the version,
  // not the completed flag.
  r = backend->request("POST", "/config/onboarding/complete");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.json_body(), (json{{"ok", true}, {"completed", true}}));
  EXPECT_EQ(config_file()["onboarding_completed"], true);
  EXPECT_EQ(get("/config/onboarding").json_body(), (json{{"completed", true}, {"version", 1}}));
  EXPECT_EQ(diag_events("onboarding_completed").back()["fields"], (json{{"version", 1}}));

  EXPECT_EQ(get("/config/execution").json_body(), (json{{"dry_run", true}}));
  // Counted right before the change, so that exactly one new audit line can be asked for, whatever
  // earlier tests wrote.
  std::size_t audits = audit_lines().size();
  r = put_ok("/config/execution", json{{"dry_run", false}});
  EXPECT_EQ(r.json_body(), (json{{"dry_run", false}}));
  EXPECT_EQ(config_file()["dry_run"], false);
  auto lines = audit_lines();
  ASSERT_EQ(lines.size(), audits + 1);
  EXPECT_EQ(lines.back()["event"], "execution_mode_set");
  EXPECT_EQ(lines.back()["dry_run"], false);
  EXPECT_EQ(diag_events("execution_mode_set").back()["fields"], (json{{"dry_run", false}}));
  // Returns the shared backend to dry run, the state it started in, and shows that the switch
  // works in both directions.
  put_ok("/config/execution", json{{"dry_run", true}});
  EXPECT_EQ(get("/config/execution").json_body(), (json{{"dry_run", true}}));
}

TEST_F(SettingsRoutes, WrongTypesAnswer422AndChangeNothing) {
  // Makes sure config.json exists, so the byte comparison in each case is made against real
  // content.
  put_ok("/config/storage", both_booleans());
  struct Case {
    const char* method;
    const char* path;
    const char* body;
  };
  // Covers missing required fields, values that can't be converted, wrong containers and a body
  // that isn't JSON. Each must be answered before anything is stored. No detail is passed, so the
  // helper checks just that the detail is a list.
  const Case cases[] = {
      {"PUT", "/config/storage", R"({"save_transcripts": true})"},
      {"PUT", "/config/storage", R"({"save_transcripts": "maybe", "save_recordings": true})"},
      {"PUT", "/config/storage", R"({"save_transcripts": true, "save_recordings": true, "trash_retention_days": 5.5})"},
      {"PUT", "/config/storage", R"({"save_transcripts": true, "save_recordings": true, "stt_engine": 3})"},
      {"PUT", "/config/storage", R"([true])"},
      {"PUT", "/config/prompts", R"({"prompts": {"tool_args": 5}})"},
      {"PUT", "/config/prompts", R"({"prompts": ["tool_args"]})"},
      {"PUT", "/config/consent", R"({})"},
      {"PUT", "/config/capture_others", R"({})"},
      {"PUT", "/config/capture_others", R"({"capture_others": "maybe"})"},
      {"PUT", "/config/triggers", R"({"enabled": true})"},
      {"PUT", "/config/triggers", R"({"enabled": true, "rules": [{"phrases": ["x"]}]})"},
      {"PUT", "/config/triggers", R"({"enabled": true, "rules": [{"label": "A", "phrases": "x"}]})"},
      {"PUT", "/config/triggers", R"({"enabled": true, "rules": ["A"]})"},
      {"PUT", "/config/triggers", R"({"enabled": true, "rules": [], "context_seconds": "soon"})"},
      {"PUT", "/config/hotkeys", R"({"hotkeys": {"mute": 1}})"},
      {"PUT", "/config/hotkeys", R"({"hotkeys": null})"},
      {"PUT", "/config/tags", R"({"tags": "decision"})"},
      {"PUT", "/config/tags", R"({"tags": ["a"], "capture_mode": 1})"},
      {"PUT", "/config/execution", R"({"dry_run": "later"})"},
      {"PUT", "/config/execution", "not json"},
  };
  for (const auto& c : cases) expect_refused(c.method, c.path, c.body, 422);

  // The location of an error leads to the exact element: the second rule has index 1 and lacks its
  // label, which gives body, rules, 1, label.
  HttpResult r = backend->request("PUT", "/config/triggers", R"({"enabled": true, "rules": [{"label": "A"}, {}]})");
  ASSERT_EQ(r.status, 422);
  EXPECT_EQ(r.json_body()["detail"][0]["loc"], json::array({"body", "rules", 1, "label"}));
}

// Guards against lost updates. If two requests both started from the same old configuration and
// each wrote the whole file, the later write would undo the earlier one, and one of the section
// checks at the end would fail.
TEST(SettingsRoutesConcurrency, ChangesOfDifferentSectionsAllReachTheFile) {
  // A backend of its own, so the final values can come from no other test.
  BackendProcess fresh;
  json booleans = {{"save_transcripts", true}, {"save_recordings", false}};
  booleans["working_hours_end"] = 20;
  struct Change {
    std::string method, path;
    json body;
  };
  // Each entry touches a different section, so the outcome doesn't depend on which request
  // finishes first.
  const std::vector<Change> changes = {
      {"PUT", "/config/storage", booleans},
      {"PUT", "/config/prompts", json{{"prompts", {{"session_route", "Route it."}}}}},
      {"PUT", "/config/consent", json{{"others_dont_ask", true}}},
      {"PUT", "/config/triggers", json{{"enabled", true}, {"rules", json::array()}, {"forward_seconds", 9}}},
      {"PUT", "/config/hotkeys", json{{"hotkeys", {{"question", "Alt+Q"}}}}},
      {"PUT", "/config/tags", json{{"tags", {"ops"}}, {"capture_mode", "eager"}}},
      {"PUT", "/config/execution", json{{"dry_run", false}}},
      {"POST", "/config/onboarding/complete", nullptr},
  };
  // Sized before the threads start. Each thread writes its own element and the vector isn't
  // resized, so no lock is needed.
  std::vector<int> statuses(changes.size());
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < changes.size(); ++i) {
    // The index is captured by value because the loop variable moves on while the thread runs; the
    // rest is shared by reference and outlives the threads, which are joined below.
    threads.emplace_back([&, i] {
      const Change& c = changes[i];
      statuses[i] = fresh.request(c.method, c.path, c.body.is_null() ? "" : dumps_compact(c.body)).status;
    });
  }
  // The statuses and the file may be read only after every thread has finished.
  for (auto& t : threads) t.join();
  for (std::size_t i = 0; i < changes.size(); ++i) EXPECT_EQ(statuses[i], 200) << changes[i].path;
  json file = parse_json(testing::read_text(fresh.config_path()));
  EXPECT_EQ(file["working_hours_end"], 20);
  EXPECT_EQ(file["prompts"], (json{{"session_route", "Route it."}}));
  EXPECT_EQ(file["others_consent_dont_ask"], true);
  EXPECT_EQ(file["triggers_enabled"], true);
  EXPECT_EQ(file["triggers"], json::array());
  EXPECT_EQ(file["trigger_forward_seconds"], 9.0);
  EXPECT_EQ(file["hotkeys"]["question"], "Alt+Q");
  EXPECT_EQ(file["task_tags"], json::array({"ops"}));
  EXPECT_EQ(file["capture_mode"], "eager");
  EXPECT_EQ(file["dry_run"], false);
  EXPECT_EQ(file["onboarding_completed"], true);
  EXPECT_EQ(fresh.stop(), 0) << fresh.process().stderr_text();
}

}  // namespace
}  // namespace brelvo
