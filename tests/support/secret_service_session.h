// A private Secret Service for tests: its own D-Bus session bus (no activatable services) and,
// when asked, gnome-keyring-daemon with a fresh login keyring unlocked by a test password (or, as
// a first start on a new home leaves it, with no keyring and no "default" alias at all), under a
// private HOME and XDG_DATA_HOME. Everything it starts is stopped on destruction. One test thread.
#pragma once

#include "support/test_support.h"

#include <map>
#include <memory>
#include <optional>
#include <string>

namespace brelvo::testing {

class SecretServiceSession {
 public:
  enum class Keyring {
    unlocked_login,  // a login keyring, made and unlocked, under the "default" alias
    bare,            // the daemon alone: no collection but its in-memory session one
  };
  // `with_keyring` false: the bus alone, so no Secret Service answers on it.
  explicit SecretServiceSession(bool with_keyring = true, Keyring keyring = Keyring::unlocked_login);
  ~SecretServiceSession();

  // Whether dbus-daemon, gnome-keyring-daemon, secret-tool and dbus-send are installed.
  static bool tools_present();
  // The ones of them that are not, comma-separated (empty when all are).
  static std::string missing_tools();

  // DBUS_SESSION_BUS_ADDRESS, HOME and XDG_DATA_HOME for processes that should use it.
  std::map<std::string, std::string> env() const;
  const std::string& bus_address() const { return address_; }

  // Locks the login keyring through the Secret Service's Lock method (no prompt involved).
  void lock();
  // Restarts the keyring daemon with the test password, which unlocks the login keyring again.
  void restart_unlocked();
  // The object paths of the Secret Service's collections, as dbus-send prints them.
  std::string collections();
  // `secret-tool lookup service brelvo-mcp username <account>`; nullopt when nothing is found.
  std::optional<std::string> lookup(const std::string& account);

 private:
  void start_keyring();
  void start_bare_keyring();
  void wait_for_keyring();
  int run(const std::vector<std::string>& argv, std::string* out = nullptr);

  TempDir dir_;
  std::unique_ptr<ChildProcess> bus_;
  std::unique_ptr<ChildProcess> keyring_;
  std::string address_;
  int runs_ = 0;
};

}  // namespace brelvo::testing
