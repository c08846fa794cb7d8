#include "audit/audit_log.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <sstream>
#include <thread>

namespace brelvo {
namespace {

using testing::TempDir;

TEST(AuditLog, WritesOneLinePerEventWithLocalTime) {
  TempDir dir;
  AuditLog audit(dir / "deep" / "out" / "audit.log");
  EXPECT_FALSE(fs::exists(dir / "deep"));  // construction touches nothing
  audit.log("diagnostics_exported");
  audit.log("task_status", json{{"id", "abc"}, {"status", "approved"}, {"session_id", nullptr}, {"ts", "forged"}});
  audit.log("others_consent_dont_ask", json{{"label", "Café"}});
  std::string text = testing::read_text(dir / "deep" / "out" / "audit.log");
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_TRUE(text.ends_with("\n"));
  json first = parse_json(lines[0]);
  EXPECT_EQ(first.size(), 2u);
  std::string ts = first["ts"];
  EXPECT_EQ(ts.size(), 19u);
  EXPECT_EQ(ts[10], 'T');
  EXPECT_EQ(lines[1].substr(lines[1].find(", \"event\"")),
            ", \"event\": \"task_status\", \"id\": \"abc\", \"status\": \"approved\", \"session_id\": null}");
  EXPECT_NE(lines[2].find("Caf\\u00e9"), std::string::npos);
}

TEST(AuditLog, RotatesAtTheMaximumSizeKeepingOneGeneration) {
  TempDir dir;
  fs::path p = dir / "audit.log";
  fs::path older = dir / "audit.log.1";
  testing::write_text(p, std::string(AuditLog::DEFAULT_MAX_BYTES - 1, 'x'));
  AuditLog audit(p);
  audit.log("below");  // one byte short of the maximum: appended to the same file
  EXPECT_FALSE(fs::exists(older));

  testing::write_text(p, std::string(AuditLog::DEFAULT_MAX_BYTES, 'x'));
  audit.log("reached");
  EXPECT_EQ(fs::file_size(older), AuditLog::DEFAULT_MAX_BYTES);
  json now = audit.tail();
  ASSERT_EQ(now.size(), 1u);
  EXPECT_EQ(now[0]["event"], "reached");

  // A second rotation replaces the first generation.
  testing::write_text(p, std::string(AuditLog::DEFAULT_MAX_BYTES, 'y'));
  audit.log("again");
  EXPECT_EQ(testing::read_text(older), std::string(AuditLog::DEFAULT_MAX_BYTES, 'y'));
  EXPECT_EQ(audit.tail()[0]["event"], "again");
}

TEST(AuditLog, TailSkipsBrokenLinesAndReadsOnlyTheCurrentFile) {
  TempDir dir;
  fs::path p = dir / "audit.log";
  testing::write_text(dir / "audit.log.1", "{\"ts\": \"t\", \"event\": \"old\"}\n");
  testing::write_text(p, "{\"ts\": \"t\", \"event\": \"a\"}\n{\"ts\": \"t\", \"event\": \"b\"}\n{\"ts\": \"t\", \"ev");
  AuditLog audit(p);
  json two = audit.tail(2);
  ASSERT_EQ(two.size(), 1u);
  EXPECT_EQ(two[0]["event"], "b");
  EXPECT_EQ(audit.tail().size(), 2u);
  EXPECT_EQ(AuditLog(dir / "none.log").tail(), json::array());
}

TEST(AuditLog, NeverFailsItsCaller) {
  TempDir dir;
  testing::write_text(dir / "file", "x");
  AuditLog audit(dir / "file" / "audit.log");
  EXPECT_NO_THROW(audit.log("lost"));
  EXPECT_EQ(audit.tail(), json::array());
}

TEST(AuditLog, ConcurrentWritersKeepLinesWhole) {
  TempDir dir;
  AuditLog audit(dir / "audit.log", 4096);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) audit.log("e", json{{"thread", t}, {"i", i}});
    });
  for (auto& th : threads) th.join();
  for (const char* name : {"audit.log", "audit.log.1"}) {
    std::istringstream in(testing::read_text(dir / name));
    for (std::string l; std::getline(in, l);) EXPECT_NO_THROW(parse_json(l)) << l;
  }
}

}  // namespace
}  // namespace brelvo
