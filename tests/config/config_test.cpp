/*
 * Checks how the application configuration is read from disk, written back, shared between threads
 * and located through the environment, and when an LLM setup counts as usable. The file-based
 * cases load from a fresh TempDir and then compare the object, the text on disk or both, because a
 * right value in memory can hide a wrong write. Cases that depend on the environment hold
 * ScopedEnv objects, whose order and scope decide which value is in force at a check.
 */
#include "config/app_config.h"
#include "support/scoped_env.h"
#include "support/test_support.h"
#include "triggers/trigger_rules.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <cstdlib>
#include <thread>

namespace brelvo {
namespace {

using testing::read_text;
using testing::TempDir;
using testing::write_text;

using testing::ScopedEnv;

// Loading must not create the file as a side effect, yet source_path is set all the same, so that
// a later save knows where to write.
TEST(ConfigLoad, MissingFileGivesDefaultsAndWritesNothing) {
  TempDir dir;
  AppConfig c = AppConfig::load(dir / "config.json");
  EXPECT_FALSE(fs::exists(dir / "config.json"));
  EXPECT_EQ(c.source_path, dir / "config.json");
  EXPECT_EQ(c.llm.provider, "ollama");
  EXPECT_EQ(c.llm.model, "llama3.1");
  EXPECT_EQ(c.queue_path, "./out/queue.json");
  EXPECT_TRUE(c.dry_run);
  EXPECT_EQ(c.triggers, default_triggers());
  EXPECT_EQ(c.hotkeys, default_hotkeys());
  // This second load happens before the first object is changed. If both shared the storage of the
  // default triggers, the new label would show up here too.
  AppConfig other = AppConfig::load(dir / "config.json");
  c.triggers[0]["label"] = "changed";
  EXPECT_EQ(other.triggers[0]["label"], "Action Item");
}

// A row with fails set needs a file, since its text is compared after the refusal, and may leave
// check empty because it is not called. An empty string still writes a file.
struct LoadCase {
  const char* name;
  const char* file;  // nullptr: no file
  bool fails;
  std::function<void(const AppConfig&, const std::vector<std::string>&)> check;
};

// Structural faults refuse the whole file, while a value of the wrong type costs just that value.
// Undeclared keys fall on either side: refused inside llm and voice, dropped silently at the top
// level and in diagnostics.
TEST(ConfigLoad, EdgeCases) {
  const LoadCase cases[] = {
      {"empty file", "", false,
       [](const AppConfig& c, auto& w) {
         EXPECT_EQ(c.llm.max_tokens, 2000);
         EXPECT_TRUE(w.empty());
       }},
      {"blank file", "  \n", false, [](const AppConfig& c, auto&) { EXPECT_EQ(c.working_hours_end, 17); }},
      {"unparsable", "{not json", true, nullptr},
      {"top level not an object", "[1, 2]", true, nullptr},
      {"undeclared key in llm", R"({"llm": {"provider": "openai", "colour": "red"}})", true, nullptr},
      {"undeclared key in voice", R"({"voice": {"volume": 3}})", true, nullptr},
      {"undeclared keys at top and in diagnostics are dropped",
       R"({"dry_run": false, "mystery": 1, "diagnostics": {"verbose": true, "extra": 2}})", false,
       [](const AppConfig& c, auto& w) {
         EXPECT_FALSE(c.dry_run);
         EXPECT_TRUE(c.diagnostics.verbose);
         EXPECT_FALSE(c.to_dict().contains("mystery"));
         EXPECT_FALSE(c.to_dict()["diagnostics"].contains("extra"));
         EXPECT_TRUE(w.empty());
       }},
      {"wrong types keep defaults with a warning naming the key",
       R"({"dry_run": "no", "llm": {"max_tokens": "many", "temperature": 1}, "task_tags": [1], "trash_retention_days": 7.0})",
       false,
       [](const AppConfig& c, const std::vector<std::string>& w) {
         EXPECT_TRUE(c.dry_run);
         EXPECT_EQ(c.llm.max_tokens, 2000);
         // A whole number is accepted for a floating-point field, and 7.0 for an integer one
         // because it has no fraction. Neither adds a warning, which leaves three for the five
         // values given.
         EXPECT_DOUBLE_EQ(c.llm.temperature, 1.0);
         EXPECT_EQ(c.task_tags.size(), 4u);
         EXPECT_EQ(c.trash_retention_days, 7);
         ASSERT_EQ(w.size(), 3u);
         // Warnings follow the order in which fields are read, not that of the file: llm comes
         // first although dry_run stands before it in the text.
         EXPECT_NE(w[0].find("'llm.max_tokens'"), std::string::npos);
         EXPECT_NE(w[1].find("'dry_run'"), std::string::npos);
         EXPECT_NE(w[2].find("'task_tags'"), std::string::npos);
       }},
      {"null sections count as empty", R"({"llm": null, "voice": null})", false,
       [](const AppConfig& c, auto&) { EXPECT_EQ(c.voice.hotkey, "ctrl_r"); }},
      {"nullable texts", R"({"llm": {"base_url": "http://x"}, "voice": {"device": null}})", false,
       [](const AppConfig& c, auto&) {
         EXPECT_EQ(c.llm.base_url, "http://x");
         EXPECT_FALSE(c.voice.device.has_value());
       }},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    TempDir dir;
    fs::path p = dir / "config.json";
    if (tc.file) write_text(p, tc.file);
    std::vector<std::string> warnings;
    if (tc.fails) {
      EXPECT_THROW(AppConfig::load(p, &warnings), ConfigError);
      EXPECT_EQ(read_text(p), tc.file) << "a refused file is left untouched";
      continue;
    }
    AppConfig c = AppConfig::load(p, &warnings);
    tc.check(c, warnings);
  }
}

TEST(ConfigLoad, UnreadableFileFails) {
  TempDir dir;
  fs::create_directories(dir / "config.json");  // a folder where the file should be
  // The path exists, so it must not be taken for the missing file that yields defaults.
  EXPECT_THROW(AppConfig::load(dir / "config.json"), ConfigError);
}

// Paths into a pytest temporary folder are replaced by the defaults, and load itself writes the
// result back. No save call follows, so the text read from disk proves the write; dry_run shows
// that unrelated settings survive it.
TEST(ConfigLoad, HealsTestFolderPathsAndSavesAtOnce) {
  TempDir dir;
  fs::path p = dir / "config.json";
  write_text(p,
             R"({"queue_path": "/tmp/pytest-of-me/q.json", "output_dir": "/tmp/pytest-of-me/out", "dry_run": false})");
  AppConfig c = AppConfig::load(p);
  EXPECT_EQ(c.queue_path, "./out/queue.json");
  EXPECT_EQ(c.output_dir, "./out");
  json on_disk = parse_json(read_text(p));
  EXPECT_EQ(on_disk["queue_path"], "./out/queue.json");
  EXPECT_EQ(on_disk["dry_run"], false);
}

TEST(ConfigSave, WritesEveryKeyInRecordOrderOwnerOnly) {
  TempDir dir;
  fs::path p = dir / "nested" / "config.json";
  AppConfig c = AppConfig::load(p);
  c.user_names = {"Zoë"};
  EXPECT_EQ(c.save(), p);
  std::string text = read_text(p);
  // The exact text matters too: no newline at the end, non-ASCII letters as escapes (ë is U+00EB),
  // and 5.0 keeping its fraction so that it reads back as a floating-point number.
  EXPECT_NE(text.back(), '\n');
  EXPECT_NE(text.find("\"Zo\\u00eb\""), std::string::npos);
  EXPECT_NE(text.find("\"recording_silence_gap_minutes\": 5.0"), std::string::npos);
  json j = parse_json(text);
  std::vector<std::string> keys;
  // Iteration gives the file's order only because json keeps insertion order; sorted keys would
  // put diagnostics before llm.
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  ASSERT_GE(keys.size(), 5u);
  EXPECT_EQ(keys[0], "llm");
  EXPECT_EQ(keys[1], "voice");
  EXPECT_EQ(keys[2], "diagnostics");
  EXPECT_EQ(keys[3], "output_dir");
  EXPECT_EQ(keys.back(), "provider_auth");
  // Three sections plus 41 further top-level keys. A field added to or removed from the record
  // changes this count.
  EXPECT_EQ(keys.size(), 3u + 41u);
  std::vector<std::string> llm_keys;
  for (auto it = j["llm"].begin(); it != j["llm"].end(); ++it) llm_keys.push_back(it.key());
  EXPECT_EQ(llm_keys, (std::vector<std::string>{"provider", "model", "base_url", "api_key_env", "max_tokens",
                                                "temperature", "engine_context_length", "managed_local"}));
  struct stat st {};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  AppConfig again = AppConfig::load(p);
  EXPECT_EQ(again.to_dict(), c.to_dict());
}

// Eight threads add one 25 times each, so 200 increments land on the default of 9. A total of 209
// in memory shows that no update was lost; 209 on disk shows that the last write held the last
// update. Were files written out of update order, a snapshot holding 208 could replace it.
TEST(ConfigSave, ConcurrentUpdatesNeverWriteAnOlderSnapshotLast) {
  TempDir dir;
  SharedConfig shared(AppConfig::load(dir / "config.json"));
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 25; ++i) shared.update([](AppConfig& c) { c.working_hours_start += 1; });
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(shared.snapshot().working_hours_start, 9 + 200);
  EXPECT_EQ(parse_json(read_text(dir / "config.json"))["working_hours_start"], 9 + 200);
}

TEST(ConfigSave, AFailedSaveChangesNothing) {
  TempDir dir;
  SharedConfig shared(AppConfig::load(dir / "config.json"));
  shared.update([](AppConfig& c) { c.working_hours_start = 8; });
  std::string saved = read_text(dir / "config.json");
  fs::path moved = dir / "saved.json";
  fs::rename(dir / "config.json", moved);
  fs::create_directory(dir / "config.json");  // the rename of the save fails, even for root
  try {
    shared.update([](AppConfig& c) { c.working_hours_start = 10; });
    ADD_FAILURE() << "the save should fail";
  } catch (const FileError& e) {
    EXPECT_EQ(e.operation, "save the configuration");
  }
  // The change must not be visible once its save has thrown, or memory and disk would disagree.
  EXPECT_EQ(shared.snapshot().working_hours_start, 8);
  EXPECT_EQ(read_text(moved), saved);
}

TEST(ConfigPaths, EnvironmentOverridesAndNativeFolder) {
  {
    ScopedEnv cfg("BRELVO_CONFIG", "/somewhere/c.json");
    EXPECT_EQ(default_config_path(), fs::path("/somewhere/c.json"));
  }
  // An empty variable counts as unset, so the lookup goes on to the platform's folder. This object
  // stays alive for the rest of the test and keeps out a value set by the surrounding environment.
  ScopedEnv cfg("BRELVO_CONFIG", "");
  {
    ScopedEnv xdg("XDG_CONFIG_HOME", "/xdg");
    EXPECT_EQ(default_config_path(), fs::path("/xdg/app.brelvo.desktop/config.json"));
  }
  ScopedEnv xdg("XDG_CONFIG_HOME", nullptr);
  ScopedEnv home("HOME", "/home/u");
  EXPECT_EQ(native_config_dir(), fs::path("/home/u/.config/app.brelvo.desktop"));
}

TEST(LlmConfig, UsabilityRules) {
  ScopedEnv openai("OPENAI_API_KEY", nullptr);
  ScopedEnv runtime("BRELVO_ENGINE_RUNTIME", nullptr);
  LLMConfig c;
  c.provider = "openai";
  EXPECT_EQ(c.usability_error(nullptr), "no LLM configured — set an API key or a local model in Settings");
  {
    ScopedEnv empty("OPENAI_API_KEY", "");
    EXPECT_FALSE(c.is_usable(nullptr));
  }
  {
    ScopedEnv set("OPENAI_API_KEY", "sk-1");
    EXPECT_TRUE(c.is_usable(nullptr));
    EXPECT_EQ(c.resolve_api_key_source(nullptr), "env");
  }
  c.provider = "openai_compatible";
  c.base_url = "   ";
  EXPECT_EQ(c.usability_error(nullptr), "no server address — set the Base URL for your local model in Settings");
  c.provider = "ollama";
  c.base_url.reset();
  EXPECT_TRUE(c.is_usable(nullptr));
  c.managed_local = true;
  c.base_url = "http://mine";
  EXPECT_TRUE(c.is_usable(nullptr));
  EXPECT_FALSE(c.resolve_base_url().has_value()) << "the user's base_url is never used for the managed engine";

  struct Store : SecretReader {
    std::optional<std::string> get_secret(const std::string& key) override {
      if (key == "anthropic") return "from-store";
      throw std::runtime_error("store down");
    }
  } store;
  LLMConfig a;
  a.provider = "anthropic";
  EXPECT_EQ(a.resolve_api_key(&store), "from-store");
  EXPECT_EQ(a.resolve_api_key_source(&store), "keychain");
  a.provider = "openai";
  EXPECT_FALSE(a.resolve_api_key(&store).has_value()) << "a failing store counts as no key";
}

TEST(EngineRuntime, ReadsHostAndPortAfresh) {
  TempDir dir;
  fs::path rt = dir / "engine-runtime.json";
  ScopedEnv env("BRELVO_ENGINE_RUNTIME", rt.c_str());
  EXPECT_FALSE(read_engine_runtime().has_value());
  write_text(rt, R"({"host": "", "port": 40000, "models_dir": "/m", "pid": 5})");
  EXPECT_EQ(managed_engine_base_url(), "http://127.0.0.1:40000/v1");
  write_text(rt, R"({"host": "127.0.0.2", "port": 41000})");
  // The file was rewritten between the two calls with no reset, so a cached result would still
  // show port 40000.
  EXPECT_EQ(managed_engine_base_url(), "http://127.0.0.2:41000/v1");
  // Zero, missing and textual ports, a top level that is no object and cut-off JSON each mean no
  // runtime, not an exception.
  for (const char* bad : {R"({"port": 0})", R"({"host": "x"})", "[1]", "{\"port\": 4", R"({"port": ""})"}) {
    write_text(rt, bad);
    EXPECT_FALSE(read_engine_runtime().has_value()) << bad;
  }
  ScopedEnv none("BRELVO_ENGINE_RUNTIME", "");
  EXPECT_FALSE(engine_runtime_path().has_value());
}

}  // namespace
}  // namespace brelvo
