// The session library and people routes against the real backend process over loopback HTTP,
// with FLAC blocks of known samples written here and read back with libsndfile.
#include "common/clock.h"
#include "session_fixture.h"
#include "sessions/session_questions.h"
#include "sessions/session_trash.h"
#include "store/store.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <cstring>
#include <ctime>
#include <fstream>
#include <regex>
#include <sstream>

namespace brelvo {
namespace {

using testing::BackendProcess;
using testing::block_file;
using testing::folder_snapshot;
using testing::HttpResult;
using testing::joined;
using testing::known_samples;
using testing::put_block;
using testing::read_text;
using testing::samples_of;
using testing::TempDir;
using testing::write_text;

// Dumping keeps the JSON quotes, so the result is compared with quoted(). A body with no "detail"
// gives the bare text null, which no quoted message equals.
std::string detail(const HttpResult& r) {
  return r.json_body().value("detail", json(nullptr)).dump();
}

json body_of(const HttpResult& r) {
  return r.json_body();
}

// Goes through the same dump as detail(), so quotes and escapes inside a message come out alike on
// both sides.
std::string quoted(const std::string& s) {
  return json(s).dump();
}

// Counts back in whole 24-hour steps and then formats as local time, the form that deleted_at has
// in a manifest.
std::string local_days_ago(int days) {
  return local_iso(std::chrono::system_clock::now() - std::chrono::hours(24 * days));
}

// A plaintext connector store the backend is pointed at through BRELVO_STORE.
struct StoreFile {
  // Declared before `path`, whose initializer uses it. The folder therefore also outlives the
  // path.
  TempDir dir;
  fs::path path = dir / "store.db";
  // Each call opens a new Store on the same file. The tests fill it in an inner block, so it is
  // closed again before the backend starts.
  std::unique_ptr<Store> open() {
    return std::make_unique<Store>(path, std::make_shared<ColumnCipher>(KeyProvider{}, true));
  }
  BackendProcess::Options backend() const { return BackendProcess::Options{.env = {{"BRELVO_STORE", path.string()}}}; }
};

// Both ids encode a start time, ten minutes apart. The split test relies on A starting at
// 09:00:00, which is second 32400 of the day.
const std::string A = "20240501-090000";
const std::string B = "20240501-091000";

TEST(SessionRoutes, TrashRestoreAndPurge) {
  BackendProcess backend;
  fs::path data = backend.data_dir();
  fs::path trash = data / kTrashFolder;
  put_block(data, A, "you", known_samples(3200, 1));
  put_block(data, A, "others", known_samples(1600, 2));
  write_text(data / ("transcript-" + A + ".txt"), "[09:00:01] You: hello\n");
  write_manifest(data, A, json{{"id", A}, {"label", "Standup"}});
  // The snapshot supplies the file names only. It holds FLAC files as decoded samples, so the raw
  // bytes are read separately to prove that a restore changes nothing in a file. The trash folder
  // is left out because only regular files directly in the folder are listed.
  auto original = folder_snapshot(data);
  std::map<std::string, std::string> original_bytes;
  for (const auto& [name, _] : original) original_bytes[name] = read_text(data / name);
  // An older deletion of a later session: the newest deletion comes first all the same.
  write_text(trash / "transcript-20240601-120000.txt", "[12:00:00] You: old\n");
  // By id this session is the later one (June against May), but it was deleted two days ago while
  // A is deleted during the test. Sorting by id and sorting by deletion time thus give opposite
  // orders.
  write_manifest(trash, "20240601-120000", json{{"id", "20240601-120000"}, {"deleted_at", local_days_ago(2)}});

  // A malformed id is refused with 400 before it counts as unknown. A well-formed id without files
  // gives 404.
  EXPECT_EQ(backend.request("DELETE", "/sessions/abc").status, 400);
  EXPECT_EQ(detail(backend.request("DELETE", "/sessions/abc")), quoted("invalid session id: 'abc'"));
  HttpResult unknown = backend.request("DELETE", "/sessions/20240101-000000");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(detail(unknown), quoted("no files found for session 20240101-000000"));

  HttpResult trashed = backend.request("DELETE", "/sessions/" + A);
  ASSERT_EQ(trashed.status, 200) << trashed.body;
  json t = body_of(trashed);
  EXPECT_EQ(t["ok"], true);
  // The answer names the files in sorted order: "recording-" before "session-" before
  // "transcript-", and "others" before "you".
  EXPECT_EQ(t["trashed"], json::array({block_file(A, "others"), block_file(A, "you"), "session-" + A + ".json",
                                       "transcript-" + A + ".txt"}));
  std::string deleted_at = t["deleted_at"];
  EXPECT_TRUE(std::regex_match(deleted_at, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d)"))) << deleted_at;
  EXPECT_TRUE(session_files(data, A).empty());
  // The time in the answer has to be the very one stored in the trashed manifest, since the
  // listing reports it and the retention is measured from it.
  EXPECT_EQ(read_manifest(trash, A)->at("deleted_at"), deleted_at);

  json listing = body_of(backend.get("/sessions/trash"));
  ASSERT_EQ(listing["trash"].size(), 2u);
  EXPECT_EQ(listing["trash"][0]["id"], A);
  EXPECT_EQ(listing["trash"][0]["deleted_at"], deleted_at);
  EXPECT_EQ(listing["trash"][1]["id"], "20240601-120000");
  EXPECT_EQ(listing["retention_days"], 30);

  HttpResult restored = backend.request("POST", "/sessions/" + A + "/restore");
  ASSERT_EQ(restored.status, 200) << restored.body;
  EXPECT_EQ(body_of(restored)["restored"].size(), 4u);
  // The manifest is among these files. Trashing added deleted_at to it, so the restore has to take
  // the key out and write the rest back byte for byte.
  for (const auto& [name, bytes] : original_bytes) EXPECT_EQ(read_text(data / name), bytes) << name;
  EXPECT_FALSE(read_manifest(data, A)->contains("deleted_at"));
  // The first restore emptied the trash of A, so repeating it is a 404 and not a silent success.
  HttpResult again = backend.request("POST", "/sessions/" + A + "/restore");
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(detail(again), quoted("no trashed session " + A));

  // A second session of a repeated id (the clock went back an hour): the trash already holds
  // its transcript, so nothing moves either way.
  write_text(trash / ("transcript-" + A + ".txt"), "[09:00:01] You: the earlier one\n");
  // Both folders now hold a transcript of A, so a move in either direction would overwrite one.
  // The snapshots show that the refusal comes before any of A's other files has moved.
  auto data_before = folder_snapshot(data), trash_before = folder_snapshot(trash);
  HttpResult clash = backend.request("DELETE", "/sessions/" + A);
  EXPECT_EQ(clash.status, 409);
  EXPECT_NE(detail(clash).find("transcript-" + A + ".txt"), std::string::npos) << clash.body;
  EXPECT_EQ(backend.request("POST", "/sessions/" + A + "/restore").status, 409);
  EXPECT_EQ(folder_snapshot(data), data_before);
  EXPECT_EQ(folder_snapshot(trash), trash_before);

  HttpResult purge_unknown = backend.request("DELETE", "/sessions/trash/20240101-000000");
  EXPECT_EQ(purge_unknown.status, 404);
  EXPECT_EQ(detail(purge_unknown), quoted("no trashed session 20240101-000000"));
  // The trash holds nothing of A but the transcript written above, so that is the whole list.
  HttpResult purged = backend.request("DELETE", "/sessions/trash/" + A);
  EXPECT_EQ(body_of(purged)["deleted"], json::array({"transcript-" + A + ".txt"}));
  json emptied = body_of(backend.request("DELETE", "/sessions/trash"));
  EXPECT_EQ(emptied["purged"], json::array({"20240601-120000"}));
  // The transcript and the manifest of the June session.
  EXPECT_EQ(emptied["files"], 2);
  // Emptying an empty trash succeeds with zero counts. The whole answer is compared, so an
  // additional key would fail too.
  EXPECT_EQ(body_of(backend.request("DELETE", "/sessions/trash")),
            json::parse(R"({"ok": true, "purged": [], "files": 0, "bytes_freed": 0})"));
}

TEST(SessionRoutes, TheTrashListingPurgesWhatOutlivedTheRetention) {
  BackendProcess backend;
  fs::path trash = backend.data_dir() / kTrashFolder;
  // One day on either side of the 30-day retention. The margin of a full day keeps an hour's clock
  // change from moving a session across the limit.
  for (auto [id, days] : {std::pair{"20240101-090000", 31}, std::pair{"20240102-090000", 29}}) {
    write_text(trash / ("transcript-" + std::string(id) + ".txt"), "[09:00:00] You: x\n");
    write_manifest(trash, id, json{{"id", id}, {"deleted_at", local_days_ago(days)}});
  }
  json listing = body_of(backend.get("/sessions/trash"));
  ASSERT_EQ(listing["trash"].size(), 1u);
  EXPECT_EQ(listing["trash"][0]["id"], "20240102-090000");
  // The purge must also be reported in the diagnostics, with a count of exactly one session.
  bool logged = false;
  for (const auto& line : backend.diagnostics_lines())
    if (line.value("event", "") == "trash_auto_purged") logged = line["fields"]["count"] == 1;
  EXPECT_TRUE(logged);
}

TEST(SessionRoutes, CombineWithMergedAudio) {
  BackendProcess backend;
  fs::path data = backend.data_dir();
  // Blocks of different lengths and seeds, so the merged audio shows both the order of the pieces
  // and a missing one. A has two blocks of "you" and none of "others"; B has one of each.
  auto a1 = put_block(data, A, "you", known_samples(16000, 1));
  auto a2 = put_block(data, A, "you-2", known_samples(8000, 2));
  auto b1 = put_block(data, B, "you", known_samples(4000, 3));
  auto b2 = put_block(data, B, "others", known_samples(2000, 4));
  write_text(data / ("transcript-" + A + ".txt"), "[09:00:00] You: one\n");
  write_text(data / ("transcript-" + B + ".txt"), "[09:10:00] You: two\n");
  write_manifest(data, A, json{{"id", A}, {"duration_seconds", 12.3}, {"summary", {{"text", "x"}}}});
  write_manifest(data, B, json{{"id", B}, {"duration_seconds", 20.1}});

  // The same id twice counts as one session, which gives 400. A body without session_ids gives
  // 422.
  HttpResult one = backend.post("/sessions/combine", json{{"session_ids", {A, A}}});
  EXPECT_EQ(one.status, 400);
  EXPECT_EQ(detail(one), quoted("need at least two distinct sessions to combine"));
  EXPECT_EQ(backend.post("/sessions/combine", json::object()).status, 422);

  // The ids are passed newest first on purpose: the result still takes the earlier id, A, and
  // orders audio and text by start time.
  HttpResult r = backend.post("/sessions/combine", json{{"session_ids", {B, A}}, {"merge_audio", true}});
  ASSERT_EQ(r.status, 200) << r.body;
  json c = body_of(r);
  EXPECT_EQ(c["id"], A);
  EXPECT_EQ(c["combined_from"], json::array({B}));
  EXPECT_EQ(c["audio_merged"], true);
  std::int64_t frames = 0;
  EXPECT_EQ(testing::read_audio_file(data / block_file(A, "you"), &frames), joined({a1, a2, b1}));
  EXPECT_EQ(frames, 16000 + 8000 + 4000);
  // A had no "others" track, so B's block ends up under A's name with its samples unchanged.
  EXPECT_EQ(samples_of(data / block_file(A, "others")), b2);
  EXPECT_EQ(read_text(data / ("transcript-" + A + ".txt")), "[09:00:00] You: one\n[09:10:00] You: two\n");
  json m = *read_manifest(data, A);
  // 12.3 + 20.1, compared as printed text so that leftover digits from adding in binary would
  // fail.
  EXPECT_EQ(dumps_compact(m["duration_seconds"]), "32.4");
  // The summary of A described A alone and no longer fits the combined session, so it is dropped.
  EXPECT_FALSE(m.contains("summary"));
  EXPECT_TRUE(session_files(data, B).empty());
  // Looks for A anywhere in the file names, so a leftover "you-2" block or a stray temporary file
  // with the id in its name would show. Directory order is unspecified, hence the sort.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(data))
    if (e.path().filename().string().find(A) != std::string::npos) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{block_file(A, "others"), block_file(A, "you"), "session-" + A + ".json",
                                             "transcript-" + A + ".txt"}));
}

TEST(SessionRoutes, SplitCutsTheBlockAtTheSecondMeeting) {
  BackendProcess backend;
  fs::path data = backend.data_dir();
  auto you = put_block(data, A, "you", known_samples(640000, 5));
  write_text(data / ("transcript-" + A + ".txt"),
             "[09:00:05] Speaker 3: first meeting\n[09:00:35] Speaker 5: second meeting\n");
  write_manifest(data, A, json{{"id", A}, {"speaker_names", {{"Speaker 5", "Eve"}}}});

  // at_seconds counts from midnight: 9 * 3600 = 32400 is the start of A itself, which would leave
  // nothing before the cut.
  HttpResult at_start = backend.post("/sessions/" + A + "/split", json{{"at_seconds", 32400}});
  EXPECT_EQ(at_start.status, 400);
  EXPECT_EQ(detail(at_start), quoted("split point must be after the session start"));
  EXPECT_EQ(backend.post("/sessions/" + A + "/split", json::object()).status, 422);

  HttpResult r = backend.post("/sessions/" + A + "/split", json{{"at_seconds", 32430}});
  ASSERT_EQ(r.status, 200) << r.body;
  json s = body_of(r);
  // 32430 is 09:00:30, and that time becomes the id of the second session.
  EXPECT_EQ(s["new_id"], "20240501-090030");
  EXPECT_EQ(s["audio_split"], true);
  // The turn at 09:00:05 lies before the cut and the one at 09:00:35 after it.
  EXPECT_EQ(s["turns"], json::parse(R"({"first": 1, "second": 1})"));
  std::int64_t kept = 0, moved = 0;
  auto head = testing::read_audio_file(data / block_file(A, "you"), &kept);
  auto tail = testing::read_audio_file(data / "recording-20240501-090030-you.flac", &moved);
  EXPECT_EQ(kept, 400000);
  EXPECT_EQ(moved, 240000);
  // The two lengths add up to the 640000 samples written, and joining the halves gives the
  // original, so no sample is lost, repeated or altered at the cut.
  EXPECT_EQ(joined({head, tail}), you);
  // Speakers are numbered afresh in the new session, so Speaker 5 becomes Speaker 1 while the turn
  // keeps its clock time. The name Eve has to follow the new number, as the next check shows.
  EXPECT_EQ(read_text(data / "transcript-20240501-090030.txt"), "[09:00:35] Speaker 1: second meeting\n");
  EXPECT_EQ(read_manifest(data, "20240501-090030")->at("speaker_names"), json::parse(R"({"Speaker 1": "Eve"})"));

  // A taken id gives the next second.
  const std::string C = "20240502-090000";
  put_block(data, C, "you", known_samples(640000, 6));
  write_text(data / ("transcript-" + C + ".txt"), "[09:00:05] You: a\n[09:00:35] You: b\n");
  // A transcript alone is enough to occupy 090030. The new session, its recording included, then
  // moves on to 090031.
  write_text(data / "transcript-20240502-090030.txt", "[09:00:30] You: another session\n");
  json taken = body_of(backend.post("/sessions/" + C + "/split", json{{"at_seconds", 32430}}));
  EXPECT_EQ(taken["new_id"], "20240502-090031");
  EXPECT_TRUE(fs::exists(data / "recording-20240502-090031-you.flac"));
}

TEST(SessionRoutes, MergeAudioAndAnAudioLibraryWithoutFlac) {
  {
    BackendProcess backend;
    fs::path data = backend.data_dir();
    put_block(data, A, "you", known_samples(1600, 1));
    put_block(data, A, "others", known_samples(1600, 2));
    json r = body_of(backend.request("POST", "/sessions/" + A + "/merge-audio"));
    // Each track has a single block, so there is nothing to join. That is a normal answer with
    // empty merged_tracks, not an error.
    EXPECT_EQ(r["audio_merged"], false);
    EXPECT_EQ(r["merged_tracks"], json::array());
    EXPECT_EQ(r["recordings"], json::array({block_file(A, "others"), block_file(A, "you")}));
    EXPECT_EQ(backend.request("POST", "/sessions/abc/merge-audio").status, 400);
  }
  // libsndfile built without FLAC, stood in by a library that refuses the format.
  std::string asan = std::getenv("ASAN_OPTIONS") ? std::getenv("ASAN_OPTIONS") : "";
  // The setting is appended to ASAN_OPTIONS so that options given to the test run still apply in
  // the backend. The preload is in the child's environment only; this process goes on writing
  // FLAC.
  BackendProcess backend(BackendProcess::Options{
      .env = {{"LD_PRELOAD", SNDFILE_WITHOUT_FLAC}, {"ASAN_OPTIONS", asan + ":verify_asan_link_order=0"}}});
  fs::path data = backend.data_dir();
  // Two blocks of one track, so that this merge has real work to do and must reach the audio
  // library.
  put_block(data, A, "you", known_samples(1600, 1));
  put_block(data, A, "you-2", known_samples(1600, 2));
  auto before = folder_snapshot(data);
  HttpResult r = backend.request("POST", "/sessions/" + A + "/merge-audio");
  EXPECT_EQ(r.status, 503) << r.body;
  EXPECT_NE(detail(r).find("audio-file library"), std::string::npos);
  // A merge that fails has to leave both source blocks in place and no partial output beside them.
  EXPECT_EQ(folder_snapshot(data), before);
}

TEST(SessionRoutes, FilesLabelsAndMeetingTitles) {
  StoreFile store_file;
  // One session for each source of a title: a calendar event, a label, a summary, and none at all.
  const std::string newest = "20260110-100000", labelled = "20260109-100000", summarised = "20260108-100000",
                    alone = "20260107-100000";
  {
    // The inner block closes the store before the backend opens the same file.
    auto store = store_file.open();
    ConnectorInstance instance;
    instance.provider = "graph";
    instance.display_name = "Work";
    instance.capabilities = {"calendar"};
    // The returned copy replaces the local one because the items below refer to its instance_id.
    instance = store->upsert_instance(instance);
    // `n` makes the source_id of each event distinct: 0 to 1495 for the old ones, 2000 and up for
    // those near a session.
    auto item = [&](double ts, const std::string& subject, int n) {
      Item i;
      i.instance_id = instance.instance_id;
      i.provider = "graph";
      i.capability = "calendar";
      i.source_id = "event-" + std::to_string(n);
      i.ts = ts;
      i.subject = subject;
      store->upsert_item(i);
    };
    // The old events start 30 days before the oldest session and go back an hour at a time, so
    // none is near a session and `alone` stays without a title. With the four below there are 1500
    // events.
    double base = *session_start_epoch(alone) - 86400.0 * 30;
    for (int n = 0; n < 1496; ++n) item(base - 3600.0 * n, "Old " + std::to_string(n), n);
    // Starts exactly with the session, so only the label can be the reason that no meeting is
    // shown.
    item(*session_start_epoch(labelled), "Hidden by the label", 2000);
    // Only 30 seconds after the start, yet the meeting named in the summary takes precedence.
    item(*session_start_epoch(summarised) + 30, "Calendar title", 2001);
    // Two events compete for `newest`, 600 and 120 seconds after its start. The one at 120 has to
    // win although it is stored second.
    item(*session_start_epoch(newest) + 600, "Further", 2002);
    item(*session_start_epoch(newest) + 120, "Quarterly review", 2003);
  }
  BackendProcess backend(store_file.backend());
  fs::path data = backend.data_dir();
  for (const auto& id : {newest, labelled, summarised, alone})
    write_text(data / ("transcript-" + id + ".txt"), "[10:00:00] You: hi\n");
  write_manifest(data, labelled, json{{"id", labelled}, {"label", "My label"}});
  write_manifest(data, summarised, json{{"id", summarised}, {"summary", {{"meeting", "From the summary"}}}});
  put_block(data, newest, "you", known_samples(1600, 1));
  put_block(data, alone, "", known_samples(1600, 2));  // the older single-file layout

  json listing = body_of(backend.get("/sessions"));
  std::map<std::string, json> by_id;
  for (const auto& s : listing["sessions"]) by_id[s["id"]] = s;
  EXPECT_EQ(by_id[newest]["meeting"], "Quarterly review");
  EXPECT_EQ(by_id[newest]["label"], nullptr);
  EXPECT_EQ(by_id[labelled]["meeting"], nullptr);
  EXPECT_EQ(by_id[labelled]["label"], "My label");
  EXPECT_EQ(by_id[summarised]["meeting"], "From the summary");
  EXPECT_EQ(by_id[alone]["meeting"], nullptr);
  EXPECT_EQ(listing["storage"]["sessions"], 4);

  // A label of blanks clears the label: the answer is null and the key is absent from the
  // manifest. This session had no manifest before, so the route also has to create one.
  json label = body_of(backend.post("/sessions/" + newest + "/label", json{{"label", "  "}}));
  EXPECT_EQ(label["label"], nullptr);
  EXPECT_FALSE(read_manifest(data, newest)->contains("label"));
  EXPECT_EQ(body_of(backend.post("/sessions/" + newest + "/label", json{{"label", " Review "}}))["label"], "Review");
  EXPECT_EQ(backend.post("/sessions/abc/label", json{{"label", "x"}}).status, 400);

  json transcript = body_of(backend.get("/sessions/" + newest + "/transcript"));
  EXPECT_EQ(transcript["text"], "[10:00:00] You: hi\n");
  EXPECT_EQ(detail(backend.get("/sessions/20200101-000000/transcript")), quoted("transcript not found"));

  HttpResult audio = backend.get("/sessions/" + newest + "/audio/you");
  ASSERT_EQ(audio.status, 200);
  json a = body_of(audio);
  std::string bytes = read_text(data / block_file(newest, "you"));
  EXPECT_EQ(a["mime"], "audio/flac");
  // The size of the file itself, not of the longer base64 text.
  EXPECT_EQ(a["bytes"], bytes.size());
  EXPECT_EQ(a["filename"], block_file(newest, "you"));
  EXPECT_EQ(testing::decoded_base64(a["b64"]), bytes);
  // Track names match exactly: wrong case, a suffix, or any track name for a recording that has
  // none gives 404. The untracked file cannot be reached as "audio" either.
  for (const std::string& path : {"/sessions/" + newest + "/audio/YOU", "/sessions/" + alone + "/audio/you",
                                  "/sessions/" + alone + "/audio/audio", "/sessions/" + newest + "/audio/you-x"}) {
    HttpResult missing = backend.get(path);
    EXPECT_EQ(missing.status, 404) << path;
    EXPECT_EQ(detail(missing), quoted("recording not found")) << path;
  }
}

// Reads the "key: value" pairs of /proc/<pid>/io. rchar counts what read calls returned even when
// the page cache supplied it, so rereading a cached file still shows.
std::int64_t bytes_read_by(pid_t pid) {
  std::istringstream io(read_text("/proc/" + std::to_string(pid) + "/io"));
  for (std::string key; io >> key;) {
    std::int64_t value = 0;
    io >> value;
    if (key == "rchar:") return value;
  }
  ADD_FAILURE() << "no rchar for " << pid;
  return 0;
}

// A large library written while the backend runs (more events than the kernel queues) and listed
// twice reads its manifests once; a label changed through the route (its manifest keeping size
// and time) is in the next answer, which otherwise stays as it was.
constexpr int kLibrarySessions = 10000;

// A user's library of kLibrarySessions named, summarised sessions in `data`, an hour apart, oldest
// first; answers the manifests' total size.
std::int64_t seed_library(const fs::path& data, std::vector<std::string>& ids) {
  fs::create_directories(data);
  std::int64_t manifest_bytes = 0;
  for (int i = 0; i < kLibrarySessions; ++i) {
    // One session an hour from 20240101-000000 on; index 25, for example, gives 20240102-010000.
    // Working in UTC avoids the hour that a local clock change would skip or repeat, so the ids
    // stay unique and ascending.
    const std::time_t start = 1704067200 + static_cast<std::time_t>(i) * 3600;
    std::tm tm{};
    ::gmtime_r(&start, &tm);
    char id[32];
    std::strftime(id, sizeof id, "%Y%m%d-%H%M%S", &tm);
    ids.push_back(id);
    // Plain writes: the folder is set up, not under test.
    std::ofstream(data / ("transcript-" + ids.back() + ".txt")) << "[10:00:00] You: hello\n";
    char label[32];
    // The fixed width matters: "Meeting 04321" and the later "Renamed 04321" both have 13
    // characters, which keeps the manifest's size the same after the rename.
    std::snprintf(label, sizeof label, "Meeting %05d", i);
    const std::string text =
        dumps_pretty(json{{"id", id}, {"label", label}, {"summary", {{"text", std::string(700, 's')}}}});
    const fs::path manifest = data / manifest_file_name(id);
    // The temporary stream is closed at the end of this statement. A write flushed after utimensat
    // would replace the time set there.
    std::ofstream(manifest) << text;
    // Written when the meeting ended, as in a user's library.
    const struct timespec times[2] = {{start + 1800, 0}, {start + 1800, 0}};
    EXPECT_EQ(::utimensat(AT_FDCWD, manifest.c_str(), times, 0), 0);
    manifest_bytes += static_cast<std::int64_t>(text.size());
  }
  return manifest_bytes;
}

TEST(SessionRoutes, ALargeLibraryIsListedAgainWithoutRereadingItsManifests) {
  BackendProcess backend;
  const fs::path data = backend.data_dir();
  constexpr int kSessions = kLibrarySessions;
  std::vector<std::string> ids;
  const pid_t pid = backend.process().pid();
  // Measured before seeding because the running backend may read manifests while they are being
  // written. Those reads belong to the first total, whether they happen then or during the
  // request.
  std::int64_t before = bytes_read_by(pid);
  const std::int64_t manifest_bytes = seed_library(data, ids);
  HttpResult first = backend.get("/sessions");
  ASSERT_EQ(first.status, 200);
  const std::int64_t first_read = bytes_read_by(pid) - before;
  before = bytes_read_by(pid);
  HttpResult second = backend.get("/sessions");
  ASSERT_EQ(second.status, 200);
  const std::int64_t second_read = bytes_read_by(pid) - before;
  EXPECT_GE(first_read, manifest_bytes);
  // With 700 characters of summary in each manifest the total exceeds 7,000,000 bytes, so a tenth
  // leaves ample room for incidental reads but not for a second pass over the library.
  EXPECT_LT(second_read, manifest_bytes / 10) << "of " << manifest_bytes;
  EXPECT_EQ(second.body, first.body);

  // The same length and, put back, the same modification time: only the file is new.
  const std::string id = ids[4321];
  const fs::path manifest = data / manifest_file_name(id);
  struct stat old {};
  ASSERT_EQ(::stat(manifest.c_str(), &old), 0);
  ASSERT_EQ(backend.post("/sessions/" + id + "/label", json{{"label", "Renamed 04321"}}).status, 200);
  // Puts the old times back after the route has rewritten the file, so neither size nor
  // modification time can reveal the change.
  const struct timespec times[2] = {old.st_atim, old.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, manifest.c_str(), times, 0), 0);
  struct stat now {};
  ASSERT_EQ(::stat(manifest.c_str(), &now), 0);
  // A precondition of the check below: with a different size, noticing the change would prove
  // nothing about the harder case.
  ASSERT_EQ(now.st_size, old.st_size);

