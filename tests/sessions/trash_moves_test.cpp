// Moves into the trash and back that stop part-way: a failed step puts everything back, and a
// killed process leaves a plan that is finished or undone, so a session is in one place only.
// In-process for every step, then against the real backend over loopback HTTP: a kill between
// two files, a full disk, and what a killed move of an older build left in the trash.
#include "common/clock.h"
#include "session_fixture.h"
#include "sessions/session_trash.h"
#include "support/require.h"
#include "support/small_disk.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <regex>
#include <thread>

// A namespace of its own: the files of this executable are compiled together.
namespace brelvo::trash_moves {
namespace {

using namespace std::chrono_literals;
using testing::BackendProcess;
using testing::block_file;
using testing::folder_snapshot;
using testing::known_samples;
using testing::put_block;
using testing::TempDir;
using testing::write_text;

const std::string A = "20240501-090000";
const SessionOpOptions kAt{std::chrono::system_clock::from_time_t(1714554000), {}};

void put_session(const fs::path& data) {
  put_block(data, A, "you", known_samples(3200, 1));
  put_block(data, A, "others", known_samples(1600, 2));
  write_text(data / ("transcript-" + A + ".txt"), "[09:00:01] You: hello\n");
  write_manifest(data, A, json{{"id", A}, {"label", "Standup"}});
}

// Both folders; the time in the name of a manifest kept aside is left out.
struct Folders {
  std::map<std::string, std::string> data, trash;
  bool operator==(const Folders&) const = default;
};

std::map<std::string, std::string> without_stamps(const std::map<std::string, std::string>& files) {
  std::map<std::string, std::string> out;
  for (const auto& [name, bytes] : files)
    out[std::regex_replace(name, std::regex(R"(\.corrupt-.*)"), ".corrupt")] = bytes;
  return out;
}

Folders folders(const fs::path& data) {
  Folders f;
  if (fs::exists(data)) f.data = without_stamps(folder_snapshot(data));
  if (fs::exists(data / kTrashFolder)) f.trash = without_stamps(folder_snapshot(data / kTrashFolder));
  return f;
}

std::string show(const Folders& f) {
  std::string out = "data:";
  for (const auto& [name, _] : f.data) out += " " + name;
  out += " | trash:";
  for (const auto& [name, _] : f.trash) out += " " + name;
  return out;
}

// A move from the state it starts in.
struct MoveCase {
  const char* name;
  std::function<void(const fs::path&)> setup;
  std::function<void(const fs::path&, FileStepHook)> run;
};

void trash_it(const fs::path& data, FileStepHook hook) {
  trash_session(data, A, SessionOpOptions{kAt.now, std::move(hook)});
}

void restore_it(const fs::path& data, FileStepHook hook) {
  restore_session(data, A, SessionOpOptions{kAt.now, std::move(hook)});
}

const std::vector<MoveCase>& move_cases() {
  static const std::vector<MoveCase> cases = {
      {"trash", put_session, trash_it},
      {"trash with a broken manifest",
       [](const fs::path& data) {
         put_session(data);
         write_text(data / manifest_file_name(A), "{\"id\": ");
       },
       trash_it},
      {"trash without a manifest",
       [](const fs::path& data) {
         put_session(data);
         fs::remove(data / manifest_file_name(A));
       },
       trash_it},
      {"restore",
       [](const fs::path& data) {
         put_session(data);
         trash_session(data, A, kAt);
       },
       restore_it},
      {"restore without deleted_at",
       [](const fs::path& data) {
         put_session(data);
         trash_session(data, A, kAt);
         update_manifest(data / kTrashFolder, A, [](json& m) { m.erase("deleted_at"); });
       },
       restore_it},
  };
  return cases;
}

// How many changes on disk one clean run makes, and the folders before and after it.
struct CleanRun {
  int steps = 0;
  Folders before, after;
};

CleanRun clean_run(const MoveCase& c) {
  TempDir dir;
  fs::path data = dir / "out";
  c.setup(data);
  CleanRun run;
  run.before = folders(data);
  c.run(data, [&](std::string_view, const fs::path&) { ++run.steps; });
  run.after = folders(data);
  return run;
}

TEST(TrashMoves, AFailedStepPutsEverythingBackAndSaysWhy) {
  for (const MoveCase& c : move_cases()) {
    SCOPED_TRACE(c.name);
    const CleanRun clean = clean_run(c);
    ASSERT_GE(clean.steps, 4);
    ASSERT_NE(clean.before, clean.after);
    for (int n = 1; n <= clean.steps; ++n) {
      TempDir dir;
      fs::path data = dir / "out";
      c.setup(data);
      int seen = 0;
      try {
        c.run(data, [&](std::string_view what, const fs::path& path) {
          if (++seen == n) throw FileError(std::string(what) + " " + path.string() + ": " + std::strerror(ENOSPC));
        });
        ADD_FAILURE() << "step " << n << " did not fail the move";
      } catch (const SessionMoveFailed& e) {
        EXPECT_TRUE(e.disk_full) << "step " << n;
        EXPECT_TRUE(std::string(e.what()).ends_with(": the disk is full; nothing was changed")) << e.what();
        EXPECT_EQ(std::string(e.what()).find(data.string()), std::string::npos) << "no paths: " << e.what();
      }
      EXPECT_EQ(folders(data), clean.before) << "step " << n << ": " << show(folders(data));
    }
  }
}

// The child process dies just before its n-th change; the parent then settles what it left.
TEST(TrashMoves, AKillAtAnyStepIsSettledIntoOnePlace) {
  for (const MoveCase& c : move_cases()) {
    SCOPED_TRACE(c.name);
    const CleanRun clean = clean_run(c);
    for (int n = 1; n <= clean.steps; ++n) {
      TempDir dir;
      fs::path data = dir / "out";
      c.setup(data);
      std::fflush(nullptr);
      pid_t child = ::fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        int seen = 0;
        try {
          c.run(data, [&](std::string_view, const fs::path&) {
            if (++seen == n) ::_exit(0);
          });
        } catch (...) {
          // Any way of ending other than the planned stop shows as exit status 1.
        }
        ::_exit(1);
      }
      int status = 0;
      ASSERT_EQ(::waitpid(child, &status, 0), child);
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "step " << n;

      settle_session_moves(data);
      const Folders after = folders(data);
      EXPECT_TRUE(after == clean.before || after == clean.after) << "step " << n << ": " << show(after);
      EXPECT_FALSE(fs::exists(data / ("session-" + A + ".json.move"))) << "step " << n;
    }
  }
}

// The session's files in one folder, as names to a digest of their content (FLAC by samples),
// the manifest left out.
std::map<std::string, std::size_t> media_of(const fs::path& folder) {
  std::map<std::string, std::size_t> out;
  if (!fs::exists(folder)) return out;
  for (auto& [name, bytes] : folder_snapshot(folder))
    if (name != manifest_file_name(A) && name.find(A) != std::string::npos) out[name] = std::hash<std::string>{}(bytes);
  return out;
}

// Which listings show session `id`: the library, the trash, or both.
std::pair<bool, bool> listed(const BackendProcess& backend, const std::string& id) {
  auto has = [&](const json& entries) {
    for (const json& e : entries)
      if (e["id"] == id) return true;
    return false;
  };
  return {has(backend.get("/sessions").json_body()["sessions"]),
          has(backend.get("/sessions/trash").json_body()["trash"])};
}

// Starts `method path` on a thread, waits until the backend holds the move between two files,
// kills it there and starts it again.
void kill_between_two_files(BackendProcess& backend, const std::string& method, const std::string& path) {
  const std::size_t held_before = backend.process().stderr_text().size();
  std::thread request([&] { backend.request(method, path); });
  const bool held = testing::wait_until(
      [&] { return backend.process().stderr_text().find("move held before", held_before) != std::string::npos; }, 60s);
  backend.kill_and_restart();
  request.join();
  ASSERT_TRUE(held) << backend.process().stderr_text();
}

TEST(TrashMovesOverHttp, AKillBetweenTwoFilesLeavesTheSessionInOnePlaceWithAllItsFiles) {
  TempDir hold;
  const fs::path fifo = hold / "hold";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);
  BackendProcess backend({.env = {{"BRELVO_TEST_HOLD_SESSION_MOVE", fifo.string()}}});
  const fs::path data = backend.data_dir(), trash = data / kTrashFolder;
  put_session(data);
  const auto media = media_of(data);
  ASSERT_EQ(media.size(), 3u);

