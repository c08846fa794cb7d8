#include "diagnostics/diag_log.h"
#include "common/clock.h"
#include "common/line_tail.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>
#include <atomic>
#include <set>
#include <sstream>
#include <thread>

namespace brelvo {
namespace {

using testing::TempDir;

std::vector<json> lines_of(const fs::path& p) {
  std::vector<json> out;
  std::istringstream in(testing::read_text(p));
  std::string line;
  while (std::getline(in, line)) out.push_back(parse_json(line));
  return out;
}

long testing_peak_rss_kb() {
  struct rusage usage {};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

fs::path today_file(const fs::path& dir) {
  return dir / ("diagnostics-" + utc_date(std::chrono::system_clock::now()) + ".jsonl");
}

fs::path day_file(const fs::path& dir, int days_ago) {
  return dir /
         ("diagnostics-" + utc_date(std::chrono::system_clock::now() - std::chrono::hours(24) * days_ago) + ".jsonl");
}

std::string shell_line(const std::string& ts, const std::string& event, const std::string& level = "info",
                       const std::string& source = "shell") {
  return "{\"event\":\"" + event + "\",\"level\":\"" + level + "\",\"source\":\"" + source + "\",\"ts\":\"" + ts +
         "\"}";
}

// Appends one line the way the desktop program does: open, append, close.
void append_like_desktop(const fs::path& p, const std::string& line) {
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  std::string data = line + "\n";
  ASSERT_EQ(::write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
  ::close(fd);
}

TEST(Redaction, AppliesTheKeyRuleAtEveryDepth) {
  json fields = {
      {"api_key_present", true},
      {"context_seconds", 30},
      {"max_tokens", 512},
      {"prompt", {{"a", 1}}},
      {"API_KEY_ENV", "OPENAI_API_KEY"},
      {"Authorization", "Bearer x"},
      {"nested", {{"user_password", "p"}, {"ok", 1}}},
      {"items", json::array({json{{"token", "t"}, {"id", 1}}, "plain text", json::array({json{{"content", "c"}}})})}};
  json out = redact_fields(fields);
  EXPECT_EQ(out["api_key_present"], true);
  EXPECT_EQ(out["context_seconds"], 30);
  EXPECT_EQ(out["max_tokens"], "[redacted]");  // "token" is a part of the key
  EXPECT_EQ(out["prompt"], "[redacted]");
  EXPECT_EQ(out["API_KEY_ENV"], "OPENAI_API_KEY");
  EXPECT_EQ(out["Authorization"], "[redacted]");
  EXPECT_EQ(out["nested"], (json{{"user_password", "[redacted]"}, {"ok", 1}}));
  // Objects inside arrays are redacted too; plain texts there are kept.
  EXPECT_EQ(out["items"][0], (json{{"token", "[redacted]"}, {"id", 1}}));
  EXPECT_EQ(out["items"][1], "plain text");
  EXPECT_EQ(out["items"][2][0]["content"], "[redacted]");
}

TEST(Redaction, CutsLongTextsByCodePoints) {
  std::string long_text;
  for (int i = 0; i < 2500; ++i) long_text += "é";
  json out = redact_fields(json{{"error", long_text}, {"stack", long_text}, {"list", json::array({long_text})}});
  std::string cut = out["error"];
  EXPECT_TRUE(cut.ends_with("…[truncated]"));
  EXPECT_EQ(cut.size(), 2000 * 2 + std::string("…[truncated]").size());
  EXPECT_EQ(out["stack"], long_text);
  EXPECT_EQ(out["list"][0], long_text);  // a text inside an array is neither redacted nor cut
}

TEST(DiagLogWrite, LevelsVerbosityAndLineShape) {
  TempDir dir;
  DiagLog log(dir / "logs");
  log.log("odd_level", "fatal");
  log.log("quiet", "debug");
  log.set_session_verbose(true);
  log.log("loud", "debug");
  log.warn("with_fields", json{{"n", 1}, {"secret_value", "s"}});
  auto lines = lines_of(today_file(dir / "logs"));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0]["level"], "info");
  EXPECT_FALSE(lines[0].contains("fields"));
  EXPECT_EQ(lines[1]["event"], "loud");
  std::vector<std::string> keys;
  for (auto it = lines[2].begin(); it != lines[2].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"ts", "level", "source", "event", "fields"}));
  EXPECT_EQ(lines[2]["source"], "service");
  EXPECT_EQ(lines[2]["fields"], (json{{"n", 1}, {"secret_value", "[redacted]"}}));
  std::string ts = lines[2]["ts"];
  EXPECT_EQ(ts.size(), 24u);
  EXPECT_EQ(ts.back(), 'Z');
}

