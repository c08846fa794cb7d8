// Re-transcription: reading block files, cutting tracks with the real segmenter on spoken words,
// formatting with the recorder's clock, and replacing a session's transcript and manifest; once
// with the real Whisper engine on a scripted model.
#include "retranscribe/retranscribe.h"
#include "audio/audio_test_util.h"
#include "diarization/session_fixture.h"
#include "fakes/scripted_whisper_model.h"
#include "sessions/manifest.h"
#include "sessions/session_files.h"
#include "transcription/whisper_transcriber.h"

#include <gtest/gtest.h>

namespace brelvo::retranscribe {
namespace {

using testing::pcm_of;
using testing::ScriptedEngine;
using testing::silence_pcm;

// Follows recorded audio through re-transcription: speech clips and silence are joined as PCM,
// stored as block files, cut into utterances, turned into text by an engine and written as a
// transcript with its manifest. The speech only gives the segmenter something to find; in most
// tests a scripted engine supplies the text, one entry per call. The order of the texts in the
// result therefore shows the order in which blocks and utterances were processed. The engine comes
// from a factory passed to retranscribe_session, which lets a test count how often it is closed or
// make it fail.
std::string words(const std::string& text) {
  return pcm_of(testing::espeak_clip(text, 16000));
}

// The factory ignores the engine and model names it is given. It holds its own copy of the texts,
// so each engine starts with the full script, but closes is kept by reference and must outlive the
// factory and its engines.
EngineFactory engine_of(int& closes, std::vector<std::string> texts) {
  return [&closes, texts](const std::string&, const std::string&) {
    auto e = std::make_unique<ScriptedEngine>(texts);
    e->closes = &closes;
    return std::unique_ptr<transcription::Transcriber>(std::move(e));
  };
}

// A line's stamp is the start of day plus its offset, wrapped at midnight and cut to whole
// seconds: 23:59:50 is 86390, plus 15.7 gives 86405.7, less 86400 leaves 5.7, shown as 00:00:05.
// Likewise 9:00:00 plus 3725.9 is 10:02:05, not 10:02:06. Lines with equal starts keep their given
// order, so b stays before c. The lines are joined without a final newline.
TEST(FormatTranscript, SortsStablyAndStampsWithTheSessionClock) {
  const struct {
    std::vector<Line> lines;
    int start_of_day;
    std::string expected;
  } cases[] = {
      {{}, 0, ""},
      {{{15.7, "You", "late"}}, 23 * 3600 + 59 * 60 + 50, "[00:00:05] You: late"},
      {{{3, "You", "b"}, {1, "Others", "a"}, {3, "Others", "c"}},
       0,
       "[00:00:01] Others: a\n[00:00:03] You: b\n[00:00:03] Others: c"},
      {{{3725.9, "Speaker", "x"}}, 9 * 3600, "[10:02:05] Speaker: x"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_transcript(c.lines, c.start_of_day), c.expected);
}

// A base without a label of its own is shown with a capital letter, as room becomes Room, while
// audio is mapped to Speaker.
TEST(TrackLabels, KnownBasesAndOthers) {
  EXPECT_EQ(track_label("you"), "You");
  EXPECT_EQ(track_label("others"), "Others");
  EXPECT_EQ(track_label("audio"), "Speaker");
  EXPECT_EQ(track_label("room"), "Room");
}

TEST(ReadTrackFile, OtherRatesArePickedAndTheFirstChannelKept) {
  testing::TempDir dir;
  const fs::path path = dir / "recording-20250101-090000-others.flac";
  std::vector<short> frames;
  // Interleaved stereo: the first channel rises in steps of 100 and the second is -1 throughout,
  // so any mixing of the two would change the samples.
  for (int i = 0; i < 30; ++i) {
    frames.push_back(static_cast<short>(i * 100));
    frames.push_back(-1);
  }
  testing::write_flac(path, frames, 48000, 2);
  const TrackFile track = read_track_file(path);
  std::vector<std::int16_t> expected;
  // 48000 to 16000 keeps one frame in three, without averaging: frames 0, 3, up to 27 give ten
  // samples, 0, 300, up to 2700.
  for (int i = 0; i < 30; i += 3) expected.push_back(static_cast<std::int16_t>(i * 100));
  EXPECT_EQ(track.pcm, pcm_of(expected));
  EXPECT_FALSE(track.first_sample_epoch);

  const fs::path noted = testing::write_block(dir.path(), "20250101-090000", "you", silence_pcm(1), 1736000000.25);
  // The time of the first sample travels inside the block file. A block without the note, as
  // above, gives an empty optional rather than zero.
  EXPECT_DOUBLE_EQ(*read_track_file(noted).first_sample_epoch, 1736000000.25);
  EXPECT_THROW(read_track_file(dir / "missing.flac"), FileError);
}

// Three utterances parted by two seconds of silence make three engine calls. The second answer is
// only blanks, so two lines remain, and the third utterance keeps its own start.
TEST(TranscribeTrack, UtterancesInOrderWithStartsAndEmptyTextsDropped) {
  const std::string pcm = silence_pcm(1) + words("good morning everyone") + silence_pcm(2) +
                          words("the plan is ready") + silence_pcm(2) + words("thank you") + silence_pcm(1);
  ScriptedEngine engine({"Good morning.", "  ", "Thank you."});
  std::vector<double> progress;
  const auto lines = transcribe_track_pcm(pcm, engine, {}, [&](double f) { progress.push_back(f); });
  ASSERT_EQ(engine.calls, 3);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].text, "Good morning.");
  EXPECT_EQ(lines[1].text, "Thank you.");
  // The speech follows one second of silence; the tolerance allows for where the segmenter places
  // the start.
  EXPECT_NEAR(lines[0].start, 1.0, 0.7);
  EXPECT_LT(lines[0].start, lines[1].start);
  // Progress may repeat a value but must not go back, and it has to end at exactly 1.
  EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
  EXPECT_DOUBLE_EQ(progress.back(), 1.0);
}

// The folder and the close counter are new for each test; engine_of keeps a reference to the
// counter.
class RetranscribeSession : public ::testing::Test {
 protected:
  testing::TempDir dir;
  int closes = 0;
};

TEST_F(RetranscribeSession, TracksInterleaveAndBlocksRunOn) {
  const std::string id = "20250314-100000";
  const std::string speech = silence_pcm(1) + words("hello there") + silence_pcm(2);
  testing::write_block(dir.path(), id, "others", speech);
  testing::write_block(dir.path(), id, "you", speech);
  testing::write_block(dir.path(), id, "you-2", speech);
  // The summary describes the transcript that is about to be replaced, so it must be gone from the
  // manifest afterwards.
  write_manifest(dir.path(), id, json{{"id", id}, {"started_at", "2025-03-14T10:00:00"}, {"summary", "stale"}});
  std::vector<double> progress;
  const json r = retranscribe_session(dir.path(), id, "whisper", "base.en",
                                      engine_of(closes, {"From others.", "From you.", "From you again."}), {},
                                      [&](double f) { progress.push_back(f); });
  // One engine serves all three blocks and is closed once at the end, not once per block.
  EXPECT_EQ(closes, 1);
  const std::string text = testing::read_text(dir / ("transcript-" + id + ".txt"));
  const auto lines = split_lines(text);
  ASSERT_EQ(lines.size(), 3u) << text;
  // Equal starts: Others (first in the audio list) before You; block 2 after block 1.
  EXPECT_EQ(lines[0].substr(11), "Others: From others.");
  EXPECT_EQ(lines[1].substr(11), "You: From you.");
  EXPECT_EQ(lines[2].substr(11), "You: From you again.");
  EXPECT_EQ(lines[0].substr(0, 10), lines[1].substr(0, 10));
  // Stamps have a fixed width, so within one day comparing them as text also compares the times.
  EXPECT_GT(lines[2].substr(0, 10), lines[1].substr(0, 10));
  // The file ends with a newline, which format_transcript itself does not add.
  EXPECT_EQ(text.back(), '\n');
  // The word count covers the spoken text without stamps and labels: 2 + 2 + 3 = 7.
  EXPECT_EQ(r, (json{{"id", id},
                     {"engine", "whisper"},
                     {"model", "base.en"},
                     {"turns", 3},
                     {"words", 7},
                     {"nospeech_dropped", 1},
                     {"phrase_dropped", 2},
                     {"segments_kept", 3},
                     {"max_no_speech_prob", 0.25}}));
  EXPECT_DOUBLE_EQ(progress.back(), 1.0);
  const json m = *read_manifest(dir.path(), id);
  EXPECT_FALSE(m.contains("summary"));
  // Turns are counted by label, not by block, so you and you-2 together give You two turns.
  EXPECT_EQ(m["turns"], (json{{"total", 3}, {"by_speaker", {{"Others", 1}, {"You", 2}}}}));
  EXPECT_EQ(m["words_total"], 7);
  EXPECT_EQ(m["transcript"], "transcript-" + id + ".txt");
  EXPECT_EQ(m["retranscribed_engine"], (json{{"engine", "whisper"}, {"model", "base.en"}}));
  // Nineteen characters is the length of a time to the second without a zone, as in
  // 2025-03-14T10:00:00.
  EXPECT_EQ(m["retranscribed_at"].get<std::string>().size(), 19u);
}

TEST_F(RetranscribeSession, EachBlockKeepsTheClockOfItsOwnFirstSample) {
  // Speech 1 s into each block. A noted block starts at its note; one without follows the block
  // before it.
  const std::string id = "20250314-100000";
  const std::string speech = silence_pcm(1) + words("hello there") + silence_pcm(2);
  // The notes differ from the session's own start at 10:00:00. Stamping from the id alone would
  // put Others 20 seconds early, far outside the tolerance below.
  const double others_at = testing::local_epoch(id, 10, 0, 20.0);
  const double you_at = testing::local_epoch(id, 10, 2, 0.0);
  testing::write_block(dir.path(), id, "others", speech, others_at);
  testing::write_block(dir.path(), id, "you", speech, you_at);
  testing::write_block(dir.path(), id, "you-2", speech);
  struct Expected {
    std::string label;
    double clock;  // seconds of day of the speech
  };
  // Two bytes per sample at 16000 samples a second: 64000 bytes would be 2 seconds.
  const double block_seconds = static_cast<double>(speech.size() / 2) / 16000;
  // Each clock is the block's start plus its one second of silence: Others from 10:00:20 gives
  // 10:00:21, You from 10:02:00 gives 10:02:01. The block you-2 has no note, so it starts one
  // block length after you.
  const std::vector<Expected> expected = {
      {"Others", 10 * 3600 + 21},
      {"You", 10 * 3600 + 121},
      {"You", 10 * 3600 + 121 + block_seconds},
  };
  retranscribe_session(dir.path(), id, "whisper", "base.en", engine_of(closes, {"One.", "Two.", "Three."}));
  const auto lines = split_lines(testing::read_text(dir / ("transcript-" + id + ".txt")));
  ASSERT_EQ(lines.size(), expected.size());
  for (std::size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(lines[i]);
    const auto parts = line_parts(lines[i]);
    ASSERT_TRUE(parts);
    EXPECT_EQ(parts->label, expected[i].label);
    // Whole seconds on the clock, and the segmenter's start within its pre-roll.
    EXPECT_NEAR(parts->seconds, expected[i].clock, 1.8);
  }
}

// No manifest exists beforehand, so its id and start are taken from the session id. The speech
// falls after midnight, yet started_at keeps the day on which the session began.
TEST_F(RetranscribeSession, RealWhisperEngineStampsAcrossMidnightAndMakesAManifest) {
  const std::string id = "20250314-235950";
  // Speech from 15.7 s into the track.
  testing::write_block(dir.path(), id, "you", silence_pcm(15.7) + words("good night") + silence_pcm(2));
  const fs::path model = dir / "scripted.bin";
  // The model is scripted to produce this text with its time marks, so the real engine's decoding
  // runs with a known result.
  testing::write_scripted_whisper_model(model, "<|0.00|> Good night.<|1.00|>");
  transcription::WhisperOptions options;
  options.threads = 1;
  EngineFactory whisper = [&](const std::string&, const std::string&) {
    return std::unique_ptr<transcription::Transcriber>(
        std::make_unique<transcription::WhisperTranscriber>(model, "scripted", options));
  };
  retranscribe_session(dir.path(), id, "whisper", "scripted", whisper);
  const std::string text = testing::read_text(dir / ("transcript-" + id + ".txt"));
  // 23:59:50 plus 15.7 seconds is 00:00:05.7. Only hour and minute are compared, because the exact
  // second depends on where the segmenter starts the utterance.
  EXPECT_EQ(text.substr(0, 6), "[00:00");
  EXPECT_NE(text.find("] You: Good night."), std::string::npos) << text;
  const json m = *read_manifest(dir.path(), id);
  EXPECT_EQ(m["id"], id);
  EXPECT_EQ(m["started_at"], "2025-03-14T23:59:50");
  EXPECT_TRUE(m.contains("retranscribed_at"));
}

TEST_F(RetranscribeSession, FailuresLeaveTranscriptAndManifestAsTheyWere) {
  const std::string id = "20250314-100000";
  const struct {
    std::string id;
    std::string message;
  } invalid[] = {
      {"../etc", "invalid session id: '../etc'"},
      {"20250314-110000", "no files found for session '20250314-110000'"},
      {id, "session '20250314-100000' has no saved audio to re-transcribe"},
  };
  // Written before the loop for two reasons: it is the text that must survive, and it gives this
  // id a file, so the third case gets as far as the missing audio instead of "no files found".
  testing::write_text(dir / ("transcript-" + id + ".txt"), "[10:00:00] You: original\n");
  for (const auto& c : invalid) {
    try {
      retranscribe_session(dir.path(), c.id, "whisper", "base.en", engine_of(closes, {}));
      // ADD_FAILURE records the miss and lets the remaining ids be tried.
      ADD_FAILURE() << c.id;
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(e.what(), c.message);
    }
  }
  // With audio in place the session passes the checks above, so the next failure comes from the
  // engine in the middle of the work.
  testing::write_block(dir.path(), id, "you", silence_pcm(1) + words("hello there") + silence_pcm(2));
  write_manifest(dir.path(), id, json{{"id", id}, {"summary", "kept"}});
  EngineFactory failing = [&](const std::string&, const std::string&) {
    auto e = std::make_unique<ScriptedEngine>(std::vector<std::string>{});
    e->fail_on_call = "decode failed";
    e->closes = &closes;
    return std::unique_ptr<transcription::Transcriber>(std::move(e));
  };
  EXPECT_THROW(retranscribe_session(dir.path(), id, "whisper", "base.en", failing), transcription::TranscriptionError);
  // The engine is closed even when it throws. The counter runs over the whole test, so this also
  // shows that the rejected ids closed no engine.
  EXPECT_EQ(closes, 1);
  // The old files are replaced only once the whole transcription has succeeded, so a failed call
  // leaves both untouched.
  EXPECT_EQ(testing::read_text(dir / ("transcript-" + id + ".txt")), "[10:00:00] You: original\n");
  EXPECT_EQ((*read_manifest(dir.path(), id))["summary"], "kept");
}

}  // namespace
}  // namespace brelvo::retranscribe
