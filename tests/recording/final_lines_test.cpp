// The final lines of a stored two-track meeting (pauses, a sentence resumed after a short breath,
// a muted stretch), fed to the recorder frame by frame on a clock that only the frames move. With
// the scripted model the lines are the ones listed in the fixture; with a decoder stand-in that
// answers a digest of what the final pass was given (samples, encoder context, search, prompt,
// weights), any change of those inputs shows as a changed line.
//
// BRELVO_UPDATE_FIXTURE=1 rewrites the fixture from what the recorder gives now.
#include "fakes/scripted_whisper_model.h"
#include "recording_test_util.h"
#include "retranscribe/retranscribe.h"
#include "transcription/whisper_transcriber.h"

#include <cstdio>
#include <fstream>

namespace brelvo::recording {
namespace {

using testing::wait_for;

const fs::path DATA = FIXTURE_DIR;
constexpr double BASE = 1'800'000'000.0;
// The decoding lanes judge lines long after the meeting, so no line waits for an echo of the other
// track: the scripted model gives the same words on both.
constexpr double LATER = BASE + 1e6;
// The microphone is muted for these frames (30 ms each): from 1.5 s into its last sentence for
// 2.07 s, while the other side speaks.
constexpr int MUTE_FROM = 632;
constexpr int MUTE_TO = 701;

// The frame time of the capture lane running on this thread; negative elsewhere.
thread_local double lane_time = -1;

struct Meeting {
  std::string you = retranscribe::read_track_file(DATA / "meeting-you.flac").pcm;
  std::string others = retranscribe::read_track_file(DATA / "meeting-others.flac").pcm;
  RecordingService* service = nullptr;
  std::atomic<int> ended{0};
};

// One track's frames in order; each moves its lane's clock on by 30 ms before it is handed over.
class TrackFrames : public audio::FrameStream {
 public:
  TrackFrames(Meeting& meeting, bool mic, audio::StopPtr stop)
      : meeting_(meeting), mic_(mic), pcm_(mic ? meeting.you : meeting.others), stop_(std::move(stop)) {}
  std::optional<std::string> next() override {
    if (stop_->is_set()) return std::nullopt;
    const std::size_t at = static_cast<std::size_t>(frame_) * audio::FRAME_BYTES;
    if (at + audio::FRAME_BYTES > pcm_.size()) {
      if (!done_) ++meeting_.ended;
      done_ = true;
      return std::nullopt;
    }
    if (mic_ && frame_ == MUTE_FROM) meeting_.service->set_mic_muted(true);
    if (mic_ && frame_ == MUTE_TO) meeting_.service->set_mic_muted(false);
    ++frame_;
    lane_time = BASE + frame_ * 0.03;
    return pcm_.substr(at, audio::FRAME_BYTES);
  }

 private:
  Meeting& meeting_;
  bool mic_;
  const std::string& pcm_;
  audio::StopPtr stop_;
  int frame_ = 0;
  bool done_ = false;
};

// "speaker @ seconds: text" of each final line in speech order.
std::vector<std::string> final_lines(const transcription::WhisperOptions& options) {
  testing::TempDir dir;
  const fs::path model = dir / "scripted.bin";
  testing::write_scripted_whisper_model(model, "<|0.00|> Let us review the budget numbers on Thursday.<|20.00|>");
  Meeting meeting;
  RecorderSetup setup;
  setup.output_dir = dir / "out";
  setup.clock = [] { return lane_time >= 0 ? lane_time : LATER; };
  setup.audio_source_factory = [&meeting](const audio::DeviceId& id, audio::StopPtr stop) {
    const bool others = std::holds_alternative<std::string>(id) && std::get<std::string>(id) == "system";
    return std::make_unique<TrackFrames>(meeting, !others, std::move(stop));
  };
  setup.transcriber_factory = [&](const std::string&, const std::string&) {
    return std::make_unique<transcription::WhisperTranscriber>(model, "scripted", options);
  };
  setup.segmenter_factory = [] { return std::make_unique<audio::VADSegmenter>(); };
  setup.echo_canceller_factory = testing::no_echo_canceller();
  RecordingService service(setup);
  meeting.service = &service;
  RecordingOptions o;
  o.model = "scripted";
  o.system_device = std::string("system");
  service.start(o);
  EXPECT_TRUE(wait_for([&] { return meeting.ended.load() == 2; }, 120)) << "the tracks were not read to the end";
  const StopSummary summary = service.stop();
  EXPECT_FALSE(summary.warning) << *summary.warning;
  std::vector<std::string> lines;
  for (const LiveLine& line : summary.lines) {
    char at[32];
    std::snprintf(at, sizeof at, "%.2f", line.ts - BASE);
    lines.push_back(line.speaker.value_or("-") + " @ " + at + ": " + line.text);
  }
  return lines;
}

// FNV-1a over what the pass was given.
class Digest {
 public:
  void add(const void* data, std::size_t n) {
    const auto* p = static_cast<const unsigned char*>(data);
    for (std::size_t i = 0; i < n; ++i) value_ = (value_ ^ p[i]) * 1099511628211ull;
  }
  void add(const std::string& s) {
    add(s.data(), s.size());
    add(int(s.size()));
  }
  void add(int v) { add(&v, sizeof v); }
  std::string hex() const {
    char buf[20];
    std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(value_));
    return buf;
  }