TEST(DiagLogWrite, AFileErrorNeverReachesTheCaller) {
  TempDir dir;
  testing::write_text(dir / "not-a-folder", "x");
  DiagLog log(dir / "not-a-folder");
  EXPECT_NO_THROW(log.error("lost"));
}

TEST(DiagLogPrune, ByRetentionAndTotalSize) {
  TempDir dir;
  fs::path logs = dir / "logs";
  for (int d : {0, 1, 2, 20}) testing::write_text(day_file(logs, d), "{}\n");
  DiagLog log(logs, {.retention_days = 1});
  EXPECT_TRUE(fs::exists(day_file(logs, 0)));
  EXPECT_TRUE(fs::exists(day_file(logs, 1)));
  EXPECT_FALSE(fs::exists(day_file(logs, 2)));
  EXPECT_FALSE(fs::exists(day_file(logs, 20)));

  std::string big(600, 'x');
  for (int d : {1, 2, 3}) testing::write_text(day_file(logs, d), big);
  testing::write_text(day_file(logs, 0), std::string(1500, 'y'));
  DiagLog capped(logs, {.retention_days = 14, .max_total_bytes = 2200});
  EXPECT_FALSE(fs::exists(day_file(logs, 3)));
  EXPECT_FALSE(fs::exists(day_file(logs, 2)));
  EXPECT_TRUE(fs::exists(day_file(logs, 1)));
  DiagLog tiny(logs, {.retention_days = 14, .max_total_bytes = 10});
  EXPECT_FALSE(fs::exists(day_file(logs, 1)));
  EXPECT_TRUE(fs::exists(day_file(logs, 0)));  // today's file stays even alone above the cap
}

TEST(DiagLogWrite, TodaysFileCountsAgainstTheCapThenOnlyErrorsGoOn) {
  TempDir dir;
  fs::path logs = dir / "logs";
  testing::write_text(day_file(logs, 1), std::string(500, 'x') + "\n");
  testing::write_text(today_file(logs), "{\"event\": \"earlier\"}\n");
  DiagLog log(logs, {.retention_days = 14, .max_total_bytes = 1000});
  EXPECT_TRUE(fs::exists(day_file(logs, 1)));  // both fit together at first
  for (int i = 0; i < 40; ++i) log.warn("request_failed", json{{"i", i}});
  log.error("disk_trouble");
  log.info("after");
  log.error("still_told");

  std::vector<std::string> events;
  for (const auto& line : lines_of(today_file(logs))) events.push_back(line.value("event", ""));
  ASSERT_GE(events.size(), 4u);
  std::vector<std::string> tail(events.end() - 3, events.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"diagnostics_log_full", "disk_trouble", "still_told"}));
  EXPECT_EQ(std::count(events.begin(), events.end(), "diagnostics_log_full"), 1);
  // Only what fitted was written before the full line, which alone may pass the cap.
  std::uint64_t total = fs::file_size(today_file(logs)) + fs::file_size(day_file(logs, 1));
  auto full_at = std::find(events.begin(), events.end(), "diagnostics_log_full") - events.begin();
  EXPECT_LT(full_at, 10);
  EXPECT_LT(total, 1000u + 400u);
}

TEST(LineTail, SplitsLikeALineReader) {
  TempDir dir;
  struct Case {
    std::string content;
    std::size_t limit;
    std::vector<std::string> lines;
  };
  std::string long_line(200000, 'a');
  const Case cases[] = {
      {"", 5, {}},
      {"\n", 5, {""}},
      {"a", 5, {"a"}},
      {"a\nb\n", 5, {"a", "b"}},
      {"a\nb", 5, {"a", "b"}},
      {"a\r\n\nb\n", 5, {"a", "", "b"}},
      {"1\n2\n3\n4\n", 2, {"3", "4"}},
      {"1\n2\n3\n4", 1, {"4"}},
      {"x\n" + long_line + "\ny\n", 3, {"x", long_line, "y"}},
      {"x\n" + long_line + "\ny\n", 2, {long_line, "y"}},
  };
  int n = 0;
  for (const auto& c : cases) {
    fs::path p = dir / ("f" + std::to_string(n++));
    testing::write_text(p, c.content);
    EXPECT_EQ(read_last_lines(p, c.limit), c.lines) << c.content.substr(0, 20);
  }
  EXPECT_TRUE(read_last_lines(dir / "missing", 3).empty());
  // Over-long lines come back empty, and still count as lines.
  fs::path p = dir / "long";
  testing::write_text(p, "x\n" + long_line + "\ny\n");
  EXPECT_EQ(read_last_lines(p, 3, {.max_line_bytes = 1000}), (std::vector<std::string>{"x", "", "y"}));
  EXPECT_EQ(read_last_lines(p, 3, {.end = 2}), (std::vector<std::string>{"x"}));
}

