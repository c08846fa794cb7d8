// The token store against a real Secret Service (gnome-keyring on a private session bus). GLib
// keeps one session-bus connection per process, so the whole suite shares one bus and keyring.
#include "secrets/token_store.h"
#include "support/require.h"
#include "support/scoped_env.h"
#include "support/secret_service_session.h"

#include <gtest/gtest.h>

namespace brelvo {
namespace {

using testing::SecretServiceSession;
using testing::TempDir;

class SecretServiceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!SecretServiceSession::tools_present()) return;
    session_ = new SecretServiceSession();
    env_ = new testing::ScopedEnv("DBUS_SESSION_BUS_ADDRESS", session_->bus_address());
  }
  static void TearDownTestSuite() {
    delete env_;
    delete session_;
  }
  void SetUp() override { BRELVO_REQUIRE_COMPONENT(session_ != nullptr, SecretServiceSession::missing_tools()); }
  static SecretServiceSession* session_;
  static testing::ScopedEnv* env_;
};

SecretServiceSession* SecretServiceTest::session_ = nullptr;
testing::ScopedEnv* SecretServiceTest::env_ = nullptr;

TEST_F(SecretServiceTest, StoresWhereTheUsersToolsFindItAndLockingMakesItUnavailable) {
  TempDir dir;
  fs::path file = dir / "mcp-tokens.json";
  TokenStore store(file);
  ASSERT_EQ(store.backend(), "keyring") << store.file_mode_reason();

  EXPECT_TRUE(store.read_secret("openai").absent());
  ASSERT_TRUE(store.set_secret("openai", "sk-ring-1"));
  EXPECT_EQ(session_->lookup("llm-key:openai"), dumps_compact(json{{"secret", "sk-ring-1"}}));
  EXPECT_FALSE(fs::exists(file));
  ASSERT_TRUE(store.set_secret("openai", "sk-ring-2"));  // replaces, never adds a second item
  EXPECT_EQ(store.read_secret("openai").value, "sk-ring-2");

  session_->lock();
  EXPECT_TRUE(store.read_secret("openai").unavailable());
  EXPECT_TRUE(store.read_secret("never-stored").absent());  // a search still tells none apart
  EXPECT_FALSE(store.set_secret("openai", "sk-while-locked"));
  EXPECT_FALSE(store.delete_secret("openai"));
  EXPECT_FALSE(fs::exists(file));
}

}  // namespace
}  // namespace brelvo
