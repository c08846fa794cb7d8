#include "support/secret_service_session.h"

#include <unistd.h>
#include <csignal>
#include <stdexcept>

namespace brelvo::testing {
namespace {

constexpr const char* kPassword = "brelvo-test-keyring";

}  // namespace

std::string SecretServiceSession::missing_tools() {
  return missing_programs(
      {"/usr/bin/dbus-daemon", "/usr/bin/gnome-keyring-daemon", "/usr/bin/secret-tool", "/usr/bin/dbus-send"});
}

bool SecretServiceSession::tools_present() {
  return missing_tools().empty();
}

SecretServiceSession::SecretServiceSession(bool with_keyring, Keyring keyring) {
  fs::create_directories(dir_ / "home");
  fs::create_directories(dir_ / "data");
  fs::create_directories(dir_ / "bus");
  // No <servicedir>: nothing is started on demand, so a bus without our daemon has no Secret Service.
  write_text(dir_ / "bus.conf",
             "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
             "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
             "<busconfig><type>session</type><listen>unix:dir=" +
                 (dir_ / "bus").string() +
                 "</listen><auth>EXTERNAL</auth><policy context=\"default\"><allow send_destination=\"*\" "
                 "eavesdrop=\"true\"/><allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n");
  bus_ = std::make_unique<ChildProcess>(
      ChildProcess::Options{.argv = {"/usr/bin/dbus-daemon", "--config-file=" + (dir_ / "bus.conf").string(),
                                     "--nofork", "--print-address=1"},
                            .log_dir = dir_ / "bus-log"});
  bool up = wait_until(
      [&] {
        std::string out = bus_->stdout_text();
        auto nl = out.find('\n');
        if (nl == std::string::npos) return false;
        address_ = out.substr(0, nl);
        return true;
      },
      std::chrono::seconds(20));
  if (!up) throw std::runtime_error("private D-Bus session bus did not start: " + bus_->stderr_text());
  if (with_keyring && keyring == Keyring::bare) {
    start_bare_keyring();
  } else if (with_keyring) {
    start_keyring();
  }
}

SecretServiceSession::~SecretServiceSession() {
  if (keyring_ && keyring_->running()) {
    keyring_->signal(SIGTERM);
    keyring_->wait(std::chrono::seconds(5));
  }
  keyring_.reset();
  if (bus_ && bus_->running()) {
    bus_->signal(SIGTERM);
    bus_->wait(std::chrono::seconds(5));
  }
}

std::map<std::string, std::string> SecretServiceSession::env() const {
  return {{"DBUS_SESSION_BUS_ADDRESS", address_},
          {"HOME", (dir_ / "home").string()},
          {"XDG_DATA_HOME", (dir_ / "data").string()}};
}

int SecretServiceSession::run(const std::vector<std::string>& argv, std::string* out) {
  ChildProcess p(
      ChildProcess::Options{.argv = argv, .env = env(), .log_dir = dir_ / ("run-" + std::to_string(++runs_))});
  auto status = p.wait(std::chrono::seconds(30));
  if (out) *out = p.stdout_text();
  return status.value_or(-1);
}

void SecretServiceSession::start_keyring() {
  // The password comes from a file so that `exec` replaces the shell and signals reach the daemon.
  write_text(dir_ / "password", kPassword);
  keyring_ = std::make_unique<ChildProcess>(ChildProcess::Options{
      .argv = {"/bin/sh", "-c",
               "exec /usr/bin/gnome-keyring-daemon --foreground --unlock --components=secrets < '" +
                   (dir_ / "password").string() + "'"},
      .env = env(),
      .log_dir = dir_ / ("keyring-" + std::to_string(++runs_))});
  wait_for_keyring();
  // The login keyring is made on the first write; make it now so that it can be locked.
  run({"/bin/sh", "-c", "printf x | /usr/bin/secret-tool store --label=probe service brelvo-test username probe"});
}

void SecretServiceSession::start_bare_keyring() {
  // No password on standard input: no login keyring is made or unlocked.
  keyring_ = std::make_unique<ChildProcess>(
      ChildProcess::Options{.argv = {"/usr/bin/gnome-keyring-daemon", "--foreground", "--components=secrets"},
                            .env = env(),
                            .log_dir = dir_ / ("keyring-" + std::to_string(++runs_))});
  wait_for_keyring();
}

void SecretServiceSession::wait_for_keyring() {
  bool up = wait_until(
      [&] {
        std::string out;
        run({"/usr/bin/dbus-send", "--bus=" + address_, "--print-reply", "--dest=org.freedesktop.DBus",
             "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner", "string:org.freedesktop.secrets"},
            &out);
        return out.find("boolean true") != std::string::npos;
      },
      std::chrono::seconds(20));
  if (!up) throw std::runtime_error("gnome-keyring-daemon did not start: " + keyring_->stderr_text());
}

void SecretServiceSession::lock() {
  int rc = run({"/usr/bin/dbus-send", "--bus=" + address_, "--print-reply", "--dest=org.freedesktop.secrets",
                "/org/freedesktop/secrets", "org.freedesktop.Secret.Service.Lock",
                "array:objpath:/org/freedesktop/secrets/collection/login"});
  if (rc != 0) throw std::runtime_error("locking the test keyring failed");
}

void SecretServiceSession::restart_unlocked() {
  if (keyring_) {
    keyring_->signal(SIGTERM);
    keyring_->wait(std::chrono::seconds(10));
  }
  wait_until(
      [&] {
        std::string out;
        run({"/usr/bin/dbus-send", "--bus=" + address_, "--print-reply", "--dest=org.freedesktop.DBus",
             "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner", "string:org.freedesktop.secrets"},
            &out);
        return out.find("boolean false") != std::string::npos;
      },
      std::chrono::seconds(10));
  start_keyring();
}

std::string SecretServiceSession::collections() {
  std::string out;
  run({"/usr/bin/dbus-send", "--bus=" + address_, "--print-reply", "--dest=org.freedesktop.secrets",
       "/org/freedesktop/secrets", "org.freedesktop.DBus.Properties.Get", "string:org.freedesktop.Secret.Service",
       "string:Collections"},
      &out);
  return out;
}

std::optional<std::string> SecretServiceSession::lookup(const std::string& account) {
  std::string out;
  int rc = run({"/usr/bin/secret-tool", "lookup", "service", "brelvo-mcp", "username", account}, &out);
  if (rc != 0) return std::nullopt;
  return out;
}

}  // namespace brelvo::testing
