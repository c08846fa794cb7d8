// Shared pieces of the sync tests: connector stores on real SQLite files whose content key lives
// in a real Secret Service (one private bus and keyring per test program: the library keeps one
// session-bus connection per process), and scripted connectors.
#pragma once

#include "connectors/registry.h"
#include "secrets/content_key.h"
#include "secrets/token_store.h"
#include "store/store.h"
#include "support/scoped_env.h"
#include "support/secret_service_session.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

namespace brelvo::testing {

// The program's Secret Service, started on first use and exported to this process's
// environment (with BRELVO_CONFIG in a private folder); null when the tools are missing.
inline SecretServiceSession* keyring_session() {
  static std::unique_ptr<SecretServiceSession> session;
  static std::unique_ptr<ScopedEnv> env;
  static std::unique_ptr<TempDir> config;
  static bool tried = false;
  if (!tried) {
    tried = true;
    if (SecretServiceSession::tools_present()) {
      session = std::make_unique<SecretServiceSession>();
      config = std::make_unique<TempDir>();
      auto vars = session->env();
      std::map<std::string, std::optional<std::string>> values(vars.begin(), vars.end());
      values["BRELVO_CONFIG"] = (config->path() / "config.json").string();
      env = std::make_unique<ScopedEnv>(values);
    }
  }
  return session.get();
}

// Debian's sqlite3 program, or "" when it is not installed.
inline std::string sqlite3_program() {
  for (const char* p : {"/usr/bin/sqlite3", "/usr/local/bin/sqlite3"})
    if (::access(p, X_OK) == 0) return p;
  return "";
}

// A store on `path` whose content key lives in the program's keyring; the cipher must be Fernet.
inline std::shared_ptr<Store> keyring_store(const fs::path& path) {
  auto secrets = std::make_shared<TokenStore>();
  EXPECT_EQ(secrets->backend(), "keyring") << secrets->file_mode_reason();
  auto cipher = std::make_shared<ColumnCipher>(content_key_provider(secrets));
  EXPECT_EQ(cipher->backend(), "fernet");
  return std::shared_ptr<Store>(open_store(path, cipher));
}

// A connector type whose every call goes to test code: `sync_fn` and `available_fn` see the
// capability (and cursor); the test keeps the counters.
struct Script {
  std::function<SyncResult(Capability, const std::optional<std::string>&)> sync_fn;
  std::function<std::pair<bool, std::string>(Capability)> available_fn;
  std::vector<Capability> capabilities{Capability::EMAIL, Capability::CALENDAR};
};

class ScriptedConnector : public Connector {
 public:
  ScriptedConnector(const ConnectorInstance& instance, std::shared_ptr<Script> script)
      : Connector({"scripted", "Scripted", true, script->capabilities}, instance), script_(std::move(script)) {}
  AuthResult auth() override { return {true, "scripted"}; }
  SyncResult sync(Capability c, const std::optional<std::string>& since) override { return script_->sync_fn(c, since); }
  std::pair<bool, std::string> capability_available(Capability c) override {
    return script_->available_fn ? script_->available_fn(c) : std::pair<bool, std::string>{true, ""};
  }

 private:
  std::shared_ptr<Script> script_;
};

inline ConnectorType scripted_type(std::shared_ptr<Script> script) {
  ConnectorType type;
  type.type_name = "ScriptedConnector";
  type.info = {"scripted", "Scripted", true, script->capabilities};
  type.build = [script](const ConnectorInstance& i) { return std::make_unique<ScriptedConnector>(i, script); };
  return type;
}

// One item of the scripted source.
inline Item source_item(const std::string& source_id, double ts, const std::string& subject) {
  Item item;
  item.source_id = source_id;
  item.ts = ts;
  item.subject = subject;
  item.body = "Body of " + subject;
  item.capability = "wrong";  // the engine overwrites identity fields
  item.instance_id = "wrong";
  item.provider = "wrong";
  return item;
}

// A one-shot gate: `wait` blocks until `open`.
class Gate {
 public:
  void open() {
    {
      std::lock_guard lock(mutex_);
      open_ = true;
    }
    cv_.notify_all();
  }
  void wait() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return open_; });
  }
  bool is_open() {
    std::lock_guard lock(mutex_);
    return open_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool open_ = false;
};

}  // namespace brelvo::testing
