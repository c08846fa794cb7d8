// The library index on real folders and real inotify: after every kind of change the stores, the
// recorder and the user make, its answer is the one a fresh walk gives at that moment, without
// waiting for its thread; lost events and a folder that goes and comes back are scanned again.
#include "sessions/session_index.h"
#include "common/posix_io.h"
#include "sessions/manifest.h"
#include "sessions/session_trash.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <functional>

namespace brelvo {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;
using testing::write_text;

fs::path fixture_folder(const TempDir& dir) {
  fs::path data = dir / "data";
  fs::copy(fs::path(SESSIONS_FIXTURES) / "data", data, fs::copy_options::recursive);
  return data;
}

// Entries as the routes write them, and the storage figures.
std::string answer_text(const std::vector<std::string>& entries, const StorageUsage& storage) {
  std::string out;
  for (const auto& e : entries) out += e + "\n";
  return out + dumps_compact(storage.to_json());
}

std::string fresh_text(const fs::path& folder) {
  std::vector<std::string> entries;
  for (const auto& s : list_sessions(folder))
    entries.push_back(dumps(s.to_json(), {.indent = -1, .ensure_ascii = false}));
  return answer_text(entries, storage_usage(folder));
}

// From the texts the index keeps, which the route writes without writing the entries again.
std::string index_text(SessionIndex& index, const fs::path& folder) {
  SessionIndex::Listing l = index.list(folder);
  std::vector<std::string> entries;
  for (const auto& s : l.sessions) entries.push_back(s->text + "}");
  return answer_text(entries, l.storage);
}

void append_bytes(const fs::path& path, const std::string& bytes) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
  ASSERT_TRUE(fd.valid()) << path;
  ASSERT_TRUE(write_fully(fd.get(), bytes));
}

TEST(SessionIndex, AnswersAsAFreshWalkAfterEveryChange) {
  TempDir dir;
  const fs::path data = fixture_folder(dir);
  const std::string standup = "20240105-093000", march = "20240301-100000", december = "20231201-140000",
                    fresh = "20240401-120000";
  std::vector<std::size_t> scanned;
  std::mutex scanned_lock;
  SessionIndex index({.on_scan = [&](std::size_t sessions, const std::string&) {
    std::lock_guard lock(scanned_lock);
    scanned.push_back(sessions);
  }});
  index.start(data);
  const fs::path standup_manifest = manifest_path(data, standup);
  const fs::path recording = data / ("recording-" + fresh + "-you.flac");

  struct Step {
    const char* name;
    std::function<void()> change;
  };
  const Step steps[] = {
      {"the scan at start", [] {}},
      {"a new session's transcript",
       [&] { write_text(data / ("transcript-" + fresh + ".txt"), "[12:00:00] You: hi\n"); }},
      {"its first block, growing as the recorder writes it",
       [&] {
         append_bytes(recording, std::string(4000, 'a'));
         append_bytes(recording, std::string(96, 'b'));
       }},
      {"its manifest through the store",
       [&] {
         write_manifest(data, fresh, json{{"id", fresh}, {"label", "New"}});
       }},
      {"relabelled, the size and time put back",
       [&] {
         struct stat was {};
         ASSERT_EQ(::stat(standup_manifest.c_str(), &was), 0);
         update_manifest(data, standup, [](json& m) { m["label"] = "Retro  "; });
         const struct timespec times[2] = {was.st_atim, was.st_mtim};
         ASSERT_EQ(::utimensat(AT_FDCWD, standup_manifest.c_str(), times, 0), 0);
       }},
      {"changed in place",
       [&] { std::ofstream(standup_manifest) << R"({"id": "20240105-093000", "label": "Edited"})"; }},
      {"damaged", [&] { write_file_atomic(standup_manifest, "{\"id\": "); }},
      {"emptied", [&] { write_file_atomic(standup_manifest, ""); }},
      {"removed", [&] { fs::remove(standup_manifest); }},
      {"a link to another session's manifest",
       [&] { fs::create_symlink(manifest_file_name(march), standup_manifest); }},
      {"what the link leads to rewritten",
       [&] {
         write_manifest(data, march, json{{"label", "Review"}});
       }},
      {"a link that leads nowhere yet",
       [&] {
         fs::remove(standup_manifest);
         fs::create_symlink("later.json", standup_manifest);
       }},
      {"and then somewhere", [&] { write_text(data / "later.json", R"({"label": "Later"})"); }},
      {"a link out of the folder",
       [&] {
         write_text(dir / "outside.json", R"({"label": "Outside"})");
         fs::remove(standup_manifest);
         fs::create_symlink(dir / "outside.json", standup_manifest);
       }},
      {"the link replaced by a file",
       [&] {
         fs::remove(standup_manifest);
         write_manifest(data, standup, json{{"label", "Own"}});
       }},
      {"a second block and a raw capture",
       [&] {
         write_text(data / ("recording-" + fresh + "-you-2.flac"), "fLaC2");
         append_bytes(data / debug_capture_name(fresh, "you"), std::string(5000, 'r'));
       }},
      {"a damaged manifest kept aside and temporaries",
       [&] {
         write_text(data / ("session-" + fresh + ".json.corrupt-20240401-130000"), "{broken");
         write_text(data / ("session-" + fresh + ".json.tmp"), "{}");
         write_text(data / ("recording-" + fresh + "-you-3.flac.tmp"), "partial");
       }},
      {"a block renamed into place",
       [&] {
         fs::rename(data / ("recording-" + fresh + "-you-3.flac.tmp"), data / ("recording-" + fresh + "-you-3.flac"));
       }},
      {"a sub-folder made and filled",
       [&] {
         fs::create_directories(data / "sub");
         write_text(data / "sub" / ("transcript-" + fresh + ".txt"), "x");
       }},
      {"its recording gone", [&] { fs::remove(data / ("recording-" + december + ".flac")); }},
      {"a session moved to the trash", [&] { trash_session(data, standup); }},
      {"and restored", [&] { restore_session(data, standup); }},
      {"a session's files renamed away",
       [&] {
         for (const auto& path : session_files(data, fresh)) fs::rename(path, dir / path.filename());
       }},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    step.change();
    // No waiting: the events of a change made before the call are in the answer.
    EXPECT_EQ(index_text(index, data), fresh_text(data));
  }
  EXPECT_EQ(index.scans(), 1u) << "one scan at start; every change after it came as events";
  std::lock_guard lock(scanned_lock);
  EXPECT_EQ(scanned, std::vector<std::size_t>{4});
}

