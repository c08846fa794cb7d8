// Long recordings split into sessions by silence and by block length, with real FLAC blocks, a
// faster clock and fake devices; session ids that never reuse a session's files.
#include "audio/echo_canceller.h"
#include "audio_test_util.h"
#include "recording_test_util.h"
#include "support/require.h"

#include <gmock/gmock.h>

#include <map>

namespace brelvo::recording {
namespace {

using testing::read_text;
using testing::Rig;
using testing::text_for;
using testing::wait_for;
using testing::write_text;

// Returns the spoken text of each transcript line, cut after the first "] ": in "[22:13:20] an
// earlier meeting" the mark is at index 9, so the text starts at 11. A missing file gives an empty
// list, so a test can poll before the file exists. Each line must hold the mark.
std::vector<std::string> transcript_texts(const fs::path& file) {
  std::vector<std::string> out;
  if (!fs::exists(file)) return out;
  const std::string text = read_text(file);
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    // Without a final newline `end` is npos and the length becomes a huge number, which substr
    // cuts to the rest of the text. With one, `start` ends at text.size(), so no empty last line
    // is added.
    const std::string line = text.substr(start, end - start);
    out.push_back(line.substr(line.find("] ") + 2));
    start = end == std::string::npos ? text.size() : end + 1;
  }
  return out;
}

json manifest(const fs::path& out, const std::string& id) {
  return parse_json(read_text(out / ("session-" + id + ".json")));
}

// Turns recordings on and sets both split limits in seconds. A test picks its kind of split by
// putting the other limit out of reach: saving(2.0, 3600) splits on silence, saving(60, 4.0) on
// block length, and saving(300, 3600) on neither within a short clip.
RecordingOptions saving(double gap, double cap) {
  RecordingOptions o = Rig::options();
  o.save_recordings = true;
  o.silence_gap_s = gap;
  o.max_block_s = cap;
  return o;
}

// The loudest sample tells which tone a block has reached, as the tests compare it with
// code_amplitude of one tone code. The work is done in int because the magnitude of -32768 does
// not fit in 16 bits. An empty block gives 0.
std::int16_t peak_of(const std::vector<std::int16_t>& samples) {
  int peak = 0;
  for (std::int16_t s : samples) peak = std::max(peak, std::abs(static_cast<int>(s)));
  return static_cast<std::int16_t>(peak);
}

TEST(Rollover, ALongSilenceSplitsTheRecordingIntoConsecutiveSessions) {
  Rig::Options ro;
  ro.speed = 2.0;
  Rig rig(ro);
  // The gap is measured on the recorder's clock: the 7 s silence is far past the 2 s gap, the
  // 1 s pauses well short of it.
  rig.audio.device("mic").set_clip(
      {{0.5, 1.5, 21}, {2.5, 3.5, 22}, {4.5, 5.5, 23}, {12.5, 13.5, 24}, {14.5, 15.5, 25}});
  // The 3600 s cap lies far beyond the 15.5 s clip, so a split here can come only from silence.
  const json first = rig.service->start(saving(2.0, 3600));
  const std::string id1 = first["session_id"];
  ASSERT_TRUE(wait_for([&] { return !rig.segments_copy().empty(); }));
  // Five finals cover the speech of both sessions, so the stop that follows has no utterance left
  // to cut short.
  ASSERT_TRUE(wait_for([&] { return rig.stats->finals >= 5; }));
  const StopSummary s = rig.service->stop();
  const std::string id2 = s.session_id;
  // Ids look like 20231114-221322, so comparing them as text compares their times, and the session
  // opened by the split sorts after the one it closed.
  EXPECT_GT(id2, id1);

  const std::vector<SegmentInfo> segments = rig.segments_copy();
  // The handler is called for the session that a split closes. The one still open at the stop
  // comes back as the StopSummary instead, so two sessions give one segment.
  ASSERT_EQ(segments.size(), 1u);
  EXPECT_EQ(segments[0].session_id, id1);
  EXPECT_EQ(segments[0].new_session_id, id2);
  EXPECT_EQ(segments[0].reason, "gap");
  EXPECT_EQ(segments[0].dropped_samples, 0);
  // The hand-off text is the bare lines joined by newlines, without the times that the transcript
  // file puts before them.
  EXPECT_EQ(segments[0].text, text_for(21) + "\n" + text_for(22) + "\n" + text_for(23));

  EXPECT_EQ(transcript_texts(rig.out() / ("transcript-" + id1 + ".txt")),
            (std::vector<std::string>{text_for(21), text_for(22), text_for(23)}));
  EXPECT_EQ(transcript_texts(rig.out() / ("transcript-" + id2 + ".txt")),
            (std::vector<std::string>{text_for(24), text_for(25)}));
  ASSERT_EQ(s.lines.size(), 2u) << "the summary holds the current session's lines";

  const json m1 = manifest(rig.out(), id1);
  const json m2 = manifest(rig.out(), id2);
  EXPECT_EQ(m1["turns"]["total"], 3);
  EXPECT_EQ(m2["turns"]["total"], 2);
  // A manifest lists its own session's files by bare name, while the summary's recording_paths
  // further down hold full paths and cover both sessions, oldest first.
  EXPECT_EQ(m1["recordings"], json({"recording-" + id1 + "-audio.flac"}));
  EXPECT_EQ(m2["recordings"], json({"recording-" + id2 + "-audio.flac"})) << "only the blocks since the split";
  EXPECT_EQ(m1["transcript"], "transcript-" + id1 + ".txt");
  EXPECT_FALSE(m1["duration_seconds"].is_null());
  EXPECT_EQ(s.recording_paths, (std::vector<std::string>{(rig.out() / ("recording-" + id1 + "-audio.flac")).string(),
                                                         (rig.out() / ("recording-" + id2 + "-audio.flac")).string()}));

  std::int64_t frames = 0;
  const auto first_block = testing::read_audio_file(rig.out() / ("recording-" + id1 + "-audio.flac"), &frames);
  EXPECT_EQ(frames, static_cast<std::int64_t>(first_block.size()));
  // Of codes 21, 22 and 23 the last must give the peak, which shows that the first block runs on
  // to the third utterance before the split closes it.
  EXPECT_EQ(peak_of(first_block), testing::code_amplitude(23));
  const auto second_block = testing::read_audio_file(rig.out() / ("recording-" + id2 + "-audio.flac"), &frames);
  EXPECT_EQ(frames, static_cast<std::int64_t>(second_block.size()));
  EXPECT_EQ(peak_of(second_block), testing::code_amplitude(25));
}

TEST(Rollover, TheBlockCapSplitsWithoutLosingOrRepeatingALine) {
  Rig::Options ro;
  ro.speed = 2.0;
  Rig rig(ro);
  std::vector<testing::Tone> tones;
  // Six one-second tones start 2 s apart, from 0.5 s to 10.5 s, with codes 26 to 31. The pauses of
  // 1 s are far below the 60 s gap, so only the 4 s cap can split this clip.
  for (int i = 0; i < 6; ++i) tones.push_back({0.5 + 2.0 * i, 1.5 + 2.0 * i, 26 + i});
  rig.audio.device("mic").set_clip(tones);
  rig.service->start(saving(60, 4.0));
  ASSERT_TRUE(wait_for([&] { return rig.stats->finals >= 6; }));
  // The test asks for at least one split and leaves the exact number open, since where the cap
  // falls among the utterances is not what it checks.
  ASSERT_TRUE(wait_for([&] { return !rig.segments_copy().empty(); }));
  const StopSummary s = rig.service->stop();
  const std::vector<SegmentInfo> segments = rig.segments_copy();
  std::vector<std::string> ids;
  for (const SegmentInfo& info : segments) {
    EXPECT_EQ(info.reason, "cap");
    ids.push_back(info.session_id);
  }
  // The session open at the stop is in no segment, so its id is added by hand. Without it the
  // lines after the last split would look lost.
  ids.push_back(s.session_id);
  std::map<std::string, int> seen;
  int turns = 0;
  for (const std::string& id : ids) {
    // Counting each text across all the sessions' transcripts shows both faults a split could
    // cause: a lost line stays at 0 and one written on both sides of the split reaches 2.
    for (const std::string& text : transcript_texts(rig.out() / ("transcript-" + id + ".txt"))) ++seen[text];
    turns += manifest(rig.out(), id)["turns"]["total"].get<int>();
  }
  for (int i = 0; i < 6; ++i) EXPECT_EQ(seen[text_for(26 + i)], 1) << text_for(26 + i);
  // Looking up a missing text above adds it with count 0, so a lost line fails there. This check
  // catches the opposite case, a text that belongs to none of the six tones.
  EXPECT_EQ(seen.size(), 6u);
  EXPECT_EQ(turns, 6);
  for (const std::string& path : s.recording_paths) {
    std::int64_t frames = 0;
    const auto samples = testing::read_audio_file(path, &frames);
    EXPECT_EQ(frames, static_cast<std::int64_t>(samples.size())) << path;
  }
}

TEST(Rollover, ASessionWithNothingTranscribedGetsAManifestButNoHandlerCall) {
  Rig::Options ro;
  ro.speed = 2.0;
  Rig rig(ro);
  // Code 0 is a sound that the fake decoder turns into no text. The 6.5 s of silence after it,
  // from 2.0 to 8.5, passes the 2 s gap and closes a session that heard speech but has no line.
  rig.audio.device("mic").set_clip({{0.5, 2.0, 0}, {8.5, 10.0, 43}});
  const std::string id1 = rig.service->start(saving(2.0, 3600))["session_id"];
  // No handler call will announce this split, so the test watches the status until the session id
  // changes.
  ASSERT_TRUE(wait_for([&] { return rig.status()["session_id"] != id1; }));
  ASSERT_TRUE(rig.wait_finals(1));
  const StopSummary s = rig.service->stop();
  EXPECT_TRUE(rig.segments_copy().empty());
  const json m1 = manifest(rig.out(), id1);
  EXPECT_EQ(m1["turns"], json::parse(R"({"total": 0, "by_speaker": {}})"));
  // The transcript file is absent rather than empty when a session has no lines, while its
  // manifest is still written with a total of 0.
  EXPECT_FALSE(fs::exists(rig.out() / ("transcript-" + id1 + ".txt")));
  EXPECT_EQ(s.lines.size(), 1u);
}

TEST(Rollover, AFailingSegmentHandlerBecomesTheWarning) {
  Rig::Options ro;
  ro.speed = 2.0;
  Rig rig(ro);
  rig.on_segment = [](const SegmentInfo&) { throw std::runtime_error("queue is full"); };
  // The 7 s between the tones splits the session after code 44, which gives that session a line
  // and so makes the throwing handler run.
  rig.audio.device("mic").set_clip({{0.5, 1.5, 44}, {8.5, 9.5, 45}});
  rig.service->start(saving(2.0, 3600));
  ASSERT_TRUE(wait_for([&] { return rig.status()["warning"] == "segment handler failed: queue is full"; }));
  // The second utterance is decoded after the handler has thrown, so the recorder must have
  // carried on into the new session.
  ASSERT_TRUE(wait_for([&] { return rig.stats->finals >= 2; }));
  const StopSummary s = rig.service->stop();
  EXPECT_EQ(s.warning, "segment handler failed: queue is full");
  // The one line is code 45's. Code 44 belongs to the session that was closed by the split,
  // although its hand-off failed.
  EXPECT_EQ(s.lines.size(), 1u);
}

TEST(SessionIdentity, IdsNeverReuseAnExistingSessionsFiles) {
  // Ids are built from the date and time, so the zone is fixed to make the expected ones the same
  // on any machine. The C library takes up the new TZ value at tzset().
  setenv("TZ", "UTC", 1);
  tzset();
  Rig::Options ro;
  ro.speed = 0;  // a stopped clock: every start happens in the same second
  // This second is 22:13:20 in UTC, so the first id to be tried ends in 221320.
  ro.start_epoch = 1'700'000'000.0;
  Rig rig(ro);
  fs::create_directories(rig.out());
  // Each of the two taken ids has just one file, a transcript for 221320 and a manifest for
  // 221321. Either kind must be enough to rule an id out, which leaves 221322 as the first free
  // one.
  write_text(rig.out() / "transcript-20231114-221320.txt", "[22:13:20] an earlier meeting\n");
  write_text(rig.out() / "session-20231114-221321.json", "{}");
  const std::string first = rig.service->start(Rig::options())["session_id"];
  rig.service->stop();
  // The clock has not moved, but the first session's manifest now occupies 221322, so the search
  // goes one second further.
  const std::string second = rig.service->start(Rig::options())["session_id"];
  rig.service->stop();
  EXPECT_EQ(first, "20231114-221322");
  EXPECT_EQ(second, "20231114-221323") << "two starts in one second get ids a second apart";
  EXPECT_EQ(read_text(rig.out() / "transcript-20231114-221320.txt"), "[22:13:20] an earlier meeting\n");
  EXPECT_EQ(read_text(rig.out() / "session-20231114-221321.json"), "{}");
  EXPECT_TRUE(fs::exists(rig.out() / "session-20231114-221322.json"));
}

TEST(SessionIdentity, NothingIsWrittenWhenNothingIsKept) {
  Rig rig;
  rig.audio.device("mic").set_clip({{0.3, 1.3, 46}});
  RecordingOptions o = Rig::options();
  o.save_transcripts = false;
  o.save_recordings = false;
  const json st = rig.service->start(o);
  EXPECT_TRUE(st["transcript_path"].is_null());
  // The line still reaches the live transcript with both kinds of saving off; what must not happen
  // is any trace of it on disk.
  ASSERT_TRUE(rig.wait_finals(1));
  const StopSummary s = rig.service->stop();
  EXPECT_FALSE(s.transcript_path);
  EXPECT_FALSE(fs::exists(rig.out())) << "no folder, no manifest";
}

TEST(Shutdown, SigtermDuringARecordingKeepsEverythingRecordedSoFar) {
  testing::TempDir dir;
  // The recorder runs in a process of its own because the test needs a real SIGTERM and a real
  // exit status. Its output folder is passed as an argument, and its stdout and stderr are read
  // back while it runs.
  testing::ChildProcess child({{RECORDING_SIGTERM_CHILD, (dir / "out").string()}, {}, {}, {}, dir / "logs"});
  std::string id;
  ASSERT_TRUE(wait_for(
      [&] {
        // The child may not have made the folder at the first polls. With an error_code the
        // iterator then comes out empty instead of throwing, and the wait goes on.
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(dir / "out", ec)) {
          const std::string name = e.path().filename().string();
          if (name.rfind("transcript-", 0) == 0 && transcript_texts(e.path()).size() >= 2) {
            // The prefix "transcript-" is 11 characters and an id such as 20231114-221322 is 15,
            // so this cuts the id out of the file name.
            id = name.substr(11, 15);
            return true;
          }
        }
        return false;
      },
      60))
      << child.stderr_text();
  const fs::path block = dir / "out" / ("recording-" + id + "-audio.flac");
  ASSERT_TRUE(wait_for([&] { return fs::exists(block); }));
  // The open block has taken two seconds of the utterance still being spoken.
  ASSERT_TRUE(wait_for([&] { return child.stdout_text().find("captured to 6 s") != std::string::npos; }, 60))
      << child.stderr_text();
  const auto t0 = std::chrono::steady_clock::now();
  child.signal(SIGTERM);
  // The wait is longer than the 3 s allowed below, so a slow exit is reported as slow. If the
  // child has not ended after 10 s there is no status, and the assert stops before it is read.
  const std::optional<int> status = child.wait(std::chrono::seconds(10));
  ASSERT_TRUE(status) << child.stderr_text();
  // A status of 0 means that the child handled the signal and finished in order; a process killed
  // by it would not report that.
  EXPECT_EQ(*status, 0) << child.stderr_text();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3)) << "inside the desktop program's grace";

  std::int64_t frames = 0;
  const auto samples = testing::read_audio_file(block, &frames);
  EXPECT_GT(frames, 16000 * 3) << "the open block was closed, so its header counts every sample";
  EXPECT_EQ(frames, static_cast<std::int64_t>(samples.size()));
  EXPECT_EQ(peak_of(samples), testing::code_amplitude(3)) << "it holds the utterance still being spoken";
  const json m = manifest(dir / "out", id);
  // Two lines is a lower bound: the utterance cut off by the signal may add a third, and the test
  // accepts either result.
  EXPECT_GE(m["turns"]["total"].get<int>(), 2);
  EXPECT_EQ(m["recordings"], json({"recording-" + id + "-audio.flac"}));
  const std::vector<std::string> lines = transcript_texts(dir / "out" / ("transcript-" + id + ".txt"));
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0], text_for(1));
  EXPECT_EQ(lines[1], text_for(2));
}

