// The headless harness as a child process of a test: started with a clean environment of the
// test's choosing, commands written as JSON lines, every printed line collected by a reader thread.
#pragma once

#include "desktop_test_util.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <condition_variable>
#include <csignal>
#include <functional>
#include <mutex>
#include <thread>

// POSIX leaves it to the program to declare this variable; the constructor below walks it to copy
// the inherited environment.
extern char** environ;

namespace brelvo::testing {

using namespace std::chrono_literals;

// Variables of the developer's own session that must not leak into a test start.
inline const char* kCleared[] = {"HOME",           "XDG_CONFIG_HOME",   "XDG_STATE_HOME",    "XDG_DATA_HOME",
                                 "BRELVO_CONFIG",  "BRELVO_LOG_DIR",    "XDG_CACHE_HOME",    "XDG_RUNTIME_DIR",
                                 "BRELVO_BACKEND", "BRELVO_ENGINE_BIN", "BRELVO_ENGINE_DIR", "HF_HOME"};

// The test thread sends commands and waits, while the reader thread alone appends to the collected
// lines. Those lines are guarded by the mutex; the pid, the exit status and the input descriptor
// belong to the test thread and have no lock.
class Harness {
 public:
  Harness(const fs::path& root, const std::map<std::string, std::string>& env,
          const std::string& harness_program = SHELL_HARNESS_BIN) {
    std::vector<std::string> entries;
    for (char** e = environ; e && *e; ++e) {
      std::string entry = *e;
      std::string name = entry.substr(0, entry.find('='));
      // An overridden name is dropped from the inherited entries, as a second entry of the same
      // name could hide the test's value.
      bool cleared = env.count(name) > 0;
      for (const char* c : kCleared) cleared |= name == c;
      if (!cleared) entries.push_back(entry);
    }
    // The home folder always follows from the root; a HOME in the test's own map is ignored.
    entries.push_back("HOME=" + (root / "home").string());
    for (const auto& [k, v] : env)
      if (k != "HOME") entries.push_back(k + "=" + v);
    std::vector<char*> envp;
    // Pointers are taken only when the list is complete, since a growing vector moves its strings
    // and would leave earlier pointers dangling.
    for (auto& e : entries) envp.push_back(e.data());
    envp.push_back(nullptr);

    int in[2], out[2];
    // Close-on-exec keeps these ends out of other children. A second harness holding a copy of the
    // first one's input would keep the first from seeing end of input.
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    // Numbers the error files, so that two harnesses on the same root do not overwrite each
    // other's output.
    static int counter = 0;
    std::string err = (root / ("harness-" + std::to_string(++counter) + ".stderr")).string();
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::string program = harness_program;
    char* argv[] = {program.data(), nullptr};
    int rc = ::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    EXPECT_EQ(rc, 0);
    stdin_ = in[1];
    // Runs until end of file, which comes when the last writing end of the pipe is closed. For
    // that reason the parent has closed its own copy above.
    reader_ = std::thread([this, fd = out[0]] {
      std::string buffer;
      char chunk[4096];
      for (;;) {
        ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        buffer.append(chunk, static_cast<size_t>(n));
        size_t nl;
        // One read may bring several lines or part of one; the unfinished rest waits in the buffer
        // for the next read.
        while ((nl = buffer.find('\n')) != std::string::npos) {
          std::string line = buffer.substr(0, nl);
          buffer.erase(0, nl + 1);
          std::lock_guard lock(mutex_);
          try {
            lines_.push_back(parse_json(line));
          } catch (...) {
            // Text that is not JSON is kept under its own key, so it can be seen later; an
            // exception leaving the thread would end the whole test program.
            lines_.push_back({{"unparsed", line}});
          }
          changed_.notify_all();
        }
      }
      ::close(fd);
    });
  }

  // End of input comes first, then up to 20 s for a normal exit, then SIGKILL. The join is last
  // because the reader finishes only when the pipe closes.
  ~Harness() {
    close_stdin();
    if (!wait_exit(20s)) {
      ::kill(pid_, SIGKILL);
      wait_exit(10s);
    }
    reader_.join();
  }

  pid_t pid() const { return pid_; }

  void send(const json& message) {
    std::string line = message.dump() + "\n";
    ssize_t ignored = ::write(stdin_, line.data(), line.size());
    (void)ignored;
  }
  void close_stdin() {
    if (stdin_ >= 0) ::close(stdin_);
    stdin_ = -1;
  }

  // Sends one command and waits for its reply ({"id":..,"ok":..,"value"|"error":..}).
  json command(const std::string& cmd, const json& args = json::object(), std::chrono::seconds timeout = 90s) {
    int id = ++next_id_;
    send({{"id", id}, {"cmd", cmd}, {"args", args}});
    auto reply = wait_for([id](const json& l) { return l.value("id", -1) == id; }, timeout);
    // A timeout gives a reply of the usual shape, so tests can read "ok" and "error" without a
    // check of their own.
    return reply.value_or(json{{"ok", false}, {"error", "<no reply>"}});
  }

  // Looks through all lines collected so far, so one that came before the call counts too, and a
  // repeated call finds the same first match. The matcher runs with the mutex held and must not
  // call lines().
  std::optional<json> wait_for(const std::function<bool(const json&)>& match, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    std::optional<json> found;
    changed_.wait_for(lock, timeout, [&] {
      for (const auto& l : lines_)
        if (match(l)) {
          found = l;
          return true;
        }
      return false;
    });
    return found;
  }
  std::optional<json> wait_host(const std::string& what, std::chrono::milliseconds timeout = 60s) {
    return wait_for([&](const json& l) { return l.value("host", "") == what; }, timeout);
  }
  std::optional<json> wait_event(const std::string& name, std::chrono::milliseconds timeout = 60s) {
    return wait_for([&](const json& l) { return l.value("event", "") == name; }, timeout);
  }
  std::vector<json> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

  std::optional<int> wait_exit(std::chrono::milliseconds timeout) {
    // A child can be reaped only once, so the status is kept for later calls, including the
    // destructor's.
    if (status_) return status_;
    bool done = wait_until(
        [&] {
          int raw = 0;
          if (::waitpid(pid_, &raw, WNOHANG) != pid_) return false;
          // Uses the shell's convention for a signal: SIGTERM, 15, becomes 143.
          status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
          return true;
        },
        timeout);
    return done ? status_ : std::nullopt;
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  int next_id_ = 0;
  std::optional<int> status_;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<json> lines_;
};

}  // namespace brelvo::testing
