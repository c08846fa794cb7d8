// The command dispatcher with the core's commands, driven without a window: argument checks,
// "backend not ready", the waits of get_backend_info, forwarding through the proxy, the guard
// around every command, and the reply format the bridge posts back.
#include "desktop_test_util.h"
#include "fakes/capture_server.h"
#include "lib/shell.h"
#include "shell_diagnostics/app_paths.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <future>

namespace brelvo::shell {
namespace {

using namespace std::chrono_literals;
using testing::CaptureServer;
using testing::LogCursor;
using testing::TempDir;
using testing::wait_until;

// Keeps what the core and the channel hand over, for the test to compare afterwards. The three
// recording methods lock because calls can come from worker threads; the tests read the vectors
// without the lock, so only once those threads have been joined or the command has answered.
class RecordingHost : public Host {
 public:
  void emit(const std::string& e, const json& p) override {
    std::lock_guard l(m);
    events.emplace_back(e, p);
  }
  void send(std::uint64_t id, std::uint64_t index, const json& message) override {
    std::lock_guard l(m);
    channel.push_back({{"id", id}, {"index", index}, {"message", message}});
  }
  void show_main_window() override {}
  void request_exit(int) override {}
  // An empty optional means the reveal worked, which is what makes the command's outcome ok. The
  // path is stored as received, so the test can tell whether links were resolved before the host
  // was asked.
  std::optional<std::string> reveal_item(const fs::path& path) override {
    std::lock_guard l(m);
    revealed.push_back(path);
    return std::nullopt;
  }
  void show_error_dialog(const std::string&, const std::string&) override {}

