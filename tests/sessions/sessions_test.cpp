/*
 * Checks the session library on real files: listing and sizing a data folder, parsing ids, tracks
 * and transcript lines, refusing paths that lead out, and reading, rewriting, trashing and
 * deleting manifests. Tests that touch the disk build their own TempDir, often from a copy of the
 * fixture folder, call the library and compare its answer with a table of expected values.
 * Optional results are turned into json first, so that null stands for an absent value in those
 * tables. The cache test is one ordered chain in which a step starts from what the step before it
 * left. The last two tests run writers side by side, in threads and then in two processes, and
 * count what survived.
 */
#include "common/posix_io.h"
#include "sessions/manifest.h"
#include "sessions/session_files.h"
#include "sessions/session_trash.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <functional>
#include <thread>

namespace brelvo {
namespace {

using testing::read_text;
using testing::TempDir;
using testing::write_text;

// The fixture data folder copied into a private folder, so tests may add links and files.
fs::path copy_fixture(const TempDir& dir) {
  // The destination does not exist yet, so the copy becomes this folder rather than a folder
  // inside it. Without the recursive option only the top-level files would come along and the
  // sub-folders would be missing.
  fs::path data = dir / "data";
  fs::copy(fs::path(SESSIONS_FIXTURES) / "data", data, fs::copy_options::recursive);
  return data;
}

// Puts track and file name in one string, so a single vector comparison checks the pairs and their
// order.
std::vector<std::string> audio_names(const SessionEntry& e) {
  std::vector<std::string> out;
  for (const auto& a : e.audio) out.push_back(a.track + "=" + a.filename);
  return out;
}

TEST(SessionListing, FollowsTheListingRulesOnTheFixture) {
  TempDir dir;
  auto sessions = list_sessions(copy_fixture(dir));

  // The json fields hold either a value or null, which lets a row say that a start time or a
  // manifest is absent.
  struct Expected {
    std::string id;
    json started_at;
    std::string transcript;  // "" when none
    std::vector<std::string> audio;
    json meta;
  };
  // Newest first; the manifest-only session, the hyphenated stem, temporaries, other files and
  // the trash are not listed; a month-30 date keeps its entry with a null start.
  std::vector<Expected> expected = {
      {"20240301-100000", "2024-03-01T10:00:00", "transcript-20240301-100000.txt", {}, nullptr},
      {"20240230-120000", nullptr, "transcript-20240230-120000.txt", {}, nullptr},
      {"20240105-093000",
       "2024-01-05T09:30:00",
       "transcript-20240105-093000.txt",
       {"others=recording-20240105-093000-others.flac", "you=recording-20240105-093000-you.flac",
        "others-2=recording-20240105-093000-others-2.flac", "you-2=recording-20240105-093000-you-2.flac"},
       {{"id", "20240105-093000"}, {"label", "Standup"}}},
      {"20231201-140000", "2023-12-01T14:00:00", "", {"audio=recording-20231201-140000.flac"}, nullptr},
  };
  // This has to stop the test on a mismatch, because the loop below indexes sessions by the
  // positions of expected.
  ASSERT_EQ(sessions.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(expected[i].id);
    const auto& got = sessions[i];
    EXPECT_EQ(got.id, expected[i].id);
    // Both branches are made json because the conditional needs one common type; an empty optional
    // becomes null.
    EXPECT_EQ(got.started_at ? json(*got.started_at) : json(nullptr), expected[i].started_at);
    EXPECT_EQ(got.transcript ? got.transcript->filename : "", expected[i].transcript);
    EXPECT_EQ(audio_names(got), expected[i].audio);
    EXPECT_EQ(got.meta ? *got.meta : json(nullptr), expected[i].meta);
  }
  // With the newest first, index 2 is 20240105-093000, the one entry here with a transcript, audio
  // and a manifest; its first audio file is the others track.
  EXPECT_EQ(sessions[2].transcript->bytes, 73u);
  EXPECT_EQ(sessions[2].audio[0].bytes, 16u);

  // Compared as text, so the order of the keys is pinned as well as their values, and a missing
  // transcript or manifest must be written as null instead of being left out.
  json entry = sessions[3].to_json();
  EXPECT_EQ(dumps_compact(entry),
            R"({"id": "20231201-140000", "started_at": "2023-12-01T14:00:00", "transcript": null, )"
            R"("audio": [{"track": "audio", "filename": "recording-20231201-140000.flac", "bytes": 11}], )"
            R"("meta": null})");
}

TEST(SessionListing, StorageCountsManifestOnlySessionsButNotTheTrash) {
  TempDir dir;
  StorageUsage usage = storage_usage(copy_fixture(dir));
  // audio 11+13+16+10+10; transcripts 73+19+25+35 (the hyphenated stem is a transcript file
  // but no session); manifests 29+51+26 count in the total only.
  EXPECT_EQ(usage.audio_bytes, 60);
  // 73 + 19 + 25 + 35 = 152.
  EXPECT_EQ(usage.transcript_bytes, 152);
  EXPECT_EQ(usage.total_bytes, 60 + 152 + 106);
  // The listing of the same fixture has four entries; the fifth session counted here has only a
  // manifest.
  EXPECT_EQ(usage.sessions, 5);
  EXPECT_EQ(dumps_compact(usage.to_json()),
            R"({"total_bytes": 318, "audio_bytes": 60, "transcript_bytes": 152, "sessions": 5})");
}

// A recording's raw echo-canceller captures take disk like its blocks, so they count as audio of
// their session; names that are no session's capture do not.
TEST(SessionListing, StorageCountsASessionsRawCapturesAsAudio) {
  TempDir dir;
  // The size of a case is used both to write the file and to add up the expected figure; the sizes
  // all differ, so a wrong sum hints at the file behind it.
  struct Case {
    std::string name;
    std::int64_t bytes;
    bool counted;
  };
  const std::vector<Case> cases = {
      {"aec-20250101-090000-you.raw", 7, true},
      {"aec-20250101-090000-others.raw", 5, true},
      {"aec-20250102-090000-you.raw", 3, true},  // a capture alone still takes its room
      {"aec-debug-you.raw", 11, false},          // the older name, removed at start
      {"aec-notes.raw", 13, false},
      {"aec-20250101-090000.txt", 17, false},
  };
  // Ends at 7 + 5 + 3 = 15, and the four bytes of the block written below bring the audio figure
  // to 19.
  std::int64_t counted = 0;
  for (const Case& c : cases) {
    write_text(dir / c.name, std::string(static_cast<std::size_t>(c.bytes), 'x'));
    if (c.counted) counted += c.bytes;
  }
  write_text(dir / "recording-20250101-090000-you.flac", "flac");
  const StorageUsage usage = storage_usage(dir.path());
  EXPECT_EQ(usage.audio_bytes, counted + 4);
  EXPECT_EQ(usage.total_bytes, counted + 4);
  EXPECT_EQ(usage.transcript_bytes, 0);
  // 20250101-090000 has captures and a block but counts once; 20250102-090000 counts through its
  // capture alone.
  EXPECT_EQ(usage.sessions, 2);
}

// A recording with its audio kept leaves the echo canceller's raw captures beside its blocks: the
// library's figure counts them, and a damaged manifest kept aside, as the session's own files.
TEST(SessionListing, StorageCountsEveryFileOfASession) {
  TempDir dir;
  const fs::path data = dir / "data";
  const std::string id = "20240105-093000";
  struct File {
    std::string name;
    std::size_t bytes;
  };
  const std::vector<File> own = {
      {"transcript-" + id + ".txt", 900},
      {"recording-" + id + "-you.flac", 40000},
      {"recording-" + id + "-others.flac", 38000},
      {"session-" + id + ".json", 700},
      {debug_capture_name(id, "you"), 1200000},
      {debug_capture_name(id, "others"), 1250000},
      {"session-" + id + ".json.corrupt-20240105-103000", 650},
  };
  const std::vector<File> not_counted = {
      {"session-" + id + ".json.tmp", 700},           // being written
      {"recording-" + id + "-you-2.flac.tmp", 5000},  // being written
      {"aec-debug-you.raw", 9000},                    // owned by no session (removed at start)
      {"notes.json", 300},
      {"trash/" + debug_capture_name("20231010-101010", "you"), 7000},
  };
  // Nothing here creates the data folder or its trash sub-folder first, so this relies on
  // write_text to make missing parents.
  for (const auto& files : {own, not_counted})
    for (const File& f : files) write_text(data / f.name, std::string(f.bytes, 'x'));

  StorageUsage usage = storage_usage(data);
  EXPECT_EQ(usage.audio_bytes, 40000 + 38000 + 1200000 + 1250000);
  EXPECT_EQ(usage.transcript_bytes, 900);
  // The manifest (700) and the damaged copy (650) belong to neither the audio nor the transcript
  // figure, so the total of 2530250 is 1350 more than those two together.
  EXPECT_EQ(usage.total_bytes, 40000 + 38000 + 1200000 + 1250000 + 900 + 700 + 650);
  EXPECT_EQ(usage.sessions, 1);
  // What the figure counts is what goes with the session when it is moved or deleted.
  std::int64_t session_bytes = 0;
  // Ties two separate ways of finding files together: session_files picks by id, storage_usage
  // walks the folder. The sums can be equal only because this folder holds a single session.
  for (const fs::path& path : session_files(data, id)) session_bytes += static_cast<std::int64_t>(fs::file_size(path));
  EXPECT_EQ(session_bytes, usage.total_bytes);
}

// A folder that is missing answers like an empty one, while a path that exists but is no folder
// raises FileError, so a caller can tell having no sessions yet from a wrong path.
TEST(SessionListing, EmptyMissingAndUnreadableFolders) {
  TempDir dir;
  EXPECT_TRUE(list_sessions(dir.path()).empty());
  EXPECT_TRUE(list_sessions(dir / "missing").empty());
  StorageUsage zero = storage_usage(dir / "missing");
  EXPECT_EQ(zero.total_bytes + zero.audio_bytes + zero.transcript_bytes + zero.sessions, 0);
  write_text(dir / "plain-file", "x");
  EXPECT_THROW(list_sessions(dir / "plain-file"), FileError);
  EXPECT_THROW(storage_usage(dir / "plain-file"), FileError);
}

// Reads the time of a link itself, not of its target. The check is an EXPECT because a gtest
// ASSERT needs a function returning void; if lstat fails, the zeroed struct gives a time of zero.
struct timespec mtime_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mtim;
}

// Sets the access and modification times alike, on the link itself if the path is one. A failed
// ASSERT leaves only this helper, so the calling test goes on.
void set_mtime(const fs::path& path, struct timespec t) {
  const struct timespec times[2] = {t, t};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// Turns a whole listing into one string, so an equality check covers the order of the sessions and
// every field that to_json writes.
std::string listing_text(const std::vector<SessionEntry>& sessions) {
  json out = json::array();
  for (const auto& s : sessions) out.push_back(s.to_json());
  return dumps_compact(out);
}

// A listing through the cache gives what a fresh one gives after every kind of change the
// stores and the user make, including those that keep a manifest's size and time.
TEST(SessionListing, CachedManifestsAnswerAsAFreshListing) {
  TempDir dir;
  const fs::path data = copy_fixture(dir);
  const std::string standup = "20240105-093000", march = "20240301-100000", december = "20231201-140000";
  // Gives the March session a manifest of its own, so the later step that links to it has a
  // readable target and "no manifest" can only come from refusing the link.
  write_manifest(data, march, json{{"id", march}, {"label", "Review"}});
  const fs::path standup_manifest = manifest_path(data, standup);
  // Settled long before the listings: the cache keeps what it reads.
  const struct timespec long_ago { 1704447000, 123456789 };
  // Runs after the March manifest is written, so that one is aged too; a file with a recent time
  // would not count as settled.
  for (const auto& e : fs::directory_iterator(data))
    if (e.is_regular_file()) set_mtime(e.path(), long_ago);
  // The clock the cache sees. It starts 95553000 seconds after long_ago, about three years, and
  // stays there until the "just written" step moves it.
  double now = 1800000000.0;
  // The lambda holds now by reference, so a later assignment to the variable changes what the
  // cache reads as the current time.
  ManifestCache cache([&] { return now; });

  // Tells three outcomes apart: a label (null if the manifest has none), "no manifest" for a
  // listed session without a readable one, and "not listed". It lists through the cache once more,
  // so it also sees what the cache kept from the comparison before it.
  auto label_of = [&](const std::string& id) -> json {
    for (const auto& s : list_sessions(data, cache))
      if (s.id == id) return s.meta ? s.meta->value("label", json(nullptr)) : json("no manifest");
    return "not listed";
  };
  // The order of the steps matters: each change works on the files and on the cache contents left
  // by the earlier ones.
  struct Step {
    const char* name;
    std::function<void()> change;
    std::string id;
    json label;  // of `id` after the change
  };
  // Two steps change nothing: the first fills the cache and the second asks again with the files
  // untouched.
  const Step steps[] = {
      {"first listing", [] {}, standup, "Standup"},
      {"nothing changed", [] {}, standup, "Standup"},
      {"relabelled through the store, same size and time",
       [&] {
         // "Standup" and "Retro" with two blanks are both seven characters, so the file keeps its
         // size. With the time put back as well, the cache has to notice the change by something
         // other than those two.
         update_manifest(data, standup, [](json& m) { m["label"] = "Retro  "; });
         set_mtime(standup_manifest, long_ago);
       },
       standup, "Retro  "},
      {"damaged", [&] { write_file_atomic(standup_manifest, "{\"id\": "); }, standup, "no manifest"},
      {"written again",
       [&] {
         // Recovers from the damaged state: having found no manifest a step earlier must not stop
         // the cache from seeing the good one.
         write_manifest(data, standup, json{{"label", "Standup"}});
       },
       standup, "Standup"},
      {"removed", [&] { fs::remove(standup_manifest); }, standup, "no manifest"},
      // A link is never followed, not even to another file of the folder.
      {"a link to another session's manifest", [&] { fs::create_symlink(manifest_file_name(march), standup_manifest); },
       standup, "no manifest"},
      {"the link replaced by a file",
       [&] {
         fs::remove(standup_manifest);
         write_manifest(data, standup, json{{"label", "Own"}});
       },
       standup, "Own"},
      {"a manifest for a session that had none",
       [&] {
         write_manifest(data, december, json{{"label", "Year end"}});
         // Ages the new manifest so that it counts as settled; the next two steps remove and
         // restore the recording without touching it, and the label must come back with the entry.
         set_mtime(manifest_path(data, december), long_ago);
       },
       december, "Year end"},
      {"its recording gone", [&] { fs::remove(data / ("recording-" + december + ".flac")); }, december, "not listed"},
      {"its recording back", [&] { write_text(data / ("recording-" + december + ".flac"), "fLaC"); }, december,
       "Year end"},
      // Changed in place with its size and time put back: only a file that had settled before the
      // listing is trusted, so one changed just before it is read again.
      {"just written",
       [&] {
         // "Year end" and "Year-end" have the same length, so the size does not give this change
         // away either.
         write_manifest(data, december, json{{"label", "Year-end"}});
         const struct timespec written = mtime_of(manifest_path(data, december));
         // Sets the clock half a second after the write: a file time of 1000 s and 250000000 ns
         // gives 1000.75. The manifest is then too fresh to have settled, which the next step
         // depends on.
         now = static_cast<double>(written.tv_sec) + static_cast<double>(written.tv_nsec) / 1e9 + 0.5;
       },
       december, "Year-end"},
      {"changed in place within its tick",
       [&] {
         const fs::path path = manifest_path(data, december);
         const struct timespec was = mtime_of(path);
         std::string text = read_text(path);
         // Swaps eight characters for eight, so the size stays the same. If the label were not
         // there, find would return npos and replace would throw, so the step cannot quietly do
         // nothing.
         text.replace(text.find("Year-end"), 8, "Year+end");
         // Opened without O_TRUNC and overwritten from offset 0, so it remains the same file with
         // the same inode and is never shorter in between.
         UniqueFd fd(::open(path.c_str(), O_WRONLY));
         ASSERT_TRUE(fd.valid());
         ASSERT_EQ(::pwrite(fd.get(), text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
         // Inode, size and modification time now match the step before. The change time cannot be
         // set back, but it may be equal too if both writes fall in one clock tick, so only
         // reading the file again is sure to show the new label.
         set_mtime(path, was);
       },
       december, "Year+end"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    step.change();
    // The uncached listing is taken after the change and serves as the reference for the cached
    // one.
    const std::string fresh = listing_text(list_sessions(data));
    EXPECT_EQ(listing_text(list_sessions(data, cache)), fresh);
    // Checks against a fixed label as well, since the comparison above would pass if both listings
    // were wrong in the same way.
    EXPECT_EQ(label_of(step.id), step.label);
  }

  // One cache over two folders with the same sessions answers each with its own manifests.
  const fs::path other = dir / "other";
  // The same session id and the same old manifest time as in the first folder, so a cache that
  // looked up entries by file name alone would mix the two up.
  fs::create_directories(other);
  write_text(other / ("transcript-" + standup + ".txt"), "[09:30:00] You: hi\n");
  write_manifest(other, standup, json{{"label", "Elsewhere"}});
  set_mtime(manifest_path(other, standup), long_ago);
  // The first round brings the second folder into the cache; the second round asks for both again
  // once entries from each have been read.
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(listing_text(list_sessions(other, cache)), listing_text(list_sessions(other)));
    EXPECT_EQ(listing_text(list_sessions(data, cache)), listing_text(list_sessions(data)));
  }
}

TEST(SessionFiles, ListsEveryFileOfOneSessionOnly) {
  TempDir dir;
  fs::path data = copy_fixture(dir);
  std::vector<fs::path> files = session_files(data, "20240105-093000");
  std::vector<std::string> names;
  for (const auto& f : files) names.push_back(f.filename().string());
  // The names come in byte order: "others-2.flac" stands before "others.flac" because a hyphen
  // sorts before a dot.
  EXPECT_EQ(names, (std::vector<std::string>{
                       "recording-20240105-093000-others-2.flac", "recording-20240105-093000-others.flac",
                       "recording-20240105-093000-you-2.flac", "recording-20240105-093000-you.flac",
                       "session-20240105-093000.json", "transcript-20240105-093000.txt"}));
  EXPECT_EQ(session_files(data, "20231201-140000"), std::vector<fs::path>{data / "recording-20231201-140000.flac"});
  // An id of the wrong shape gives an empty list without an exception, unlike write_manifest and
  // update_manifest, which throw BadSessionId.
  EXPECT_TRUE(session_files(data, "../data/20240105-093000").empty());
  EXPECT_TRUE(session_files(data, "2024-01-05").empty());
  EXPECT_TRUE(session_files(dir / "missing", "20240105-093000").empty());
}

TEST(SessionIds, ShapeDateAndClock) {
  // Shape and meaning are checked apart: is_id asks only for eight digits, a hyphen and six
  // digits, while iso is null when those digits are no real date or time.
  struct Case {
    std::string id;
    bool is_id;
    json iso;
    int seconds;
  };
  // 09:30:00 is 9 * 3600 + 30 * 60 = 34200. A bad date also voids a good clock: 20230229-120000
  // gives 0, not 43200. As 0 is also the number for midnight, it cannot by itself tell a caller
  // that the id is invalid.
  std::vector<Case> cases = {
      {"20240105-093000", true, "2024-01-05T09:30:00", 34200},
      {"20240229-235959", true, "2024-02-29T23:59:59", 86399},
      {"20230229-120000", true, nullptr, 0},  // no leap day in 2023
      {"20241301-120000", true, nullptr, 0},  // month 13
      {"20240105-240000", true, nullptr, 0},
      {"20240105-096000", true, nullptr, 0},
      {"00000101-000000", true, nullptr, 0},  // year 0
      {"20240105-09300", false, nullptr, 0},  // five digits after the hyphen
      {"2024-01-05", false, nullptr, 0},
      {" 20240105-093000", false, nullptr, 0},
      {"20240105-093000\n", false, nullptr, 0},
      {"20240105_093000", false, nullptr, 0},
      {"", false, nullptr, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(is_session_id(c.id), c.is_id);
    auto iso = session_start_iso(c.id);
    EXPECT_EQ(iso ? json(*iso) : json(nullptr), c.iso);
    EXPECT_EQ(start_seconds_of_day(c.id), c.seconds);
  }
}

TEST(SessionTracks, NamesAndBlockParts) {
  struct Case {
    std::string track;
    bool valid;
    std::string base;
    std::uint64_t block;
  };
  // A block number needs a hyphen before it, so "mic2" is a plain name in block 1, and leading
  // zeros are dropped, so "you-02" is block 2. When the ending is no number, the whole text stays
  // the base with block 1; an empty track becomes "audio".
  std::vector<Case> cases = {
      {"you", true, "you", 1},     {"you-2", true, "you", 2},        {"others-13", true, "others", 13},
      {"audio", true, "audio", 1}, {"mic2", true, "mic2", 1},        {"you-02", true, "you", 2},
      {"You", false, "You", 1},    {"you-x", false, "you-x", 1},     {"you-2b", false, "you-2b", 1},
      {"you-", false, "you-", 1},  {"you-2-3", false, "you-2-3", 1}, {"-2", false, "-2", 1},
      {"", false, "audio", 1},     {"../you", false, "../you", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.track);
    EXPECT_EQ(is_track_name(c.track), c.valid);
    // track_parts is asked about the invalid names too: it gives an answer for any text here, so a
    // caller that needs a proper name has to ask is_track_name.
    EXPECT_EQ(track_parts(c.track), std::make_pair(c.base, c.block));
  }
  // A number too large for 64 bits stops at the maximum instead of wrapping round to a small block
  // number.
  EXPECT_EQ(track_parts("you-99999999999999999999999").second, UINT64_MAX);
}

TEST(TranscriptLines, ParsedAndVerbatimLines) {
  struct Case {
    std::string line;
    bool parsed;
    int seconds;
    std::string label, text, raw_text;
  };
  // Text is trimmed at both ends, while raw_text loses only the blanks before the words: "spaced
  // out  " keeps its two at the end. The first colon after the clock ends the label, so the one in
  // "10:30" stays in the words. The clock needs two digits in each part and a blank after the
  // bracket.
  std::vector<Case> cases = {
      {"[09:30:00] You: hello there", true, 34200, "You", "hello there", "hello there"},
      {"[00:00:05]   Speaker 1 :   spaced out  ", true, 5, "Speaker 1", "spaced out", "spaced out  "},
      {"[10:00:00] Note: meet at 10:30", true, 36000, "Note", "meet at 10:30", "meet at 10:30"},
      {"[10:00:00] Others:", true, 36000, "Others", "", ""},
      {"[10:00:00]\tYou:\ttabbed", true, 36000, "You", "tabbed", "tabbed"},
      {"[10:00:00] no label at all", false, 0, "", "", ""},
      {"[10:00:00]You: no blank", false, 0, "", "", ""},
      {"[10:00:00] : empty label", false, 0, "", "", ""},
      {"[9:30:00] You: short hour", false, 0, "", "", ""},
      {"[09:3a:00] You: letter", false, 0, "", "", ""},
      {"You: no clock", false, 0, "", "", ""},
      {"", false, 0, "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto parts = line_parts(c.line);
    // Stops before a missing result could be dereferenced; for lines that must not parse, the
    // remaining columns are fillers and are skipped.
    ASSERT_EQ(parts.has_value(), c.parsed);
    if (!parts) continue;
    EXPECT_EQ(parts->seconds, c.seconds);
    EXPECT_EQ(parts->label, c.label);
    EXPECT_EQ(parts->text, c.text);
    EXPECT_EQ(parts->raw_text, c.raw_text);
  }
}

TEST(TranscriptLines, ListedLabelsLeaveOtherColonsInTheWords) {
  struct Case {
    LineLabels labels;
    std::string line;
    bool parsed;
    bool labelled;
    std::string label, text;
  };
  // An empty list is not the same as no list: it says that no line carries a label, while
  // std::nullopt lets any first colon end one.
  const LineLabels none = std::vector<std::string>{};
  const LineLabels you = std::vector<std::string>{"You"};
  // A listed label must match everything before the colon, so "Youth" is not taken for "You". A
  // line without a known label still parses, with labelled false and all its words in text, but
  // nothing after the clock, or no blank there, makes it fail.
  std::vector<Case> cases = {
      {none, "[21:57:10] Let us review the plan", true, false, "", "Let us review the plan"},
      {none, "[21:57:12] Note: meet at 10:30", true, false, "", "Note: meet at 10:30"},
      {none, "[21:57:14] You: said by the microphone", true, false, "", "You: said by the microphone"},
      {you, "[21:57:14] You: hello", true, true, "You", "hello"},
      {you, "[21:57:16] Youth: is a word", true, false, "", "Youth: is a word"},
      {you, "[21:57:18] Agenda: first item", true, false, "", "Agenda: first item"},
      {none, "[21:57:20]   ", false, false, "", ""},
      {none, "[21:57:20]glued", false, false, "", ""},
      {none, "no clock: at all", false, false, "", ""},
      // Without a list the first colon still ends a label.
      {std::nullopt, "[21:57:12] Note: meet at 10:30", true, true, "Note", "meet at 10:30"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto parts = line_parts(c.line, c.labels);
    ASSERT_EQ(parts.has_value(), c.parsed);
    if (!parts) continue;
    EXPECT_EQ(parts->labelled, c.labelled);
    EXPECT_EQ(parts->label, c.label);
    EXPECT_EQ(parts->text, c.text);
  }
  EXPECT_EQ(line_labels_of(json{{"line_labels", json::array()}}), none);
  EXPECT_EQ(line_labels_of(json{{"line_labels", {"You"}}}), you);
  // A list holding anything but text, here a number, is treated like a missing one, so such a
  // manifest falls back to the first-colon rule.
  EXPECT_EQ(line_labels_of(json{{"line_labels", {1}}}), std::nullopt);
  EXPECT_EQ(line_labels_of(json::object()), std::nullopt);
  // The list has to be passed on by both of these: without it "Note" would be reported as a
  // speaker and renamed to "Mira".
  EXPECT_EQ(transcript_speakers("[21:57:12] Note: meet at 10:30\n", none), std::vector<std::string>{});
  EXPECT_EQ(apply_speaker_names("[21:57:12] Note: meet", {{"Note", "Mira"}}, none), "[21:57:12] Note: meet");
}

TEST(TranscriptLines, SpeakerNamesRewriteOnlyNamedParsedLines) {
  const std::string text =
      "[10:00:00] Speaker 1: Hello all\r\n"
      "[10:00:03] Speaker 2: Hi\n"
      "[10:00:05] a line without label\n"
      "[10:00:07]  Speaker 1 :  again  \n";
  // When no usable name is given (a blank one, null or an empty object), the text comes back byte
  // for byte, with its "\r\n" and its final line break.
  EXPECT_EQ(apply_speaker_names(text, {{"Speaker 1", "   "}}), text);
  EXPECT_EQ(apply_speaker_names(text, nullptr), text);
  EXPECT_EQ(apply_speaker_names(text, json::object()), text);
  // Once a name applies, the lines are joined again with "\n", so the "\r\n" and the final line
  // break are gone. The new name is trimmed and the blanks around the old label go, but those at
  // the end of the words stay; a name for a speaker who does not occur is ignored.
  EXPECT_EQ(apply_speaker_names(text, {{"Speaker 1", "  Mira "}, {"Speaker 3", "Nobody"}}),
            "[10:00:00] Mira: Hello all\n"
            "[10:00:03] Speaker 2: Hi\n"
            "[10:00:05] a line without label\n"
            "[10:00:07] Mira: again  ");
  // Each label is given once, although Speaker 1 has two lines, and without the blanks around it.
  EXPECT_EQ(transcript_speakers(text), (std::vector<std::string>{"Speaker 1", "Speaker 2"}));
}

TEST(TranscriptLines, SplitsAtEveryLineBreak) {
  // "\r\n" counts as one break, and the Unicode line separator U+2028 is a break too. An empty
  // line in the middle is kept, but the break at the end does not open another line.
  EXPECT_EQ(split_lines("a\nb\r\nc\rd\u2028e\n\nf\n"), (std::vector<std::string>{"a", "b", "c", "d", "e", "", "f"}));
  EXPECT_TRUE(split_lines("").empty());
  EXPECT_EQ(split_lines("\n"), std::vector<std::string>{""});
}

// A data folder beside a folder that must never be read or changed through the library.
struct Guarded {
  // Must stay the first member: data and outside are built from it, and members are initialised in
  // the order of their declaration.
  TempDir dir;
  fs::path data = dir / "data";
  fs::path outside = dir / "outside";
  Guarded() {
    fs::create_directories(data / "sub");
    fs::create_directories(outside);
    write_text(outside / "secret.txt", "secret");
    // Carries the name of a real session's manifest, so that a link to it would pass any check of
    // the name alone; "stolen" turning up in a result would show that the link was followed.
    write_text(outside / "session-20240105-093000.json", R"({"stolen": true})");
    write_text(data / "transcript-20240105-093000.txt", "[10:00:00] You: hi\n");
    write_text(data / "sub" / "inner.txt", "inner");
    fs::create_symlink(outside / "secret.txt", data / "link-out.txt");
    fs::create_symlink("transcript-20240105-093000.txt", data / "link-in.txt");
    // A relative target is resolved from the folder that holds the link, so this leads from data
    // to the outside folder beside it.
    fs::create_symlink("../outside", data / "outdir");
  }
};

TEST(SafeFile, RefusesEveryWayOut) {
  Guarded g;
  // The result is compared in canonical form, which differs from the plain path when the temporary
  // folder is itself reached through a link.
  fs::path inside = fs::canonical(g.data / "transcript-20240105-093000.txt");
  struct Case {
    std::string name;
    bool allowed;
  };
  // The absolute path matters because joining it to a folder with "/" drops the folder. In the
  // last row the length of 32 is 30 characters of name, a zero byte and "x"; given as a C string
  // it would end at the zero and name the allowed file.
  std::vector<Case> cases = {
      {"transcript-20240105-093000.txt", true},
      {"link-in.txt", false},  // a link is never taken, even one that stays in the folder
      {"../outside/secret.txt", false},
      {"..", false},
      {".", false},
      {"", false},
      {(g.outside / "secret.txt").string(), false},
      {"sub/inner.txt", false},
      {"sub", false},  // a folder, not a file
      {"link-out.txt", false},
      {"outdir/secret.txt", false},
      {"missing.txt", false},
      {std::string("transcript-20240105-093000.txt\0x", 32), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = safe_file(g.data, c.name);
    ASSERT_EQ(got.has_value(), c.allowed);
    if (got) {
      EXPECT_EQ(*got, inside);
    }
  }
  EXPECT_FALSE(safe_file(g.dir / "missing-folder", "x.txt"));
}

TEST(SafeFile, PathsBuiltFromIdsAndTracksStayInTheFolder) {
  Guarded g;
  write_text(g.data / "recording-20240105-093000-you-2.flac", "flac");
  // These two succeed, which shows that the refusals below come from the id, the track or the link
  // and not from a missing file.
  EXPECT_TRUE(transcript_path(g.data, "20240105-093000"));
  EXPECT_TRUE(audio_path(g.data, "20240105-093000", "you-2"));
  EXPECT_FALSE(transcript_path(g.data, "20240105-09300"));
  EXPECT_FALSE(transcript_path(g.data, "../outside/x"));
  EXPECT_FALSE(audio_path(g.data, "20240105-093000", "You-2"));
  EXPECT_FALSE(audio_path(g.data, "20240105-093000", "you-x"));
  EXPECT_FALSE(audio_path(g.data, "20240105-093000", "../../outside/secret"));

  // A manifest or transcript that is a link out of the folder is never read...
  fs::create_symlink(g.outside / "session-20240105-093000.json", g.data / "session-20240105-093000.json");
  fs::create_symlink(g.outside / "secret.txt", g.data / "transcript-20240106-093000.txt");
  EXPECT_FALSE(read_manifest(g.data, "20240105-093000"));
  EXPECT_FALSE(transcript_path(g.data, "20240106-093000"));
  EXPECT_FALSE(read_manifest(g.data, "../outside/session-20240105-093000"));
  auto listed = list_sessions(g.data);
  ASSERT_EQ(listed.size(), 1u);  // the transcript link out is not listed
  EXPECT_EQ(listed[0].id, "20240105-093000");
  // The session is still listed because of its own transcript; only its manifest is left out.
  EXPECT_FALSE(listed[0].meta);

  // ...and an update replaces the link instead of writing through it.
  json written = update_manifest(g.data, "20240105-093000", [](json& m) { m["label"] = "Mine"; });
  // The result has no "stolen" key, so the update began from a new manifest instead of the
  // contents behind the link.
  EXPECT_EQ(written, (json{{"id", "20240105-093000"}, {"label", "Mine"}}));
  EXPECT_EQ(read_text(g.outside / "session-20240105-093000.json"), R"({"stolen": true})");
  EXPECT_FALSE(fs::is_symlink(g.data / "session-20240105-093000.json"));
  // Writers throw on a malformed id, where the readers above return nothing.
  EXPECT_THROW(write_manifest(g.data, "../outside/x", json::object()), BadSessionId);
  EXPECT_THROW(update_manifest(g.data, "20240105-093000/..", [](json&) {}), BadSessionId);
  EXPECT_EQ(read_text(g.outside / "secret.txt"), "secret");
}

TEST(Manifest, ReadsWhatIsThereAndNothingElse) {
  TempDir dir;
  const std::string id = "20240105-093000";
  fs::path file = dir / ("session-" + id + ".json");
  struct Case {
    std::string text;
    json expected;
  };
  // Null in a row means that no manifest is returned. An empty or blank file reads as an empty
  // object, whereas cut-off JSON and valid JSON that is no object both count as unreadable.
  std::vector<Case> cases = {
      {"", json::object()},    {"  \n", json::object()}, {R"({"id": "x", "n": 1})", {{"id", "x"}, {"n", 1}}},
      {R"({"id": )", nullptr}, {"[1, 2]", nullptr},      {"\"text\"", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    write_text(file, c.text);
    auto got = read_manifest(dir.path(), id);
    EXPECT_EQ(got ? *got : json(nullptr), c.expected);
  }
  fs::remove(file);
  EXPECT_FALSE(read_manifest(dir.path(), id));
}

TEST(Manifest, WritesTheStoreFormAndCreatesTheFolder) {
  TempDir dir;
  fs::path folder = dir / "new" / "out";
  json m = {{"id", "20240105-093000"}, {"label", "Caf\u00e9 \xF0\x9F\x8E\x89"}, {"duration_seconds", 12.0}};
  fs::path path = write_manifest(folder, "20240105-093000", m);
  EXPECT_EQ(path, folder / "session-20240105-093000.json");
  // Pins the exact bytes: two blanks of indent, ASCII only, 12.0 with its fraction and no line
  // break at the end.
  EXPECT_EQ(read_text(path),
            "{\n  \"id\": \"20240105-093000\",\n  \"label\": \"Caf\\u00e9 \\ud83c\\udf89\",\n"
            "  \"duration_seconds\": 12.0\n}");
  EXPECT_EQ(*read_manifest(folder, "20240105-093000"), m);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"session-20240105-093000.json"});  // no temporary left
}

TEST(Manifest, UpdateKeepsUnknownKeysAndStartsFreshWhenMissing) {
  TempDir dir;
  // With no file yet, the callback receives an object that already holds the id; the start time is
  // added only when id_and_started is asked for, and is worked out from the id.
  json fresh = update_manifest(dir.path(), "20240105-093000", [](json& m) { m["label"] = "A"; });
  EXPECT_EQ(fresh, (json{{"id", "20240105-093000"}, {"label", "A"}}));
  json started = update_manifest(
      dir.path(), "20240106-100000", [](json&) {}, ManifestStart::id_and_started);
  EXPECT_EQ(started, (json{{"id", "20240106-100000"}, {"started_at", "2024-01-06T10:00:00"}}));

  write_text(dir / "session-20240107-100000.json", R"({"id": "20240107-100000", "future_key": [1]})");
  update_manifest(dir.path(), "20240107-100000", [](json& m) { m["label"] = "B"; });
  EXPECT_EQ(*read_manifest(dir.path(), "20240107-100000"),
            (json{{"id", "20240107-100000"}, {"future_key", {1}}, {"label", "B"}}));

  // A broken manifest is replaced by the next writer; a change that throws writes nothing.
  write_text(dir / "session-20240108-100000.json", "{broken");
  // The exception reaches the caller and the file keeps its bytes, so a failed change does not
  // even replace a broken manifest.
  EXPECT_THROW(update_manifest(dir.path(), "20240108-100000", [](json&) { throw std::runtime_error("no"); }),
               std::runtime_error);
  EXPECT_EQ(read_text(dir / "session-20240108-100000.json"), "{broken");
  update_manifest(dir.path(), "20240108-100000", [](json& m) { m["label"] = "C"; });
  EXPECT_EQ(*read_manifest(dir.path(), "20240108-100000"), (json{{"id", "20240108-100000"}, {"label", "C"}}));
}

TEST(Manifest, ABrokenManifestIsKeptAsideBeforeAnyWriterReplacesIt) {
  TempDir dir;
  // Returns the contents of the copies kept aside for one session, sorted by file name, so the
  // checks below also pin that the names sort in the order the copies were made.
  auto kept = [&](const std::string& id) {
    std::vector<fs::path> names;
    for (const auto& e : fs::directory_iterator(dir.path()))
      if (e.path().filename().string().starts_with("session-" + id + ".json.corrupt-")) names.push_back(e.path());
    std::sort(names.begin(), names.end());
    std::vector<std::string> out;
    for (const auto& p : names) out.push_back(read_text(p));
    return out;
  };
  // Ends in the middle of a string, like a file whose writing was cut off; the text in it would be
  // lost if a writer just replaced the file.
  const std::string cut = R"({"id": "20240108-100000", "summary": {"text": "Budget agreed, Ann to)";
  using Writer = std::function<void(const std::string& id)>;
  const std::pair<const char*, Writer> writers[] = {
      {"update", [&](const std::string& id) { update_manifest(dir.path(), id, [](json& m) { m["label"] = "C"; }); }},
      {"write",
       [&](const std::string& id) {
         write_manifest(dir.path(), id, json{{"id", id}, {"label", "C"}});
       }},
  };
  int hour = 10;
  for (const auto& [name, write] : writers) {
    // Gives each writer a session of its own, 20240108-100000 for update and 20240108-110000 for
    // write, so their kept copies are counted apart.
    std::string id = "20240108-" + std::to_string(hour++) + "0000";
    // The two broken texts follow each other at once, so the second copy must get a name of its
    // own even within the same second, or it would overwrite the first.
    for (const std::string& broken : {cut, std::string("[1]")}) {
      write_text(dir / ("session-" + id + ".json"), broken);
      write(id);
      EXPECT_EQ(read_manifest(dir.path(), id)->value("label", ""), "C") << name;
    }
    EXPECT_EQ(kept(id), (std::vector<std::string>{cut, "[1]"})) << name;
    // A manifest that reads fine is simply replaced.
    write(id);
    // The manifest was readable this time, so the count stays at the two copies made before.
    EXPECT_EQ(kept(id).size(), 2u) << name;
  }

  // Never listed, and it goes to the trash and back with its session.
  const std::string id = "20240108-100000";
  write_text(dir / ("transcript-" + id + ".txt"), "[10:00:00] You: hi\n");
  auto listed = list_sessions(dir.path());
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].id, id);
  // Transcript, manifest and the two copies kept aside.
  EXPECT_EQ(session_files(dir.path(), id).size(), 4u);
  trash_session(dir.path(), id);
  EXPECT_TRUE(kept(id).empty());
  EXPECT_EQ(session_files(dir.path() / kTrashFolder, id).size(), 4u);
  restore_session(dir.path(), id);
  EXPECT_EQ(kept(id), (std::vector<std::string>{cut, "[1]"}));
  // Deleting takes the kept copies along as well, so nothing of the session stays behind.
  EXPECT_EQ(delete_session(dir.path(), id).deleted.size(), 4u);
  EXPECT_TRUE(kept(id).empty());
}

TEST(Manifest, ConcurrentUpdatesOfOneSessionLoseNothing) {
  TempDir dir;
  const std::string id = "20240105-093000";
  // 6 threads with 30 updates each make 180 updates of one manifest.
  constexpr int kThreads = 6, kEach = 30;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        update_manifest(dir.path(), id, [&](json& m) {
          // Each update leaves a key that no other writes, so an update overwritten by another
          // thread shows up as a missing key; the counter shows the same loss when two updates
          // start from the same old value.
          m["k" + std::to_string(t) + "-" + std::to_string(i)] = i;
          m["count"] = m.value("count", 0) + 1;
        });
      }
    });
  }
  // Writers of other sessions and whole-manifest writes run beside them.
  threads.emplace_back([&] {
    for (int i = 0; i < kEach; ++i) write_manifest(dir.path(), "20240106-093000", {{"n", i}});
  });
  // Every writer must be finished before the manifest is read and before dir and id, which the
  // threads use by reference, go out of scope.
  for (auto& th : threads) th.join();
  json m = *read_manifest(dir.path(), id);
  EXPECT_EQ(m["count"], kThreads * kEach);
  // 180 keys of the updates plus id and count make 182.
  EXPECT_EQ(m.size(), static_cast<size_t>(kThreads * kEach + 2));  // id, count and every key
}

TEST(Manifest, ConcurrentUpdatesFromTwoProcessesLoseNothing) {
  TempDir dir;
  const std::string id = "20240105-093000";
  constexpr int kEach = 40;
  // Each process counts under its own key in the same manifest, so a write based on an old copy
  // would set the other process's counter back.
  auto run = [&](const std::string& key) {
    for (int i = 0; i < kEach; ++i) {
      update_manifest(dir.path(), id, [&](json& m) { m[key] = m.value(key, 0) + 1; });
    }
  };
  // Both processes now use the same folder and session. A lock held only in the memory of one
  // process would not keep them apart.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // An exception must not leave this block, or the child would return into the test runner as a
    // second copy of it. It becomes exit code 1, which the parent checks.
    try {
      run("child");
    } catch (...) {
      ::_exit(1);
    }
    ::_exit(0);
  }
  run("parent");
  int status = 0;
  // Waits for the child before the manifest is read, since its last updates may come after those
  // of the parent.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  json m = *read_manifest(dir.path(), id);
  EXPECT_EQ(m["child"], kEach);
  EXPECT_EQ(m["parent"], kEach);
}

}  // namespace
}  // namespace brelvo
