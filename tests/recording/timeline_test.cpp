// The recorder's timeline and its sources against a private PulseAudio server, with espeak-ng
// speech and a scripted Whisper model: block files note their first sample so later work keeps
// the live clock, a muted microphone keeps its track as long as the others, the default
// microphone never falls back onto an output's monitor, the call audio follows a new default
// output, a restarted sound server or a removed microphone leaves the tracks on the clock (and
// the call audio comes back by itself), and a microphone-only session splits by its lines' times.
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

#include <fcntl.h>
#include <pulse/error.h>
#include <pulse/simple.h>
#include <unistd.h>

#include <cstdio>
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
    const auto parts = line_parts(line);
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

// Where the last stretch of speech of a block file begins, on the wall clock (stretches are apart
// by at least a second below the level of speech).
std::optional<double> last_speech_epoch(const retranscribe::TrackFile& track) {
  const std::vector<std::int16_t> x = audio::pcm_to_samples(track.pcm);
  std::optional<std::size_t> onset;
  std::optional<std::size_t> last_loud;
  for (std::size_t i = 0; i < x.size(); ++i) {
    if (std::abs(static_cast<int>(x[i])) <= 1000) continue;
    if (!last_loud || i - *last_loud >= 16000) onset = i;
    last_loud = i;
  }
  if (!onset || !track.first_sample_epoch) return std::nullopt;
  return *track.first_sample_epoch + static_cast<double>(*onset) / 16000;
}

// Plays 48 kHz `speech` into `sink` and waits until it has been played; the wall-clock time its
// speech began (the clip starts as it is written, once the stream is connected).
double play_speech(const std::string& sink, const std::vector<std::int16_t>& speech) {
  const double speech_offset = static_cast<double>(testing::active_span(speech, 1000)->first) / 48000;
  pa_sample_spec spec{PA_SAMPLE_S16LE, 48000, 1};
  int err = 0;
  pa_simple* s =
      pa_simple_new(nullptr, "brelvo-test", PA_STREAM_PLAYBACK, sink.c_str(), "speech", &spec, nullptr, nullptr, &err);
  EXPECT_TRUE(s) << pa_strerror(err);
  if (!s) return 0;
  const double started = epoch_seconds_now();
  EXPECT_GE(pa_simple_write(s, speech.data(), speech.size() * 2, &err), 0) << pa_strerror(err);
  EXPECT_GE(pa_simple_drain(s, &err), 0) << pa_strerror(err);
  pa_simple_free(s);
  return started + speech_offset;
}

const std::string SERVER_RESTARTED_TEXT =
    "Microphone unavailable \xE2\x80\x94 reconnecting\xE2\x80\xA6 (the sound server restarted)";
const std::string INPUT_REMOVED_TEXT =
    "Microphone unavailable \xE2\x80\x94 reconnecting\xE2\x80\xA6 (the input device was removed)";

// Standard error goes to a file while this lives, so that a test can wait for a log line; the
// text is passed on to the real standard error at the end.
class StderrLog {
 public:
  explicit StderrLog(fs::path path) : path_(std::move(path)) {
    std::fflush(stderr);
    saved_ = ::dup(2);
    const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0600);
    ::dup2(fd, 2);
    ::close(fd);
  }
  ~StderrLog() {
    std::fflush(stderr);
    ::dup2(saved_, 2);
    ::close(saved_);
    const std::string text = read_text(path_);
    std::fwrite(text.data(), 1, text.size(), stderr);
  }
  StderrLog(const StderrLog&) = delete;
  StderrLog& operator=(const StderrLog&) = delete;
  bool contains(const std::string& text) const { return read_text(path_).find(text) != std::string::npos; }

 private:
  fs::path path_;
  int saved_ = -1;
};