 private:
  std::uint64_t value_ = 14695981039346656037ull;
};

transcription::PassSegment digest_of(const transcription::DecodeInputs& in) {
  Digest d;
  d.add(in.audio.data(), in.audio.size_bytes());
  d.add(in.audio_ctx);
  d.add(in.sampling.beam_size);
  d.add(in.sampling.temperature_fallback ? 1 : 0);
  d.add(in.prompt);
  d.add(in.weights);
  transcription::PassSegment segment;
  segment.text = " pass " + d.hex();
  segment.t1 = static_cast<std::int64_t>(in.audio.size() / 160);
  return segment;
}

std::vector<std::string> stored(const std::string& name) {
  std::ifstream in(DATA / "meeting-finals.json");
  if (!in) return {};
  const json j = json::parse(in);
  return j.contains(name) ? j[name].get<std::vector<std::string>>() : std::vector<std::string>{};
}

void store(const std::string& name, const std::vector<std::string>& lines) {
  json j = json::object();
  if (std::ifstream in(DATA / "meeting-finals.json"); in) j = json::parse(in);
  j[name] = lines;
  std::ofstream(DATA / "meeting-finals.json") << j.dump(2) << "\n";
}

bool updating() {
  const char* v = std::getenv("BRELVO_UPDATE_FIXTURE");
  return v && std::string(v) == "1";
}

TEST(FinalLines, AStoredMeetingGivesTheListedLines) {
  struct Case {
    const char* name;
    transcription::WhisperOptions options;
  } cases[] = {
      {"scripted", {.threads = 1}},
      {"digest",
       {.threads = 1,
        .stand_in =
            [](const transcription::DecodeInputs& in) {
              return std::vector<transcription::PassSegment>{digest_of(in)};
            }}},
  };
  for (const Case& c : cases) {
    const std::vector<std::string> got = final_lines(c.options);
    if (updating()) {
      store(c.name, got);
      continue;
    }
    const std::vector<std::string> want = stored(c.name);
    ASSERT_FALSE(want.empty()) << c.name << ": no lines stored in the fixture";
    EXPECT_EQ(got, want) << c.name;
  }
}

// The digest lines tell a changed input from an unchanged one: the same meeting decoded with
// other inputs to the final pass changes its lines.
TEST(FinalLines, TheDigestShowsAChangedInput) {
  const std::vector<std::string> want = stored("digest");
  if (updating()) GTEST_SKIP() << "the fixture is being rewritten";
  ASSERT_FALSE(want.empty());
  struct Case {
    const char* name;
    std::function<void(transcription::DecodeInputs&)> change;
  } cases[] = {
      {"one sample", [](transcription::DecodeInputs& in) { in.audio = in.audio.subspan(1); }},
      {"encoder context", [](transcription::DecodeInputs& in) { in.audio_ctx += 1; }},
      {"beam", [](transcription::DecodeInputs& in) { in.sampling.beam_size += 1; }},
      {"fallback", [](transcription::DecodeInputs& in) { in.sampling.temperature_fallback ^= true; }},
      {"prompt", [](transcription::DecodeInputs& in) { in.prompt += " "; }},
      {"weights", [](transcription::DecodeInputs& in) { in.weights = "q8_0"; }},
  };
  for (const Case& c : cases) {
    transcription::WhisperOptions options{.threads = 1};
    options.stand_in = [&](const transcription::DecodeInputs& in) {
      transcription::DecodeInputs changed = in;
      if (!in.sampling.temperature_fallback || in.sampling.beam_size == 1) {
        return std::vector<transcription::PassSegment>{digest_of(in)};  // provisional
      }
      c.change(changed);
      return std::vector<transcription::PassSegment>{digest_of(changed)};
    };
    const std::vector<std::string> got = final_lines(options);
    ASSERT_EQ(got.size(), want.size()) << c.name;
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_NE(got[i], want[i]) << c.name << ": line " << i;
  }
}

}  // namespace
}  // namespace brelvo::recording
