#include "support/test_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <functional>
#include <set>
#include <sstream>
#include <thread>

namespace brelvo {
namespace {

using testing::BackendProcess;

class TaskRoutes : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { backend = new BackendProcess(); }
  static void TearDownTestSuite() {
    backend->stop();
    delete backend;
    backend = nullptr;
  }
  void SetUp() override {
    // Each test starts from an empty board.
    json tasks = get("/tasks").json_body()["tasks"];
    for (const auto& t : tasks)
      ASSERT_EQ(backend->request("DELETE", "/tasks/" + t["id"].get<std::string>()).status, 200);
  }

  static testing::HttpResult get(const std::string& path) { return backend->get(path); }
  static testing::HttpResult send(const std::string& method, const std::string& path, const json& body) {
    return backend->request(method, path, dumps_compact(body));
  }
  static json queue_file() { return parse_json(testing::read_text(backend->data_dir() / "queue.json")); }
  static json queue_task(const std::string& id) {
    for (const auto& t : queue_file())
      if (t["id"] == id) return t;
    return nullptr;
  }
  static std::vector<json> audit_lines() {
    std::vector<json> out;
    std::istringstream in(read_file(backend->data_dir() / "audit.log").value_or(""));
    for (std::string l; std::getline(in, l);) out.push_back(parse_json(l));
    return out;
  }
  static json last_audit() { return audit_lines().back(); }

  static std::vector<json> import(const json& suggestions) {
    auto r = send("POST", "/tasks/import", suggestions);
    EXPECT_EQ(r.status, 200) << r.body;
    json added = r.json_body()["added"];
    std::vector<json> out(added.begin(), added.end());
    return out;
  }

  static BackendProcess* backend;
};

BackendProcess* TaskRoutes::backend = nullptr;

TEST_F(TaskRoutes, RequireTheToken) {
  EXPECT_EQ(testing::http_request(backend->port(), "GET", "/tasks").status, 401);
  EXPECT_EQ(testing::http_request(backend->port(), "POST", "/tasks/import", "[]").status, 401);
}

TEST_F(TaskRoutes, ImportListAndGet) {
  auto r = send("POST", "/tasks/import",
                json::array({json{{"task", "Book the room"}, {"owner", "Anna"}, {"suggested_tool", " Jira "}},
                             json{{"task", "Send the notes"}, {"tags", "follow-up"}}, json{{"task", "  "}}}));
  ASSERT_EQ(r.status, 200) << r.body;
  json body = r.json_body();
  EXPECT_EQ(body["count"], 2);
  ASSERT_EQ(body["added"].size(), 2u);
  json first = body["added"][0];
  EXPECT_EQ(first["source"], "api");
  EXPECT_EQ(first["suggested_tool"], "jira");
  EXPECT_EQ(first["status"], "pending");
  EXPECT_EQ(body["added"][1]["tags"], json::array({"follow-up"}));
  EXPECT_EQ(queue_file(), body["added"]);

  json list = get("/tasks").json_body()["tasks"];
  EXPECT_EQ(list, body["added"]);
  auto one = get("/tasks/" + first["id"].get<std::string>());
  EXPECT_EQ(one.status, 200);
  EXPECT_EQ(one.json_body(), first);
  auto missing = get("/tasks/0123456789abcdef");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.json_body()["detail"], "no such task");

  // The same array again adds nothing.
  auto again = send("POST", "/tasks/import",
                    json::array({json{{"task", "Book the room"}, {"owner", "Anna"}, {"suggested_tool", "jira"}}}));
  EXPECT_EQ(again.json_body(), (json{{"added", json::array()}, {"count", 0}}));
  EXPECT_EQ(queue_file().size(), 2u);
}

TEST_F(TaskRoutes, ImportRefusesBadBodiesWithoutAddingAnything) {
  import(json::array({json { { "task", "existing" } }}));
  std::string before = testing::read_text(backend->data_dir() / "queue.json");
  const std::string bodies[] = {
      "{\"task\": \"not a list\"}",
      "[{\"task\": \"fine\"}, \"text\"]",
      "[{\"task\": \"fine\"}, {\"task\": 5}]",
      "[{\"task\": \"fine\"}, {\"task\": null}]",
      "not json",
  };
  for (const auto& b : bodies) {
    auto r = backend->request("POST", "/tasks/import", b);
    EXPECT_EQ(r.status, 422) << b << " -> " << r.body;
    EXPECT_TRUE(r.json_body()["detail"].is_array()) << r.body;
    EXPECT_EQ(testing::read_text(backend->data_dir() / "queue.json"), before) << b;
  }
  auto r = backend->request("POST", "/tasks/import", bodies[2]);
  EXPECT_EQ(r.json_body()["detail"][0]["loc"], json::array({"body", 1, "task"}));
  EXPECT_EQ(get("/tasks").json_body()["tasks"].size(), 1u);
}