class DiagTail : public ::testing::Test {
 protected:
  TempDir dir;
  fs::path logs = dir / "logs";
};

TEST_F(DiagTail, MergesThreeFilesByTimeAndSkipsBrokenLines) {
  // Interleaved stamps across the backend's daily files, the shell file and the fallback file;
  // the last line of the shell file is half written.
  testing::write_text(day_file(logs, 1), shell_line("2024-01-01T10:00:00.000Z", "b1", "info", "service") + "\n" +
                                             "not json\n" + "[1, 2]\n" +
                                             shell_line("2024-01-01T10:00:04.000Z", "b2", "warn", "service") + "\n");
  testing::write_text(logs / "desktop-shell.jsonl",
                      shell_line("2024-01-01T10:00:01.000Z", "s1") + "\n" +
                          shell_line("2024-01-01T10:00:05.000Z", "s2", "error", "engine") + "\n" +
                          "{\"event\":\"half\",\"level\":\"in");
  testing::write_text(logs / "frontend-fallback.jsonl",
                      shell_line("2024-01-01T10:00:02.000Z", "f1", "debug", "frontend") + "\n" +
                          shell_line("2024-01-01T10:00:04.000Z", "f2", "info", "frontend") + "\n");
  DiagLog log(logs);
  auto events = [](const json& lines) {
    std::vector<std::string> out;
    for (const auto& l : lines) out.push_back(l["event"]);
    return out;
  };
  EXPECT_EQ(events(log.tail()), (std::vector<std::string>{"b1", "s1", "f1", "b2", "f2", "s2"}));
  EXPECT_EQ(events(log.tail({.limit = 3})), (std::vector<std::string>{"b2", "f2", "s2"}));
  EXPECT_EQ(events(log.tail({.level = "warn"})), (std::vector<std::string>{"b2", "s2"}));
  EXPECT_EQ(events(log.tail({.level = "bogus"})).size(), 6u);
  EXPECT_EQ(events(log.tail({.source = "shell"})), (std::vector<std::string>{"s1"}));
  EXPECT_EQ(events(log.tail({.q = "F2"})), (std::vector<std::string>{"f2"}));
  // The cut per file comes before the filters: the shell file's last two lines are s2 and the
  // broken one, so s1 is out of reach with a limit of 2.
  EXPECT_EQ(events(log.tail({.limit = 2, .source = "shell"})), std::vector<std::string>{});
}

TEST_F(DiagTail, ReadsOnlyTheEndOfAFileLargerThanFiftyMegabytes) {
  fs::create_directories(logs);
  {
    std::string chunk;
    int n = 0;
    std::string pad(400, 'p');
    int fd = ::open((logs / "desktop-shell.jsonl").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    std::size_t written = 0;
    while (written < (52u << 20)) {
      chunk.clear();
      for (int i = 0; i < 1000; ++i, ++n) {
        char ts[32];
        std::snprintf(ts, sizeof ts, "2024-01-01T%02d:%02d:%02d.%03dZ", (n / 3600000) % 24, (n / 60000) % 60,
                      (n / 1000) % 60, n % 1000);
        chunk += "{\"event\":\"e" + std::to_string(n) + "\",\"fields\":{\"pad\":\"" + pad +
                 "\"},\"level\":\"info\",\"source\":\"shell\",\"ts\":\"" + ts + "\"}\n";
      }
      ASSERT_EQ(::write(fd, chunk.data(), chunk.size()), static_cast<ssize_t>(chunk.size()));
      written += chunk.size();
    }
    ::close(fd);
    testing::write_text(day_file(logs, 0), shell_line("2024-01-01T23:59:59.999Z", "newest", "info", "service") + "\n");
    ASSERT_GT(fs::file_size(logs / "desktop-shell.jsonl"), 50u << 20);
    DiagLog log(logs, {.retention_days = 14});
    // Pruning on construction cut the shell file down to its newest lines.
    ASSERT_LE(fs::file_size(logs / "desktop-shell.jsonl"), 5u << 20);
    json lines = log.tail({.limit = 5});
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[3]["event"], "e" + std::to_string(n - 1));
    EXPECT_EQ(lines[4]["event"], "newest");
  }
}