  // Starts from the previous answer and changes one entry, so the comparison also shows that the
  // other 9999 stayed as they were.
  json expected = body_of(second);
  // 10000 - 1 - 4321 = 5678.
  const std::size_t at = static_cast<std::size_t>(kSessions - 1 - 4321);  // newest first
  ASSERT_EQ(expected["sessions"][at]["id"], id);
  // The label appears twice in an entry, on its own and inside the copied manifest under "meta";
  // both have to be fresh.
  expected["sessions"][at]["label"] = "Renamed 04321";
  expected["sessions"][at]["meta"]["label"] = "Renamed 04321";
  EXPECT_EQ(body_of(backend.get("/sessions")), expected);
}

// How often the backend looked at a file by name (directory entries read, status taken, files
// opened), counted by a library preloaded into it.
class FsCounter {
 public:
  // Read as raw memory from the counts file, so the number, width and order of these fields must
  // match what the preloaded library writes.
  struct Counts {
    std::uint64_t entries = 0, status = 0, opens = 0;
  };

  // Creates the file with three zeroed counters before a backend is started on it. The members are
  // initialized before this body runs, so path_ is already valid.
  FsCounter() { write_text(path_, std::string(3 * sizeof(std::uint64_t), '\0')); }

  std::map<std::string, std::string> env() const {
    // The sanitizers' runtime would refuse to come after a preloaded library.
    const char* asan = std::getenv("ASAN_OPTIONS");
    return {{"LD_PRELOAD", BRELVO_FS_COUNTER_LIB},
            {"BRELVO_FS_COUNTS", path_.string()},
            {"ASAN_OPTIONS", std::string(asan ? asan : "") + ":verify_asan_link_order=0"}};
  }