TEST_F(TaskRoutes, EditMarksTheCardAndClearsStaleArguments) {
  std::string id = import(json::array({json{{"task", "File the bug"}, {"owner", "Bo"}}}))[0]["id"];
  auto r = send("PATCH", "/tasks/" + id,
                json{{"tool_arguments", {{"summary", "bug"}}}, {"tool_argument_labels", {{"summary", "Summary"}}}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(queue_task(id)["tool_arguments"], (json{{"summary", "bug"}}));

  r = send("PATCH", "/tasks/" + id, json{{"task", "File two bugs"}, {"owner", nullptr}});
  ASSERT_EQ(r.status, 200) << r.body;
  json edited = r.json_body();
  EXPECT_EQ(edited["task"], "File two bugs");
  EXPECT_EQ(edited["owner"], "Bo");
  EXPECT_EQ(edited["user_edited"], true);
  EXPECT_TRUE(edited["tool_arguments"].is_null());
  EXPECT_TRUE(edited["tool_argument_labels"].is_null());
  EXPECT_EQ(edited["id"], id);
  EXPECT_EQ(queue_task(id), edited);

  auto missing = send("PATCH", "/tasks/nope", json{{"task", "x"}});
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.json_body()["detail"], "no such task: nope");
  EXPECT_EQ(send("PATCH", "/tasks/" + id, json{{"owner", 5}}).status, 422);
  std::size_t audits = audit_lines().size();
  EXPECT_EQ(send("PATCH", "/tasks/" + id, json::object()).status, 200);
  EXPECT_EQ(audit_lines().size(), audits);  // edits are not audited
}

TEST_F(TaskRoutes, MoveAcrossStatusesWithAuditLines) {
  std::string id = import(json::array({json{{"task", "Plan the offsite"}}}))[0]["id"];
  struct Step {
    std::string status;
    int code;
    std::string detail;
  };
  const Step steps[] = {
      {"approved", 200, ""},
      {"approved", 200, ""},  // the same status again succeeds and is audited
      {"rejected", 200, ""},
      {"approved", 409, "cannot move task " + id + " from rejected to approved"},
      {"pending", 200, ""},
      {"approved", 200, ""},
      {"executed", 200, ""},
      {"pending", 409, "cannot move task " + id + " from executed to pending"},
      {"done", 400, "invalid status: 'done' is not a valid TaskStatus"},
  };
  std::string current = "pending";
  for (const auto& s : steps) {
    std::size_t audits = audit_lines().size();
    auto r = send("POST", "/tasks/" + id + "/status", json{{"status", s.status}});
    ASSERT_EQ(r.status, s.code) << s.status << ": " << r.body;
    if (s.code == 200) {
      current = s.status;
      EXPECT_EQ(r.json_body()["status"], s.status);
      json line = last_audit();
      EXPECT_EQ(line["event"], "task_status");
      EXPECT_EQ(line["id"], id);
      EXPECT_EQ(line["status"], s.status);
      EXPECT_TRUE(line.contains("session_id"));
      EXPECT_EQ(audit_lines().size(), audits + 1);
    } else {
      EXPECT_EQ(r.json_body()["detail"], s.detail);
      EXPECT_EQ(audit_lines().size(), audits);
    }
    EXPECT_EQ(queue_task(id)["status"], current) << s.status;
  }
  // The status text is checked before the id.
  auto r = send("POST", "/tasks/ffffffffffffffff/status", json{{"status", "done"}});
  EXPECT_EQ(r.status, 400);
  r = send("POST", "/tasks/ffffffffffffffff/status", json{{"status", "approved"}});
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.json_body()["detail"], "no such task: ffffffffffffffff");
  EXPECT_EQ(send("POST", "/tasks/" + id + "/status", json::object()).status, 422);
}

