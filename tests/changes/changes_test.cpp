// The wait for changes of the real backend: answered at once without a count or with a stale one,
// else by a change of the tasks or of the recorder's state made through another connection; a
// few waits at most, the oldest giving way, while every other request is still served; and a
// stop that answers the waits instead of abandoning them. The count itself (ChangeFeed) with a
// short wait: a wait that runs out answers the count unchanged.
#include "changes/change_service.h"
#include "fakes/scripted_whisper_model.h"
#include "support/require.h"
#include "support/test_audio_server.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <future>
#include <sstream>

namespace brelvo::testing {
namespace {

using namespace std::chrono_literals;

json one_task(const std::string& id) {
  return json::array({json{{"id", id}, {"task", "Send the notes " + id}}});
}

std::string wait_path(const json& mark) {
  return "/changes?feed=" + mark["feed"].get<std::string>() + "&since=" + std::to_string(mark["seq"].get<int>());
}

// A wait on its own connection, answered later.
std::future<HttpResult> wait_async(const BackendProcess& backend, const std::string& path) {
  return std::async(std::launch::async, [&backend, path] { return backend.get(path); });
}

TEST(Changes, AnsweredAtOnceUnlessTheCountIsCurrent) {
  BackendProcess backend;
  const HttpResult first = backend.get("/changes");
  ASSERT_EQ(first.status, 200) << first.body;
  const json mark = first.json_body();
  EXPECT_EQ(mark["feed"].get<std::string>().size(), 16u);
  EXPECT_EQ(mark["seq"], mark["tasks"].get<int>() + mark["recording"].get<int>());
  const std::string feed = mark["feed"];
  const int seq = mark["seq"];
  struct Case {
    std::string path;
    int status;
  };
  const Case cases[] = {
      {"/changes?feed=" + feed, 200},                                        // no count: the current one
      {"/changes?feed=0123456789abcdef&since=" + std::to_string(seq), 200},  // another process's count
      {"/changes?since=" + std::to_string(seq), 200},                        // no feed named
      {"/changes?feed=" + feed + "&since=" + std::to_string(seq + 5), 200},  // a count this feed never had
      {"/changes?feed=" + feed + "&since=-1", 422},
      {"/changes?feed=" + feed + "&since=x", 422},
  };
  for (const auto& c : cases) {
    const HttpResult r = backend.get(c.path);
    EXPECT_EQ(r.status, c.status) << c.path << " " << r.body;
    if (c.status == 200) {
      EXPECT_EQ(r.json_body(), mark) << c.path;
    }
  }
  EXPECT_EQ(backend.request("GET", "/changes", "", {{"Authorization", "Bearer wrong"}}).status, 401);
}

TEST(Changes, ATaskChangeAndARecordingStartedElsewhereAnswerTheWait) {
  BRELVO_REQUIRE_COMPONENT(TestAudioServer::tools_available(), TestAudioServer::missing_tools());
  TestAudioServer audio;
  TempDir models;
  install_scripted_whisper_model(models / "hf", "small.en", "<|0.00|> Hello.<|2.00|>");
  std::map<std::string, std::string> env = audio.client_env();
  env["HF_HOME"] = (models / "hf").string();
  env["HF_ENDPOINT"] = "http://127.0.0.1:9";  // nothing listens there: no download
  BackendProcess backend({.env = env});
  const json before = backend.get("/changes").json_body();

  // The change may land before the wait does: then the wait finds its count stale, and answers
  // the same either way.
  auto waiting = wait_async(backend, wait_path(before));
  ASSERT_EQ(backend.post("/tasks/import", one_task("a000000000000001")).status, 200);
  const HttpResult tasks = waiting.get();
  ASSERT_EQ(tasks.status, 200) << tasks.body;
  const json after_tasks = tasks.json_body();
  EXPECT_EQ(after_tasks["tasks"], before["tasks"].get<int>() + 1);
  EXPECT_EQ(after_tasks["recording"], before["recording"]);
  EXPECT_EQ(after_tasks["feed"], before["feed"]);

  waiting = wait_async(backend, wait_path(after_tasks));
  ASSERT_EQ(backend.post("/recording/start", json::object()).status, 200);
  const HttpResult recording = waiting.get();
  ASSERT_EQ(recording.status, 200) << recording.body;
  const json after_start = recording.json_body();
  EXPECT_GT(after_start["recording"], after_tasks["recording"]);
  EXPECT_EQ(after_start["tasks"], after_tasks["tasks"]);

  // The recorder then reaches "recording" by itself, and the stop ends it: each moves the count.
  ASSERT_TRUE(wait_until([&] { return backend.get("/recording/status").json_body()["state"] == "recording"; }, 120s))
      << backend.get("/recording/status").body;
  const json recording_now = backend.get("/changes").json_body();
  // Starting, then recording (the wait may have answered after both).
  EXPECT_GE(recording_now["recording"], after_tasks["recording"].get<int>() + 2);
  waiting = wait_async(backend, wait_path(recording_now));
  ASSERT_EQ(backend.post("/recording/stop", json::object()).status, 200);
  const HttpResult stopped = waiting.get();
  ASSERT_EQ(stopped.status, 200) << stopped.body;
  EXPECT_GT(stopped.json_body()["recording"], recording_now["recording"]);
}

TEST(Changes, AtMostEightWaitTheOldestGivesWayAndOtherRequestsAreStillServed) {
  BackendProcess backend;
  const json mark = backend.get("/changes").json_body();
  std::vector<std::future<HttpResult>> waits;
  for (std::size_t i = 0; i < ChangeFeed::MAX_WAITERS; ++i) waits.push_back(wait_async(backend, wait_path(mark)));
  // The ninth wait takes a place: whichever came first gives way.
  waits.push_back(wait_async(backend, wait_path(mark)));
  std::optional<HttpResult> refused;
  ASSERT_TRUE(wait_until(
      [&] {
        for (auto& w : waits)
          if (w.valid() && w.wait_for(0s) == std::future_status::ready) refused = w.get();
        return refused.has_value();
      },
      60s));
  EXPECT_EQ(refused->status, 503);
  EXPECT_EQ(refused->json_body(), json({{"detail", "a newer wait for changes took this one's place"}}));

  // Eight waits hold eight workers; the rest still answer.
  for (int i = 0; i < 20; ++i) ASSERT_EQ(backend.get("/tasks").status, 200);
  ASSERT_EQ(backend.post("/tasks/import", one_task("a000000000000002")).status, 200);
  int answered = 0;
  for (auto& w : waits) {
    if (!w.valid()) continue;
    const HttpResult r = w.get();
    EXPECT_EQ(r.status, 200) << r.body;
    answered += r.status == 200;
  }
  EXPECT_EQ(answered, static_cast<int>(ChangeFeed::MAX_WAITERS));
}

// A request on its own raw connection, left open; -1 when it could not be sent.
int send_raw(const BackendProcess& backend, const std::string& method, const std::string& path,
             const std::string& body = "") {
  const std::string bytes = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
                            backend.token() +
                            "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                            "\r\nConnection: close\r\n\r\n" + body;
  int fd = connect_loopback(backend.port());
  if (fd >= 0 && ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size())) {
    ::close(fd);
    fd = -1;
  }
  return fd;
}

std::size_t logged(const fs::path& log, const std::string& line) {
  std::size_t n = 0;
  std::istringstream lines(read_file(log).value_or(""));
  for (std::string l; std::getline(lines, l);) n += l.starts_with(line);
  return n;
}

// Waits whose pages closed their connections hold no worker: with every one of them gone and
// edits held behind a save at the queue's gate, as many edits reach the handlers as the server
// has workers for them (24), which the waits would otherwise hold until they ran out (50 s), and
// a listing answers beside them.
TEST(Changes, AWaitWhosePageClosedItsConnectionFreesItsWorkerAtOnce) {
  TempDir dir;
  const fs::path requests = dir / "requests.log";
  const fs::path gate = dir / "queue-save";
  BackendProcess backend(
      {.env = {{"BRELVO_TEST_REQUEST_LOG", requests.string()}, {"BRELVO_TEST_QUEUE_SAVE_GATE", gate.string()}}});
  const HttpResult imported = backend.post("/tasks/import", one_task("a000000000000003"));
  ASSERT_EQ(imported.status, 200) << imported.body;
  const std::string task = imported.json_body()["added"][0]["id"];
  const json mark = backend.get("/changes").json_body();
  const std::size_t before = logged(requests, "GET /changes");
  std::vector<int> waits;
  for (std::size_t i = 0; i < ChangeFeed::MAX_WAITERS; ++i) waits.push_back(send_raw(backend, "GET", wait_path(mark)));
  ASSERT_TRUE(wait_until([&] { return logged(requests, "GET /changes") == before + waits.size(); }, 60s));
  for (int fd : waits) ::close(fd);

  ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0);
  struct Release {
    fs::path gate;
    ~Release() {
      int fd = -1;
      wait_until([&] { return (fd = ::open(gate.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) >= 0; }, 60s);
      fs::remove(gate);
      if (fd >= 0) ::close(fd);
    }
  };
  std::vector<int> edits;
  {
    Release release{gate};
    for (int i = 0; i < 24; ++i)
      edits.push_back(
          send_raw(backend, "PATCH", "/tasks/" + task, dumps_compact(json{{"owner", "Owner " + std::to_string(i)}})));
    // Well inside the waits' 50 s: only a freed worker lets the last edits in this soon.
    EXPECT_TRUE(wait_until([&] { return logged(requests, "PATCH /tasks/") == edits.size(); }, 20s))
        << logged(requests, "PATCH /tasks/") << " of " << edits.size() << " edits reached a handler";
    const HttpResult listing = backend.get("/tasks");
    EXPECT_EQ(listing.status, 200) << listing.body;
  }
  for (int fd : edits) {
    std::string text;
    char buf[4096];
    for (pollfd p{fd, POLLIN, 0}; ::poll(&p, 1, 60000) > 0;) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      text.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    EXPECT_EQ(parse_raw_answer(text).status, 200) << text;
  }
}

TEST(Changes, AStopAnswersTheWaitInsteadOfAbandoningIt) {
  TempDir dir;
  const fs::path requests = dir / "requests.log";
  BackendProcess backend({.env = {{"BRELVO_TEST_REQUEST_LOG", requests.string()}}});
  const json mark = backend.get("/changes").json_body();
  auto waiting = wait_async(backend, wait_path(mark));
  // The wait has reached the handler once the log names it a second time.
  ASSERT_TRUE(wait_until(
      [&] {
        const std::string text = read_file(requests).value_or("");
        return text.find("GET /changes\n") != text.rfind("GET /changes\n");
      },
      60s));
  backend.process().signal(SIGTERM);
  const HttpResult answer = waiting.get();
  EXPECT_EQ(answer.status, 503) << answer.body;
  EXPECT_EQ(answer.json_body(), json({{"detail", "the backend is stopping"}}));
  EXPECT_EQ(backend.process().wait(30s), 0);
  for (const json& line : backend.diagnostics_lines()) EXPECT_NE(line["event"], "stop_requests_abandoned") << line;
}

TEST(ChangeFeed, AWaitThatRunsOutAnswersTheCountUnchanged) {
  ChangeFeed feed("f", 10ms);
  feed.note(ChangeTopic::tasks);
  const ChangeMark mark = feed.mark();
  const ChangeMark after = feed.wait("f", mark.seq);
  EXPECT_EQ(after.to_json(), mark.to_json());
  feed.close();
  EXPECT_THROW(feed.wait("f", mark.seq), ChangeWaitRefused);
  EXPECT_THROW(feed.wait(std::nullopt, std::nullopt), ChangeWaitRefused);
}

}  // namespace
}  // namespace brelvo::testing