TEST(Rollover, ASessionIsMarkedLiveUntilItsManifestIsWritten) {
  Rig rig;
  rig.audio.device("mic").set_clip({{0.5, 1.5, 21}});
  const std::string id = rig.service->start(saving(300, 3600))["session_id"];
  // The marker must be there as soon as start() returns, before any audio has been transcribed, so
  // that a session is never open without it.
  EXPECT_TRUE(fs::exists(rig.out() / (".live-" + id)));
  ASSERT_TRUE(wait_for([&] { return rig.stats->finals >= 1; }));
  const StopSummary summary = rig.service->stop();
  // The message after << is built only when the check fails, so the optional is read only when it
  // holds a warning.
  EXPECT_FALSE(summary.warning) << *summary.warning;
  EXPECT_TRUE(fs::exists(rig.out() / ("session-" + id + ".json")));
  EXPECT_FALSE(fs::exists(rig.out() / (".live-" + id)));
  EXPECT_TRUE(rig.repairs.empty()) << "a clean stop needs no repair";
}

TEST(Rollover, AStopAfterAFailedWriteNamesItAndAsksForTheRepair) {
  // Stands in for the FLAC writer on a full disk: each write throws, while closing succeeds, so
  // the warning can come only from the write.
  struct Failing : audio::BlockWriter {
    void write(const std::int16_t*, std::size_t) override { throw std::runtime_error("No space left on device"); }
    void close() override {}
  };
  Rig::Options ro;
  ro.block_writers = [](const fs::path&) { return std::make_unique<Failing>(); };
  Rig rig(ro);
  rig.audio.device("mic").set_clip({{0.5, 1.5, 21}});
  const std::string id = rig.service->start(saving(300, 3600))["session_id"];
  // A final still arrives although no block can be written, which shows that transcription does
  // not depend on the recording.
  ASSERT_TRUE(wait_for([&] { return rig.stats->finals >= 1; }));
  const StopSummary summary = rig.service->stop();
  ASSERT_TRUE(summary.warning);
  EXPECT_EQ(*summary.warning, "could not write the recording: No space left on device");
  // The repair list is filled by a callback of the rig, so it is read under the rig's mutex.
  std::lock_guard lock(rig.mutex);
  // One request is expected, and it names just the session whose write failed.
  EXPECT_EQ(rig.repairs, std::vector<std::vector<std::string>>{{id}});
}

