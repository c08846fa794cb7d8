// The real backend keeps what it cannot read: a damaged secrets file or manifest is copied
// aside rather than overwritten, a full log stops growing, and bad requests are refused before
// any work, with start-up failures naming their file.
#include "common/clock.h"
#include "support/test_support.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>

namespace brelvo::testing {
namespace {

// Gives the permission bits alone. A file that cannot be read by stat gives 0, which never equals
// the expected 0600, so a missing file fails the check.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

// The files in `folder` whose names begin with `prefix`.
std::vector<fs::path> named(const fs::path& folder, const std::string& prefix) {
  // A folder that is missing or cannot be read gives an empty list instead of an exception, thanks
  // to the error_code overloads.
  std::vector<fs::path> out;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    if (it->path().filename().string().starts_with(prefix)) out.push_back(it->path());
  // Directory order is unspecified; sorting makes the result the same on each run.
  std::sort(out.begin(), out.end());
  return out;
}

TEST(KeptFiles, ACutSecretsFileIsKeptAndItsContentKeyStillDecryptsOnceRepaired) {
  TempDir shared;
  fs::create_directories(shared / "runtime");
  const fs::path tokens = shared / "mcp-tokens.json";
  // The config path lies in a folder that outlives each backend, so every later process finds the
  // same secrets file and stored items. The runtime folder of its own and the blank bus address
  // keep the user's desktop session out of the test.
  std::map<std::string, std::string> env{{"BRELVO_CONFIG", (shared / "config.json").string()},
                                         {"DBUS_SESSION_BUS_ADDRESS", ""},
                                         {"XDG_RUNTIME_DIR", (shared / "runtime").string()}};
  json items = json::array();
  for (int k = 1; k <= 3; ++k)
    items.push_back({{"capability", "email"}, {"source_id", "m" + std::to_string(k)}, {"ts", k}, {"subject", "Mail"}});
  // Any answer but 200 counts as no items, so the function can be polled while the sync is still
  // running.
  auto subjects = [](const BackendProcess& b) {
    std::vector<std::string> out;
    auto r = b.get("/integrations/items?instance_id=f1");
    if (r.status != 200) return out;
    // Held in a local because the loop refers into it; looping over a member of the temporary
    // would leave the reference dangling.
    json feed = r.json_body();
    for (const auto& item : feed["items"]) out.push_back(item.value("subject", ""));
    return out;
  };
  {
    // The block ends this process before the file is cut, so nothing running still holds the good
    // secrets in memory.
    BackendProcess backend(BackendProcess::Options{.env = env});
    auto made = backend.post(
        "/integrations",
        {{"provider", "fake"}, {"instance_id", "f1"}, {"capabilities", {"email"}}, {"config", {{"items", items}}}});
    ASSERT_EQ(made.status, 200) << made.body;
    ASSERT_EQ(backend.post("/sync/f1", json::object()).status, 200);
    // The sync request returns before the items are there, hence the polling.
    ASSERT_TRUE(wait_until([&] { return subjects(backend).size() == 3; }, std::chrono::seconds(60)))
        << backend.get("/integrations/items?instance_id=f1").body;
    ASSERT_EQ(backend.request("PUT", "/config/llm/key", R"({"provider": "openai", "api_key": "sk-one"})").status, 200);
    EXPECT_EQ(backend.stop(), 0);
  }
  const std::string whole = read_text(tokens);
  // Makes sure that the content key is in the file at all; otherwise the rest would prove nothing
  // about it.
  ASSERT_NE(whole.find("llm-key:store-content-key"), std::string::npos);
  // Losing the last five bytes costs the JSON its closing brace, so the file no longer parses
  // although most of its text is intact.
  const std::string cut = whole.substr(0, whole.size() - 5);
  write_text(tokens, cut);

  // Two starts on the same damaged file: the second must recognise the copy made by the first and
  // not add another.
  for (int start = 0; start < 2; ++start) {
    BackendProcess backend(BackendProcess::Options{.env = env});
    auto put = backend.request("PUT", "/config/llm/key", R"({"provider": "anthropic", "api_key": "sk-two"})");
    // Saving a key would mean writing the file anew without the entries that could not be read, so
    // the change is refused. The answer names both the file and its copy, which is what a user
    // needs to repair it.
    EXPECT_EQ(put.status, 503) << put.body;
    std::string detail = put.json_body().value("detail", "");
    EXPECT_NE(detail.find(tokens.string()), std::string::npos) << detail;
    EXPECT_NE(detail.find("mcp-tokens.json.corrupt-"), std::string::npos) << detail;
    EXPECT_EQ(backend.request("DELETE", "/config/llm/key?provider=openai").status, 503);
    // No new content key: the old rows are unreadable for now, never re-keyed.
    EXPECT_TRUE(subjects(backend).empty());
    EXPECT_EQ(read_text(tokens), cut);
    auto copies = named(shared.path(), "mcp-tokens.json.corrupt-");
    ASSERT_EQ(copies.size(), 1u) << "copied once, also across a restart";
    EXPECT_EQ(read_text(copies[0]), cut);
    // The copy holds the same secrets, so it must be as private as the original: readable and
    // writable by its owner only.
    EXPECT_EQ(mode_of(copies[0]), 0600u);
    EXPECT_TRUE(named(backend.log_dir(), "mcp-tokens.json").empty());
    // Checked for the first start only, the one that makes the copy.
    if (start == 0) {
      auto lines = backend.diagnostics_lines();
      EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const json& l) {
        return l["event"] == "secret_file_unreadable" && l["level"] == "warn" &&
               l["fields"]["kept_as"] == copies[0].string();
      }));
    }
    EXPECT_EQ(backend.stop(), 0);
  }

  // Putting the bytes back stands for the user's repair. The old items can be read again only
  // because neither start replaced the content key.
  write_text(tokens, whole);
  BackendProcess repaired(BackendProcess::Options{.env = env});
  EXPECT_EQ(subjects(repaired), (std::vector<std::string>{"Mail", "Mail", "Mail"}));
  EXPECT_EQ(repaired.request("PUT", "/config/llm/key", R"({"provider": "anthropic", "api_key": "sk-two"})").status,
            200);
  // Saving one provider's key must leave the other entries in place, the content key above all.
  json after = parse_json(read_text(tokens));
  EXPECT_TRUE(after.contains("llm-key:store-content-key"));
  EXPECT_TRUE(after.contains("llm-key:openai"));
}