TEST_F(TaskRoutes, ListByStatus) {
  auto added = import(json::array({json{{"task", "a"}}, json{{"task", "b"}}, json{{"task", "c"}}}));
  for (int i : {0, 2})
    send("POST", "/tasks/" + added[i]["id"].get<std::string>() + "/status", json{{"status", "approved"}});
  json approved = get("/tasks?status=approved").json_body()["tasks"];
  ASSERT_EQ(approved.size(), 2u);
  EXPECT_EQ(approved[0]["task"], "a");
  EXPECT_EQ(approved[1]["task"], "c");
  EXPECT_EQ(get("/tasks?status=").json_body()["tasks"].size(), 3u);
  auto bad = get("/tasks?status=Approved");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.json_body()["detail"], "invalid status: 'Approved' is not a valid TaskStatus");
}

TEST_F(TaskRoutes, ArchiveClearAndDelete) {
  auto r = send("POST", "/tasks/archive/clear", json::object());
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.json_body(), (json{{"removed", 0}}));
  EXPECT_EQ(last_audit()["event"], "archive_cleared");
  EXPECT_EQ(last_audit()["removed"], 0);

  auto added = import(json::array({json{{"task", "keep"}}, json{{"task", "drop 1"}}, json{{"task", "drop 2"}}}));
  for (int i : {1, 2})
    send("POST", "/tasks/" + added[i]["id"].get<std::string>() + "/status", json{{"status", "rejected"}});
  r = backend->request("POST", "/tasks/archive/clear");
  EXPECT_EQ(r.json_body(), (json{{"removed", 2}}));
  EXPECT_EQ(last_audit()["removed"], 2);
  ASSERT_EQ(queue_file().size(), 1u);
  EXPECT_EQ(queue_file()[0]["task"], "keep");

  std::string id = added[0]["id"];
  r = backend->request("DELETE", "/tasks/" + id);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.json_body(), (json{{"ok", true}}));
  EXPECT_EQ(last_audit()["event"], "task_deleted");
  EXPECT_EQ(last_audit()["id"], id);
  EXPECT_EQ(queue_file(), json::array());

  std::size_t audits = audit_lines().size();
  r = backend->request("DELETE", "/tasks/" + id);
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.json_body()["detail"], "task not found");
  EXPECT_EQ(audit_lines().size(), audits);

  // Deleted content imported again comes back as a pending card with the same id.
  EXPECT_EQ(import(json::array({json{{"task", "keep"}}}))[0]["id"], id);
}

TEST_F(TaskRoutes, UnknownJobsAnswer404) {
  auto r = get("/jobs/0123456789abcdef");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.json_body()["detail"], "no such job (expired or never existed)");
}

TEST(TaskQueueStartup, AnUnreadableQueueStopsTheBackendAndIsLeftAlone) {
  testing::TempDir elsewhere;
  fs::path queue = elsewhere / "queue.json";
  testing::write_text(queue, "[{\"task\": 1}]");
  BackendProcess::Options options;
  options.wait_ready = false;
  options.config_json = dumps_compact(json{{"queue_path", queue.string()}});
  BackendProcess backend(options);
  auto status = backend.process().wait(std::chrono::seconds(30));
  ASSERT_TRUE(status.has_value());
  EXPECT_NE(*status, 0);
  EXPECT_EQ(testing::read_text(queue), "[{\"task\": 1}]");
}

// An edit on a raw connection, its answer read later by `answer_of`.
int send_edit(const BackendProcess& backend, const std::string& id, const std::string& owner) {
  std::string body = dumps_compact(json{{"owner", owner}});
  std::string bytes = "PATCH /tasks/" + id + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
                      backend.token() +
                      "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                      "\r\nConnection: close\r\n\r\n" + body;
  int fd = testing::connect_loopback(backend.port());
  if (fd >= 0 && ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size())) {
    ::close(fd);
    fd = -1;
  }
  return fd;
}

int answer_of(int fd) {
  std::string text;
  char buf[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 60000) <= 0) break;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return testing::parse_raw_answer(text).status;
}

// How many requests of `method` the request log names.
std::size_t logged_requests(const fs::path& log, const std::string& method) {
  std::size_t n = 0;
  std::istringstream lines(read_file(log).value_or(""));
  for (std::string line; std::getline(lines, line);) n += line.starts_with(method + " ");
  return n;
}