TEST(SessionIndex, AFolderThatGoesAndComesBackOrIsReplacedIsScannedAgain) {
  TempDir dir;
  const fs::path data = dir / "data";
  SessionIndex index;
  index.start(data);  // not there yet: walked on each call
  EXPECT_EQ(index_text(index, data), fresh_text(data));
  fs::create_directories(data);
  write_text(data / "transcript-20240105-093000.txt", "[09:30:00] You: hi\n");
  EXPECT_EQ(index_text(index, data), fresh_text(data));
  write_text(data / "transcript-20240106-093000.txt", "[09:30:00] You: hi\n");
  EXPECT_EQ(index_text(index, data), fresh_text(data));
  const std::uint64_t watched = index.scans();
  EXPECT_EQ(watched, 1u);

  fs::remove_all(data);
  EXPECT_EQ(index_text(index, data), fresh_text(data));
  fs::create_directories(data);
  write_text(data / "transcript-20240107-093000.txt", "[09:30:00] You: hi\n");
  EXPECT_EQ(index_text(index, data), fresh_text(data));
  EXPECT_EQ(index.scans(), watched + 1);

  // Moved aside and another folder put in its place: the new one is the one listed.
  fs::rename(data, dir / "aside");
  fs::create_directories(data);
  write_text(data / "transcript-20240108-093000.txt", "[09:30:00] You: hi\n");
  EXPECT_EQ(index_text(index, data), fresh_text(data));
  write_text(dir / "aside" / "transcript-20240109-093000.txt", "[09:30:00] You: hi\n");
  EXPECT_EQ(index_text(index, data), fresh_text(data));

  // Another folder asked for (the configured one changed), then the first again.
  TempDir elsewhere;
  const fs::path other = fixture_folder(elsewhere);
  EXPECT_EQ(index_text(index, other), fresh_text(other));
  EXPECT_EQ(index_text(index, data), fresh_text(data));

  // A plain file where the folder should be fails as a walk does.
  fs::remove_all(data);
  write_text(data, "not a folder");
  EXPECT_THROW(index.list(data), FileError);
}

// Events the kernel had no room for are not lost: the folder is scanned again. The thread lets
// events gather for an hour here, so nothing reads the queue while it overflows.
TEST(SessionIndex, AnOverflowedQueueIsScannedAgain) {
  TempDir dir;
  const fs::path data = dir / "data";
  fs::create_directories(data);
  SessionIndex index({.gather = std::chrono::hours(1)});
  index.start(data);
  EXPECT_EQ(index_text(index, data), fresh_text(data));
  ASSERT_EQ(index.scans(), 1u);

  const int queue = std::stoi(testing::read_text("/proc/sys/fs/inotify/max_queued_events"));
  // Each file gives at least a creation, a change and a close.
  const int files = queue / 3 + 1000;
  for (int i = 0; i < files; ++i) {
    char id[32];
    std::snprintf(id, sizeof id, "2024%02d%02d-%06d", 1 + i / 28 / 10000 % 12, 1 + i / 10000 % 28, i % 10000);
    std::ofstream(data / ("transcript-" + std::string(id) + ".txt")) << "[10:00:00] You: hi\n";
  }
  const std::string answer = index_text(index, data);
  EXPECT_EQ(answer, fresh_text(data));
  EXPECT_EQ(index.list(data).sessions.size(), static_cast<std::size_t>(files));
  EXPECT_EQ(index.scans(), 2u);
}

}  // namespace
}  // namespace brelvo