  std::mutex m;
  std::vector<std::pair<std::string, json>> events;
  std::vector<json> channel;
  std::vector<fs::path> revealed;
};

// The 2 s wait leaves room for the publisher that sleeps 400 ms, and the give-up test compares its
// elapsed time with the same 2 s, so the two have to change together.
ShellOptions quick_options() {
  ShellOptions o;
  o.backend_info_wait = 2s;
  o.backend_info_poll = 20ms;
  return o;
}

// Turns the callback interface into a blocking call, for sync and async commands alike. A reply
// that never arrives becomes a failure with the text "<no reply>" after 120 s, so the comparison
// in the test fails and the run doesn't hang.
CommandOutcome run(ShellCore& core, const std::string& name, const json& args = json::object()) {
  std::promise<CommandOutcome> done;
  core.dispatch(name, args, [&](CommandOutcome o) { done.set_value(std::move(o)); });
  // Taking the future after the dispatch loses nothing: the promise keeps a value that a sync
  // command has already set.
  auto f = done.get_future();
  if (f.wait_for(120s) != std::future_status::ready) return CommandOutcome::failure("<no reply>");
  return f.get();
}

TEST(Commands, UnknownNamesAndArgumentShapes) {
  ShellCore core(quick_options());
  struct Case {
    std::string name;
    json args;
    std::string error;
  };
  // Arguments are checked in a fixed order and the first problem is the one reported: the empty
  // object lacks both `method` and `path`, yet only `method` is named. A null counts as present
  // but of the wrong type for `path`, while `body` accepts it.
  std::vector<Case> cases = {
      {"nope", json::object(), "unknown command: nope"},
      {"backend_request", json::object(), "command backend_request: missing required argument `method`"},
      {"backend_request",
       {{"method", 5}, {"path", "/"}},
       "command backend_request: argument `method` must be a string"},
      {"backend_request", {{"method", "GET"}}, "command backend_request: missing required argument `path`"},
      {"backend_request",
       {{"method", "GET"}, {"path", "/"}, {"body", 5}},
       "command backend_request: argument `body` must be a string or null"},
      {"backend_request", json::array({1}), "command backend_request: arguments must be an object"},
      {"append_frontend_log", json::object(), "command append_frontend_log: missing required argument `line`"},
      {"reveal_path", {{"path", nullptr}}, "command reveal_path: argument `path` must be a string"},
      // Shape first, then readiness: a well-formed request without a backend fails at once.
      {"backend_request", {{"method", "GET"}, {"path", "/health"}}, "backend not ready"},
  };
  for (const auto& c : cases) {
    auto out = run(core, c.name, c.args);
    EXPECT_FALSE(out.ok) << c.name;
    EXPECT_EQ(out.error, c.error) << c.name << " " << c.args.dump();
  }
  // The mode decides when the reply comes: a sync command answers before dispatch returns, an
  // async one later from another thread. A command that waits would hold up the caller of dispatch
  // if it were sync.
  EXPECT_EQ(core.commands().mode("backend_request"), CommandMode::async);
  EXPECT_EQ(core.commands().mode("crash_state"), CommandMode::sync);
  // Waits on the core's worker, never on the delivering thread.
  EXPECT_EQ(core.commands().mode("export_diagnostics_bundle"), CommandMode::async);
  EXPECT_EQ(core.commands().mode("start_engine"), CommandMode::async);
}

TEST(Commands, BackendRequestForwardsWithTheToken) {
  ShellCore core(quick_options());
  // Content-Length has to match the body: {"status":"ok"} is 15 bytes, so changing the text means
  // changing the number.
  const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 15\r\n\r\n{\"status\":\"ok\"}";
  // A body left out and a body given as null must produce the same request, so both rounds share
  // all expectations.
  for (json args : {json{{"method", "GET"}, {"path", "/health"}},
                    json{{"method", "GET"}, {"path", "/health"}, {"body", nullptr}}}) {
    // Each round gets its own server, so exactly one request is expected in it; the port is new
    // too, which is why the info is set again.
    CaptureServer server({.response = answer});
    core.backend_state()->set_info(BackendInfo{"127.0.0.1", static_cast<std::uint16_t>(server.port()), "tok", {}});
    auto out = run(core, "backend_request", args);
    ASSERT_TRUE(out.ok) << out.error;
    // The backend's body travels as a string, not as parsed JSON, hence the escaped quotes.
    // Comparing text also pins the key order, `status` before `body`.
    EXPECT_EQ(reply_text(out), R"({"ok":true,"value":{"status":200,"body":"{\"status\":\"ok\"}"}})");
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_NE(server.requests()[0].find("Authorization: Bearer tok\r\n"), std::string::npos);
    // Ending on the blank line after the headers shows that no body bytes followed.
    EXPECT_TRUE(server.requests()[0].ends_with("Content-Length: 0\r\nConnection: close\r\n\r\n"));
  }
  // The info is still present but points to a port where no listener is expected, so the error
  // comes from the connection attempt and not from the readiness check.
  core.backend_state()->set_info(BackendInfo{"127.0.0.1", 1, "tok", {}});
  auto refused = run(core, "backend_request", {{"method", "GET"}, {"path", "/"}});
  EXPECT_EQ(refused.error, "backend connect failed: Connection refused");
}

TEST(Commands, GetBackendInfoWaitsForThePublishedInfo) {
  ShellCore core(quick_options());
  auto state = core.backend_state();
  std::thread publisher([state] {
    // Time is the subject: the info is published while the command waits (on a slower machine it
    // may come first, which the command answers as well).
    std::this_thread::sleep_for(400ms);
    state->set_info(BackendInfo{"127.0.0.1", 4000, "tok", {}});
  });
  auto out = run(core, "get_backend_info");
  // Joined ahead of the first ASSERT, which returns from the test when it fails: destroying a
  // thread that is still joinable would terminate the process.
  publisher.join();
  ASSERT_TRUE(out.ok) << out.error;
  // The folder goes through the JSON writer so that characters needing escapes look the same as in
  // the reply.
  const std::string logs = compact_text(json(logs_dir().string()));
  EXPECT_EQ(compact_text(out.value), R"({"host":"127.0.0.1","port":4000,"token":"tok","logs_dir":)" + logs + "}");

  // Replacing the info shows that the command reads the current state each time. The `pid` key
  // appears only when a value is set; without one it is left out, not written as null.
  state->set_info(BackendInfo{"127.0.0.1", 4000, "tok", 99u});
  EXPECT_EQ(compact_text(run(core, "get_backend_info").value),
            R"({"host":"127.0.0.1","port":4000,"token":"tok","pid":99,"logs_dir":)" + logs + "}");
}

TEST(Commands, GetBackendInfoGivesUpAfterItsWaitAndNotBefore) {
  ShellCore core(quick_options());
  std::atomic<bool> replied{false};
  std::promise<CommandOutcome> done;
  auto start = std::chrono::steady_clock::now();
  core.dispatch("get_backend_info", json::object(), [&](CommandOutcome o) {
    replied = true;
    done.set_value(std::move(o));
  });
  // This can't race with the reply: no info is ever published here, so the command has its full 2
  // s to wait before it answers.
  EXPECT_FALSE(replied) << "an async command answers from its own thread, later";
  auto f = done.get_future();
  ASSERT_EQ(f.wait_for(60s), std::future_status::ready);
  // Only the lower bound is exact. The 60 s above merely stop a lost reply from hanging the test
  // on a slow machine.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_EQ(f.get().error, "backend not ready");
}

TEST(Commands, EveryCommandRunsInsideTheGuard) {
  ShellCore core(quick_options());
  // Both modes are tried because the guard words them differently: the async failure says "task
  // panicked", the sync one just "panicked".
  core.commands().add("explode", CommandMode::async,
                      [](const json&, const CommandContext&) -> CommandOutcome { throw std::runtime_error("kaboom"); });
  core.commands().add("explode_sync", CommandMode::sync,
                      [](const json&, const CommandContext&) -> CommandOutcome { throw std::runtime_error("kaboom"); });
  // Earlier tests may have left lines and reports in the same folder, so the cursor and the count
  // are taken first and only the growth is checked.
  LogCursor log(logs_dir() / "desktop-shell.jsonl");
  size_t reports_before = unacked_reports().size();
  EXPECT_EQ(run(core, "explode").error, "explode task panicked: kaboom");
  EXPECT_EQ(run(core, "explode_sync").error, "explode_sync panicked: kaboom");
  EXPECT_EQ(unacked_reports().size(), reports_before + 2);
  EXPECT_EQ(log.events("panic").size(), 2u);
}

TEST(Commands, RepliesAndRecords) {
  EXPECT_EQ(reply_text(CommandOutcome::success()), R"({"ok":true,"value":null})");
  EXPECT_EQ(reply_text(CommandOutcome::failure("backend read failed: é")),
            R"({"ok":false,"error":"backend read failed: é"})");
  // The byte 0xFF can't occur in UTF-8; it is replaced by U+FFFD (EF BF BD), so the reply remains
  // valid JSON.
  EXPECT_EQ(reply_text(CommandOutcome::success(std::string("bad\xff"))), "{\"ok\":true,\"value\":\"bad\xEF\xBF\xBD\"}");

  // The reply is written without a copy of the value, and reads exactly as the general form.
  const json values[] = {
      json::parse(R"({"status":200,"body":"q\"b\\s/\b\f\n\r\t\u0001\u001f\u007f é 漢 😀"})"),
      json::parse(R"([1,-2.5,1e300,true,false,null,"",{},[],{"z":[{"a":0}],"a":"b"}])"),
      json(std::string("bad\xff\xc0\x80 in a text")),
      json({{std::string("k\n\xfe"), std::string("v")}}),
      json(0.1),
  };
  for (const auto& value : values) {
    EXPECT_EQ(reply_text(CommandOutcome::success(value)), compact_text(reply_json(CommandOutcome::success(value))))
        << compact_text(value);
    // The rvalue form may take the value apart while writing it. Reading `consumed` after the move
    // is deliberate: it must be left null.
    CommandOutcome consumed = CommandOutcome::success(value);
    EXPECT_EQ(reply_text(std::move(consumed)), compact_text(reply_json(CommandOutcome::success(value))));
    EXPECT_TRUE(consumed.value.is_null()) << "the consuming form frees the value";
  }
  EXPECT_EQ(reply_text(CommandOutcome::failure("a \"quoted\"\nerror")),
            compact_text(reply_json(CommandOutcome::failure("a \"quoted\"\nerror"))));

