// Speaker separation of saved sessions through its seams: a scripted diarize function (turns
// chosen by the test), a scripted engine and embedding function, over real FLAC blocks.
#include "audio/audio_test_util.h"
#include "diarization/diarize_session.h"
#include "diarization/session_fixture.h"
#include "sessions/manifest.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

namespace brelvo::diarization {
namespace {

using testing::local_epoch;
using testing::ScriptedEngine;
using testing::silence_pcm;

const std::string ID = "20250314-100000";

// One second of silence, spoken words, two seconds of silence.
std::string utterance(const std::string& words) {
  // Two of these joined leave 3 s of silence between the words, enough for the re-transcription to
  // take them as two utterances.
  return silence_pcm(1) + testing::pcm_of(testing::espeak_clip(words, 16000)) + silence_pcm(2);
}

// What the scripted diarize function was handed: the PCM length, at 32000 bytes for each second,
// and the speaker count, where 0 means automatic.
struct DiarizeCall {
  std::size_t bytes;
  int speakers;
};

// Replaces the three costly steps, diarizing, embedding and decoding, by functions that the test
// controls, while blocks, transcript and manifest are real files in `dir`. The functions refer to
// the fixture, so the options must not be used beyond the test.
class SessionSeparation : public ::testing::Test {
 protected:
  fs::path folder() const { return dir.path(); }
  fs::path transcript() const { return dir / ("transcript-" + ID + ".txt"); }

  // Records each call and answers `turns` (per call, the last one repeated).
  DiarizeSessionOptions options(std::vector<std::vector<Turn>> turns) {
    DiarizeSessionOptions o;
    o.diarize = [this, turns](std::string_view pcm, int n, const ProgressFn&) {
      // The call is recorded first, so calls.size() - 1 is its own index and picks its turns.
      // `turns` needs at least one entry, and clearing `calls` starts the script again.
      calls.push_back({pcm.size(), n});
      return turns[std::min(calls.size() - 1, turns.size() - 1)];
    };
    // The fixed first component keeps the vector from being zero, and the second one varies with
    // the length of the audio.
    o.embed = [](std::span<const float> samples) { return std::vector<double>{1.0, samples.size() * 1e-6}; };
    // engine_texts is read when an engine is made, not when options() is called, so a test may set
    // it at any point before diarize_session. Each engine starts again at the first text.
    o.engines = [this](const std::string&, const std::string&) {
      auto e = std::make_unique<ScriptedEngine>(engine_texts);
      return std::unique_ptr<transcription::Transcriber>(std::move(e));
    };
    return o;
  }

