/*
 * Runs combine, split and audio merge on real files in temporary folders, then reads the samples,
 * transcripts and manifests back. The two fixtures and put_block return the samples they wrote, so
 * the tests can show that no audio is lost, doubled or put in the wrong order. Operations can be
 * given a fixed time and a hook that is called at their changes on disk. The interruption tests
 * throw from that hook at each step in turn, and expect a repeated request or
 * settle_pending_operations to leave the same folder as an undisturbed run.
 */
#include "audio/block_recorder.h"
#include "common/clock.h"
#include "session_fixture.h"
#include "sessions/session_audio.h"
#include "sessions/session_edit.h"
#include "sessions/session_files.h"
#include "sessions/session_steps.h"

#include <gtest/gtest.h>

#include <ctime>

namespace brelvo {
namespace {

using testing::block_file;
using testing::folder_snapshot;
using testing::joined;
using testing::known_samples;
using testing::put_block;
using testing::read_text;
using testing::samples_of;
using testing::TempDir;
using testing::write_text;

// A fixed time makes saved_at predictable and lets the manifests of two runs be compared as equal.
// The empty second member is the step hook.
const SessionOpOptions kAt{std::chrono::system_clock::from_time_t(1714550400), {}};

// T is the earlier of the two ids, and a combine keeps the earliest one, so T is the target and S
// the source throughout.
const std::string T = "20240501-090000";
const std::string S = "20240501-091000";

std::vector<std::string> file_names(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.is_regular_file()) out.push_back(e.path().filename().string());
  // directory_iterator gives no fixed order, so the names are sorted before they are compared.
  std::sort(out.begin(), out.end());
  return out;
}

template <class E>
std::string refusal(const std::function<void()>& f) {
  // Only E is caught. An exception of another type leaves the function and fails the test, and a
  // call that throws nothing yields a text that equals no expected message.
  try {
    f();
  } catch (const E& e) {
    return e.what();
  }
  return "(no refusal)";
}

// Two pieces of one meeting: the target with blocks you and you-2, the later one with you and
// others; the last line of the first and the first of the second are one utterance cut in two.
struct TwoPieces {
  // Declared before data, which is built from it, and kept as a member so that the folder lasts as
  // long as the fixture.
  TempDir dir;
  fs::path data = dir / "out";
  std::vector<std::int16_t> a, b, c, d;
  TwoPieces() {
    // Each block has its own length and its own second argument to known_samples, so a swapped or
    // misplaced block shows up in the comparison.
    a = put_block(data, T, "you", known_samples(1600, 1));
    b = put_block(data, T, "you-2", known_samples(800, 2));
    c = put_block(data, S, "you", known_samples(1200, 3));
    d = put_block(data, S, "others", known_samples(400, 4));
    write_text(data / ("transcript-" + T + ".txt"),
               "[09:00:00] You: hello there\n[09:09:58] Others: so the plan is\n\n");
    write_text(data / ("transcript-" + S + ".txt"), "[09:09:59] Others: so the plan is to ship\n[09:10:05] You: ok\n");
    write_manifest(data, T,
                   json{{"id", T},
                        {"duration_seconds", 12.3},
                        {"words_total", 3},
                        {"turns", {{"total", 2}, {"by_speaker", {{"You", 1}, {"Others", 1}}}}},
                        {"summary", {{"text", "old"}}},
                        {"label", "Standup"}});
    // suppressed_echo_lines stands in this manifest alone, so the sum has to take a missing figure
    // as zero: 0 + 2 = 2.
    write_manifest(data, S,
                   json{{"id", S},
                        {"duration_seconds", 20.1},
                        {"words_total", 4},
                        {"suppressed_echo_lines", 2},
                        {"turns", {{"total", 2}, {"by_speaker", {{"You", 1}, {"Others", 1}}}}}});
  }
};

TEST(Combine, RenumbersBlocksJoinsAtTheSeamAndSumsTheFigures) {
  TwoPieces f;
  // The ids are out of order and S is given twice; the result is the same as for T and S.
  CombineResult r = combine_sessions(f.data, {S, T, S}, false, kAt);
  EXPECT_EQ(r.id, T);
  EXPECT_EQ(r.combined_from, std::vector<std::string>{S});
  // The target has no others track, so that block keeps its track name. It already has you and
  // you-2, so the source's you becomes you-3.
  EXPECT_EQ(r.audio_moved, (std::vector<std::string>{block_file(T, "others"), block_file(T, "you-3")}));
  EXPECT_FALSE(r.audio_merged);
  // The target's last line, at 09:09:58, is the beginning of the source's first, one second later.
  // The longer text stays, with its own stamp, and the blank line at the end of the target is
  // gone.
  EXPECT_EQ(read_text(f.data / ("transcript-" + T + ".txt")),
            "[09:00:00] You: hello there\n[09:09:59] Others: so the plan is to ship\n[09:10:05] You: ok\n");
  EXPECT_EQ(samples_of(f.data / block_file(T, "you-3")), f.c);
  EXPECT_EQ(samples_of(f.data / block_file(T, "others")), f.d);
  json m = *read_manifest(f.data, T);
  // Compared as written text, so a floating-point tail from 12.3 + 20.1 would show.
  EXPECT_EQ(dumps_compact(m["duration_seconds"]), "32.4");
  EXPECT_EQ(dumps_compact(m["words_total"]), "7");
  EXPECT_EQ(m["suppressed_echo_lines"], 2);
  // The stored figures are added, not counted again from the joined text: 2 + 2 gives 4 turns,
  // although the seam leaves three lines.
  EXPECT_EQ(m["turns"], json::parse(R"({"total": 4, "by_speaker": {"You": 2, "Others": 2}})"));
  EXPECT_FALSE(m.contains("summary"));
  EXPECT_EQ(m["label"], "Standup");
  EXPECT_EQ(m["combined_from"], json::array({S}));
  EXPECT_EQ(m["transcript"], "transcript-" + T + ".txt");
  EXPECT_EQ(m["saved_at"], local_iso(*kAt.now));
  EXPECT_EQ(m["recordings"], json::array({block_file(T, "others"), block_file(T, "you"), block_file(T, "you-2"),
                                          block_file(T, "you-3")}));
  EXPECT_TRUE(session_files(f.data, S).empty());
  // Nothing staged is left behind.
  for (const auto& name : file_names(f.data)) EXPECT_TRUE(name.find(T) != std::string::npos) << name;
  // Four audio blocks, one transcript and one manifest.
  EXPECT_EQ(file_names(f.data).size(), 6u);
}

TEST(Combine, WithMergeAudioEachTrackIsOneBlockOfTheJoinedSamples) {
  TwoPieces f;
  CombineResult r = combine_sessions(f.data, {T, S}, true, kAt);
  EXPECT_TRUE(r.audio_merged);
  std::int64_t frames = 0;
  auto you = testing::read_audio_file(f.data / block_file(T, "you"), &frames);
  EXPECT_EQ(frames, 1600 + 800 + 1200);
  // The order matters: the target's you, then its you-2, then the source's you.
  EXPECT_EQ(you, joined({f.a, f.b, f.c}));
  EXPECT_EQ(samples_of(f.data / block_file(T, "others")), f.d);
  EXPECT_EQ(read_manifest(f.data, T)->at("recordings"), json::array({block_file(T, "others"), block_file(T, "you")}));
  EXPECT_EQ(file_names(f.data), (std::vector<std::string>{block_file(T, "others"), block_file(T, "you"),
                                                          "session-" + T + ".json", "transcript-" + T + ".txt"}));
}

TEST(Combine, Refusals) {
  TwoPieces f;
  struct Case {
    std::vector<std::string> ids;
    std::string message;
  } cases[] = {
      {{T}, "need at least two distinct sessions to combine"},
      {{T, T}, "need at least two distinct sessions to combine"},
      {{T, "20240501-100000"}, "no files found for session 20240501-100000"},
  };
  // A repeated id counts once, so {T, T} is refused just like a single session.
  for (const auto& c : cases)
    EXPECT_EQ(refusal<SessionEditError>([&] { combine_sessions(f.data, c.ids, false); }), c.message);
  EXPECT_EQ(refusal<BadSessionId>([&] { combine_sessions(f.data, {T, "abc"}, false); }), "invalid session id: 'abc'");
  // A name the plan needs is taken by something that is no block (a folder): nothing moves.
  fs::create_directory(f.data / block_file(T, "others"));
  // Taken after the folder was put in the way, so an equal snapshot afterwards shows that the
  // clash is found before the first change.
  auto taken = folder_snapshot(f.data);
  EXPECT_NE(refusal<SessionFileClash>([&] {
              combine_sessions(f.data, {T, S}, false);
            }).find(block_file(T, "others")),
            std::string::npos);
  EXPECT_EQ(folder_snapshot(f.data), taken);
}

TEST(Combine, ASourceCombinedBeforeIsNotAddedAgain) {
  TwoPieces f;
  CombineResult first = combine_sessions(f.data, {T, S}, false, kAt);
  auto after = folder_snapshot(f.data);
  // S has no files any more, which for an unknown session is a refusal. T already lists it under
  // combined_from, so the repeat succeeds with the same answer and changes nothing.
  CombineResult again = combine_sessions(f.data, {T, S}, false, kAt);
  EXPECT_EQ(folder_snapshot(f.data), after);
  EXPECT_EQ(again.combined_from, first.combined_from);
}

TEST(Seam, OnlyOneUtteranceCutInTwoIsJoined) {
  struct Case {
    std::string first, second, joined;
  } cases[] = {
      // the second extends the first: the longer one is kept
      {"[09:00:10] You: so the plan", "[09:00:11] You: so the plan is set", "[09:00:11] You: so the plan is set"},
      // the first is the longer one
      {"[09:00:10] You: so the plan is set", "[09:00:12] You: So the plan", "[09:00:10] You: so the plan is set"},
      // equal but for letter case: one line
      {"[09:00:10] You: Hello", "[09:00:11] You: hello", "[09:00:10] You: Hello"},
      // 3 seconds apart
      {"[09:00:10] You: hello", "[09:00:13] You: hello", "[09:00:10] You: hello\n[09:00:13] You: hello"},
      // other speaker
      {"[09:00:10] You: hello", "[09:00:11] Others: hello", "[09:00:10] You: hello\n[09:00:11] Others: hello"},
      // a verbatim line at the seam
      {"[09:00:10] You: hello", "hello", "[09:00:10] You: hello\nhello"},
      // not a prefix
      {"[09:00:10] You: hello there", "[09:00:11] You: hello world",
       "[09:00:10] You: hello there\n[09:00:11] You: hello world"},
      // empty texts are never one utterance
      {"[09:00:10] You:", "[09:00:11] You:", "[09:00:10] You:\n[09:00:11] You:"},
  };
  // A seam lies between the last line of one chunk and the first of the next. Two seconds apart
  // still joins (09:00:10 and 09:00:12), three does not. The speaker must match and one text must
  // begin with the other, ignoring case; equal texts keep the first line.
  for (const auto& c : cases) EXPECT_EQ(join_transcript_chunks({c.first, c.second}), c.joined) << c.second;
  // Lines that are not adjacent across a seam stay apart.
  EXPECT_EQ(join_transcript_chunks({"[09:00:10] You: hi\n[09:00:11] Others: yes", "[09:00:12] You: hi"}),
            "[09:00:10] You: hi\n[09:00:11] Others: yes\n[09:00:12] You: hi");
}

// One recording of two meetings: lines at 09:00:05 and 09:00:35, one 40 s block of audio.
struct TwoMeetings {
  TempDir dir;
  fs::path data = dir / "out";
  std::vector<std::int16_t> you;
  explicit TwoMeetings(std::string transcript = "[09:00:05] You: first meeting\n[09:00:35] Others: second meeting\n") {
    // 640000 samples at 16000 a second are 40 seconds. No start time is noted for the block, so
    // the clock of the first transcript line counts as its beginning.
    you = put_block(data, T, "you", known_samples(640000, 9));
    write_text(data / ("transcript-" + T + ".txt"), transcript);
    write_manifest(data, T, json{{"id", T}, {"duration_seconds", 40.0}, {"summary", {{"text", "s"}}}});
  }
};

TEST(Split, TheAudioIsCutFromTheFirstLinesClock) {
  TwoMeetings f;
  // The split point is in seconds since midnight, here 09:00:30, and it also gives the new session
  // its id.
  SplitResult r = split_session(f.data, T, 9 * 3600 + 30, kAt);
  EXPECT_EQ(r.new_id, "20240501-090030");
  EXPECT_TRUE(r.audio_split);
  EXPECT_EQ(r.first_turns, 1);
  EXPECT_EQ(r.second_turns, 1);
  std::int64_t kept = 0, moved = 0;
  auto head = testing::read_audio_file(f.data / block_file(T, "you"), &kept);
  auto tail = testing::read_audio_file(f.data / block_file(r.new_id, "you"), &moved);
  // From the first line at 09:00:05 to the cut are 25 seconds, and 25 * 16000 = 400000. Counting
  // from the 09:00:00 in the id would give 480000.
  EXPECT_EQ(kept, 400000);
  EXPECT_EQ(moved, 240000);
  EXPECT_EQ(joined({head, tail}), f.you);
  EXPECT_EQ(read_text(f.data / ("transcript-" + T + ".txt")), "[09:00:05] You: first meeting\n");
  EXPECT_EQ(read_text(f.data / ("transcript-" + r.new_id + ".txt")), "[09:00:35] Others: second meeting\n");
  json first = *read_manifest(f.data, T), second = *read_manifest(f.data, r.new_id);
  // The two durations follow the audio, 25 and 15 of the 40 seconds, and are compared as text to
  // pin the one decimal.
  EXPECT_EQ(dumps_compact(first["duration_seconds"]), "25.0");
  EXPECT_EQ(dumps_compact(second["duration_seconds"]), "15.0");
  EXPECT_FALSE(first.contains("summary"));
  EXPECT_EQ(second["split_from"], T);
  EXPECT_EQ(second["started_at"], "2024-05-01T09:00:30");
  EXPECT_EQ(second["recordings"], json::array({block_file(r.new_id, "you")}));
  EXPECT_EQ(first["recordings"], json::array({block_file(T, "you")}));
}

TEST(Split, BlocksAroundTheCut) {
  // Two 10 s blocks per track starting at the first line (09:00:00).
  struct Case {
    int cut_seconds;
    std::vector<std::pair<std::string, std::size_t>> kept, moved;  // track, frames
  } cases[] = {
      {15, {{"you", 160000}, {"you-2", 80000}}, {{"you", 80000}}},
      {10, {{"you", 160000}}, {{"you", 160000}}},
      {5, {{"you", 80000}}, {{"you", 80000}, {"you-2", 160000}}},
      {25, {{"you", 160000}, {"you-2", 160000}}, {}},
  };
  for (const auto& c : cases) {
    TempDir dir;
    fs::path data = dir / "out";
    auto one = put_block(data, T, "you", known_samples(160000, 1));
    auto two = put_block(data, T, "you-2", known_samples(160000, 2));
    char second_line[32];
    std::snprintf(second_line, sizeof second_line, "[09:00:%02d] You: b\n", c.cut_seconds);
    // The second line is stamped exactly at the cut; a line at the split point belongs to the
    // second half, so there is something to move in each case.
    write_text(data / ("transcript-" + T + ".txt"), std::string("[09:00:00] You: a\n") + second_line);
    SplitResult r = split_session(data, T, 9 * 3600 + c.cut_seconds);
    std::vector<std::pair<std::string, std::size_t>> kept, moved;
    std::vector<std::int16_t> all;
    for (const auto& e : list_sessions(data)) {
      for (const auto& a : e.audio) {
        auto s = samples_of(data / a.filename);
        (e.id == T ? kept : moved).emplace_back(a.track, s.size());
      }
    }
    // The kept session before the new one, and you before you-2, is the order of time, so the
    // pieces laid end to end must equal the original two blocks.
    for (const auto& id : {T, r.new_id})
      for (const auto& track : {"you", "you-2"})
        if (fs::exists(data / block_file(id, track))) {
          auto s = samples_of(data / block_file(id, track));
          all.insert(all.end(), s.begin(), s.end());
        }
    EXPECT_EQ(kept, c.kept) << c.cut_seconds;
    EXPECT_EQ(moved, c.moved) << c.cut_seconds;
    EXPECT_EQ(all, joined({one, two})) << c.cut_seconds;
  }
}

TEST(Split, SpeakersAreRenumberedPerHalfWithTheirNames) {
  TempDir dir;
  fs::path data = dir / "out";
  write_text(data / ("transcript-" + T + ".txt"),
             "[09:00:00] Speaker 1: a b\n[09:00:10] Speaker 3: c\n[09:00:20] You: d\n"
             "[09:00:30] Speaker 5: e f g\n[09:00:40]   Speaker 3 : h\n");
  write_manifest(
      data, T,
      json{{"id", T},
           {"speaker_names", {{"Speaker 1", "Ann"}, {"Speaker 3", "Bob"}, {"Speaker 5", "Cy"}, {"You", "Me"}}}});
  // The cut at 09:00:25 falls between the third and fourth lines. Each half numbers its speakers
  // from 1 in the order they first speak, so Speaker 3 becomes Speaker 2 in both.
  SplitResult r = split_session(data, T, 9 * 3600 + 25, kAt);
  EXPECT_EQ(read_text(data / ("transcript-" + T + ".txt")),
            "[09:00:00] Speaker 1: a b\n[09:00:10] Speaker 2: c\n[09:00:20] You: d\n");
  EXPECT_EQ(read_text(data / ("transcript-" + r.new_id + ".txt")),
            "[09:00:30] Speaker 1: e f g\n[09:00:40] Speaker 2: h\n");
  json first = *read_manifest(data, T), second = *read_manifest(data, r.new_id);
  // The names follow the new numbers, so Bob is Speaker 2 in each half. The name given to "You" is
  // not carried over.
  EXPECT_EQ(first["speaker_names"], json::parse(R"({"Speaker 1": "Ann", "Speaker 2": "Bob"})"));
  EXPECT_EQ(second["speaker_names"], json::parse(R"({"Speaker 1": "Cy", "Speaker 2": "Bob"})"));
  EXPECT_EQ(first["turns"], json::parse(R"({"total": 3, "by_speaker": {"Speaker 1": 1, "Speaker 2": 1, "You": 1}})"));
  // Labels are not counted as words: a, b, c and d make 4, and so do e, f, g and h.
  EXPECT_EQ(first["words_total"], 4);
  EXPECT_EQ(second["words_total"], 4);
  // The original manifest has no duration and there is no audio, so none is made up.
  EXPECT_FALSE(second.contains("duration_seconds"));
}

TEST(Split, VerbatimLinesStayWithTheMeetingTheyFollow) {
  struct Case {
    std::string transcript, first, second;
  } cases[] = {
      {"a note\n[09:00:05] You: one\nmore of one\n[09:00:40] You: two\nmore of two\n",
       "a note\n[09:00:05] You: one\nmore of one\n", "[09:00:40] You: two\nmore of two\n"},
      // a verbatim line before any line of the second half stays in the first
      {"[09:00:05] You: one\n[09:00:40] You: two\n[09:00:06] You: late\nend\n",
       "[09:00:05] You: one\n[09:00:06] You: late\n", "[09:00:40] You: two\nend\n"},
  };
  // Stamped lines go by their own clock, wherever they stand. A line without a stamp goes to the
  // second half once any line of that half has been seen: "end" follows the 09:00:06 line but
  // moves, because the 09:00:40 line came before it.
  for (const auto& c : cases) {
    TempDir dir;
    fs::path data = dir / "out";
    write_text(data / ("transcript-" + T + ".txt"), c.transcript);
    SplitResult r = split_session(data, T, 9 * 3600 + 30);
    EXPECT_EQ(read_text(data / ("transcript-" + T + ".txt")), c.first);
    EXPECT_EQ(read_text(data / ("transcript-" + r.new_id + ".txt")), c.second);
  }
}

TEST(Split, RefusalsAndATakenId) {
  TwoMeetings f;
  // 9 * 3600 is 09:00:00, the start named by the id itself, and the split point has to be later
  // than that.
  EXPECT_EQ(refusal<SessionEditError>([&] { split_session(f.data, T, 9 * 3600); }),
            "split point must be after the session start");
  // 09:00:50 is past the last line at 09:00:35 and past the audio, which runs from 09:00:05 to
  // 09:00:45.
  EXPECT_EQ(refusal<SessionEditError>([&] { split_session(f.data, T, 9 * 3600 + 50); }),
            "nothing falls after the split point");
  EXPECT_EQ(refusal<SessionEditError>([&] { split_session(f.data, "20240501-100000", 40000); }),
            "no files found for session 20240501-100000");
  EXPECT_EQ(refusal<BadSessionId>([&] { split_session(f.data, "abc", 40000); }), "invalid session id: 'abc'");
  {
    TempDir dir;
    // These stamped lines have no label and there is no manifest, so the second one does not count
    // as something to move. The microphone-only test below splits such lines, with a manifest
    // whose line_labels list is empty.
    write_text(dir / "out" / ("transcript-" + T + ".txt"), "[09:00:05] first meeting\n[09:00:35] second\n");
    EXPECT_EQ(refusal<SessionEditError>([&] { split_session(dir / "out", T, 9 * 3600 + 30); }),
              "nothing falls after the split point");
  }
  // A session that has only its manifest is not listed, yet its id is taken.
  write_manifest(f.data, "20240501-090030", json{{"id", "20240501-090030"}});
  // The id for 09:00:30 is taken, so the next free second is used.
  EXPECT_EQ(split_session(f.data, T, 9 * 3600 + 30).new_id, "20240501-090031");
}

TEST(MergeAudio, JoinsTracksWithSeveralBlocksOnly) {
  TwoPieces f;
  // Each track of S has a single block. That is no refusal: the answer says that nothing was
  // merged and still lists the recordings.
  MergeAudioResult none = merge_session_audio(f.data, S, kAt);
  EXPECT_FALSE(none.audio_merged);
  EXPECT_TRUE(none.merged_tracks.empty());
  EXPECT_EQ(none.recordings, (std::vector<std::string>{block_file(S, "others"), block_file(S, "you")}));
  MergeAudioResult r = merge_session_audio(f.data, T, kAt);
  EXPECT_TRUE(r.audio_merged);
  EXPECT_EQ(r.merged_tracks, std::vector<std::string>{"you"});
  EXPECT_EQ(r.recordings, std::vector<std::string>{block_file(T, "you")});
  EXPECT_EQ(samples_of(f.data / block_file(T, "you")), joined({f.a, f.b}));
  // The joined samples take the name of the first block, and the later block is removed.
  EXPECT_FALSE(fs::exists(f.data / block_file(T, "you-2")));
  EXPECT_EQ(read_manifest(f.data, T)->at("recordings"), json::array({block_file(T, "you")}));
  EXPECT_EQ(refusal<SessionEditError>([&] { merge_session_audio(f.data, "20240501-100000"); }),
            "no files found for session 20240501-100000");
}

// Stops the operation at its n-th change on disk, as a refused rename, a full disk or a kill would.
struct StopAt {
  // Counted from 1. With -1 the hook never throws and only counts, since seen starts at 0 and
  // grows.
  int n;
  int seen = 0;
  int journal_at = 0;  // the change that wrote the plan
  FileStepHook hook() {
    // The hook holds a pointer to this object, so the StopAt must outlive the operation it is
    // given to.
    return [this](std::string_view what, const fs::path& path) {
      ++seen;
      // Steps after this one run with the plan already on disk, which is what the start-up check
      // relies on.
      if (what == "write" && path.filename().string().ends_with(".journal")) journal_at = seen;
      if (seen == n) throw FileError("stopped at step " + std::to_string(n) + " (" + std::string(what) + ")");
    };
  }
};

// For every step n: the operation stops at n, then the same request runs again; the folder must
// end exactly as after one clean run, with the clean run's answer.
template <class Setup, class Run>
void every_stop_then_again(Setup setup, Run run) {
  TempDir clean_dir;
  fs::path clean = clean_dir / "out";
  setup(clean);
  // The clean run is also the measuring run: it finds how many steps there are and which of them
  // writes the plan.
  StopAt counter{-1};
  json clean_result = run(clean, counter.hook());
  auto expected = folder_snapshot(clean);
  // Guards the loops below. With no steps counted or no plan seen they would run over nothing, or
  // over the wrong range, and still pass.
  ASSERT_GT(counter.seen, 3);
  ASSERT_GT(counter.journal_at, 0);
  auto stopped_at = [&](int n, const fs::path& data) {
    // A fresh folder for each step, so that one stop cannot affect the next.
    setup(data);
    StopAt stop{n};
    EXPECT_THROW(run(data, stop.hook()), FileError) << "step " << n;
  };
  for (int n = 1; n <= counter.seen; ++n) {
    TempDir dir;
    fs::path data = dir / "out";
    stopped_at(n, data);
    // The empty hook lets this run go to its end. Depending on n it finds an untouched folder, a
    // written plan or a half-finished change, and must give the same answer for each.
    json again = run(data, {});
    EXPECT_EQ(again, clean_result) << "step " << n;
    EXPECT_EQ(folder_snapshot(data), expected) << "step " << n;
    // A manifest cut off in the middle of a write would fail to parse here.
    for (const auto& [name, text] : folder_snapshot(data)) {
      if (name.ends_with(".json")) {
        EXPECT_NO_THROW(parse_json(text)) << name;
      }
    }
  }
  // A plan written before the stop is finished at start-up too, before any request.
  for (int n = counter.journal_at + 1; n <= counter.seen; ++n) {
    TempDir dir;
    fs::path data = dir / "out";
    stopped_at(n, data);
    // Exactly one operation is found pending and finished, without the request being made again.
    EXPECT_EQ(settle_pending_operations(data, std::nullopt).size(), 1u);
    EXPECT_EQ(folder_snapshot(data), expected) << "settled after step " << n;
  }
}

TEST(Interrupted, CombineEndsAsOneCleanRun) {
  auto setup = [](const fs::path& data) {
    TwoPieces f;
    fs::create_directories(data);
    // TwoPieces always writes into its own temporary folder, which goes away with f, so its files
    // are copied to the folder under test.
    for (const auto& e : fs::directory_iterator(f.data)) fs::copy_file(e.path(), data / e.path().filename());
  };
  every_stop_then_again(setup, [](const fs::path& data, FileStepHook hook) {
    // The time must be the fixed one here: saved_at goes into the manifest, and the snapshots of
    // separate runs are compared.
    return combine_sessions(data, {T, S}, true, SessionOpOptions{kAt.now, std::move(hook)}).to_json();
  });
}

TEST(Interrupted, SplitEndsAsOneCleanRun) {
  auto setup = [](const fs::path& data) {
    fs::create_directories(data);
    // The cut at 09:00:20 is 15 seconds after the first line. It falls inside the 20 second you
    // block and the 30 second others block, while you-2 lies wholly after it, so the steps include
    // both cutting and moving.
    put_block(data, T, "you", known_samples(320000, 1));
    put_block(data, T, "you-2", known_samples(160000, 2));
    put_block(data, T, "others", known_samples(480000, 3));
    write_text(data / ("transcript-" + T + ".txt"), "[09:00:05] Speaker 2: one\n[09:00:25] Speaker 4: two\n");
    write_manifest(data, T, json{{"id", T}, {"duration_seconds", 30.0}, {"speaker_names", {{"Speaker 4", "Dee"}}}});
  };
  every_stop_then_again(setup, [](const fs::path& data, FileStepHook hook) {
    return split_session(data, T, 9 * 3600 + 20, SessionOpOptions{kAt.now, std::move(hook)}).to_json();
  });
}

TEST(Interrupted, MergeAudioEndsAsOneCleanRun) {
  auto setup = [](const fs::path& data) {
    fs::create_directories(data);
    put_block(data, T, "you", known_samples(16000, 1));
    put_block(data, T, "you-2", known_samples(8000, 2));
    put_block(data, T, "you-3", known_samples(4000, 3));
    // There is no transcript; merging audio does not need one.
    write_manifest(data, T, json{{"id", T}});
  };
  every_stop_then_again(setup, [](const fs::path& data, FileStepHook hook) {
    return merge_session_audio(data, T, SessionOpOptions{kAt.now, std::move(hook)}).to_json();
  });
}

// Epoch seconds of the local time hh:mm:ss on 2024-05-01, the day of T and S.
double local_epoch(int hh, int mm, double ss) {
  std::tm tm{};
  // tm counts years from 1900 and months from 0, so 124 and 4 are May 2024.
  tm.tm_year = 124;
  tm.tm_mon = 4;
  tm.tm_mday = 1;
  tm.tm_hour = hh;
  tm.tm_min = mm;
  // A negative value makes mktime work out itself whether daylight saving time applies on that
  // day.
  tm.tm_isdst = -1;
  // tm holds whole seconds only, so ss is added afterwards and may carry a fraction.
  return static_cast<double>(std::mktime(&tm)) + ss;
}

// A block as the recorder writes it: with the wall-clock time of its first sample noted.
std::vector<std::int16_t> put_noted_block(const fs::path& dir, const std::string& id, const std::string& track,
                                          const std::vector<std::int16_t>& samples, double first_sample_epoch) {
  fs::create_directories(dir);
  auto writer = audio::open_flac_writer(dir / block_file(id, track), 16000);
  // Noted before any sample is written, as the time of the first one.
  writer->set_first_sample_time(first_sample_epoch);
  writer->write(samples.data(), samples.size());
  // Closed here so that the file is complete before a test reads it.
  writer->close();
  return samples;
}

TEST(Split, AfterACombineEachLineTakesTheAudioOfItsOwnBlock) {
  // T's microphone block begins at 09:00:05; S's blocks at 09:10:02 (you) and 09:10:04 (others).
  // Laid end to end they would all fall before any split point in S.
  struct Case {
    double at_seconds;
    std::vector<std::pair<std::string, std::size_t>> kept, moved;  // track, frames
    std::optional<double> moved_you_starts;                        // the moved microphone block's note
  } cases[] = {
      {9 * 3600 + 10 * 60 + 2, {{"you", 48000}}, {{"others", 16000}, {"you", 32000}}, local_epoch(9, 10, 2)},
      {9 * 3600 + 10 * 60 + 3,
       {{"you", 48000}, {"you-2", 16000}},
       {{"others", 16000}, {"you", 16000}},
       local_epoch(9, 10, 3)},
  };
  // S's microphone block starts at 09:10:02 and lasts 2 seconds. A split at 09:10:02 moves it
  // whole; at 09:10:03 it is cut after 16000 samples, the first part staying as you-2. T's own
  // block stays in both cases, and the others block, from 09:10:04, moves in both.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.at_seconds);
    TempDir dir;
    fs::path data = dir / "out";
    auto first = put_noted_block(data, T, "you", known_samples(48000, 1), local_epoch(9, 0, 5));
    auto you = put_noted_block(data, S, "you", known_samples(32000, 2), local_epoch(9, 10, 2));
    auto others = put_noted_block(data, S, "others", known_samples(16000, 3), local_epoch(9, 10, 4));
    write_text(data / ("transcript-" + T + ".txt"), "[09:00:05] You: first meeting\n");
    write_text(data / ("transcript-" + S + ".txt"), "[09:10:02] You: second meeting\n[09:10:04] Others: reply\n");
    combine_sessions(data, {T, S}, false, kAt);
    // The split point is a whole number of seconds in both cases, so the cast loses nothing.
    SplitResult r = split_session(data, T, static_cast<std::int64_t>(c.at_seconds), kAt);
    EXPECT_TRUE(r.audio_split);
    std::vector<std::pair<std::string, std::size_t>> kept, moved;
    std::map<std::string, std::vector<std::int16_t>> samples;
    for (const auto& e : list_sessions(data)) {
      for (const auto& a : e.audio) {
        auto s = samples_of(data / a.filename);
        (e.id == T ? kept : moved).emplace_back(a.track, s.size());
        samples[(e.id == T ? "kept " : "moved ") + a.track] = s;
      }
    }
    // Sorted by track name, so that the comparison does not depend on the order in which blocks
    // are listed.
    std::sort(kept.begin(), kept.end());
    std::sort(moved.begin(), moved.end());
    EXPECT_EQ(kept, c.kept);
    EXPECT_EQ(moved, c.moved);
    EXPECT_EQ(samples["kept you"], first);
    EXPECT_EQ(samples["moved others"], others);
    // In the first case there is no kept you-2. The map then supplies an empty vector, and the
    // moved block alone must equal the original.
    EXPECT_EQ(joined({samples["kept you-2"], samples["moved you"]}), you);
    const FlacInfo info = flac_info(data / block_file(r.new_id, "you"));
    ASSERT_TRUE(info.first_sample_epoch);
    // A block that was cut notes the time of its own first sample, not that of the block it came
    // from; 2 milliseconds of rounding are allowed.
    EXPECT_NEAR(*info.first_sample_epoch, *c.moved_you_starts, 0.002);
  }
}

