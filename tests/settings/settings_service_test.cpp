// The settings service over real parts in a private folder (configuration file, logs, secrets
// file), without HTTP: what its model test and new model settings do to the model's health, and
// when a storage change purges the trash.
#include "services/settings_service.h"
#include "fakes/fake_llm_server.h"
#include "support/closed_port.h"
#include "support/facilities_parts.h"

#include <gtest/gtest.h>

namespace brelvo {
namespace {

using testing::FakeLlmServer;

// Builds the configuration for an OpenAI-compatible server at the given address; the outage and
// the working model differ in the address alone.
LLMConfig model_at(const std::string& base_url) {
  LLMConfig llm;
  llm.provider = "openai_compatible";
  llm.model = "fake-model";
  llm.base_url = base_url;
  return llm;
}

// The base class is constructed first, so facilities is ready when svc is initialised. The
// callback captures this and counts the purges in place of real trash handling, so the object must
// stay where it was created.
struct Settings : testing::FacilitiesParts {
  int sweeps = 0;
  SettingsService svc{facilities, [this] { ++sweeps; }};
};

TEST(SettingsService, TheModelTestCountsTowardTheHealthAndNewSettingsClearAnOutage) {
  Settings s;
  FakeLlmServer llm(FakeLlmServer::Flavor::OpenAI);
  llm.set_default_reply(testing::openai_replies::chat("ok"));

  const std::string closed = "http://127.0.0.1:" + std::to_string(testing::closed_loopback_port()) + "/v1";
  // Goes past set_llm on purpose: the outage has to come from the model test, and set_llm would
  // itself clear the health.
  s.config.update_in_memory([&](AppConfig& c) { c.llm = model_at(closed); });
  json refused = s.svc.test_llm();
  EXPECT_EQ(refused["ok"], false) << refused;
  EXPECT_FALSE(s.health.health().reachable);

  s.svc.set_llm(model_at(llm.base_url()));
  EXPECT_TRUE(s.health.health().reachable) << "the outage belonged to the old settings";
  EXPECT_EQ(s.config.read([](const AppConfig& c) { return *c.llm.base_url; }), llm.base_url());

  // Sets a new outage by hand, because set_llm has just cleared the first one.
  s.health.note_unreachable("down", 1000.0);
  json answered = s.svc.test_llm();
  EXPECT_EQ(answered["ok"], true) << answered;
  EXPECT_EQ(answered["sample"], "ok");
  EXPECT_TRUE(s.health.health().reachable) << "an answer clears the outage";
  // Just the second model test reached this server, so saving new settings sends no request of its
  // own.
  EXPECT_EQ(llm.request_count(), 1u);
}

TEST(SettingsService, OnlyAChangedRetentionPurgesTheTrashAndARefusalSavesNothing) {
  Settings s;
  StorageChange change;
  change.save_transcripts = true;
  change.save_recordings = true;
  change.trash_retention_days = 10;
  s.svc.set_storage(change);
  EXPECT_EQ(s.sweeps, 1);
  s.svc.set_storage(change);
  EXPECT_EQ(s.sweeps, 1) << "the same retention again";

  // The new retention of 20 would cause a purge if accepted. The unknown engine must throw first,
  // leaving the count at 1 and the retention at 10.
  StorageChange refused = change;
  refused.trash_retention_days = 20;
  refused.stt_engine = "no-such-engine";
  EXPECT_THROW(s.svc.set_storage(refused), SettingRefused);
  EXPECT_EQ(s.sweeps, 1);
  EXPECT_EQ(s.config.read([](const AppConfig& c) { return c.trash_retention_days; }), 10);
}

}  // namespace
}  // namespace brelvo