TEST_F(DiagTail, MergesAFileLargerThanFiftyMegabytesWithoutReadingItWhole) {
  // Today's daily file (never pruned) is over 50 MB; the shell file interleaves with its end and
  // ends in a half-written line; the fallback file holds the newest line.
  fs::create_directories(logs);
  std::string pad(500, 'q');
  int fd = ::open(today_file(logs).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  std::string chunk;
  std::size_t written = 0;
  int n = 0;
  auto stamp = [](int i) {
    char ts[32];
    std::snprintf(ts, sizeof ts, "2024-01-02T%02d:%02d:%02d.%03dZ", (i / 3600000) % 24, (i / 60000) % 60,
                  (i / 1000) % 60, i % 1000);
    return std::string(ts);
  };
  while (written < (51u << 20)) {
    chunk.clear();
    for (int i = 0; i < 1000; ++i, n += 10)
      chunk += "{\"ts\": \"" + stamp(n) + "\", \"level\": \"info\", \"source\": \"service\", \"event\": \"b" +
               std::to_string(n) + "\", \"fields\": {\"pad\": \"" + pad + "\"}}\n";
    ASSERT_EQ(::write(fd, chunk.data(), chunk.size()), static_cast<ssize_t>(chunk.size()));
    written += chunk.size();
  }
  ::close(fd);
  ASSERT_GT(fs::file_size(today_file(logs)), 50u << 20);
  int last = n - 10;
  append_like_desktop(logs / "desktop-shell.jsonl", shell_line(stamp(last - 15), "s1"));
  append_like_desktop(logs / "desktop-shell.jsonl", shell_line(stamp(last - 5), "s2"));
  testing::write_text(logs / "frontend-fallback.jsonl", shell_line(stamp(last + 1), "f1", "warn", "frontend") + "\n");
  {
    int sfd = ::open((logs / "desktop-shell.jsonl").c_str(), O_WRONLY | O_APPEND);
    ASSERT_EQ(::write(sfd, "{\"event\":\"par", 14), 14);
    ::close(sfd);
  }
  DiagLog log(logs);
  long before = testing_peak_rss_kb();
  json lines = log.tail({.limit = 6});
  long after = testing_peak_rss_kb();
  std::vector<std::string> events;
  for (const auto& l : lines) events.push_back(l["event"]);
  auto b = [](int i) { return "b" + std::to_string(i); };
  EXPECT_EQ(events, (std::vector<std::string>{b(last - 20), "s1", b(last - 10), "s2", b(last), "f1"}));
  EXPECT_EQ(log.tail({.limit = 1})[0]["event"], "f1");
  // Reading from the end keeps the peak far below the file's size.
  EXPECT_LT(after - before, 20 * 1024);
}

TEST(ShellFileCap, KeepsTheNewestLinesAndRepairsBadBytes) {
  TempDir dir;
  fs::path p = dir / "desktop-shell.jsonl";
  std::string content;
  for (int i = 0; i < 30; ++i) content += "line " + std::to_string(i) + (i == 28 ? "\xff" : "") + "\n";
  testing::write_text(p, content);
  EXPECT_FALSE(cap_line_file(p, content.size(), 5));
  EXPECT_TRUE(cap_line_file(p, 100, 5));
  EXPECT_EQ(testing::read_text(p), "line 25\nline 26\nline 27\nline 28\xEF\xBF\xBD\nline 29\n");
  EXPECT_FALSE(cap_line_file(dir / "missing", 1, 5));
}

TEST(ShellFileCap, LoseNoLineThatIsAppendedMeanwhile) {
  TempDir dir;
  fs::path p = dir / "desktop-shell.jsonl";
  std::string pad(300, 'z');
  for (int i = 0; i < 20000; ++i) append_like_desktop(p, "old " + std::to_string(i) + " " + pad);
  std::atomic<bool> stop{false};
  std::atomic<int> appended{0};
  std::thread writer([&] {
    for (int i = 0; !stop; ++i) {
      append_like_desktop(p, "new " + std::to_string(i));
      appended = i + 1;
    }
  });
  int cuts = 0;
  for (int round = 0; round < 6; ++round) {
    testing::wait_until([&] { return fs::file_size(p) > 200000; }, std::chrono::seconds(30));
    if (cap_line_file(p, 100000, 50)) ++cuts;
  }
  stop = true;
  writer.join();
  EXPECT_GE(cuts, 1);
  // Every new line survives, whole; cuts only drop older lines.
  std::set<int> seen;
  std::istringstream in(testing::read_text(p));
  std::string line;
  std::vector<std::string> all;
  while (std::getline(in, line)) all.push_back(line);
  for (const auto& l : all) {
    if (!l.starts_with("new ")) continue;
    seen.insert(std::stoi(l.substr(4)));
  }
  int total = appended.load();
  // The newest lines are all there; a line can only be absent when a later cut dropped it as old.
  int kept_from = seen.empty() ? total : *seen.begin();
  for (int i = kept_from; i < total; ++i) EXPECT_TRUE(seen.count(i)) << "line new " << i << " lost of " << total;
  for (const auto& l : all) EXPECT_TRUE(l.starts_with("new ") || l.starts_with("old ")) << l;
}

}  // namespace
}  // namespace brelvo
