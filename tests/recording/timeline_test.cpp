// The recorder's timeline and its sources against a private PulseAudio server, with espeak-ng
// speech and a scripted Whisper model: block files note their first sample so later work keeps
// the live clock, a muted microphone keeps its track as long as the others, the default
// microphone never falls back onto an output's monitor, the call audio follows a new default
// output, and a microphone-only session splits by its lines' times.
#include "audio/echo_test.h"
#include "audio/system_audio.h"
#include "audio_test_util.h"
#include "common/clock.h"
#include "diarization/diarize_session.h"
#include "fakes/scripted_whisper_model.h"
#include "recording_test_util.h"
#include "retranscribe/retranscribe.h"
#include "sessions/manifest.h"
#include "sessions/session_edit.h"
#include "sessions/session_files.h"
#include "support/require.h"
#include "support/sink_playback.h"
#include "support/test_audio_server.h"
#include "transcription/whisper_transcriber.h"

#include <pulse/error.h>
#include <pulse/simple.h>

#include <sstream>

namespace brelvo::recording {
namespace {

using testing::read_text;
using testing::TempDir;
using testing::TestAudioServer;
using testing::wait_for;

const char* SENTENCE = "Let us review the budget numbers on Thursday.";

#define REQUIRE_AUDIO_TOOLS()                                                                       \
  do {                                                                                              \
    BRELVO_REQUIRE_COMPONENT(TestAudioServer::tools_available(), TestAudioServer::missing_tools()); \
    BRELVO_REQUIRE_COMPONENT(testing::speech_tools_available(), testing::missing_speech_tools());   \
  } while (false)

std::vector<json> finals_of(const json& status, const std::optional<std::string>& speaker) {
  std::vector<json> out;
  for (const json& l : status["lines"]) {
    if (l["final"] != true) continue;
    const json want = speaker ? json(*speaker) : json(nullptr);
    if (l["speaker"] == want) out.push_back(l);
  }
  return out;
}

int clock_seconds(const std::string& hhmmss) {
  return std::stoi(hhmmss.substr(0, 2)) * 3600 + std::stoi(hhmmss.substr(3, 2)) * 60 + std::stoi(hhmmss.substr(6, 2));
}

// The index of the loaded module named `name`; -1 when none is loaded.
int module_index(const TestAudioServer& server, const std::string& name) {
  std::string out;
  server.pactl({"list", "short", "modules"}, &out);
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    int index = -1;
    std::string module;
    if (fields >> index >> module && module == name) return index;
  }
  return -1;
}

struct Rec {
  TempDir dir;
  fs::path model = dir / "scripted.bin";
  std::unique_ptr<RecordingService> service;

  explicit Rec(const std::string& script) {
    testing::write_scripted_whisper_model(model, script);
    RecorderSetup setup;
    setup.output_dir = dir / "out";
    setup.transcriber_factory = [this](const std::string&, const std::string&) {
      return std::make_unique<transcription::WhisperTranscriber>(model, "scripted",
                                                                 transcription::WhisperOptions{.threads = 1});
    };
    service = std::make_unique<RecordingService>(setup);
  }

  fs::path out() const { return dir / "out"; }

  void start(bool call_audio, bool save_recordings) {
    RecordingOptions options;
    options.model = "scripted";
    if (call_audio) options.system_device = std::string(audio::SYSTEM_DEVICE_ID);
    options.save_recordings = save_recordings;
    service->start(options);
    ASSERT_TRUE(wait_for([&] { return service->status()["state"] == "recording"; }, 60)) << service->status().dump();
    const std::size_t sources = call_audio ? 2 : 1;
    ASSERT_TRUE(wait_for([&] { return service->status()["levels"].size() == sources; }, 30));
  }

