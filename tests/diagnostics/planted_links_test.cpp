// The real backend with symbolic links (and hard links where it appends) planted in its data,
// log and configuration folders: a link is refused with a warning naming it, its target is never
// written, and nothing of the target reaches an answer or the diagnostics bundle.
#include "common/clock.h"
#include "diagnostics/zip_reader.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace brelvo {
namespace {

using testing::BackendProcess;
using testing::read_text;
using testing::TempDir;
using testing::write_text;

// What a follower of the link would see: a line or object that each reader takes in.
std::string planted_line(const std::string& marker) {
  return "{\"ts\": \"2099-01-01T00:00:00.000Z\", \"level\": \"error\", \"source\": \"service\", \"event\": \"" +
         marker + "\"}\n";
}

// A home with the three folders, the configuration in place and usage counting on.
struct Home {
  TempDir dir;
  fs::path config_dir = dir / "config";
  fs::path log_dir = dir / "logs";
  fs::path data_dir = dir / "out";
  fs::path outside = dir / "elsewhere";

  Home() {
    for (const auto& d : {config_dir, log_dir, data_dir, outside}) fs::create_directories(d);
    write_text(config_dir / "config.json", dumps_pretty(json{{"queue_path", (data_dir / "queue.json").string()},
                                                             {"diagnostics", {{"usage_stats_enabled", true}}}}));
  }
  BackendProcess::Options options() const {
    return {.env = {{"BRELVO_CONFIG", (config_dir / "config.json").string()},
                    {"BRELVO_LOG_DIR", log_dir.string()},
                    {"HOME", dir.path().string()}}};
  }
};

// Whether the backend said it refused `link`: on standard error or in its diagnostics log.
bool warned(BackendProcess& backend, const Home& home, const fs::path& link) {
  const std::string err = backend.process().stderr_text();
  if (err.find("symbolic link " + link.string()) != std::string::npos ||
      err.find("refused the hard link " + link.string()) != std::string::npos)
    return true;
  for (const auto& entry : fs::directory_iterator(home.log_dir)) {
    if (!fs::is_regular_file(fs::symlink_status(entry.path()))) continue;
    for (const auto& line : testing::json_lines(entry.path()))
      if (line.value("event", "") == "file_link_refused" && line["fields"].value("path", "") == link.string())
        return true;
  }
  return false;
}

TEST(PlantedLinks, NoLinkIsFollowedForReadingOrWriting) {
  const auto now = std::chrono::system_clock::now();
  // The day may turn while the backend runs: both of its possible daily files are links.
  const std::string today = "diagnostics-" + utc_date(now) + ".jsonl";
  const std::string tomorrow = "diagnostics-" + utc_date(now + std::chrono::hours(24)) + ".jsonl";
  struct Case {
    std::string name;
    fs::path Home::*folder;
    std::vector<std::string> files;
    std::string target;
    bool hard = false;  // hard links (a second name of the target) where the backend appends
  };
  const Case cases[] = {
      {"audit trail", &Home::data_dir, {"audit.log"}, planted_line("SECRET-audit")},
      {"audit trail by a hard link", &Home::data_dir, {"audit.log"}, planted_line("SECRET-audit-hard"), true},
      {"daily diagnostics log by hard links",
       &Home::log_dir,
       {today, tomorrow},
       planted_line("SECRET-daily-hard"),
       true},
      {"old audit trail", &Home::data_dir, {"audit.log.1"}, planted_line("SECRET-audit-old")},
      {"notes", &Home::data_dir, {"notes.json"}, R"([{"id": "SECRET-note", "text": "SECRET-note"}])"},
      {"daily diagnostics log", &Home::log_dir, {today, tomorrow}, planted_line("SECRET-daily")},
      {"desktop program's log", &Home::log_dir, {"desktop-shell.jsonl"}, planted_line("SECRET-shell")},
      {"usage counters",
       &Home::config_dir,
       {"usage-stats.json"},
       R"({"install_id": "SECRET-usage", "since": "2020-01-01", "counters": {}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Home home;
    const fs::path target = home.outside / "precious.txt";
    write_text(target, c.target);
    std::vector<fs::path> links;
    for (const auto& name : c.files) {
      links.push_back(home.*c.folder / name);
      if (c.hard)
        ASSERT_EQ(::link(target.c_str(), links.back().c_str()), 0) << std::strerror(errno);
      else
        fs::create_symlink(target, links.back());
    }
    BackendProcess backend(home.options());

    // Readers of every kind, and writers: a cleared note list is saved and audited, every
    // request is counted, every answer logs.
    std::vector<std::string> answers;
    for (const char* path : {"/notes", "/audit?limit=1000", "/diagnostics/logs?limit=1000"}) {
      auto r = backend.get(path);
      EXPECT_EQ(r.status, 200) << path << ": " << r.body;
      answers.push_back(r.body);
    }
    ASSERT_EQ(backend.request("DELETE", "/notes").status, 200);
    answers.push_back(backend.get("/audit?limit=1000").body);
    answers.push_back(backend.get("/notes").body);
    auto exported = backend.request("POST", "/diagnostics/export");
    ASSERT_EQ(exported.status, 200) << exported.body;
    for (const auto& member : testing::read_zip(exported.json_body()["path"].get<std::string>()))
      answers.push_back(member.name + ": " + member.content);
    answers.push_back(backend.get("/diagnostics/logs?limit=1000").body);

    for (const auto& answer : answers) EXPECT_EQ(answer.find("SECRET-"), std::string::npos) << answer;
    EXPECT_EQ(read_text(target), c.target) << "the target is never written";
    bool any_warned = false;
    for (const auto& link : links) any_warned = any_warned || warned(backend, home, link);
    EXPECT_TRUE(any_warned) << backend.process().stderr_text();
    EXPECT_EQ(backend.stop(), 0);
  }
}

TEST(PlantedLinks, ALinkAsTheLockFileStopsTheStartAndKeepsItsTarget) {
  for (const bool hard : {false, true}) {
    SCOPED_TRACE(hard ? "hard link" : "symbolic link");
    Home home;
    const fs::path target = home.outside / "precious.txt";
    write_text(target, "precious\n");
    const fs::path lock = home.data_dir / ".backend.lock";
    if (hard)
      ASSERT_EQ(::link(target.c_str(), lock.c_str()), 0) << std::strerror(errno);
    else
      fs::create_symlink(target, lock);
    BackendProcess::Options options = home.options();
    options.wait_ready = false;
    BackendProcess backend(options);
    EXPECT_EQ(backend.process().wait(std::chrono::seconds(60)), 1);
    EXPECT_EQ(read_text(target), "precious\n");
    const std::string err = backend.process().stderr_text();
    EXPECT_NE(err.find(lock.string() + (hard ? " is a hard link" : " is a symbolic link")), std::string::npos) << err;
    EXPECT_TRUE(fs::exists(fs::symlink_status(lock))) << "left for the user to look at";
  }
}

// A link as the audit trail: the user is told which file and what to do, in the diagnostics log
// and in the answer that shows the trail.
TEST(PlantedLinks, ALinkAsTheAuditTrailIsNamedInItsAnswerAndTheLog) {
  for (const bool hard : {false, true}) {
    SCOPED_TRACE(hard ? "hard link" : "symbolic link");
    Home home;
    const fs::path target = home.outside / "precious.txt";
    write_text(target, planted_line("SECRET-audit"));
    const fs::path audit = home.data_dir / "audit.log";
    if (hard)
      ASSERT_EQ(::link(target.c_str(), audit.c_str()), 0);
    else
      fs::create_symlink(target, audit);
    BackendProcess backend(home.options());
    ASSERT_EQ(backend.request("DELETE", "/notes").status, 200);
    const json answer = backend.get("/audit").json_body();
    EXPECT_EQ(answer["events"], json::array());
    const std::string problem = answer.value("problem", "");
    EXPECT_NE(problem.find(audit.string() + (hard ? " is a hard link" : " is a symbolic link")), std::string::npos)
        << answer.dump();
    EXPECT_NE(problem.find("no audit line is kept"), std::string::npos) << problem;
    bool logged = false;
    for (const json& line : testing::logged_events(home.log_dir, "file_link_refused"))
      logged = logged || (line["fields"].value("path", "") == audit.string() &&
                          line["fields"].value("detail", "").starts_with(audit.string() + " is a"));
    EXPECT_TRUE(logged);
    EXPECT_EQ(read_text(target), planted_line("SECRET-audit"));
    EXPECT_EQ(backend.stop(), 0);
  }
}

// Only the file's own name is refused: the folders may be links, as when a user moves the data
// and log folders to another disk.
TEST(PlantedLinks, FoldersMovedElsewhereByALinkAreUsedAsTheyAre) {
  Home home;
  for (const fs::path& folder : {home.data_dir, home.log_dir}) {
    fs::remove(folder);
    const fs::path moved = home.outside / folder.filename();
    fs::create_directories(moved);
    fs::create_symlink(moved, folder);
  }
  BackendProcess backend(home.options());
  ASSERT_EQ(backend.request("DELETE", "/notes").status, 200);
  json audit = backend.get("/audit").json_body();
  ASSERT_FALSE(audit["events"].empty()) << audit.dump();
  EXPECT_EQ(audit["events"].back()["event"], "notes_cleared");
  EXPECT_EQ(testing::json_lines(home.outside / "out" / "audit.log").back()["event"], "notes_cleared");
  EXPECT_FALSE(testing::logged_events(home.outside / "logs", "backend_start").empty());
  EXPECT_EQ(read_text(home.outside / "out" / "notes.json"), "[]");
  EXPECT_EQ(backend.process().stderr_text().find("symbolic link"), std::string::npos);
  EXPECT_EQ(backend.stop(), 0);
}

}  // namespace
}  // namespace brelvo
