// Naming a session's speakers through the sessions service, without HTTP: the application built
// in this process on private folders, its real connector store holding the voice prints.
#include "server/app.h"
#include "sessions/manifest.h"
#include "support/scoped_env.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

namespace brelvo::testing::speakers {
namespace {

constexpr const char* kSession = "20240501-090000";

// The tests run against a fresh folder and application each. Members are built in the order dir,
// env, app and destroyed in reverse, so the application is gone before the environment and folder
// it was built on.
class SpeakerRules : public ::testing::Test {
 protected:
  TempDir dir;
  // Must stay below dir, whose path it reads, and be in place before SetUp builds the application.
  ScopedEnv env{{{"BRELVO_STORE", (dir / "store.db").string()}, {"BRELVO_LOG_DIR", (dir / "logs").string()}}};
  std::unique_ptr<App> app;

  void SetUp() override {
    AppConfig config;
    config.source_path = dir / "config.json";
    config.queue_path = (dir / "data" / "queue.json").string();
    app = create_app(CreateOptions{
        .token = "t", .config = config, .secrets = std::make_shared<TokenStore>(dir / "mcp-tokens.json")});
    fs::create_directories(data());
    // Speaker 1 gets a print and a suggestion, Speaker 2 a print alone, Speaker 3 a suggestion
    // alone, so the tests can tell enrolment from the dropping of suggestions.
    store().set_session_speakers(kSession, {{"Speaker 1", {0.125, 0.25, 0.5}}, {"Speaker 2", {0.75, 0.5, 0.25}}});
    write_text(data() / ("session-" + std::string(kSession) + ".json"),
               json{{"id", kSession},
                    {"speaker_suggestions", {{"Speaker 1", {{"name", "x"}}}, {"Speaker 3", {{"name", "y"}}}}}}
                   .dump());
  }
  // Runs before the members are destroyed, so shutdown still finds its folder and environment.
  void TearDown() override { app->run_shutdown(); }

  SessionService& svc() { return *app->state.sessions; }
  Store& store() { return *app->state.connector_store; }
  fs::path data() const { return app->state.data_dir(); }
  // Without a readable manifest this is json null, on which contains() is false.
  json manifest() const { return read_manifest(data(), kSession).value_or(json()); }
  // Keyed by name, so the order of the store's list does not matter; profiles sharing a name would
  // collapse into the last one.
  std::map<std::string, std::int64_t> samples_by_name() {
    std::map<std::string, std::int64_t> out;
    for (const auto& p : store().list_voice_profiles()) out[p.name] = p.sample_count;
    return out;
  }
};

TEST_F(SpeakerRules, ANamedPrintIsEnrolledOnceAndItsSuggestionDropped) {
  // The spaces around Alex are trimmed. A name of blanks alone counts as none, so Speaker 3 gets
  // no entry and keeps its suggestion.
  SpeakerNamesResult named = svc().set_speaker_names(kSession, json{{"Speaker 1", " Alex "}, {"Speaker 3", "  "}});
  EXPECT_EQ(named.names, (json{{"Speaker 1", "Alex"}}));
  EXPECT_EQ(named.enrolled, 1);
  json m = manifest();
  EXPECT_EQ(m["speaker_names"], (json{{"Speaker 1", "Alex"}}));
  EXPECT_EQ(m["speaker_enrolled"], (json{{"Speaker 1", "Alex"}}));
  EXPECT_EQ(m["speaker_suggestions"], (json{{"Speaker 3", {{"name", "y"}}}}));
  EXPECT_EQ(samples_by_name(), (std::map<std::string, std::int64_t>{{"Alex", 1}}));

  // The same name again adds no second sample of the same print.
  EXPECT_EQ(svc().set_speaker_names(kSession, json{{"Speaker 1", "Alex"}}).enrolled, 0);
  EXPECT_EQ(samples_by_name(), (std::map<std::string, std::int64_t>{{"Alex", 1}}));
}

TEST_F(SpeakerRules, ARenamedSpeakerIsEnrolledUnderTheNewName) {
  svc().set_speaker_names(kSession, json{{"Speaker 1", "Alex"}});
  SpeakerNamesResult renamed = svc().set_speaker_names(kSession, json{{"Speaker 1", "Sam"}, {"Speaker 2", "Kim"}});
  // Speaker 1 is on record as enrolled under Alex, so the different name enrols its print again;
  // with Speaker 2's first enrolment that makes 2.
  EXPECT_EQ(renamed.enrolled, 2);
  EXPECT_EQ(manifest()["speaker_enrolled"], (json{{"Speaker 1", "Sam"}, {"Speaker 2", "Kim"}}));
  // Renaming takes no sample back: Alex keeps the one from the first call.
  EXPECT_EQ(samples_by_name(), (std::map<std::string, std::int64_t>{{"Alex", 1}, {"Kim", 1}, {"Sam", 1}}));
}

TEST_F(SpeakerRules, ASpeakerWithoutAPrintIsNamedOnly) {
  SpeakerNamesResult named = svc().set_speaker_names(kSession, json{{"Speaker 3", "Eve"}});
  EXPECT_EQ(named.enrolled, 0);
  json m = manifest();
  EXPECT_EQ(m["speaker_names"], (json{{"Speaker 3", "Eve"}}));
  // With nothing enrolled the key is absent, not an empty object.
  EXPECT_FALSE(m.contains("speaker_enrolled"));
  EXPECT_EQ(m["speaker_suggestions"], (json{{"Speaker 1", {{"name", "x"}}}}));
  EXPECT_TRUE(store().list_voice_profiles().empty());
}

// Dropping the names drops the enrolment record with them; no profile is removed.
TEST_F(SpeakerRules, NoNamesClearTheNamesAndTheEnrolment) {
  svc().set_speaker_names(kSession, json{{"Speaker 1", "Alex"}, {"Speaker 3", "Eve"}});
  svc().set_speaker_names(kSession, json::object());
  json m = manifest();
  EXPECT_FALSE(m.contains("speaker_names"));
  EXPECT_FALSE(m.contains("speaker_enrolled"));
  // The first call named both speakers that had suggestions, which emptied the list; clearing the
  // names does not bring them back.
  EXPECT_FALSE(m.contains("speaker_suggestions"));
  EXPECT_EQ(samples_by_name().size(), 1u);
}

TEST_F(SpeakerRules, ASessionUnderAnotherOperationOrABadIdIsRefused) {
  auto claim = app->state.session_claims.try_claim({kSession}, "a test");
  // Without the claim the busy check below would prove nothing.
  ASSERT_TRUE(claim);
  const json before = manifest();
  EXPECT_THROW(svc().set_speaker_names(kSession, json{{"Speaker 1", "Alex"}}), SessionBusy);
  EXPECT_THROW(svc().set_speaker_names("../x", json{{"Speaker 1", "Alex"}}), BadSessionId);
  EXPECT_EQ(manifest(), before);
  EXPECT_TRUE(store().list_voice_profiles().empty());
}

}  // namespace
}  // namespace brelvo::testing::speakers
