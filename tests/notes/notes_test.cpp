/*
 * Tests the notes store against real files in temporary folders: what it fills in, what it writes,
 * and when it leaves the disk alone. The store keeps a list in memory and saves it on every
 * effective change, so most tests compare the list in memory with the file parsed again. Damaged
 * files, failed saves and parallel callers are covered too. The helpers read back file modes, log
 * lines and copies of damaged files without going through the store.
 */
#include "common/clock.h"
#include "diagnostics/diag_log.h"
#include "notes/notes_store.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <cmath>
#include <sstream>
#include <thread>

namespace brelvo {
namespace {

using testing::read_text;
using testing::TempDir;
using testing::write_text;

// The mask drops the file type bits, so the result compares directly with a value such as 0600.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return st.st_mode & 0777;
}

// Gathers the lines of every file in the folder, so no log file name is assumed. A missing folder
// gives an empty list.
std::vector<json> log_lines(const fs::path& dir) {
  std::vector<json> out;
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::directory_iterator(dir)) {
    std::istringstream in(read_text(e.path()));
    for (std::string line; std::getline(in, line);) {
      if (!line.empty()) out.push_back(parse_json(line));
    }
  }
  return out;
}

std::vector<fs::path> corrupt_copies(const fs::path& dir) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().filename().string().starts_with("notes.json.corrupt-")) out.push_back(e.path());
  }
  return out;
}

// Whether `value` is a text of `shape`: "h" a lower-case hex digit, "d" a digit, else itself.
bool matches_shape(const json& value, const std::string& shape) {
  if (!value.is_string()) return false;
  const std::string& s = value.get_ref<const std::string&>();
  if (s.size() != shape.size()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    bool digit = s[i] >= '0' && s[i] <= '9';
    // The letters h and d in a shape are wildcards and cannot be matched as themselves. Under
    // "dd:dd:dd", "10:00:00" passes; under "h", "a" passes and "A" does not.
    bool ok = shape[i] == 'h' ? digit || (s[i] >= 'a' && s[i] <= 'f') : shape[i] == 'd' ? digit : s[i] == shape[i];
    if (!ok) return false;
  }
  return true;
}

// A note without an id yields an empty string here, so it still shows up in a comparison.
std::vector<std::string> ids_of(const json& notes) {
  std::vector<std::string> out;
  for (const auto& n : notes) out.push_back(n.value("id", ""));
  return out;
}

using Ids = std::vector<std::string>;

TEST(NotesStore, AddFillsIdTimeAndClockUnlessGiven) {
  TempDir dir;
  NotesStore store(dir / "out" / "notes.json");
  json note = store.add({{"category", "question"}, {"text", "Ready?"}});
  EXPECT_TRUE(matches_shape(note["id"], "hhhhhhhhhhhh"));
  ASSERT_TRUE(note["ts"].is_number_float());
  double ts = note["ts"].get<double>();
  // The time is kept to hundredths of a second: 12.34 would pass, while 12.345 lies about 0.005
  // from its rounded value and would fail.
  EXPECT_NEAR(ts, std::round(ts * 100) / 100, 1e-9);
  EXPECT_NEAR(ts, epoch_seconds_now(), 60.0);
  EXPECT_TRUE(matches_shape(note["at"], "dd:dd:dd"));
  EXPECT_EQ(note["category"], "question");

  // A key that is present counts as given even when its value is null, so "at" stays null and is
  // not filled with a clock time.
  json given = store.add({{"id", "fixed"}, {"at", nullptr}, {"ts", 12.5}});
  EXPECT_EQ(given, (json{{"id", "fixed"}, {"at", nullptr}, {"ts", 12.5}}));
  EXPECT_THROW(store.add(json::array()), std::invalid_argument);
  // The rejected array left nothing behind: only the two objects were added.
  EXPECT_EQ(store.all().size(), 2u);
}

TEST(NotesStore, NotesAddedTogetherGetDifferentIdsAndTheSameClock) {
  TempDir dir;
  NotesStore store(dir / "notes.json");
  // Both adds fall in one second nearly always; retry the rare pair that straddles a boundary.
  bool same_second = false;
  for (int attempt = 0; attempt < 20 && !same_second; ++attempt) {
    json a = store.add({{"text", "a"}});
    json b = store.add({{"text", "b"}});
    EXPECT_NE(a["id"], b["id"]);
    same_second = std::floor(a["ts"].get<double>()) == std::floor(b["ts"].get<double>()) && a["at"] == b["at"];
  }
  EXPECT_TRUE(same_second);
}

TEST(NotesStore, FileIsTheOwnerOnlyPrettyArrayAndReloads) {
  TempDir dir;
  fs::path path = dir / "notes.json";
  write_text(path, "[]");
  // Starts from a wider mode, so the 0600 below proves that a save also narrows a file that
  // already existed.
  fs::permissions(path, fs::perms(0644));
  {
    NotesStore store(path);
    store.add({{"id", "n1"}, {"ts", 1.0}, {"at", "10:00:00"}, {"text", "Caf\u00e9"}});
  }
  // Pins the exact bytes: keys in the order given, an indent of two, non-ASCII text as an escape
  // and no newline at the end.
  EXPECT_EQ(read_text(path),
            "[\n  {\n    \"id\": \"n1\",\n    \"ts\": 1.0,\n    \"at\": \"10:00:00\",\n"
            "    \"text\": \"Caf\\u00e9\"\n  }\n]");
  EXPECT_EQ(mode_of(path), 0600u);
  NotesStore reloaded(path);
  EXPECT_EQ(reloaded.all(), (json::array({{{"id", "n1"}, {"ts", 1.0}, {"at", "10:00:00"}, {"text", "Caf\u00e9"}}})));

  fs::path fresh = dir / "new" / "notes.json";
  NotesStore created(fresh);
  EXPECT_FALSE(fs::exists(fresh));  // nothing is written before the first change
  created.clear();
  EXPECT_EQ(read_text(fresh), "[]");
  EXPECT_EQ(mode_of(fresh), 0600u);
}

