// The real brelvo-backend under hostile or broken conditions: failed saves, deep and huge bodies,
// malformed requests on a raw socket, arguments out of range, a second backend on one data
// folder, idle connections and orphaned temporary files.
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>
#include <chrono>
#include <cstdio>

namespace brelvo {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using testing::BackendProcess;
using testing::ChildProcess;
using testing::TempDir;

std::string nested(std::size_t depth, const std::string& open, const std::string& close, const std::string& inner) {
  std::string out;
  out.reserve(depth * (open.size() + close.size()) + inner.size());
  for (std::size_t i = 0; i < depth; ++i) out += open;
  out += inner;
  for (std::size_t i = 0; i < depth; ++i) out += close;
  return out;
}

std::vector<json> failed_requests(const BackendProcess& backend, int status) {
  std::vector<json> out;
  for (const auto& l : backend.diagnostics_lines())
    if (l["event"] == "request_failed" && l["fields"]["status"] == status) out.push_back(l);
  return out;
}

TEST(BackendHardening, AFailedSaveAnswers500AndChangesNothing) {
  BackendProcess backend;
  auto imported = backend.post(
      "/tasks/import",
      json::array({json{{"task", "Book the room"}}, json{{"task", "Send notes"}}, json{{"task", "Old idea"}}}));
  ASSERT_EQ(imported.status, 200) << imported.body;
  json added = imported.json_body()["added"];
  std::string a = added[0]["id"], b = added[1]["id"], c = added[2]["id"];
  ASSERT_EQ(backend.post("/tasks/" + c + "/status", json{{"status", "rejected"}}).status, 200);
  fs::path queue = backend.data_dir() / "queue.json";
  json on_disk = parse_json(testing::read_text(queue));

  // A folder where the file was: the rename of every save fails, for root as well.
  fs::remove(queue);
  fs::create_directory(queue);
  testing::write_text(queue / "keep", "");
  struct Case {
    std::string method, path;
    json body;
  };
  const Case cases[] = {
      {"POST", "/tasks/import", json::array({json{{"task", "A new one"}}})},
      {"PATCH", "/tasks/" + a, json{{"task", "Book the big room"}}},
      {"POST", "/tasks/" + a + "/status", json{{"status", "approved"}}},
      {"POST", "/tasks/archive/clear", nullptr},
      {"DELETE", "/tasks/" + b, nullptr},
  };
  for (const auto& k : cases) {
    auto r = backend.request(k.method, k.path, k.body.is_null() ? "" : dumps_compact(k.body));
    EXPECT_EQ(r.status, 500) << k.method << " " << k.path << ": " << r.body;
    EXPECT_EQ(r.body, R"({"detail": "could not save the task queue"})") << k.method << " " << k.path;
  }
  EXPECT_EQ(backend.get("/tasks").json_body()["tasks"], on_disk) << "memory still holds what the file holds";
  EXPECT_EQ(backend.get("/tasks/" + a).json_body()["task"], "Book the room");
  bool cause_logged = false;
  for (const auto& l : failed_requests(backend, 500))
    cause_logged = cause_logged || l["fields"].value("error", "").find("rename") != std::string::npos;
  EXPECT_TRUE(cause_logged) << "the system error goes to the log, not to the answer";

  // Once the file can be written again, the next change is saved whole.
  fs::remove_all(queue);
  auto patched = backend.request("PATCH", "/tasks/" + a, dumps_compact(json{{"owner", "Anna"}}));
  ASSERT_EQ(patched.status, 200) << patched.body;
  EXPECT_EQ(parse_json(testing::read_text(queue)), backend.get("/tasks").json_body()["tasks"]);
  EXPECT_EQ(parse_json(testing::read_text(queue)).size(), 3u);
}

TEST(BackendHardening, AFailedSaveOfNotesOrSettingsChangesNothing) {
  TempDir data;
  const json notes = json::array({json{{"id", "n1"}, {"text", "first"}}, json{{"id", "n2"}, {"text", "second"}}});
  testing::write_text(data / "notes.json", dumps_pretty(notes));
  BackendProcess backend({.config_json = dumps_compact(json{{"queue_path", (data / "queue.json").string()}})});
  ASSERT_EQ(backend.get("/notes").json_body()["notes"], notes);

  fs::remove(data / "notes.json");
  fs::create_directory(data / "notes.json");
  for (const char* path : {"/notes/n1", "/notes"}) {
    auto r = backend.request("DELETE", path);
    EXPECT_EQ(r.status, 500) << path;
    EXPECT_EQ(r.body, R"({"detail": "could not save the notes"})") << path;
  }
  EXPECT_EQ(backend.get("/notes").json_body()["notes"], notes);

  json settings = backend.get("/config/diagnostics").json_body();
  fs::remove(backend.config_path());
  fs::create_directory(backend.config_path());
  auto put = backend.request(
      "PUT", "/config/diagnostics",
      dumps_compact(json{
          {"usage_stats_enabled", true}, {"crash_prompt_enabled", false}, {"verbose", true}, {"retention_days", 3}}));
  EXPECT_EQ(put.status, 500);
  EXPECT_EQ(put.body, R"({"detail": "could not save the configuration"})");
  EXPECT_EQ(backend.get("/config/diagnostics").json_body(), settings);
}

TEST(BackendHardening, DeeplyNestedBodiesAre422AndTheLimitIsSixtyFour) {
  BackendProcess backend;
  auto imported = backend.post("/tasks/import", json::array({json{{"task", "Deep"}}}));
  ASSERT_EQ(imported.status, 200);
  std::string id = imported.json_body()["added"][0]["id"];

  const std::string deep_arguments = R"({"tool_arguments": )" + nested(100000, R"({"a": )", "}", "1") + "}";
  const std::string deep_tags = "[{\"task\": \"x\", \"tags\": " + nested(100000, "[", "]", "") + "}]";
  for (const auto& [path, method, body] : {std::tuple{"/tasks/" + id, "PATCH", deep_arguments},
                                           std::tuple{std::string("/tasks/import"), "POST", deep_tags}}) {
    auto r = backend.request(method, path, body);
    ASSERT_EQ(r.status, 422) << path;
    EXPECT_EQ(r.json_body()["detail"][0]["type"], "json_too_deep");
    EXPECT_EQ(r.json_body()["detail"][0]["loc"], json::array({"body"}));
  }
  EXPECT_EQ(backend.get("/health").status, 200) << "the process survives";

  // 64 levels in all (the body object, its field and 62 more) are fine; 65 are not.
  auto at_limit =
      backend.request("PATCH", "/tasks/" + id, R"({"tool_arguments": )" + nested(63, R"({"a": )", "}", "1") + "}");
  EXPECT_EQ(at_limit.status, 200) << at_limit.body;
  auto over =
      backend.request("PATCH", "/tasks/" + id, R"({"tool_arguments": )" + nested(64, R"({"a": )", "}", "1") + "}");
  EXPECT_EQ(over.status, 422);
  // Brackets inside texts are not nesting.
  auto text = backend.request("PATCH", "/tasks/" + id, dumps_compact(json{{"task", std::string(1000, '[')}}));
  EXPECT_EQ(text.status, 200) << text.body;
}

TEST(BackendHardening, BodiesAreRefusedFromTheirHeadBeforeAnyByteIsRead) {
  BackendProcess backend;
  const std::string auth = "Authorization: Bearer " + backend.token() + "\r\n";
  // Only the head is sent: an answer at all shows the body was never waited for.
  auto big = testing::parse_raw_answer(testing::raw_exchange(
      backend.port(), "POST /tasks/import HTTP/1.1\r\nHost: x\r\n" + auth + "Content-Length: 104857600\r\n\r\n"));
  EXPECT_EQ(big.status, 413);
  EXPECT_EQ(parse_json(big.body)["detail"], "request body larger than 32 MiB");
  auto stranger = testing::parse_raw_answer(testing::raw_exchange(
      backend.port(), "POST /tasks/import HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000\r\n\r\n"));
  EXPECT_EQ(stranger.status, 401) << "the token is checked before the body";
  EXPECT_EQ(parse_json(stranger.body)["detail"], "unauthorized");

  // A body over the cap that is sent whole still gets its answer.
  auto sent = backend.request("POST", "/tasks/import", std::string((32u << 20) + 1, ' '));
  EXPECT_EQ(sent.status, 413);
  EXPECT_EQ(backend.get("/tasks").json_body()["tasks"].size(), 0u);
  EXPECT_EQ(failed_requests(backend, 413).size(), 2u);
}

TEST(BackendHardening, MalformedRequestsGetTheirStatusAndDetailAtOnce) {
  BackendProcess backend;
  const std::string auth = "Authorization: Bearer " + backend.token() + "\r\n";
  struct Case {
    std::string bytes;
    int status;
    std::string detail_part;
  };
  const Case cases[] = {
      {"POST /tasks/import HTTP/1.1\r\nHost: x\r\n" + auth + "\r\n[]", 411, "Content-Length"},
      {"POST /tasks/import HTTP/1.1\r\nHost: x\r\n" + auth + "Transfer-Encoding: chunked\r\n\r\n2\r\n[]\r\n0\r\n\r\n",
       411, "Content-Length"},
      {"GARBAGE\r\n\r\n", 400, "malformed request line"},
      {"GET /tasks HTTP/1.1 extra\r\n\r\n", 400, "malformed request line"},
      {"BREW /tasks HTTP/1.1\r\nHost: x\r\n\r\n", 400, "unknown method"},
      {"GET /ta\0sks HTTP/1.1\r\nHost: x\r\n\r\n"s, 400, "NUL"},
      {"GET /tasks HTTP/1.1\r\nHost: x\r\nX-Note: a\0b\r\n\r\n"s, 400, "NUL"},
      {"GET /" + std::string(9000, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n", 414, "8192"},
      {"POST /tasks/import HTTP/1.1\r\nHost: x\r\n" + auth + "Content-Length: 12abc\r\n\r\n", 400, "Content-Length"},
  };
  for (const auto& c : cases) {
    auto a = testing::parse_raw_answer(testing::raw_exchange(backend.port(), c.bytes));
    EXPECT_EQ(a.status, c.status) << c.bytes.substr(0, 60);
    ASSERT_FALSE(a.body.empty()) << c.bytes.substr(0, 60);
    EXPECT_NE(parse_json(a.body)["detail"].get<std::string>().find(c.detail_part), std::string::npos) << a.body;
    EXPECT_FALSE(failed_requests(backend, c.status).empty()) << "logged as request_failed";
  }
  EXPECT_EQ(backend.get("/health").status, 200);
}

TEST(BackendHardening, TheTokenIsComparedExactlyAsSent) {
  BackendProcess backend;
  auto ask = [&](const std::string& value) {
    return testing::parse_raw_answer(
               testing::raw_exchange(backend.port(), "GET /tasks HTTP/1.1\r\nHost: x\r\nAuthorization: " + value +
                                                         "\r\nConnection: close\r\n\r\n"))
        .status;
  };
  EXPECT_EQ(ask("Bearer " + backend.token()), 200);
  EXPECT_EQ(ask("Bearer " + backend.token() + " "), 401);
  EXPECT_EQ(ask("Bearer " + backend.token() + "\t"), 401);
  EXPECT_EQ(ask("Bearer  " + backend.token()), 401);
}

// The port range is in the option-error table of process_test.cpp.
TEST(BackendHardening, ANonIPv4HostOrSupervisorPidIsRefused) {
  TempDir dir;
  int n = 0;
  for (const char* host : {"::1", "no-such-host.invalid"}) {
    std::string sub = std::to_string(n++);
    ChildProcess p({.argv = {BRELVO_BACKEND_BIN, "--host", host, "--token-file", (dir / (sub + ".json")).string()},
                    .env = {{"BRELVO_CONFIG", (dir / sub / "config.json").string()},
                            {"BRELVO_LOG_DIR", (dir / sub / "logs").string()}},
                    .cwd = dir / sub,
                    .log_dir = dir / ("p" + sub)});
    EXPECT_EQ(p.wait(30s), 1) << host;
    EXPECT_NE(p.stderr_text().find("not an IPv4 address"), std::string::npos) << p.stderr_text();
    EXPECT_FALSE(fs::exists(dir / (sub + ".json"))) << "no runtime file for " << host;
  }

  for (const char* pid : {"0", "-1"}) {
    BackendProcess backend({.env = {{"BRELVO_SUPERVISOR_PID", pid}}});
    EXPECT_NE(backend.process().stdout_text().find("[backend] ignoring invalid BRELVO_SUPERVISOR_PID='" +
                                                   std::string(pid) + "'"),
              std::string::npos)
        << backend.process().stdout_text();
    EXPECT_EQ(backend.get("/health").status, 200);
  }
}

TEST(BackendHardening, ASecondBackendOnTheSameDataFolderExits1NamingTheHolder) {
  BackendProcess first;
  ChildProcess second(
      {.argv = {BRELVO_BACKEND_BIN, "--token-file", (first.dir() / "second.json").string()},
       .env = {{"BRELVO_CONFIG", first.config_path().string()}, {"BRELVO_LOG_DIR", first.log_dir().string()}},
       .cwd = first.dir() / "work",
       .log_dir = first.dir() / "second"});
  EXPECT_EQ(second.wait(30s), 1);
  std::string err = second.stderr_text();
  EXPECT_NE(err.find(first.data_dir().string()), std::string::npos) << err;
  EXPECT_NE(err.find("process " + std::to_string(first.process().pid())), std::string::npos) << err;
  EXPECT_FALSE(fs::exists(first.dir() / "second.json"));
  EXPECT_EQ(first.get("/health").status, 200);

  // Once the first has ended, the folder is free again.
  EXPECT_EQ(first.stop(), 0);
  ChildProcess third(
      {.argv = {BRELVO_BACKEND_BIN, "--token-file", (first.dir() / "third.json").string()},
       .env = {{"BRELVO_CONFIG", first.config_path().string()}, {"BRELVO_LOG_DIR", first.log_dir().string()}},
       .cwd = first.dir() / "work",
       .log_dir = first.dir() / "third"});
  EXPECT_TRUE(testing::wait_until([&] { return fs::exists(first.dir() / "third.json"); }, 30s)) << third.stderr_text();
}

TEST(BackendHardening, IdleConnectionsDoNotHoldUpRequests) {
  BackendProcess backend;
  std::vector<int> idle;
  for (int i = 0; i < 200; ++i) {
    int fd = testing::connect_loopback(backend.port());
    ASSERT_GE(fd, 0);
    idle.push_back(fd);
  }
  auto started = std::chrono::steady_clock::now();
  // The 20 s wait only ends a hang; before the fix the answer took about 40 s.
  auto health = testing::parse_raw_answer(
      testing::raw_exchange(backend.port(), "GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 20s));
  auto took = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
  // Reported, not judged: the machine may be loaded.
  std::printf("GET /health with 200 idle connections open: %.1f ms\n", took);
  RecordProperty("health_ms_with_200_idle", std::to_string(took));
  EXPECT_EQ(health.status, 200);
  auto tasks = backend.get("/tasks");
  EXPECT_EQ(tasks.status, 200);
  for (int fd : idle) ::close(fd);
}

TEST(BackendHardening, OrphanedTemporaryFilesAreSweptAtStart) {
  TempDir data;
  ChildProcess gone({.argv = {"/bin/true"}, .log_dir = data / "p"});
  ASSERT_EQ(gone.wait(10s), 0);
  const std::string dead = std::to_string(gone.pid());
  const std::string orphan = ".queue.json.tmp-" + dead + "-0123456789abcdef";
  const std::string live = ".notes.json.tmp-" + std::to_string(::getpid()) + "-0123456789abcdef";
  const std::string foreign = ".queue.json.tmp-someone-else";
  for (const auto& name : {orphan, live, foreign}) testing::write_text(data / name, "partial");

  BackendProcess backend({.config_json = dumps_compact(json{{"queue_path", (data / "queue.json").string()}})});
  EXPECT_FALSE(fs::exists(data / orphan)) << "left by a writer that no longer runs";
  EXPECT_TRUE(fs::exists(data / live)) << "its writer still runs";
  EXPECT_TRUE(fs::exists(data / foreign)) << "not a name we make";
}

}  // namespace
}  // namespace brelvo