  retranscribe::EngineFactory engines() const {
    return [this](const std::string&, const std::string&) {
      return std::make_unique<transcription::WhisperTranscriber>(model, "scripted",
                                                                 transcription::WhisperOptions{.threads = 1});
    };
  }
};

std::vector<std::int16_t> speech_clip() {
  std::vector<std::int16_t> speech = testing::espeak_clip(
      "Good morning everyone, let us look at the numbers for the third quarter before lunch.", 48000);
  testing::append_silence(speech, 48000 / 2);
  return speech;
}

TEST(Timeline, LateSpeechKeepsTheLiveClockAndAMutedStretchKeepsTheTracksEven) {
  REQUIRE_AUDIO_TOOLS();
  TestAudioServer server;
  server.use_in_this_process();
  Rec rec(std::string("<|0.00|> ") + SENTENCE + "<|20.00|>");
  const double started = epoch_seconds_now();
  rec.start(true, true);
  const std::vector<std::int16_t> speech = speech_clip();

  // Nobody speaks for the first 20 s.
  ASSERT_TRUE(wait_for([&] { return epoch_seconds_now() > started + 20; }, 60));
  ASSERT_EQ(testing::play_into_sink("test_mic_feed", speech), "");
  ASSERT_TRUE(wait_for([&] { return finals_of(rec.service->status(), "You").size() == 1; }, 60));
  // Six seconds muted, then the other side speaks.
  rec.service->set_mic_muted(true);
  const double muted_at = epoch_seconds_now();
  ASSERT_TRUE(wait_for([&] { return epoch_seconds_now() > muted_at + 6; }, 30));
  rec.service->set_mic_muted(false);
  ASSERT_TRUE(wait_for([&] { return epoch_seconds_now() > muted_at + 6 + audio::ECHO_WINDOW_SECONDS; }, 30));
  ASSERT_EQ(testing::play_into_sink("test_speaker", speech), "");
  ASSERT_TRUE(wait_for([&] { return finals_of(rec.service->status(), "Others").size() == 1; }, 60));
  const StopSummary summary = rec.service->stop();
  ::unsetenv("PULSE_SERVER");
  const std::string id = summary.session_id;
  ASSERT_EQ(summary.lines.size(), 2u);

  // Both blocks note their first sample, and they hold the same stretch of time.
  std::map<std::string, retranscribe::TrackFile> tracks;
  for (const char* track : {"you", "others"}) {
    tracks[track] = retranscribe::read_track_file(rec.out() / ("recording-" + id + "-" + track + ".flac"));
    ASSERT_TRUE(tracks[track].first_sample_epoch) << track;
    EXPECT_GT(*tracks[track].first_sample_epoch, started + 10) << track << " starts with the speech";
  }
  const double you_seconds = static_cast<double>(tracks["you"].pcm.size() / 2) / 16000;
  const double others_seconds = static_cast<double>(tracks["others"].pcm.size() / 2) / 16000;
  EXPECT_NEAR(you_seconds, others_seconds, 0.1);
  EXPECT_NEAR(*tracks["you"].first_sample_epoch, *tracks["others"].first_sample_epoch, 0.1);

  // Re-transcription keeps each line on the live clock.
  std::map<std::string, int> live;
  for (const LiveLine& line : summary.lines) live[*line.speaker] = clock_seconds(line.at);
  retranscribe::retranscribe_session(rec.out(), id, "whisper", "scripted", rec.engines());
  std::map<std::string, int> again;
  for (const std::string& line : split_lines(read_text(rec.out() / ("transcript-" + id + ".txt")))) {
    const auto parts = _line_parts(line);
    ASSERT_TRUE(parts) << line;
    again.try_emplace(parts->label, parts->seconds);
  }
  ASSERT_EQ(again.size(), 2u);
  for (const auto& [label, clock] : live) EXPECT_NEAR(again[label], clock, 1) << label;

  // Speaker separation lines the transcript up with the audio instead of decoding it again.
  diarization::DiarizeSessionOptions o;
  o.diarize = [](std::string_view pcm, int, const diarization::ProgressFn&) {
    return std::vector<diarization::Turn>{{0, static_cast<double>(pcm.size() / 2) / 16000, 0}};
  };
  o.embed = [](std::span<const float>) { return std::vector<double>{1.0, 0.0}; };
  o.engines = rec.engines();
  const json separated = diarization::diarize_session(rec.out(), id, o);
  EXPECT_EQ(separated["method"], "relabel");
}

TEST(Timeline, TheDefaultMicrophoneNeverFallsBackOntoAMonitor) {
  REQUIRE_AUDIO_TOOLS();
  TestAudioServer server;
  server.use_in_this_process();
  Rec rec(std::string("<|0.00|> ") + SENTENCE + "<|20.00|>");
  rec.start(true, false);
  const int mic_module = module_index(server, "module-remap-source");
  ASSERT_GE(mic_module, 0);

  // The microphone goes away: the server's only inputs left are the outputs' monitors.
  server.unload_module(mic_module);
  ASSERT_TRUE(wait_for([&] { return !rec.service->status()["mic_error"].is_null(); }, 60))
      << rec.service->status().dump();
  ASSERT_EQ(testing::play_into_sink("test_speaker", speech_clip()), "");
  ASSERT_TRUE(wait_for([&] { return finals_of(rec.service->status(), "Others").size() == 1; }, 60));
  EXPECT_TRUE(finals_of(rec.service->status(), "You").empty()) << "the call audio was recorded as the user";
  EXPECT_FALSE(rec.service->status()["mic_error"].is_null());

  // It comes back.
  server.load_module("module-remap-source", "master=test_mic_feed.monitor source_name=test_mic");
  ASSERT_EQ(server.pactl({"set-default-source", "test_mic"}), 0);
  EXPECT_TRUE(wait_for([&] { return rec.service->status()["mic_error"].is_null(); }, 60))
      << rec.service->status().dump();
  rec.service->stop();
  ::unsetenv("PULSE_SERVER");
}

TEST(Timeline, TheCallAudioFollowsANewDefaultOutput) {
  REQUIRE_AUDIO_TOOLS();
  TestAudioServer server;
  server.use_in_this_process();
  Rec rec(std::string("<|0.00|> ") + SENTENCE + "<|20.00|>");
  rec.start(true, false);

  server.load_module("module-null-sink", "sink_name=test_headset rate=48000 channels=2 norewinds=1");
  ASSERT_EQ(server.pactl({"set-default-sink", "test_headset"}), 0);
  // The recorder notices the change by itself; speech goes on until it is heard.
  const std::vector<std::int16_t> speech = speech_clip();
  EXPECT_TRUE(wait_for(
      [&] {
        if (!finals_of(rec.service->status(), "Others").empty()) return true;
        testing::play_into_sink("test_headset", speech);
        return !finals_of(rec.service->status(), "Others").empty();
      },
      120))
      << rec.service->status().dump();
  EXPECT_TRUE(rec.service->status()["system_audio_error"].is_null());
  EXPECT_TRUE(rec.service->status()["reconnecting"].is_null());
  rec.service->stop();
  ::unsetenv("PULSE_SERVER");
}

TEST(Timeline, AMicrophoneOnlySessionSplitsAtALinesTime) {
  REQUIRE_AUDIO_TOOLS();
  TestAudioServer server;
  server.use_in_this_process();
  // The words hold a colon; the recorder writes no label when it records the microphone alone.
  Rec rec("<|0.00|> Note: the budget is final.<|20.00|>");
  rec.start(false, true);
  const std::vector<std::int16_t> speech = speech_clip();
  ASSERT_EQ(testing::play_into_sink("test_mic_feed", speech), "");
  ASSERT_TRUE(wait_for([&] { return finals_of(rec.service->status(), std::nullopt).size() == 1; }, 60));
  const std::string first_at = finals_of(rec.service->status(), std::nullopt)[0]["at"];
  // The second line must carry a later clock.
  ASSERT_TRUE(wait_for([&] { return local_format(std::chrono::system_clock::now(), "%H:%M:%S") != first_at; }, 10));
  ASSERT_EQ(testing::play_into_sink("test_mic_feed", speech), "");
  ASSERT_TRUE(wait_for([&] { return finals_of(rec.service->status(), std::nullopt).size() == 2; }, 60));
  const StopSummary summary = rec.service->stop();
  ::unsetenv("PULSE_SERVER");
  const std::string id = summary.session_id;
  ASSERT_EQ(summary.lines.size(), 2u);
  const std::string second_at = summary.lines[1].at;
  ASSERT_NE(second_at, summary.lines[0].at);

  const json m = *read_manifest(rec.out(), id);
  EXPECT_EQ(m["line_labels"], json::array());
  const SplitResult r = split_session(rec.out(), id, clock_seconds(second_at));
  EXPECT_EQ(r.first_turns, 1);
  EXPECT_EQ(r.second_turns, 1);
  for (const std::string& half : {id, r.new_id}) {
    SCOPED_TRACE(half);
    const std::string text = read_text(rec.out() / ("transcript-" + half + ".txt"));
    EXPECT_NE(text.find("Note: the budget is final."), std::string::npos) << text;
    const std::optional<json> manifest = read_manifest(rec.out(), half);
    EXPECT_EQ(transcript_speakers(text, line_labels_of(manifest)), std::vector<std::string>{});
    EXPECT_EQ((*manifest)["turns"]["by_speaker"], (json{{"unlabeled", 1}}));
  }
  EXPECT_EQ(read_text(rec.out() / ("transcript-" + r.new_id + ".txt")).substr(0, 10), "[" + second_at + "]");
}

}  // namespace
}  // namespace brelvo::recording
