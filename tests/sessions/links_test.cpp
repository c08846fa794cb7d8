// Symbolic links in the data folder against the real backend over loopback HTTP: the start-up
// repair of a killed recording never reads, rewrites or deletes what a link names; a link
// swapped in under a read is never followed; a link as a transcript is named in the answer and
// in the diagnostics log.
#include "session_fixture.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdio.h>

#include <atomic>
#include <cstring>
#include <thread>

namespace brelvo {
namespace {

using testing::BackendProcess;
using testing::HttpResult;
using testing::known_samples;
using testing::put_block;
using testing::read_text;
using testing::write_text;

json some_tasks(int n) {
  json list = json::array();
  for (int i = 0; i < n; ++i) list.push_back(json{{"task", "Task " + std::to_string(i)}});
  return list;
}

TEST(SessionLinks, TheRepairOfAKilledRecordingLeavesWhatItsLinksNameWhole) {
  BackendProcess backend;
  ASSERT_EQ(backend.post("/tasks/import", some_tasks(4)).status, 200);
  ASSERT_EQ(backend.stop(), 0);

  const fs::path data = backend.data_dir();
  const std::string other = "20240101-110000";
  put_block(data, other, "you", known_samples(20000, 3));
  write_text(data / ("transcript-" + other + ".txt"), "[11:00:01] You: the other meeting\n");
  write_text(data / ("session-" + other + ".json"), R"({"id": "20240101-110000", "label": "Other"})");
  const std::string id = "20240101-120000";
  write_text(data / ("transcript-" + id + ".txt"), "[12:00:01] You: the killed meeting\n");
  // Blocks of the killed recording that are links to other files of the folder.
  const std::vector<std::pair<std::string, std::string>> links = {
      {"recording-" + id + "-you.flac", "queue.json"},
      {"recording-" + id + "-you-2.flac", "transcript-" + other + ".txt"},
      {"recording-" + id + "-you-3.flac", "recording-" + other + "-you.flac"},
      {"recording-" + id + "-others.flac", "session-" + other + ".json"},
  };
  std::map<std::string, std::string> before;
  for (const auto& [link, target] : links) {
    fs::create_symlink(target, data / link);
    before[target] = read_text(data / target);
  }
  write_text(data / (".live-" + id), "");

  backend.start_again();
  ASSERT_EQ(backend.stop(), 0);
  backend.start_again();
  const HttpResult listed = backend.get("/tasks");
  ASSERT_EQ(listed.status, 200) << listed.body;
  EXPECT_EQ(listed.json_body()["tasks"].size(), 4u);
  for (const auto& [link, target] : links) {
    EXPECT_TRUE(fs::is_symlink(data / link)) << link;
    ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(data / target))) << target;
    EXPECT_EQ(read_text(data / target), before[target]) << target;
  }
  EXPECT_FALSE(fs::exists(data / (".live-" + id))) << "the session itself was repaired";
}

// Swaps `a` and `b` (either may be a link) in one step.
bool swap_names(const fs::path& a, const fs::path& b) {
  return ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0;
}