TEST(KeptFiles, ACutManifestIsKeptWithItsSummaryAndTravelsWithItsSession) {
  BackendProcess backend;
  const std::string id = "20260311-140500";
  const fs::path data = backend.data_dir();
  // The transcript is what remains readable of the session; it shares the id with the manifest,
  // and the label request below finds the session by that id.
  write_text(data / ("transcript-" + id + ".txt"), "[14:05:00] You: the budget\n");
  std::string manifest = dumps_pretty(
      json{{"id", id}, {"summary", {{"text", "Budget agreed; Ann sends the figures"}, {"provider", "openai"}}}});
  // Cuts right after "Ann" (its position plus its 3 letters), in the middle of a JSON string. The
  // manifest no longer parses, but "Budget agreed" can still be read in it by eye.
  const std::string cut = manifest.substr(0, manifest.find("Ann") + 3);
  write_text(data / ("session-" + id + ".json"), cut);

  // Setting a label rewrites the manifest, the moment at which the damaged text would be lost
  // without a copy.
  auto labelled = backend.post("/sessions/" + id + "/label", {{"label", "Budget"}});
  ASSERT_EQ(labelled.status, 200) << labelled.body;
  auto copies = named(data, "session-" + id + ".json.corrupt-");
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(read_text(copies[0]), cut);
  EXPECT_NE(read_text(copies[0]).find("Budget agreed"), std::string::npos);
  EXPECT_EQ(parse_json(read_text(data / ("session-" + id + ".json")))["label"], "Budget");

  // Never listed as a session of its own; trashed and restored with its session.
  json listed = backend.get("/sessions").json_body()["sessions"];
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["id"], id);
  ASSERT_EQ(backend.request("DELETE", "/sessions/" + id).status, 200);
  // The copy has to move along: left behind, it would keep the summary of a deleted session in the
  // data folder.
  EXPECT_TRUE(named(data, "session-" + id + ".json.corrupt-").empty());
  EXPECT_EQ(named(data / "trash", "session-" + id + ".json.corrupt-").size(), 1u);
  ASSERT_EQ(backend.post("/sessions/" + id + "/restore", json::object()).status, 200);
  EXPECT_EQ(named(data, "session-" + id + ".json.corrupt-").size(), 1u);
}