// The echo canceller's raw captures follow the sessions: after a split on a 0.1 min silence the
// next session's audio goes into captures of its own, never on into the closed session's.
TEST(Rollover, EachSessionsRawCapturesHoldOnlyItsOwnAudio) {
  std::string unavailable;
  try {
    // Building a canceller is the probe: the constructor throws when it cannot be used, and the
    // exception's text becomes the reason given to the macro below.
    audio::EchoCanceller probe;
  } catch (const std::exception& e) {
    unavailable = e.what();
  }
  BRELVO_REQUIRE_COMPONENT(unavailable.empty(), "the echo canceller (libspeexdsp): " + unavailable);
  Rig::Options ro;
  ro.echo = [] { return std::make_unique<audio::EchoCanceller>(); };
  ro.keep_raw_captures = true;  // kept to be read after the stop
  Rig rig(ro);
  testing::FakeDevice& mic = rig.audio.device("mic");
  testing::FakeDevice& system = rig.audio.device("system");
  // Each stream has its own tone code in each session, 61 and 62 before the split, 63 and 64 after
  // it, so a stray sample shows which stream and session it came from.
  mic.set_clip({{0.5, 1.5, 61}});
  system.set_clip({{0.5, 1.5, 62}});
  RecordingOptions o = saving(6.0, 3600);
  o.system_device = std::string("system");
  const std::string id1 = rig.service->start(o)["session_id"];
  ASSERT_TRUE(wait_for([&] { return rig.status()["session_id"] != id1; }));
  const std::string id2 = rig.status()["session_id"];
  // The devices have been delivering frames since the start, so progress is measured from the
  // counts at the split and not from zero.
  const int mic_from = mic.frames_delivered.load();
  const int system_from = system.frames_delivered.load();
  mic.play({{0.3, 1.3, 63}});
  system.play({{0.3, 1.3, 64}});
  // 60 frames are 1.8 s of audio: both tones are over and taken.
  ASSERT_TRUE(wait_for([&] {
    return mic.frames_delivered.load() >= mic_from + 60 && system.frames_delivered.load() >= system_from + 60;
  }));
  rig.service->stop();

  const std::vector<std::pair<std::string, int>> expected = {
      {"aec-" + id1 + "-you.raw", 61},
      {"aec-" + id1 + "-others.raw", 62},
      {"aec-" + id2 + "-you.raw", 63},
      {"aec-" + id2 + "-others.raw", 64},
  };
  for (const auto& [name, code] : expected) {
    // The set of amplitudes must hold exactly the one expected value. Audio from the other session
    // or stream would add a second, and a capture without the tone would lack the first.
    EXPECT_EQ(testing::raw_capture_samples(rig.out() / name), std::set<int>{testing::code_amplitude(code)}) << name;
  }
}