  // The counts are running totals, so callers subtract two readings. If the file is shorter than
  // the struct, the remaining fields keep their zeros.
  Counts read() const {
    const std::string bytes = read_text(path_);
    Counts c;
    std::memcpy(&c, bytes.data(), std::min(bytes.size(), sizeof c));
    return c;
  }

 private:
  TempDir dir_;
  fs::path path_ = dir_ / "counts";
};

// The library's first opening after a start answers from memory: the backend read the folder
// once on its own, and looks at no file of a session for the request. A session added or removed
// on disk is in the very next answer.
TEST(SessionRoutes, TheLibraryIsReadOnceAtStartNotOnItsFirstOpening) {
  // Declared before the backend, so its folder is removed only after the backend object is gone.
  FsCounter counter;
  BackendProcess backend({.env = counter.env()});
  std::vector<std::string> ids;
  const std::int64_t manifest_bytes = seed_library(backend.data_dir(), ids);
  // The library was seeded while the first process ran. Only a new process has to find all of it
  // in its scan at start.
  backend.kill_and_restart();
  ASSERT_TRUE(testing::wait_until(
      [&] {
        for (const json& line : backend.diagnostics_lines())
          // the line of this start: the first one scanned an empty folder
          if (line.value("event", "") == "session_index_scanned" &&
              line["fields"] == json{{"sessions", kLibrarySessions}, {"reason", "start"}})
            return true;
        return false;
      },
      std::chrono::seconds(120)));
  // Without this, a preload that did not take effect would leave all counts at zero and the limits
  // below would pass for nothing.
  ASSERT_GT(counter.read().entries, static_cast<std::uint64_t>(kLibrarySessions)) << "the counter counts";

  // Taken after the restart, since the new process has a new pid. The baselines follow the
  // finished scan, so the scan's own work is not charged to the request.
  const pid_t pid = backend.process().pid();
  const std::int64_t before = bytes_read_by(pid);
  const FsCounter::Counts looked = counter.read();
  HttpResult first = backend.get("/sessions");
  ASSERT_EQ(first.status, 200);
  const FsCounter::Counts after = counter.read();
  EXPECT_LT(bytes_read_by(pid) - before, manifest_bytes / 10) << "of " << manifest_bytes;
  // Nothing per session (there are 10,000 sessions of 2 files): what the request itself needs.
  EXPECT_LT(after.entries - looked.entries, 100u);
  EXPECT_LT(after.status - looked.status, 100u);
  EXPECT_LT(after.opens - looked.opens, 100u);
  json listed = body_of(first);
  ASSERT_EQ(listed["sessions"].size(), ids.size());
  EXPECT_EQ(listed["sessions"][0]["id"], ids.back());

  // Later than every seeded id, so it must come first in the listing. It has a transcript but no
  // manifest, hence the null "meta".
  const std::string added = "20990101-090000";
  write_text(backend.data_dir() / ("transcript-" + added + ".txt"), "[09:00:00] You: hello\n");
  listed = body_of(backend.get("/sessions"));
  ASSERT_EQ(listed["sessions"].size(), ids.size() + 1);
  EXPECT_EQ(listed["sessions"][0]["id"], added);
  EXPECT_EQ(listed["sessions"][0]["meta"], nullptr);

  // Removes the oldest session's transcript and manifest, so the listing now ends with ids[1]. One
  // session added and one removed bring the count back to kLibrarySessions.
  for (const fs::path& file : session_files(backend.data_dir(), ids.front())) fs::remove(file);
  listed = body_of(backend.get("/sessions"));
  ASSERT_EQ(listed["sessions"].size(), ids.size());
  EXPECT_EQ(listed["sessions"].back()["id"], ids[1]);
  EXPECT_EQ(listed["storage"]["sessions"], kLibrarySessions);
}

