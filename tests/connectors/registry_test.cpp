// The connector contract, the provider registry and the `fake` provider.
#include "connectors/registry.h"
#include "connectors/fake_connector.h"

#include <gtest/gtest.h>

namespace brelvo {
namespace {

class NamelessConnector : public Connector {
 public:
  static constexpr const char* TYPE_NAME = "NamelessConnector";
  static ConnectorInfo type_info() { return {"", "No name", true, {Capability::EMAIL}}; }
  explicit NamelessConnector(const ConnectorInstance& i) : Connector(type_info(), i) {}
  AuthResult auth() override { return {true}; }
  SyncResult sync(Capability, const std::optional<std::string>&) override { return {}; }
};

template <int N>
class Numbered : public Connector {
 public:
  static constexpr const char* TYPE_NAME = "Numbered";
  static ConnectorInfo type_info() { return {"shared", "Type " + std::to_string(N), true, {Capability::ISSUES}}; }
  explicit Numbered(const ConnectorInstance& i) : Connector(type_info(), i) {}
  AuthResult auth() override { return {N == 2, "type " + std::to_string(N)}; }
  SyncResult sync(Capability, const std::optional<std::string>&) override { return {}; }
};

ConnectorInstance instance(const std::string& provider, json config = json::object()) {
  ConnectorInstance i;
  i.instance_id = "inst-" + provider;
  i.provider = provider;
  i.config = std::move(config);
  return i;
}

json fake_items() {
  return json::parse(R"([
    {"capability": "email", "source_id": "m3", "ts": 3, "subject": "Third", "author": "c@x"},
    {"capability": "email", "source_id": "m1", "ts": 1, "subject": "First"},
    {"capability": "email", "source_id": "m2", "ts": 2.5, "body": "Second"},
    {"capability": "calendar", "source_id": "e1", "ts": 10}
  ])");
}

TEST(ConnectorRegistry, RegistrationRulesAndLookups) {
  ConnectorRegistry registry;
  try {
    registry.register_type(connector_type<NamelessConnector>());
    ADD_FAILURE() << "registered a type without a provider";
  } catch (const std::invalid_argument& e) {
    EXPECT_EQ(std::string(e.what()), "NamelessConnector must set a non-empty `provider`");
  }
  registry.register_type(connector_type<Numbered<1>>());
  registry.register_type(connector_type<Numbered<2>>());
  EXPECT_EQ(registry.get("shared")->info.label, "Type 2");
  EXPECT_EQ(registry.create(instance("shared"))->auth().detail, "type 2");
  EXPECT_FALSE(registry.get("nope"));

  try {
    registry.create(instance("nope"));
    ADD_FAILURE() << "built an unregistered provider";
  } catch (const UnknownProviderError& e) {
    EXPECT_EQ(e.provider, "nope");
  }
  auto all = registry.create_all({instance("shared"), instance("nope")});
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all.begin()->first, "inst-shared");
}

TEST(ConnectorRegistry, BuiltinProviders) {
  auto registry = builtin_registry();
  EXPECT_EQ(registry->providers(), (std::vector<std::string>{"fake", "local_outlook", "msgraph"}));
  auto graph = registry->get("msgraph");
  ASSERT_TRUE(graph);
  EXPECT_EQ(graph->info.label, "Microsoft 365 (Outlook & Teams)");
  // Without a sign-in flow the provider reports the app as not configured.
  auto unconfigured = registry->create(instance("msgraph"));
  EXPECT_EQ(unconfigured->auth().detail, "Microsoft app not configured — set a client id in Integrations settings");
  EXPECT_EQ(unconfigured->health().status, "needs_auth");
  auto fake = registry->get("fake");
  ASSERT_TRUE(fake);
  EXPECT_EQ(fake->info.label, "Fake (dev/test)");
  EXPECT_FALSE(fake->info.user_selectable);
  EXPECT_EQ(fake->info.capabilities,
            (std::vector<Capability>{Capability::EMAIL, Capability::CALENDAR, Capability::MESSAGES}));
}

TEST(Connector, SupportsNamesAndRejectsUnknownTexts) {
  FakeConnector c(instance("fake"));
  EXPECT_TRUE(c.supports("email"));
  EXPECT_TRUE(c.supports(Capability::CALENDAR));
  EXPECT_FALSE(c.supports("issues"));
  EXPECT_THROW(c.supports("bogus"), UnknownCapabilityError);
}