// A save held at the queue's gate (its text ready, its file not yet written): listings answer
// with the queue as it was, the health check, the metrics and every read answer even while edits
// queued behind the held one take every worker that runs edits, and each change shows once it is
// on disk.
TEST(TaskQueueSaves, ReadsAnswerWhileAChangeIsBeingSaved) {
  using namespace std::chrono_literals;
  testing::TempDir gate_dir;
  const fs::path gate = gate_dir / "queue-save";
  const fs::path requests = gate_dir / "requests.log";
  BackendProcess::Options options;
  options.env = {{"BRELVO_TEST_QUEUE_SAVE_GATE", gate.string()}, {"BRELVO_TEST_REQUEST_LOG", requests.string()}};
  BackendProcess backend(options);
  auto imported = backend.post("/tasks/import", json::array({json{{"task", "Book the room"}, {"owner", "Anna"}}}));
  ASSERT_EQ(imported.status, 200) << imported.body;
  const std::string id = imported.json_body()["added"][0]["id"];
  const fs::path queue = backend.data_dir() / "queue.json";
  auto owner_listed = [&] { return backend.get("/tasks").json_body()["tasks"][0]["owner"]; };

  ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0);
  std::thread held_edit_thread;
  testing::HttpResult held_edit;
  struct Join {
    std::thread& t;
    ~Join() {
      if (t.joinable()) t.join();
    }
  } join{held_edit_thread};
  // Opening the gate's FIFO for writing lets the save waiting on it go on; without the FIFO,
  // saves pass. Done on every way out, so no request is left hanging.
  bool released = false;
  auto release = [&] {
    if (std::exchange(released, true)) return;
    int fd = -1;
    testing::wait_until([&] { return (fd = ::open(gate.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) >= 0; }, 60s);
    fs::remove(gate);
    if (fd >= 0) ::close(fd);
  };
  struct Guard {
    std::function<void()> fn;
    ~Guard() { fn(); }
  } guard{release};

  held_edit_thread = std::thread([&] { held_edit = backend.request("PATCH", "/tasks/" + id, R"({"owner": "Ben"})"); });
  ASSERT_TRUE(testing::wait_until(
      [&] { return backend.process().stdout_text().find("[backend] queue save waiting on") != std::string::npos; },
      60s));

  auto list = backend.get("/tasks");
  ASSERT_EQ(list.status, 200) << list.body;
  EXPECT_EQ(list.json_body()["tasks"][0]["owner"], "Anna");
  auto one = backend.get("/tasks/" + id);
  ASSERT_EQ(one.status, 200) << one.body;
  EXPECT_EQ(one.json_body()["owner"], "Anna");
  EXPECT_EQ(parse_json(testing::read_text(queue))[0]["owner"], "Anna");
  EXPECT_EQ(backend.get("/health").status, 200);

  // More edits than the server has workers, all waiting behind the held save.
  std::vector<int> queued;
  for (int i = 0; i < 40; ++i) queued.push_back(send_edit(backend, id, "Edit " + std::to_string(i)));
  // Every worker that takes edits has one (the server has 24 of them), the rest of the edits queue.
  ASSERT_TRUE(testing::wait_until([&] { return logged_requests(requests, "PATCH") >= 24; }, 60s))
      << logged_requests(requests, "PATCH");
  for (const std::string& path : std::vector<std::string>{"/tasks", "/tasks/" + id, "/sessions", "/notes"}) {
    auto read = backend.get(path);
    EXPECT_EQ(read.status, 200) << path << ": " << read.body;
  }
  EXPECT_EQ(backend.get("/tasks").json_body()["tasks"][0]["owner"], "Anna");
  auto health = backend.get("/health");
  EXPECT_EQ(health.status, 200) << health.body;
  auto metrics = backend.get("/metrics");
  EXPECT_EQ(metrics.status, 200) << metrics.body;

  release();
  held_edit_thread.join();
  ASSERT_EQ(held_edit.status, 200) << held_edit.body;
  EXPECT_EQ(held_edit.json_body()["owner"], "Ben");
  std::set<std::string> owners = {"Ben"};
  for (std::size_t i = 0; i < queued.size(); ++i) {
    EXPECT_EQ(answer_of(queued[i]), 200) << "edit " << i;
    owners.insert("Edit " + std::to_string(i));
  }
  // Each answer came once its change was on disk and listed.
  json listed = owner_listed();
  EXPECT_TRUE(listed.is_string() && owners.count(listed.get<std::string>())) << listed;
  EXPECT_EQ(parse_json(testing::read_text(queue))[0]["owner"], listed);
}

}  // namespace
}  // namespace brelvo