TEST(SessionRoutes, PeopleAndSpeakerNames) {
  StoreFile store_file;
  std::string dana_id;
  {
    auto store = store_file.open();
    // 0.125 is exact in binary and prints as such, which lets the check on the /people body search
    // for it as text.
    store->set_session_speakers(A, {{"Speaker 1", {0.125, 0.25, 0.5}}, {"Speaker 2", {0.75, 0.5, 0.25}}});
    dana_id = store->enroll_voice("dana", {0.5, 0.5, 0.5}).profile_id;
  }
  BackendProcess backend(store_file.backend());
  fs::path data = backend.data_dir();
  write_text(data / ("transcript-" + A + ".txt"), "[09:00:00] Speaker 1: hi\n");
  write_manifest(
      data, A,
      json{{"id", A}, {"speaker_suggestions", {{"Speaker 1", {{"name", "x"}}}, {"Speaker 2", {{"name", "y"}}}}}});

  // Names are trimmed, and one that is blank counts as not given: Alex is enrolled and Speaker 2
  // gets no name.
  json named = body_of(
      backend.post("/sessions/" + A + "/speakers", json{{"names", {{"Speaker 1", " Alex "}, {"Speaker 2", "  "}}}}));
  EXPECT_EQ(named["enrolled"], 1);
  EXPECT_EQ(named["speaker_names"], json::parse(R"({"Speaker 1": "Alex"})"));
  json m = *read_manifest(data, A);
  EXPECT_EQ(m["speaker_enrolled"], json::parse(R"({"Speaker 1": "Alex"})"));
  // Naming Speaker 1 settles its suggestion. Speaker 2 is still unnamed, so its suggestion stays.
  EXPECT_EQ(m["speaker_suggestions"].size(), 1u);
  EXPECT_TRUE(m["speaker_suggestions"].contains("Speaker 2"));
  // Sending the same name again must not enrol the same voice twice, or the sample count checked
  // below would grow with each save.
  EXPECT_EQ(body_of(backend.post("/sessions/" + A + "/speakers", json{{"names", {{"Speaker 1", "Alex"}}}}))["enrolled"],
            0);

  HttpResult people = backend.get("/people");
  json list = body_of(people)["people"];
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["name"], "Alex");
  EXPECT_EQ(list[1]["name"], "dana");
  EXPECT_EQ(list[0]["samples"], 1);
  for (const auto& p : list) {
    std::vector<std::string> keys;
    for (const auto& [k, _] : p.items()) keys.push_back(k);
    // The exact list of keys, so an additional field, such as the voice vector, would fail here.
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "samples", "updated_at"}));
  }
  EXPECT_EQ(people.body.find("0.125"), std::string::npos);
  std::string alex_id = list[0]["id"];

  // Renaming onto another person's name is a conflict and does not merge the two; merging has its
  // own route.
  HttpResult taken = backend.post("/people/" + alex_id + "/rename", json{{"name", "dana"}});
  EXPECT_EQ(taken.status, 409) << taken.body;
  HttpResult self = backend.post("/people/merge", json{{"keep_id", alex_id}, {"drop_id", alex_id}});
  EXPECT_EQ(self.status, 400);
  EXPECT_EQ(detail(self), quoted("cannot merge a profile into itself"));
  json merged = body_of(backend.post("/people/merge", json{{"keep_id", dana_id}, {"drop_id", alex_id}}));
  // One sample from each profile. The profile under keep_id survives, and the dropped id is
  // unknown from then on.
  EXPECT_EQ(merged["samples"], 2);
  HttpResult gone = backend.request("DELETE", "/people/" + alex_id);
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(detail(gone), quoted("no such person"));
  EXPECT_EQ(backend.request("DELETE", "/people/" + dana_id).status, 200);

  // Clearing the name forgets the enrolment.
  backend.post("/sessions/" + A + "/speakers", json{{"names", json::object()}});
  // Both profiles are gone by now, so clearing has to work without them. The keys must disappear
  // from the manifest, not remain as empty objects.
  json cleared = *read_manifest(data, A);
  EXPECT_FALSE(cleared.contains("speaker_names"));
  EXPECT_FALSE(cleared.contains("speaker_enrolled"));
}

}  // namespace
}  // namespace brelvo