  ShellCore core(quick_options());
  // A plain bool is enough here, since a sync command calls back on this very thread.
  bool replied = false;
  core.dispatch("crash_state", json::object(), [&](CommandOutcome o) {
    replied = true;
    EXPECT_EQ(reply_text(o), R"({"ok":true,"value":{"crashed":false,"reports":0,"last_kind":null}})");
  });
  EXPECT_TRUE(replied) << "a sync command answers before dispatch returns";
  EXPECT_TRUE(run(core, "acknowledge_crash").value.is_null());
  EXPECT_EQ(compact_text(run(core, "crash_state").value), R"({"crashed":false,"reports":0,"last_kind":null})");
}

TEST(Commands, AppendFrontendLogWritesTheFallbackFile) {
  ShellCore core(quick_options());
  LogCursor fallback(logs_dir() / "frontend-fallback.jsonl");
  auto out =
      run(core, "append_frontend_log", {{"line", R"({"ts":"x","level":"info","source":"frontend","event":"e"})"}});
  EXPECT_TRUE(out.ok);
  EXPECT_TRUE(out.value.is_null());
  auto lines = fallback.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["source"], "frontend");
}

TEST(Commands, RevealPathResolvesThenAsksTheHost) {
  ShellCore core(quick_options());
  TempDir tmp;
  testing::write_text(tmp / "real" / "file.txt", "x");
  fs::create_symlink(tmp / "real", tmp / "link");
  // The file exists, so the error can only come from the missing host.
  EXPECT_EQ(run(core, "reveal_path", {{"path", (tmp / "link" / "file.txt").string()}}).error,
            "no window to reveal the path from");

  RecordingHost host;
  core.attach_host(&host);
  // A path that can't be resolved fails before the host is asked; the single entry counted below
  // confirms it.
  EXPECT_EQ(run(core, "reveal_path", {{"path", (tmp / "missing").string()}}).error, "No such file or directory");
  auto out = run(core, "reveal_path", {{"path", (tmp / "link" / "file.txt").string()}});
  EXPECT_TRUE(out.ok) << out.error;
  // The host is declared after the core and so destroyed before it; detaching keeps the core from
  // holding a pointer to a dead object.
  core.detach_host();
  ASSERT_EQ(host.revealed.size(), 1u);
  EXPECT_EQ(host.revealed[0], fs::canonical(tmp / "real" / "file.txt"));
}

TEST(Commands, ChannelsNumberTheirMessages) {
  RecordingHost host;
  Channel channel(host, 7);
  std::vector<std::thread> senders;
  for (int i = 0; i < 4; ++i) senders.emplace_back([&channel, i] { channel.send(i); });
  for (auto& t : senders) t.join();
  // The order in which four threads reach the host is open, so the numbers are compared as a set.
  // A duplicate would shrink it, and a gap would show up as a number other than 0 to 3.
  std::set<std::uint64_t> indexes;
  for (const auto& m : host.channel) {
    EXPECT_EQ(m["id"], 7);
    indexes.insert(m["index"].get<std::uint64_t>());
  }
  EXPECT_EQ(indexes, (std::set<std::uint64_t>{0, 1, 2, 3}));
}

}  // namespace
}  // namespace brelvo::shell
