/*
 * Runs the removal of sessions on real temporary folders: purging the trash by age, deleting a
 * session outright, and moving or removing the raw captures that belong to one. Trash entries for
 * the purge are written straight into the trash folder instead of going through trash_session, so
 * a test can give them any deletion time, even a malformed one. The checks compare what each call
 * reports with what is left on disk. Every test has a temporary folder of its own, so their order
 * does not matter.
 */
#include "sessions/manifest.h"
#include "sessions/session_files.h"
#include "sessions/session_trash.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <ctime>

namespace brelvo {
namespace {

using testing::TempDir;
using testing::write_text;

// The instant at which the local wall clock reads the given date and time.
std::chrono::system_clock::time_point local_time(int year, int month, int day, int hour, int minute, int second) {
  std::tm tm{};
  // std::tm counts years from 1900 and months from 0, so March 2026 is stored as 126 and 2.
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  // Lets mktime work out whether daylight saving applies on that date; a fixed 0 could put the
  // instant an hour off. The deletion times in the manifests carry no zone, so the test's clock
  // has to be local too.
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

// A trashed session with a transcript and a manifest holding `deleted_at` (none when null).
void trashed(const fs::path& data, const std::string& id, const json& deleted_at) {
  fs::path trash = data / kTrashFolder;
  write_text(trash / ("transcript-" + id + ".txt"), "[10:00:00] You: hello\n");
  json manifest = {{"id", id}};
  // Null leaves the key out altogether, which is a different case from a value that cannot be read
  // as a time.
  if (!deleted_at.is_null()) manifest["deleted_at"] = deleted_at;
  write_manifest(trash, id, manifest);
}

// Keeps the order of list_sessions, which the check at the end of the purge test expects to be
// newest id first.
std::vector<std::string> trash_ids(const fs::path& data) {
  std::vector<std::string> ids;
  for (const auto& e : list_sessions(data / kTrashFolder)) ids.push_back(e.id);
  return ids;
}

TEST(TrashPurge, DeletesOnlySessionsTrashedBeforeTheCutOff) {
  TempDir dir;
  fs::path data = dir / "out";
  auto now = local_time(2026, 3, 31, 12, 0, 0);  // 30 days back is 2026-03-01T12:00:00
  trashed(data, "20260101-090000", "2026-03-01T11:59:59");
  trashed(data, "20260102-090000", "2026-03-01T12:00:00");  // exactly at the cut-off: stays
  // A space for the T and missing seconds still make a valid time, so the 30-day case purges this
  // one.
  trashed(data, "20260103-090000", "2026-02-01 08:00");
  // Half a second after the 29-day cut-off of 2026-03-02T12:00:00, so it outlasts the last case as
  // well.
  trashed(data, "20260104-090000", "2026-03-02T12:00:00.5");
  // From here on no entry has a usable deletion time, and such sessions stay whatever the limit.
  // The old dates in their ids are not used instead.
  trashed(data, "20260105-090000", nullptr);
  trashed(data, "20260106-090000", "yesterday");
  // February 30 must be rejected, not rolled over: as March 2, 10:00 it would fall two hours
  // before the 29-day cut-off and be purged.
  trashed(data, "20260107-090000", "2026-02-30T10:00:00");
  trashed(data, "20260108-090000", 20260101);
  // The same id in the live folder is not the trashed one.
  write_text(data / "transcript-20260101-090000.txt", "[10:00:00] You: still here\n");

  struct Case {
    // No value, zero and a negative number all mean that nothing is purged.
    std::optional<std::int64_t> days;
    std::vector<std::string> purged;
  };
  // Each case runs on what the one before left.
  const Case cases[] = {
      {std::nullopt, {}},        {0, {}}, {-5, {}}, {30, {"20260101-090000", "20260103-090000"}}, {30, {}},
      {29, {"20260102-090000"}},
  };
  // The second run with 30 days finds nothing because the first took both expired sessions. With
  // 29 days the cut-off moves to 2026-03-02T12:00:00, which now takes the session that sat exactly
  // on the old one.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.days ? std::to_string(*c.days) : "none");
    PurgeResult r = purge_expired_trash(data, c.days, now);
    EXPECT_EQ(r.purged, c.purged);
    EXPECT_EQ(r.files, 2 * c.purged.size());  // transcript and manifest of each
  }
  EXPECT_EQ(trash_ids(data), (std::vector<std::string>{"20260108-090000", "20260107-090000", "20260106-090000",
                                                       "20260105-090000", "20260104-090000"}));
  EXPECT_TRUE(fs::exists(data / "transcript-20260101-090000.txt"));
  EXPECT_FALSE(fs::exists(data / kTrashFolder / "session-20260101-090000.json"));
}

TEST(TrashPurge, ReportsSizesAndSurvivesAMissingTrash) {
  TempDir dir;
  fs::path data = dir / "out";
  // Not even the data folder exists yet: a missing trash counts as an empty one.
  EXPECT_TRUE(purge_expired_trash(data, 30).purged.empty());

  trashed(data, "20250101-090000", "2025-01-01T09:00:00");
  write_text(data / kTrashFolder / "recording-20250101-090000-you.flac", std::string(100, 'x'));
  std::uintmax_t expected = 0;
  // Measured before the purge, while the files still exist, and from disk because the manifest's
  // size depends on how it is written out.
  for (const auto& p : session_files(data / kTrashFolder, "20250101-090000")) expected += fs::file_size(p);
  PurgeResult r = purge_expired_trash(data, 1);
  EXPECT_EQ(r.to_json(), (json{{"purged", {"20250101-090000"}}, {"files", 3}, {"bytes_freed", expected}}));
  // is_empty reports an error for a missing path, so this also requires the trash folder itself to
  // remain.
  EXPECT_TRUE(fs::is_empty(data / kTrashFolder));
}

TEST(TrashPurge, AnUnreadableTrashIsAnError) {
  TempDir dir;
  fs::path data = dir / "out";
  // A plain file stands where the folder belongs. Unlike a missing trash, this must not pass for
  // an empty one.
  write_text(data / kTrashFolder, "not a folder");
  EXPECT_THROW(purge_expired_trash(data, 30), TrashError);
}

TEST(DeleteSession, DeletesEveryFileOfTheSessionAndRefusesBadIds) {
  TempDir dir;
  fs::path data = dir / "out";
  write_text(data / "transcript-20250101-090000.txt", "abc");
  write_text(data / "recording-20250101-090000-you-2.flac", "12345");
  // One second later, so the id differs in its last digit alone; a looser match would take this
  // file too.
  write_text(data / "transcript-20250101-090001.txt", "other");
  DeleteResult r = delete_session(data, "20250101-090000");
  // Names come back sorted, and the bytes are 5 for the recording plus 3 for the transcript.
  EXPECT_EQ(r.to_json(), (json{{"deleted", {"recording-20250101-090000-you-2.flac", "transcript-20250101-090000.txt"}},
                               {"bytes_freed", 8}}));
  EXPECT_TRUE(fs::exists(data / "transcript-20250101-090001.txt"));
  // Caught by hand because the message, which quotes the id as given, is checked as well as the
  // type.
  try {
    delete_session(data, "../20250101-090001");
    FAIL() << "a bad id was accepted";
  } catch (const BadSessionId& e) {
    EXPECT_STREQ(e.what(), "invalid session id: '../20250101-090001'");
  }
}

// The echo canceller's raw captures are the session's audio: they travel with it.
TEST(DebugCaptures, GoToTheTrashComeBackAndAreDeletedWithTheirSession) {
  TempDir dir;
  fs::path data = dir / "out";
  const std::string id = "20250101-090000";
  write_text(data / ("transcript-" + id + ".txt"), "[09:00:00] You: hello\n");
  write_text(data / debug_capture_name(id, "you"), "raw-you");
  write_text(data / debug_capture_name(id, "others"), "raw-others");
  write_text(data / debug_capture_name("20250101-090001", "you"), "another session's");
  // Pins the literal name, since the next test spells such names out.
  EXPECT_EQ(debug_capture_name(id, "you"), "aec-20250101-090000-you.raw");

  trash_session(data, id);
  EXPECT_FALSE(fs::exists(data / debug_capture_name(id, "you")));
  EXPECT_TRUE(fs::exists(data / kTrashFolder / debug_capture_name(id, "others")));
  EXPECT_TRUE(fs::exists(data / debug_capture_name("20250101-090001", "you"))) << "only this session's";

  restore_session(data, id);
  EXPECT_EQ(testing::read_text(data / debug_capture_name(id, "you")), "raw-you");
  EXPECT_FALSE(fs::exists(data / kTrashFolder / debug_capture_name(id, "others")));

  trash_session(data, id);
  // Takes the data folder, not the trash inside it.
  purge_trashed_session(data, id);
  EXPECT_TRUE(fs::is_empty(data / kTrashFolder));
}

TEST(DebugCaptures, AtStartThoseOfNoSessionAreRemoved) {
  TempDir dir;
  fs::path data = dir / "out";
  struct Case {
    std::string name;
    bool kept;
  };
  write_text(data / "transcript-20250101-090000.txt", "[09:00:00] You: hello\n");
  write_text(data / "session-20250102-090000.json", "{}");
  // A block of the other track is enough to keep the "you" capture: what counts is the session id.
  write_text(data / "recording-20250103-090000-others-2.flac", "x");
  const std::vector<Case> cases = {
      {"aec-20250101-090000-you.raw", true},     // its transcript is there
      {"aec-20250102-090000-others.raw", true},  // its manifest is
      {"aec-20250103-090000-you.raw", true},     // a block of it is
      {"aec-20250104-090000-you.raw", false},    // nothing of its session is left
      {"aec-debug-you.raw", false},              // the older name belongs to no session
      {"aec-debug-others.raw", false},
      {"aec-notes.raw", true},  // not a capture's name
      {"aec-20250104-090000.txt", true},
  };
  for (const Case& c : cases) write_text(data / c.name, "pcm");
  fs::create_directories(data / kTrashFolder);
  // Session 20250105-090000 has no other file, so this capture would count as stray if the sweep
  // looked in here.
  write_text(data / kTrashFolder / "aec-20250105-090000-you.raw", "trashed with its session");

  std::vector<std::string> removed = remove_stray_debug_captures(data);
  std::vector<std::string> expected;
  for (const Case& c : cases) {
    EXPECT_EQ(fs::exists(data / c.name), c.kept) << c.name;
    if (!c.kept) expected.push_back(c.name);
  }
  // The cases list aec-debug-you.raw before aec-debug-others.raw, while the sweep returns its
  // names sorted.
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(removed, expected);
  EXPECT_TRUE(fs::exists(data / kTrashFolder / "aec-20250105-090000-you.raw")) << "the trash is not entered";
  EXPECT_TRUE(remove_stray_debug_captures(dir / "missing").empty());
}

}  // namespace
}  // namespace brelvo