// A final still decoding when the silence splits the session is its own session's line: it
// reaches that session's transcript, manifest and segment hand-off, and none of the next one.
TEST(Rollover, AFinalStillDecodingAtTheSplitLandsInItsOwnSession) {
  auto hold = std::make_shared<audio::StopSignal>();
  Rig::Options ro;
  ro.decoder.hold_finals = hold;
  Rig rig(ro);
  // If an assert returns early, this frees the held decode. It is declared after the rig and so
  // destroyed before it; otherwise the rig would be torn down while a final is still waiting on
  // `hold`.
  testing::ReleaseOnExit release{hold};
  testing::FakeDevice& mic = rig.audio.device("mic");
  mic.set_clip({{0.5, 1.5, 65}});
  const std::string id1 = rig.service->start(saving(6.0, 3600))["session_id"];
  // The final must already be inside the decoder before the silence runs out, or the split would
  // not meet one in progress.
  ASSERT_TRUE(wait_for([&] { return rig.stats->held_finals.load() >= 1; }));
  ASSERT_TRUE(wait_for([&] { return rig.status()["session_id"] != id1; })) << "the split comes while it decodes";
  const std::string id2 = rig.status()["session_id"];
  hold->set();
  ASSERT_TRUE(wait_for([&] { return !rig.segments_copy().empty(); })) << "the closed session is handed over";
  // The second utterance is played after the hand-off, so the new session's line cannot take part
  // in closing the old one.
  mic.play({{0.3, 1.3, 66}});
  ASSERT_TRUE(wait_for([&] {
    const std::vector<json> lines = rig.finals();
    // The line is found by its text, so the result does not depend on whether the first session's
    // line is still in the list.
    return std::any_of(lines.begin(), lines.end(), [](const json& l) { return l["text"] == text_for(66); });
  }));
  const StopSummary s = rig.service->stop();

  const std::vector<SegmentInfo> segments = rig.segments_copy();
  ASSERT_EQ(segments.size(), 1u);
  EXPECT_EQ(segments[0].session_id, id1);
  EXPECT_EQ(segments[0].new_session_id, id2);
  EXPECT_EQ(segments[0].text, text_for(65));
  EXPECT_EQ(transcript_texts(rig.out() / ("transcript-" + id1 + ".txt")), std::vector<std::string>{text_for(65)});
  EXPECT_EQ(transcript_texts(rig.out() / ("transcript-" + id2 + ".txt")), std::vector<std::string>{text_for(66)});
  EXPECT_EQ(manifest(rig.out(), id1)["turns"]["total"], 1);
  EXPECT_EQ(manifest(rig.out(), id2)["turns"]["total"], 1);
  EXPECT_EQ(s.session_id, id2);
  ASSERT_EQ(s.lines.size(), 1u);
  EXPECT_EQ(s.lines[0].text, text_for(66));
}

}  // namespace
}  // namespace brelvo::recording