TEST(Split, AMicrophoneOnlySessionSplitsAtALinesTime) {
  // The recorder writes no label when it records the microphone alone, and lists the labels its
  // lines carry: none. A colon in the words is no speaker.
  TempDir dir;
  fs::path data = dir / "out";
  put_block(data, T, "audio", known_samples(16000 * 50, 5));
  write_text(data / ("transcript-" + T + ".txt"),
             "[09:00:05] Let us review the budget\n[09:00:20] Note: the numbers are final\n"
             "[09:00:40] Thanks everyone\n");
  write_manifest(
      data, T,
      json{{"id", T}, {"line_labels", json::array()}, {"turns", {{"total", 3}, {"by_speaker", {{"unlabeled", 3}}}}}});
  // The split point equals the second line's stamp, so that line opens the new session.
  SplitResult r = split_session(data, T, 9 * 3600 + 20, kAt);
  EXPECT_EQ(r.first_turns, 1);
  EXPECT_EQ(r.second_turns, 2);
  EXPECT_EQ(read_text(data / ("transcript-" + T + ".txt")), "[09:00:05] Let us review the budget\n");
  EXPECT_EQ(read_text(data / ("transcript-" + r.new_id + ".txt")),
            "[09:00:20] Note: the numbers are final\n[09:00:40] Thanks everyone\n");
  const json first = *read_manifest(data, T), second = *read_manifest(data, r.new_id);
  EXPECT_EQ(first["turns"], json::parse(R"({"total": 1, "by_speaker": {"unlabeled": 1}})"));
  EXPECT_EQ(second["turns"], json::parse(R"({"total": 2, "by_speaker": {"unlabeled": 2}})"));
  EXPECT_EQ(second["line_labels"], json::array());
  // "Note:" counts as a word because it is no label: five words in the first line and two in the
  // second.
  EXPECT_EQ(second["words_total"], 7);
  for (const auto& id : {T, r.new_id}) {
    // The label list goes in with the text, and being empty it keeps "Note" from being taken for a
    // speaker.
    EXPECT_EQ(
        transcript_speakers(read_text(data / ("transcript-" + id + ".txt")), line_labels_of(read_manifest(data, id))),
        std::vector<std::string>{});
  }
  // The audio is cut at the line's time as well (the first line's clock is audio time 0).
  std::int64_t kept = 0, moved = 0;
  testing::read_audio_file(data / block_file(T, "audio"), &kept);
  testing::read_audio_file(data / block_file(r.new_id, "audio"), &moved);
  // 09:00:20 is 15 seconds after the first line, which leaves 35 of the 50 seconds for the new
  // session.
  EXPECT_EQ(kept, 15 * 16000);
  EXPECT_EQ(moved, 35 * 16000);
}

TEST(Combine, LabelListsJoinWithTheLabelsOfTheOtherPart) {
  TempDir dir;
  fs::path data = dir / "out";
  write_text(data / ("transcript-" + T + ".txt"), "[09:00:05] Note: first\n");
  write_manifest(data, T, json{{"id", T}, {"line_labels", json::array()}});
  // This part gets no manifest, so its label has to be found in its own lines.
  write_text(data / ("transcript-" + S + ".txt"), "[09:10:05] You: second\n");
  combine_sessions(data, {T, S}, false, kAt);
  const json m = *read_manifest(data, T);
  // The target's empty list and the "You" found in the other part make one list. "Note" stays out
  // of it, and so is still read as words in the combined transcript.
  EXPECT_EQ(m["line_labels"], json::array({"You"}));
  EXPECT_EQ(transcript_speakers(read_text(data / ("transcript-" + T + ".txt")), line_labels_of(m)),
            std::vector<std::string>{"You"});
}

}  // namespace
}  // namespace brelvo