  kill_between_two_files(backend, "DELETE", "/sessions/" + A);
  EXPECT_EQ(listed(backend, A), std::make_pair(false, true));
  EXPECT_EQ(media_of(trash), media);
  EXPECT_TRUE(media_of(data).empty());
  auto trashed = read_manifest(trash, A);
  ASSERT_TRUE(trashed);
  EXPECT_EQ(trashed->value("label", ""), "Standup");
  EXPECT_TRUE(trashed->at("deleted_at").is_string());
  EXPECT_FALSE(fs::exists(data / manifest_file_name(A)));

  kill_between_two_files(backend, "POST", "/sessions/" + A + "/restore");
  EXPECT_EQ(listed(backend, A), std::make_pair(true, false));
  EXPECT_EQ(media_of(data), media);
  EXPECT_TRUE(media_of(trash).empty());
  auto restored = read_manifest(data, A);
  ASSERT_TRUE(restored);
  EXPECT_EQ(*restored, (json{{"id", A}, {"label", "Standup"}}));
  EXPECT_FALSE(fs::exists(trash / manifest_file_name(A)));
  for (const auto& e : fs::directory_iterator(data)) EXPECT_FALSE(e.path().string().ends_with(".move")) << e.path();
}

// The data folder on a small file system of its own, which the backend runs inside.
TEST(TrashMovesOverHttp, OnAFullDiskTheDeleteRefusesAndChangesNothing) {
  BRELVO_REQUIRE_PROGRAMS("/usr/bin/unshare", "/usr/bin/nsenter");
  TempDir ns;
  testing::SmallDisk disk(ns.path(), "1m");
  BRELVO_REQUIRE_SMALL_DISK(disk);
  const fs::path data = disk.mount();
  const fs::path out = disk.outside(data);
  BackendProcess backend(
      {.config_json = dumps_compact(json{{"queue_path", (data / "tasks.json").string()}}), .wrapper = disk.wrapper()});
  put_session(out);
  const auto before = media_of(out);
  const std::string manifest_before = testing::read_text(out / manifest_file_name(A));
  disk.fill();

  auto refused = backend.request("DELETE", "/sessions/" + A);
  EXPECT_EQ(refused.status, 507) << refused.body;
  EXPECT_EQ(refused.json_body().value("detail", ""),
            "could not move session " + A + " to the trash: the disk is full; nothing was changed");
  EXPECT_EQ(media_of(out), before);
  EXPECT_EQ(testing::read_text(out / manifest_file_name(A)), manifest_before);
  EXPECT_TRUE(media_of(out / kTrashFolder).empty());
  EXPECT_EQ(listed(backend, A), std::make_pair(true, false));

  // Space again: the same request now moves it.
  disk.release();
  auto trashed = backend.request("DELETE", "/sessions/" + A);
  EXPECT_EQ(trashed.status, 200) << trashed.body;
  EXPECT_EQ(media_of(out / kTrashFolder), before);
  EXPECT_EQ(listed(backend, A), std::make_pair(false, true));
  EXPECT_EQ(backend.stop(), 0);
}