TEST(SessionLinks, ALinkSwappedInUnderAReadIsNeverFollowed) {
  BackendProcess backend;
  const fs::path data = backend.data_dir();
  const fs::path outside = backend.dir() / "outside";
  fs::create_directories(outside);
  const std::string id = "20240102-090000";
  const fs::path block = data / testing::block_file(id, "you");
  const fs::path transcript = data / ("transcript-" + id + ".txt");
  put_block(data, id, "you", known_samples(4000, 5));
  write_text(transcript, "[09:00:01] You: the real transcript\n");
  const std::string real_block = read_text(block);
  const std::string marker = "OUTSIDE-BYTES-";
  std::string secret;
  while (secret.size() < real_block.size()) secret += marker;
  write_text(outside / "secret.flac", secret);
  write_text(outside / "secret.txt", "[09:00:01] You: " + marker + "\n");
  // The links wait beside the files under other names; each exchange puts one in a file's place.
  const fs::path block_link = data / "swap-block";
  const fs::path transcript_link = data / "swap-transcript";
  fs::create_symlink(outside / "secret.flac", block_link);
  fs::create_symlink(outside / "secret.txt", transcript_link);
  ASSERT_TRUE(swap_names(block, block_link)) << std::strerror(errno);
  ASSERT_TRUE(swap_names(block, block_link));

  std::atomic<bool> done{false};
  std::atomic<int> flips{0};
  std::thread flipper([&] {
    while (!done) {
      swap_names(block, block_link);
      swap_names(transcript, transcript_link);
      ++flips;
    }
  });
  struct Stop {
    std::atomic<bool>& done;
    std::thread& flipper;
    ~Stop() {
      done = true;
      if (flipper.joinable()) flipper.join();
    }
  } stop{done, flipper};
  int real_answers = 0, refused = 0;
  for (int i = 0; i < 2000; ++i) {
    const HttpResult audio = backend.get("/sessions/" + id + "/audio/you");
    const HttpResult text = backend.get("/sessions/" + id + "/transcript");
    for (const HttpResult* r : {&audio, &text}) {
      ASSERT_TRUE(r->status == 200 || r->status == 404) << r->status << " " << r->body;
      refused += r->status == 404;
    }
    if (audio.status == 200) {
      const std::string bytes = testing::decoded_base64(audio.json_body()["b64"].get<std::string>());
      ASSERT_EQ(bytes.find(marker), std::string::npos) << "read " << i << " carried the outside file";
      EXPECT_EQ(bytes, real_block);
      ++real_answers;
    }
    if (text.status == 200) {
      ASSERT_EQ(text.body.find(marker), std::string::npos) << "read " << i << " carried the outside file";
      ++real_answers;
    }
  }
  done = true;
  flipper.join();
  if (fs::is_symlink(block)) swap_names(block, block_link);
  EXPECT_EQ(read_text(block), real_block);
  EXPECT_GT(flips.load(), 0);
  EXPECT_GT(real_answers, 0);
  std::printf("%d real answers, %d refused, %d swaps\n", real_answers, refused, flips.load());
}

TEST(SessionLinks, ALinkAsATranscriptIsNamedInTheAnswerAndTheLog) {
  BackendProcess backend;
  const fs::path data = backend.data_dir();
  fs::create_directories(data);
  const std::string inside = "20240103-090000", out = "20240103-100000";
  write_text(data / "notes-copy.txt", "[09:00:01] You: kept elsewhere\n");
  write_text(backend.dir() / "elsewhere.txt", "[10:00:01] You: outside\n");
  fs::create_symlink("notes-copy.txt", data / ("transcript-" + inside + ".txt"));
  fs::create_symlink(backend.dir() / "elsewhere.txt", data / ("transcript-" + out + ".txt"));
  for (const std::string& id : {inside, out}) {
    SCOPED_TRACE(id);
    const std::string name = "transcript-" + id + ".txt";
    const HttpResult r = backend.get("/sessions/" + id + "/transcript");
    EXPECT_EQ(r.status, 404) << r.body;
    const std::string detail = r.json_body().value("detail", "");
    EXPECT_NE(detail.find(name + " in the data folder is a symbolic link"), std::string::npos) << detail;
    EXPECT_NE(detail.find("put the file itself in its place"), std::string::npos) << detail;
    bool logged = false;
    for (const json& line : backend.diagnostics_lines())
      logged = logged || (line.value("event", "") == "file_link_refused" &&
                          line["fields"].value("path", "") == (data / name).string());
    EXPECT_TRUE(logged);
  }
  EXPECT_EQ(read_text(data / "notes-copy.txt"), "[09:00:01] You: kept elsewhere\n");
}

}  // namespace
}  // namespace brelvo
