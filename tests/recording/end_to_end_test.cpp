// The whole recorder against a private PulseAudio server: espeak-ng speech played into the
// microphone feed and into the speakers, captured by the product's own sources, cut by the real
// segmenter, decoded by whisper.cpp with a scripted model, and kept as transcript, FLAC blocks
// and manifest.
#include "audio/echo_test.h"
#include "audio/system_audio.h"
#include "audio_test_util.h"
#include "common/clock.h"
#include "fakes/scripted_whisper_model.h"
#include "recording_test_util.h"
#include "sessions/session_files.h"
#include "support/require.h"
#include "support/sink_playback.h"
#include "support/test_audio_server.h"
#include "transcription/whisper_transcriber.h"

#include <pulse/error.h>
#include <pulse/simple.h>

#include <regex>

namespace brelvo::recording {
namespace {

using testing::EventCollector;
using testing::read_text;
using testing::TempDir;
using testing::TestAudioServer;
using testing::wait_for;

const char* SENTENCE = "Let us review the budget numbers on Thursday.";

std::vector<json> finals_of(const json& status) {
  std::vector<json> out;
  for (const json& l : status["lines"]) {
    if (l["final"] == true) out.push_back(l);
  }
  return out;
}

TEST(EndToEnd, SpeechOnBothTracksBecomesTranscriptBlocksAndManifest) {
  BRELVO_REQUIRE_COMPONENT(TestAudioServer::tools_available(), TestAudioServer::missing_tools());
  BRELVO_REQUIRE_COMPONENT(testing::speech_tools_available(), testing::missing_speech_tools());
  TestAudioServer server;
  server.use_in_this_process();
  TempDir dir;
  const fs::path model = dir / "scripted.bin";
  testing::write_scripted_whisper_model(model, std::string("<|0.00|> ") + SENTENCE + "<|20.00|>");
  std::vector<std::int16_t> speech = testing::espeak_clip(
      "Good morning everyone, let us look at the numbers for the third quarter before lunch.", 48000);
  testing::append_silence(speech, 48000 / 2);

  RecorderSetup setup;
  setup.output_dir = dir / "out";
  setup.transcriber_factory = [&](const std::string&, const std::string&) {
    return std::make_unique<transcription::WhisperTranscriber>(model, "scripted",
                                                               transcription::WhisperOptions{.threads = 1});
  };
  RecordingService service(setup);
  RecordingOptions options;
  options.model = "scripted";
  options.system_device = std::string(audio::SYSTEM_DEVICE_ID);
  options.save_recordings = true;
  service.start(options);
  ASSERT_TRUE(wait_for([&] { return service.status()["state"] == "recording"; }, 60)) << service.status().dump();
  EventCollector collector(service);
  // Let both streams open before the speech starts.
  ASSERT_TRUE(wait_for([&] { return service.status()["levels"].size() == 2; }, 30));

  ASSERT_EQ(testing::play_into_sink("test_mic_feed", speech), "");
  ASSERT_TRUE(wait_for([&] { return finals_of(service.status()).size() == 1; }, 60)) << service.status().dump();
  const double you_ts = finals_of(service.status())[0]["ts"];
  // The scripted model says the same words for both tracks; the second speaker talks after the
  // echo window, so the recorder does not take it for the loudspeakers heard by the microphone.
  ASSERT_TRUE(wait_for([&] { return epoch_seconds_now() > you_ts + audio::ECHO_WINDOW_SECONDS; }, 60));
  ASSERT_EQ(testing::play_into_sink("test_speaker", speech), "");
  ASSERT_TRUE(wait_for([&] { return finals_of(service.status()).size() == 2; }, 60)) << service.status().dump();
  const StopSummary summary = service.stop();
  collector.finish();

  // The transcript in the session line format.
  ASSERT_EQ(summary.lines.size(), 2u);
  EXPECT_EQ(summary.lines[0].speaker, "You");
  EXPECT_EQ(summary.lines[1].speaker, "Others");
  EXPECT_EQ(summary.lines[0].text, SENTENCE);
  const std::string id = summary.session_id;
  ASSERT_TRUE(is_session_id(id));
  const std::string transcript = read_text(dir / "out" / ("transcript-" + id + ".txt"));
  const std::string line = std::string("\\[\\d\\d:\\d\\d:\\d\\d\\] ");
  EXPECT_TRUE(
      std::regex_match(transcript, std::regex(line + "You: " + SENTENCE + "\n" + line + "Others: " + SENTENCE + "\n")))
      << transcript;
  const std::optional<LineParts> first = line_parts(transcript.substr(0, transcript.find('\n')));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->label, "You");

  // Both tracks are kept as FLAC blocks that read back whole.
  for (const char* track : {"you", "others"}) {
    const fs::path block = dir / "out" / ("recording-" + id + "-" + track + ".flac");
    std::int64_t frames = 0;
    int rate = 0;
    const auto samples = testing::read_audio_file(block, &frames, &rate);
    EXPECT_EQ(rate, 16000) << track;
    EXPECT_EQ(frames, static_cast<std::int64_t>(samples.size())) << track;
    EXPECT_GT(frames, 16000 * 2) << track;
    EXPECT_TRUE(testing::active_span(samples, 1000)) << track << " holds the speech";
  }

  // The manifest values.
  const json m = parse_json(read_text(dir / "out" / ("session-" + id + ".json")));
  EXPECT_EQ(m["id"], id);
  EXPECT_EQ(m["started_at"], *session_start_iso(id));
  EXPECT_TRUE(
      std::regex_match(m["saved_at"].get<std::string>(), std::regex("\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d")));
  EXPECT_GT(m["duration_seconds"].get<double>(), 25.0);
  EXPECT_EQ(m["model"], "scripted");
  EXPECT_EQ(m["engine"], "whisper");
  EXPECT_EQ(m["transcript"], "transcript-" + id + ".txt");
  EXPECT_EQ(m["recordings"], json({"recording-" + id + "-you.flac", "recording-" + id + "-others.flac"}));
  EXPECT_EQ(m["turns"], json::parse(R"({"total": 2, "by_speaker": {"You": 1, "Others": 1}})"));
  EXPECT_EQ(m["words_total"], 16);
  EXPECT_EQ(m["suppressed_echo_lines"], 0);
  if (!m["aec"].is_null()) {
    EXPECT_GT(m["aec"]["processed_blocks"].get<int>(), 0);
  }
  EXPECT_EQ(m["latency"]["final"]["n"], 2);
  EXPECT_EQ(summary.recording_paths.size(), 2u);

  // Events carry increasing numbers, with provisional lines before the final ones.
  const std::vector<json> events = collector.events();
  ASSERT_FALSE(events.empty());
  std::set<std::int64_t> partial_seqs;
  std::set<std::int64_t> final_seqs;
  for (std::size_t i = 0; i < events.size(); ++i) {
    if (i) {
      EXPECT_EQ(events[i]["ev"].get<int>(), events[i - 1]["ev"].get<int>() + 1);
    }
    if (events[i]["type"] != "upsert") continue;
    const json& l = events[i]["line"];
    (l["final"] == true ? final_seqs : partial_seqs).insert(l["seq"].get<std::int64_t>());
  }
  EXPECT_FALSE(partial_seqs.empty());
  EXPECT_EQ(final_seqs.size(), 2u);
  for (std::int64_t seq : partial_seqs) EXPECT_TRUE(final_seqs.count(seq)) << "partial " << seq << " became final";
  ::unsetenv("PULSE_SERVER");
}

}  // namespace
}  // namespace brelvo::recording