// What a move killed mid-way by an older build left in the trash: a manifest's temporary file, and
// sessions whose manifest never got its `deleted_at` (so retention never purged them).
TEST(TrashMovesOverHttp, AtStartTheTrashIsSweptAndUndatedSessionsGetTheirMoveTime) {
  TempDir data;
  const fs::path trash = data / kTrashFolder;
  const std::string labelled = "20240502-090000", bare = "20240503-090000", dated = "20240504-090000";
  testing::ChildProcess gone({.argv = {"/bin/true"}, .log_dir = data / "p"});
  ASSERT_EQ(gone.wait(10s), 0);
  const std::string orphan = ".session-" + labelled + ".json.tmp-" + std::to_string(gone.pid()) + "-0123456789abcdef";
  const std::string before = local_iso_now();
  write_text(trash / ("transcript-" + labelled + ".txt"), "[09:00:00] You: one\n");
  write_manifest(trash, labelled, json{{"id", labelled}, {"label", "Planning"}});
  write_text(trash / orphan, "{\"id\": ");
  write_text(trash / ("transcript-" + bare + ".txt"), "[09:00:00] You: two\n");
  write_text(trash / ("transcript-" + dated + ".txt"), "[09:00:00] You: three\n");
  const std::string yesterday = local_iso(std::chrono::system_clock::now() - 24h);
  write_manifest(trash, dated, json{{"id", dated}, {"deleted_at", yesterday}});

  BackendProcess backend({.config_json = dumps_compact(json{{"queue_path", (data / "queue.json").string()}})});
  const std::string after = local_iso_now();
  EXPECT_FALSE(fs::exists(trash / orphan));
  std::map<std::string, json> by_id;
  const json listing = backend.get("/sessions/trash").json_body();
  for (const json& e : listing["trash"]) by_id[e["id"]] = e;
  ASSERT_EQ(by_id.size(), 3u) << listing.dump();
  for (const std::string& id : {labelled, bare}) {
    ASSERT_TRUE(by_id[id]["deleted_at"].is_string()) << id;
    const std::string when = by_id[id]["deleted_at"];
    EXPECT_LE(before, when) << id;
    EXPECT_LE(when, after) << id;
  }
  EXPECT_EQ(by_id[labelled]["meta"]["label"], "Planning");
  EXPECT_EQ(by_id[dated]["deleted_at"], yesterday);
}

}  // namespace
}  // namespace brelvo::trash_moves