TEST(FakeConnector, SyncAfterAWatermark) {
  struct Case {
    std::optional<std::string> since;
    std::vector<std::string> source_ids;
    std::optional<std::string> cursor;
  };
  const std::vector<Case> cases = {
      {std::nullopt, {"m1", "m2", "m3"}, "3.0"},
      {"", {"m1", "m2", "m3"}, "3.0"},
      {"2", {"m2", "m3"}, "3.0"},
      {"2.5", {"m3"}, "3.0"},
      {"3.0", {}, "3.0"},
      {"7", {}, "7"},  // nothing newer: the cursor comes back unchanged
  };
  FakeConnector c(instance("fake", json{{"items", fake_items()}}));
  for (const auto& k : cases) {
    SyncResult r = c.sync(Capability::EMAIL, k.since);
    std::vector<std::string> ids;
    for (const auto& item : r.items) ids.push_back(item.source_id);
    EXPECT_EQ(ids, k.source_ids) << k.since.value_or("(null)");
    EXPECT_EQ(r.cursor, k.cursor) << k.since.value_or("(null)");
    EXPECT_TRUE(r.done);
  }
  SyncResult cal = c.sync(Capability::CALENDAR, std::nullopt);
  ASSERT_EQ(cal.items.size(), 1u);
  EXPECT_EQ(cal.cursor, "10.0");
  EXPECT_TRUE(c.sync(Capability::MESSAGES, std::nullopt).items.empty());

  const Item third = c.sync(Capability::EMAIL, "2.9").items.at(0);
  EXPECT_EQ(third.instance_id, "inst-fake");
  EXPECT_EQ(third.provider, "fake");
  EXPECT_EQ(third.subject, "Third");
  EXPECT_EQ(third.author, "c@x");
  EXPECT_FALSE(third.body);
}

TEST(FakeConnector, SwitchesAndHealth) {
  struct Case {
    json config;
    bool auth_ok;
    std::pair<bool, std::string> email, calendar;
    std::string health;
    bool sync_throws;
  };
  const std::vector<Case> cases = {
      {json::object(), true, {true, ""}, {true, ""}, "ok", false},
      {json{{"unavailable_caps", {"calendar"}}}, true, {true, ""}, {false, "calendar not available"}, "ok", false},
      {json{{"auth_fail", true}}, false, {false, "fake auth failure"}, {false, "fake auth failure"}, "error", false},
      {json{{"auth_fail", true}, {"unavailable_caps", {"calendar"}}},
       false,
       {false, "fake auth failure"},
       {false, "calendar not available"},
       "error",
       false},
      {json{{"sync_fail", true}}, true, {true, ""}, {true, ""}, "error", true},
  };
  for (const auto& k : cases) {
    FakeConnector c(instance("fake", k.config));
    SCOPED_TRACE(dumps_compact(k.config));
    AuthResult a = c.auth();
    EXPECT_EQ(a.ok, k.auth_ok);
    EXPECT_EQ(a.needs_user_action, !k.auth_ok);
    EXPECT_EQ(a.detail, k.auth_ok ? "fake" : "fake auth failure");
    EXPECT_EQ(c.capability_available(Capability::EMAIL), k.email);
    EXPECT_EQ(c.capability_available(Capability::CALENDAR), k.calendar);
    EXPECT_EQ(c.health().status, k.health);
    EXPECT_EQ(c.health().detail, k.health == "ok" ? "" : "fake failure");
    if (k.sync_throws) {
      try {
        c.sync(Capability::EMAIL, std::nullopt);
        ADD_FAILURE() << "sync did not fail";
      } catch (const ConnectorError& e) {
        EXPECT_EQ(std::string(e.what()), "fake sync failure");
      }
    }
  }
}

TEST(FakeConnector, ItemsNeedCapabilitySourceAndTimeAndInjectedListsWin) {
  for (const char* missing : {"capability", "source_id", "ts"}) {
    json item = fake_items()[0];
    item.erase(missing);
    EXPECT_THROW(FakeConnector(instance("fake", json{{"items", {item}}})), ConnectorError) << missing;
  }
  Item ready;
  ready.capability = "messages";
  ready.source_id = "chat-1";
  ready.ts = 4;
  FakeConnector c(instance("fake", json{{"items", fake_items()}}), {ready});
  EXPECT_TRUE(c.sync(Capability::EMAIL, std::nullopt).items.empty());
  EXPECT_EQ(c.sync(Capability::MESSAGES, std::nullopt).cursor, "4.0");
}

}  // namespace
}  // namespace brelvo