  testing::TempDir dir;
  std::vector<DiarizeCall> calls;
  std::vector<std::string> engine_texts;
};

TEST_F(SessionSeparation, RelabelNumbersSpeakersByFirstAppearanceAnchoredOnTheBlocksFirstSample) {
  // The Others block opened at 10:00:00 (pre-roll included) though its first line is at 10:00:07:
  // rows are placed by the block's first sample, not by the first row.
  testing::write_block(folder(), ID, "others", silence_pcm(20), local_epoch(ID, 10, 0, 0.0));
  testing::write_block(folder(), ID, "you", silence_pcm(20), local_epoch(ID, 10, 0, 0.0));
  testing::write_text(transcript(),
                      "[10:00:01] You: Morning all, can you hear me?\n"
                      "[10:00:07] Others: Yes, loud and clear from here.\n"
                      "a note the user typed\n"
                      "[10:00:14] Others: I hear you too.\n");
  // Two fates in one manifest: the old summary must go with the old text, while the names the user
  // gave must stay.
  write_manifest(folder(), ID, json{{"id", ID}, {"summary", "old"}, {"speaker_names", {{"Speaker 1", "Bo"}}}});
  // Each turn is start, end and voice id. The first Others line, at 7 s, falls in the turn of id 7
  // and makes it Speaker 1; the line at 14 s falls in the turn of id 4, which becomes Speaker 2.
  // That id 4 was heard earlier, at 0 to 5 s, does not count, as no Others line lies there.
  const json r = diarize_session(folder(), ID, options({{{0, 5, 4}, {6, 12, 7}, {13, 20, 4}}}));
  EXPECT_EQ(testing::read_text(transcript()),
            "[10:00:01] You: Morning all, can you hear me?\n"
            "[10:00:07] Speaker 1: Yes, loud and clear from here.\n"
            "a note the user typed\n"
            "[10:00:14] Speaker 2: I hear you too.\n");
  EXPECT_EQ(r["method"], "relabel");
  EXPECT_EQ(r["speakers"], 2);
  // Counts transcript lines, not diarized turns: one You line and two Others lines. The typed note
  // has no stamp and is left out.
  EXPECT_EQ(r["turns"], 3);
  // 6 + 6 + 4 words in the three spoken lines; labels, stamps and the typed note are not counted.
  EXPECT_EQ(r["words"], 16);
  EXPECT_EQ(r["centroids_n"], 2);
  EXPECT_TRUE(r["centroids"].contains("Speaker 1"));
  EXPECT_EQ(r["centroids_error"], nullptr);
  EXPECT_EQ(r["nospeech_dropped"], 0);
  ASSERT_EQ(calls.size(), 1u);  // automatic: only Others is diarized, alone, without a count
  EXPECT_EQ(calls[0].speakers, 0);

  const json m = *read_manifest(folder(), ID);
  EXPECT_FALSE(m.contains("summary"));
  EXPECT_EQ(m["speaker_names"], (json{{"Speaker 1", "Bo"}}));
  EXPECT_EQ(m["turns"], (json{{"total", 3}, {"by_speaker", {{"You", 1}, {"Speaker 1", 1}, {"Speaker 2", 1}}}}));
  EXPECT_EQ(m["words_total"], 16);
  const json d = m["diarization"];
  EXPECT_EQ(d["speakers"], 2);
  EXPECT_EQ(d["num_speakers_hint"], 0);
  EXPECT_EQ(d["method"], "relabel");
  EXPECT_EQ(d["diarized_you"], false);
  EXPECT_EQ(d["engine"], (json{{"engine", "whisper"}, {"model", ""}}));
  // The time of the run cannot be foreseen, so only its length is checked: 19 characters, as in
  // "2025-03-14T23:59:50".
  EXPECT_EQ(d["at"].get<std::string>().size(), 19u);
}

TEST_F(SessionSeparation, RelabelledTranscriptKeepsItsLinesWithNoSpeakers) {
  testing::write_block(folder(), ID, "others", silence_pcm(10), local_epoch(ID, 10, 0, 0.0));
  // These lines have been relabelled already, so none carries the Others label that this track's
  // rows are found by. The turn covers both, yet nothing is renumbered.
  const std::string text = "[10:00:01] Speaker 1: Hello there.\n[10:00:05] Speaker 2: Hi.\n";
  testing::write_text(transcript(), text);
  const json r = diarize_session(folder(), ID, options({{{0, 9, 0}}}));
  EXPECT_EQ(r["method"], "relabel");
  EXPECT_EQ(r["speakers"], 0);
  // Without a speaker there is no voice to take a print of, and this is reported as text while the
  // call itself succeeds.
  EXPECT_EQ(r["centroids_error"], "no diarized speakers");
  EXPECT_EQ(testing::read_text(transcript()), text);
}

TEST_F(SessionSeparation, LabellessLinesOfASingleTrackSessionAreItsRows) {
  testing::write_block(folder(), ID, "audio", silence_pcm(10), local_epoch(ID, 10, 0, 0.0));
  // On the single "audio" track a line without a label and a line labelled "Speaker" are both
  // rows. At 1 s and 6 s they meet ids 3 and 1, which become Speaker 1 and 2 in order of
  // appearance.
  testing::write_text(transcript(), "[10:00:01] first words\n[10:00:06] Speaker: second words\n");
  const json r = diarize_session(folder(), ID, options({{{0, 4, 3}, {5, 9, 1}}}));
  EXPECT_EQ(testing::read_text(transcript()),
            "[10:00:01] Speaker 1: first words\n[10:00:06] Speaker 2: second words\n");
  EXPECT_EQ(r["speakers"], 2);
}

TEST_F(SessionSeparation, RelabelPlacesEachBlocksRowsByItsOwnFirstSample) {
  // Two Others blocks five minutes apart: laid end to end, 10:05:03 would fall past the audio.
  testing::write_block(folder(), ID, "others", silence_pcm(10), local_epoch(ID, 10, 0, 0.0));
  testing::write_block(folder(), ID, "others-2", silence_pcm(10), local_epoch(ID, 10, 5, 0.0));
  // 10:05:03 is 3 s into the second block, and that block starts at 10 s of the joined audio. The
  // row therefore sits at 13 s and takes id 7; counted from the first block alone it would be at
  // 303 s of a 20 s recording.
  testing::write_text(transcript(), "[10:00:02] Others: first block\n[10:05:03] Others: second block\n");
  // Turns on the joined audio: the first block is one voice, the second another.
  const json r = diarize_session(folder(), ID, options({{{0, 10, 4}, {10, 20, 7}}}));
  EXPECT_EQ(r["method"], "relabel");
  EXPECT_EQ(testing::read_text(transcript()),
            "[10:00:02] Speaker 1: first block\n[10:05:03] Speaker 2: second block\n");
}

TEST_F(SessionSeparation, UnlabelledLinesOfAMicrophoneOnlySessionAreRowsByTheirTime) {
  // The recorder lists no label for such a session: "Note:" is part of the words.
  testing::write_block(folder(), ID, "audio", silence_pcm(10), local_epoch(ID, 10, 0, 0.0));
  testing::write_text(transcript(), "[10:00:01] Note: the budget is final\n[10:00:07] Thanks all\n");
  write_manifest(folder(), ID, json{{"id", ID}, {"line_labels", json::array()}});
  // The time alone decides: 1 s lies in the turn of id 4 and 7 s in the turn of id 7.
  const json r = diarize_session(folder(), ID, options({{{0, 5, 4}, {5, 10, 7}}}));
  EXPECT_EQ(r["method"], "relabel");
  EXPECT_EQ(testing::read_text(transcript()),
            "[10:00:01] Speaker 1: Note: the budget is final\n[10:00:07] Speaker 2: Thanks all\n");
  // Every line now carries a label.
  EXPECT_FALSE(read_manifest(folder(), ID)->contains("line_labels"));
}

TEST_F(SessionSeparation, EchoOfAnOthersLineIsDroppedOnlyWithinTheWindow) {
  testing::write_block(folder(), ID, "others", silence_pcm(60), local_epoch(ID, 10, 0, 0.0));
  testing::write_block(folder(), ID, "you", silence_pcm(60), local_epoch(ID, 10, 0, 0.0));
  // Both You lines repeat an Others line word for word. The one 10 s later counts as an echo and
  // is removed; the one 30 s later counts as said by the user and stays.
  testing::write_text(transcript(),
                      "[10:00:00] Others: the quarterly numbers look strong this time\n"
                      "[10:00:10] You: the quarterly numbers look strong this time\n"
                      "[10:00:20] Others: we should ship the release on friday morning\n"
                      "[10:00:50] You: we should ship the release on friday morning\n");
  // One turn covers the whole minute, so both Others lines belong to the same speaker, while You
  // is not diarized and keeps its label.
  diarize_session(folder(), ID, options({{{0, 60, 0}}}));
  EXPECT_EQ(testing::read_text(transcript()),
            "[10:00:00] Speaker 1: the quarterly numbers look strong this time\n"
            "[10:00:20] Speaker 1: we should ship the release on friday morning\n"
            "[10:00:50] You: we should ship the release on friday morning\n");
}

TEST_F(SessionSeparation, PathAndCountFollowTheTracks) {
  const double at = local_epoch(ID, 10, 0, 0.0);
  struct Case {
    std::string name;
    std::vector<std::string> tracks;  // block files to write
    // Without the note the old lines cannot be placed on the audio, so the method changes from
    // relabel to retranscribe.
    bool note_first_sample;
    int num_speakers;
    bool diarize_you;
    std::string method;
    std::vector<int> counts;  // the count given to each diarize call
    std::vector<std::size_t> bytes;
  };
  // 16000 samples of 2 bytes make 32000 bytes for a second.
  const std::size_t ten = 10 * 32000;
  // The requested number covers everyone in the session. A You that is not diarized takes one of
  // them, so 3 leaves 2 for Others. With You diarized and a number given, both tracks go into one
  // call of 20 s, and 1 is raised to 2 for the two tracks. An automatic count needs no sharing
  // out, so each track gets a call of its own.
  const std::vector<Case> cases = {
      {"two noted blocks of others", {"others", "others-2"}, true, 0, false, "relabel", {0}, {2 * ten}},
      {"no first-sample note", {"others"}, false, 0, false, "retranscribe", {0}, {ten}},
      {"3 with a flat You", {"others", "you"}, true, 3, false, "relabel", {2}, {ten}},
      {"1 with You diarized: pooled", {"others", "you"}, true, 1, true, "relabel", {2}, {2 * ten}},
      {"automatic with You diarized: apart", {"others", "you"}, true, 0, true, "relabel", {0, 0}, {ten, ten}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has its own folder, so blocks written for one do not turn up in the next.
    testing::TempDir d;
    for (const auto& t : c.tracks)
      testing::write_block(d.path(), ID, t, silence_pcm(10),
                           c.note_first_sample ? std::optional<double>(at) : std::nullopt);
    testing::write_text(d / ("transcript-" + ID + ".txt"), "[10:00:02] Others: hello\n[10:00:03] You: hi\n");
    // `calls` belongs to the fixture and outlives a case. It has to be empty here, since both the
    // scripted turns and the checks below go by its size.
    calls.clear();
    DiarizeSessionOptions o = options({{{0, 10, 0}}});
    o.num_speakers = c.num_speakers;
    o.diarize_you = c.diarize_you;
    const json r = diarize_session(d.path(), ID, o);
    EXPECT_EQ(r["method"], c.method);
    // Fatal, because the loop below uses the same index for all three lists.
    ASSERT_EQ(calls.size(), c.counts.size());
    for (std::size_t i = 0; i < calls.size(); ++i) {
      EXPECT_EQ(calls[i].speakers, c.counts[i]);
      EXPECT_EQ(calls[i].bytes, c.bytes[i]);
    }
  }
}

TEST_F(SessionSeparation, SeparateTracksNeverShareSpeakerIds) {
  const double at = local_epoch(ID, 10, 0, 0.0);
  testing::write_block(folder(), ID, "others", silence_pcm(10), at);
  testing::write_block(folder(), ID, "you", silence_pcm(10), at);
  testing::write_text(transcript(), "[10:00:02] Others: one\n[10:00:03] You: two\n[10:00:08] Others: three\n");
  // One list of turns per call, Others first and then You. Both use id 0, although the two calls
  // know nothing of each other.
  DiarizeSessionOptions o = options({{{0, 5, 0}, {5, 10, 1}}, {{0, 10, 0}}});
  o.diarize_you = true;
  diarize_session(folder(), ID, o);
  // Others' ids 0 and 1; You's 0 becomes 2: a voice heard on both tracks gets two numbers.
  EXPECT_EQ(testing::read_text(transcript()),
            "[10:00:02] Speaker 1: one\n[10:00:03] Speaker 2: two\n[10:00:08] Speaker 3: three\n");
}

TEST_F(SessionSeparation, RetranscribePathLabelsNewLinesAndKeepsFlatYou) {
  // Session of 23:59:50: utterances on each track, decoded by the scripted engine in order.
  const std::string id = "20250314-235950";
  const std::string voice = utterance("hello there everyone");
  // No first-sample time is noted, which sends this session down the re-transcription path. It has
  // no transcript to begin with either.
  testing::write_block(folder(), id, "others", voice + voice);
  // Silence brings no line of its own, so both scripted texts land on the Others track.
  testing::write_block(folder(), id, "you", silence_pcm(8));
  engine_texts = {"first", "second"};
  std::vector<double> progress;
  // The length in seconds of one utterance with its pauses, which is where the second one begins.
  const double half = static_cast<double>(voice.size()) / 32000.0;
  DiarizeSessionOptions o = options({{{0, half, 5}, {half + 0.01, 2 * half, 2}}});
  o.progress = [&](double f) { progress.push_back(f); };
  const json r = diarize_session(folder(), id, o);
  EXPECT_EQ(r["method"], "retranscribe");
  EXPECT_EQ(r["speakers"], 2);
  // These two numbers are not counted from the audio: they are the fixed counters of
  // ScriptedEngine, passed through to the result.
  EXPECT_EQ(r["segments_kept"], 3);
  EXPECT_EQ(r["phrase_dropped"], 2);
  const std::string text = testing::read_text(dir / ("transcript-" + id + ".txt"));
  EXPECT_NE(text.find("] Speaker 1: first"), std::string::npos) << text;
  EXPECT_NE(text.find("] Speaker 2: second"), std::string::npos) << text;
  // The first words come about a second after the start in the id, 23:59:50, so only the tens of
  // the seconds are fixed.
  EXPECT_EQ(text.rfind("[23:59:5", 0), 0u) << text;
  ASSERT_FALSE(progress.empty());
  EXPECT_DOUBLE_EQ(progress.back(), 0.97);
  // The last report is left out of the range, and the ones before it must not pass 0.9. At least
  // two reports are needed: with one the range is empty, max_element returns its end, which is
  // that last 0.97, and the check fails.
  EXPECT_LE(*std::max_element(progress.begin(), progress.end() - 1), 0.9);
  // The test wrote no manifest, so the run has created one and taken the start time from the id.
  EXPECT_EQ((*read_manifest(folder(), id))["started_at"], "2025-03-14T23:59:50");
}

TEST_F(SessionSeparation, OnlyAYouTrackRebuildsYouLines) {
  // With no Others track there is nobody to separate: the scripted turns go unused, as the check
  // on `calls` shows, and only the words are made anew.
  testing::write_block(folder(), ID, "you", utterance("hello there everyone"));
  testing::write_text(transcript(), "[10:00:01] You: old text\n");
  engine_texts = {"new text"};
  DiarizeSessionOptions o = options({{{0, 3, 0}}});
  const json r = diarize_session(folder(), ID, o);
  EXPECT_EQ(r["method"], "retranscribe");
  EXPECT_EQ(r["speakers"], 0);
  EXPECT_EQ(r["centroids_error"], "no diarized speakers");
  EXPECT_TRUE(calls.empty());
  // The first 11 characters are the stamp and its space. They are skipped because the exact second
  // depends on where the speech is found to begin.
  EXPECT_EQ(testing::read_text(transcript()).substr(11), "You: new text\n");
}

TEST_F(SessionSeparation, VoicePrintTroubleIsReportedNotRaised) {
  testing::write_block(folder(), ID, "others", silence_pcm(10), local_epoch(ID, 10, 0, 0.0));
  testing::write_text(transcript(), "[10:00:02] Others: hello\n");
  DiarizeSessionOptions o = options({{{0, 10, 0}}});
  // Without a function of the test's own the real embedding model is looked for, in a folder that
  // does not exist.
  o.embed = nullptr;
  o.models_folder = dir / "no-models";
  o.embedding = "campplus_en";
  EXPECT_EQ(diarize_session(folder(), ID, o)["centroids_error"], "embedding model 'campplus_en' not cached");
  // The first run has turned Others into Speaker 1. Without a fresh transcript there would be no
  // rows, and the error would be "no diarized speakers" instead.
  testing::write_text(transcript(), "[10:00:02] Others: hello\n");
  o = options({{{0, 10, 0}}});
  o.embed = [](std::span<const float>) -> std::vector<double> { throw std::runtime_error("model fell over"); };
  const json r = diarize_session(folder(), ID, o);
  // Unlike a failed job's message to the user, this field keeps the type name of the exception.
  EXPECT_EQ(r["centroids_error"], "std::runtime_error: model fell over");
  EXPECT_EQ(r["centroids_n"], 0);
}

TEST_F(SessionSeparation, InvalidRequestsAndFailuresLeaveTheFilesAlone) {
  // The inner catch checks the message and throws again, so that EXPECT_THROW still sees the
  // exception. Another type passes the inner catch by and fails the outer check.
  EXPECT_THROW(
      {
        try {
          diarize_session(folder(), "2025-03-14");
        } catch (const std::invalid_argument& e) {
          EXPECT_STREQ(e.what(), "invalid session id: '2025-03-14'");
          throw;
        }
      },
      std::invalid_argument);
  // From here on the folder holds a transcript but no audio. That is why 20250314-110000 has no
  // files at all, while ID has files but nothing to diarize, and the two get different messages.
  testing::write_text(transcript(), "[10:00:02] Others: hello\n");
  try {
    diarize_session(folder(), "20250314-110000");
    ADD_FAILURE();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "no files found for session '20250314-110000'");
  }
  try {
    diarize_session(folder(), ID);
    ADD_FAILURE();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "session '20250314-100000' has no saved audio to diarize");
  }
  testing::write_block(folder(), ID, "others", silence_pcm(10), local_epoch(ID, 10, 0, 0.0));
  write_manifest(folder(), ID, json{{"id", ID}, {"summary", "kept"}});
  DiarizeSessionOptions o = options({{}});
  // The failure comes from the diarize step itself, with audio, transcript and manifest all in
  // place. Both the text and the summary must survive, so nothing may be written before this step
  // has succeeded.
  o.diarize = [](std::string_view, int, const ProgressFn&) -> std::vector<Turn> {
    throw DiarizationError("speaker separation failed on this audio");
  };
  EXPECT_THROW(diarize_session(folder(), ID, o), DiarizationError);
  EXPECT_EQ(testing::read_text(transcript()), "[10:00:02] Others: hello\n");
  EXPECT_EQ((*read_manifest(folder(), ID))["summary"], "kept");
}

TEST(SpeakerAt, CoveringTurnWithNearestMiddleElseNearestTurn) {
  const std::vector<Turn> turns = {{0, 10, 1}, {4, 7, 2}, {12, 14, 3}, {20, 22, 4}};
  // At 5.5 two turns cover the time and the middle of the second, 5.5, is nearer than 5; at 5 it
  // is the other way round. 11 lies 1 s from the turns on either side and 17 lies 3 s from both,
  // and the earlier turn wins such a tie. Times before the first or after the last turn take that
  // turn.
  const struct {
    double t;
    std::optional<int> speaker;
  } cases[] = {{5.5, 2}, {5, 1}, {1, 1}, {11, 1}, {11.5, 3}, {17, 3}, {30, 4}, {-2, 1}};
  for (const auto& c : cases) EXPECT_EQ(speaker_at(turns, c.t), c.speaker) << c.t;
  // With no turns there is no nearest one, and the answer is empty.
  EXPECT_EQ(speaker_at({}, 3), std::nullopt);
}

TEST(SpeakerSuggestions, OnlyUnnamedLabelsAreRecorded) {
  testing::TempDir d;
  const std::map<std::string, Suggestion> found = {{"Speaker 1", {"Ada", 0.91}}, {"Speaker 2", {"Bo", 0.8}}};
  merge_speaker_suggestions(d.path(), ID, found);
  EXPECT_FALSE(read_manifest(d.path(), ID));  // no manifest: nothing written
  write_manifest(d.path(), ID, json{{"id", ID}, {"speaker_names", {{"Speaker 1", "Ann"}}}});
  merge_speaker_suggestions(d.path(), ID, found);
  // Speaker 1 already has the name Ann, so the suggestion for it is left out.
  EXPECT_EQ((*read_manifest(d.path(), ID))["speaker_suggestions"],
            (json{{"Speaker 2", {{"name", "Bo"}, {"confidence", 0.8}}}}));
  // A new set replaces the old one instead of adding to it. Its only label is already named, so
  // nothing remains and the key is removed, not left empty.
  merge_speaker_suggestions(d.path(), ID, {{"Speaker 1", {"Ada", 0.9}}});
  EXPECT_FALSE(read_manifest(d.path(), ID)->contains("speaker_suggestions"));
}

}  // namespace
}  // namespace brelvo::diarization