// After an outage, speech on each side is kept where it was said: the block files of both tracks
// place it within half a second of the time it was played.
void expect_speech_on_the_clock(const Rec& rec, const StopSummary& summary, double you_said, double others_said) {
  ASSERT_EQ(summary.recording_paths.size(), 2u) << "one block across the outage";
  for (const auto& [track, said] : {std::pair{"you", you_said}, std::pair{"others", others_said}}) {
    const retranscribe::TrackFile file =
        retranscribe::read_track_file(rec.out() / ("recording-" + summary.session_id + "-" + track + ".flac"));
    const std::optional<double> heard = last_speech_epoch(file);
    ASSERT_TRUE(heard) << track;
    EXPECT_NEAR(*heard, said, 0.5) << track;
  }
}

// The same sentence on the microphone (its second line) and on the call audio (its first), then
// the stop: both tracks must hold it where it was said.
void speak_on_both_sides_and_stop(Rec& rec, const std::vector<std::int16_t>& speech) {
  const double you_said = play_speech("test_mic_feed", speech);
  ASSERT_TRUE(wait_for([&] { return finals_of(rec.service->status(), "You").size() == 2; }, 60));
  const double others_said = play_speech("test_speaker", speech);
  ASSERT_TRUE(wait_for([&] { return finals_of(rec.service->status(), "Others").size() == 1; }, 60))
      << rec.service->status().dump();
  const StopSummary summary = rec.service->stop();
  ::unsetenv("PULSE_SERVER");
  expect_speech_on_the_clock(rec, summary, you_said, others_said);
}

TEST(Timeline, ASoundServerRestartKeepsBothTracksOnTheClockAndBringsTheCallAudioBack) {
  REQUIRE_AUDIO_TOOLS();
  TestAudioServer server;
  server.use_in_this_process();
  Rec rec(std::string("<|0.00|> ") + SENTENCE + "<|20.00|>");
  const StderrLog log(rec.dir / "stderr.log");
  rec.start(true, true);
  const std::vector<std::int16_t> speech = speech_clip();
  // Speech opens the block that both tracks go on in across the outage.
  play_speech("test_mic_feed", speech);
  ASSERT_TRUE(wait_for([&] { return finals_of(rec.service->status(), "You").size() == 1; }, 60));

  server.kill();
  ASSERT_TRUE(wait_for([&] { return !rec.service->status()["mic_error"].is_null(); }, 60))
      << rec.service->status().dump();
  EXPECT_EQ(rec.service->status()["mic_error"]["message"], SERVER_RESTARTED_TEXT);
  // The server stays down until the call audio has tried it again.
  ASSERT_TRUE(wait_for([&] { return log.contains("could not enumerate audio devices"); }, 60));
  server.start();
  // Both sources come back by themselves.
  ASSERT_TRUE(wait_for([&] { return rec.service->status()["warning"].is_null(); }, 60)) << rec.service->status().dump();
  json st = rec.service->status();
  ASSERT_TRUE(st["system_audio_error"].is_null()) << st.dump();
  ASSERT_EQ(st["system_device"], audio::SYSTEM_DEVICE_ID);

  speak_on_both_sides_and_stop(rec, speech);
}

TEST(Timeline, ARemovedMicrophoneKeepsItsTrackOnTheClock) {
  REQUIRE_AUDIO_TOOLS();
  TestAudioServer server;
  server.use_in_this_process();
  Rec rec(std::string("<|0.00|> ") + SENTENCE + "<|20.00|>");
  rec.start(true, true);
  const std::vector<std::int16_t> speech = speech_clip();
  play_speech("test_mic_feed", speech);
  ASSERT_TRUE(wait_for([&] { return finals_of(rec.service->status(), "You").size() == 1; }, 60));

  server.unload_module(module_index(server, "module-remap-source"));
  ASSERT_TRUE(wait_for([&] { return !rec.service->status()["mic_error"].is_null(); }, 60))
      << rec.service->status().dump();
  EXPECT_EQ(rec.service->status()["mic_error"]["message"], INPUT_REMOVED_TEXT);
  server.load_module("module-remap-source", "master=test_mic_feed.monitor source_name=test_mic");
  ASSERT_EQ(server.pactl({"set-default-source", "test_mic"}), 0);
  ASSERT_TRUE(wait_for([&] { return rec.service->status()["mic_error"].is_null(); }, 60))
      << rec.service->status().dump();

  speak_on_both_sides_and_stop(rec, speech);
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