TEST(NotesStore, RemoveDropsEveryCopyAndUnknownIdsWriteNothing) {
  TempDir dir;
  fs::path path = dir / "notes.json";
  NotesStore store(path);
  store.add({{"id", "a"}});
  store.add({{"id", "b"}});
  store.add({{"id", "a"}});
  std::string before = read_text(path);
  // A save that renames a new file into place changes the inode, so an equal inode shows that no
  // save took place, which equal text alone could not.
  struct stat st_before {};
  ::stat(path.c_str(), &st_before);

  EXPECT_FALSE(store.remove("zzz"));
  struct stat st_after {};
  ::stat(path.c_str(), &st_after);
  EXPECT_EQ(st_after.st_ino, st_before.st_ino);  // not rewritten
  EXPECT_EQ(read_text(path), before);

  EXPECT_TRUE(store.remove("a"));
  // The id "a" was stored twice, around "b"; one call removes both copies.
  EXPECT_EQ(ids_of(store.all()), Ids{"b"});
  EXPECT_EQ(parse_json(read_text(path)), store.all());
  store.clear();
  EXPECT_EQ(read_text(path), "[]");
  EXPECT_TRUE(store.all().empty());
}

TEST(NotesStore, DamagedFileIsMovedAsideWithAWarningNotOverwritten) {
  struct Case {
    std::string name;
    std::string content;
  };
  std::vector<Case> cases = {
      {"broken JSON", "[{\"id\": \"a\""},
      {"an object", "{\"id\": \"a\"}"},
      {"a non-object note", "[{\"id\": \"a\"}, 3]"},
      {"invalid UTF-8", "[{\"text\": \"\xff\xfe\"}]"},
  };
  // Each case gets its own folder, since the counts of one copy and one log line would otherwise
  // include those of earlier cases.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    fs::path path = dir / "notes.json";
    write_text(path, c.content);
    DiagLog log(dir / "logs");
    NotesStore store(path, &log);
    EXPECT_TRUE(store.all().empty());
    auto copies = corrupt_copies(dir.path());
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(read_text(copies[0]), c.content);
    EXPECT_FALSE(fs::exists(path));

    auto lines = log_lines(dir / "logs");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["level"], "warn");
    EXPECT_EQ(lines[0]["event"], "notes_file_corrupt");
    EXPECT_EQ(lines[0]["fields"]["moved_to"], copies[0].string());

    store.add({{"id", "new"}});
    // The new file holds only the new note: nothing is salvaged from the damaged one, not even its
    // readable entries.
    EXPECT_EQ(ids_of(parse_json(read_text(path))), Ids{"new"});
    EXPECT_EQ(read_text(copies[0]), c.content);  // the old file survives the next save
  }
}

TEST(NotesStore, EmptyFileIsAnEmptyListAndNotMovedAside) {
  TempDir dir;
  write_text(dir / "notes.json", "");
  NotesStore store(dir / "notes.json");
  EXPECT_TRUE(store.all().empty());
  EXPECT_TRUE(corrupt_copies(dir.path()).empty());
}

TEST(NotesStore, FailedSaveRaisesAndChangesNothing) {
  TempDir dir;
  NotesStore store(dir / "notes.json");
  store.add({{"id", "first"}});
  // A folder in place of the temporary file's target: the rename fails, even for root.
  fs::remove(dir / "notes.json");
  fs::create_directory(dir / "notes.json");
  write_text(dir / "notes.json" / "keep", "");
  // A store that changed its list before the save succeeded would end up with "second" added or
  // "first" gone, which the last check would show.
  EXPECT_THROW(store.add({{"id", "second"}}), FileError);
  EXPECT_THROW(store.remove("first"), FileError);
  EXPECT_THROW(store.clear(), FileError);
  EXPECT_EQ(ids_of(store.all()), Ids{"first"}) << "memory keeps what was last saved";
}

TEST(NotesStore, ConcurrentAddsAllReachTheFile) {
  TempDir dir;
  fs::path path = dir / "notes.json";
  NotesStore store(path);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // The thread number is captured by value because the loop goes on changing it while the
    // threads run.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) store.add({{"text", std::to_string(t) + "-" + std::to_string(i)}});
    });
  }
  // Removing an unknown id between the adds must neither lose a note nor disturb a save.
  threads.emplace_back([&] {
    for (int i = 0; i < 25; ++i) store.remove("none");
  });
  for (auto& th : threads) th.join();
  // Four threads with 25 adds each make 100 notes; a lost update would leave fewer.
  EXPECT_EQ(store.all().size(), 100u);
  EXPECT_EQ(parse_json(read_text(path)), store.all());
}

}  // namespace
}  // namespace brelvo