TEST(KeptFiles, TodaysLogPastTheCapTakesOneLineForAFloodOfRefusals) {
  TempDir logs;
  const fs::path today = logs / ("diagnostics-" + utc_date(std::chrono::system_clock::now()) + ".jsonl");
  write_text(today, "");
  const std::uintmax_t cap = 20u << 20;
  // One byte past 20971520, so the log counts as full from the backend's first line on.
  fs::resize_file(today, cap + 1);  // sparse: past the cap without writing 20 MiB
  BackendProcess backend(BackendProcess::Options{.env = {{"BRELVO_LOG_DIR", logs.path().string()}}});
  // 400 refusals of two kinds, the second with a path of over 3000 characters, so logging them
  // would add far more than one line.
  for (int i = 0; i < 200; ++i) {
    EXPECT_EQ(http_request(backend.port(), "GET", "/tasks").status, 401);
    EXPECT_EQ(http_request(backend.port(), "GET", "/no/such/" + std::string(3000, 'x')).status, 404);
  }
  // The backend is ended before the file is read, so no line can still be on its way.
  EXPECT_EQ(backend.stop(), 0);

  // Skips the zero bytes of the resized part, which are not JSON lines, and keeps what this
  // backend appended.
  std::string added = read_text(today).substr(cap + 1);
  std::vector<json> lines;
  std::size_t start = 0;
  while (start < added.size()) {
    std::size_t end = added.find('\n', start);
    // Each line must end in a newline; a line cut short at the cap would fail here.
    ASSERT_NE(end, std::string::npos);
    lines.push_back(parse_json(added.substr(start, end - start)));
    start = end + 1;
  }
  std::vector<json> not_errors;
  // Errors may still be written to a full log, so only the other levels are held to the single
  // line.
  for (const auto& l : lines)
    if (l["level"] != "error") not_errors.push_back(l);
  ASSERT_EQ(not_errors.size(), 1u) << added.substr(0, 2000);
  EXPECT_EQ(not_errors[0]["event"], "diagnostics_log_full");
}

TEST(KeptFiles, TheRefusalsComeBeforeAnyWork) {
  BackendProcess backend;
  // The whole head counts, however it arrives.
  std::string head = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Pad: " + std::string(100 << 10, 'a') + "\r\n\r\n";
  // The padding alone is 102400 bytes, past the head limit of 65536. It is sent raw so that the
  // test decides on each byte of the head.
  EXPECT_EQ(parse_raw_answer(raw_exchange(backend.port(), head)).status, 431);
  // The refusal must cost only its own connection; the backend goes on serving.
  EXPECT_EQ(backend.get("/health").status, 200);

  // No engine runs: a body of the wrong shape is still answered first, a blank model after it.
  for (const char* route : {"/engine/pull", "/engine/delete-model"}) {
    // A number in place of the name is a fault of shape and gives 422 whether an engine runs or
    // not. The blank string below has the right shape, gets past that check and meets the missing
    // engine, hence 503.
    EXPECT_EQ(backend.post(route, {{"model", 5}}).status, 422) << route;
    EXPECT_EQ(backend.post(route, {{"model", "  "}}).status, 503) << route;
  }
}

TEST(KeptFiles, AStartUpFailureNamesTheFile) {
  struct Case {
    const char* name;
    std::string content;
  };
  // One bad file for each run; the other path points into the same fresh folder, where nothing
  // exists yet.
  const Case cases[] = {{"queue.json", "[{\"task\": \"cut in the mid"},
                        {"store.db", std::string("not a database at all, ") + std::string(4096, 'x')}};
  for (const auto& c : cases) {
    TempDir data;
    const fs::path file = data / "out" / c.name;
    write_text(file, c.content);
    // wait_ready is off because this process is expected to exit and would never report itself
    // ready.
    BackendProcess backend(BackendProcess::Options{
        .env = {{"BRELVO_STORE", (data / "out" / "store.db").string()}},
        .config_json = dumps_compact(json{{"queue_path", (data / "out" / "queue.json").string()}}),
        .wait_ready = false});
    // A clean exit with code 1 within the time, not a crash and not a backend that runs on without
    // its data.
    EXPECT_EQ(backend.process().wait(std::chrono::seconds(30)), 1) << c.name;
    EXPECT_NE(backend.process().stderr_text().find(file.string()), std::string::npos)
        << backend.process().stderr_text();
    // The file must be left byte for byte as it was, so that the user can still repair it.
    EXPECT_EQ(read_text(file), c.content) << c.name;
  }
}

}  // namespace
}  // namespace brelvo::testing
