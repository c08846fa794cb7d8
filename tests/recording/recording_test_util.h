// A recorder wired to fake devices, a fake decoder and a faster clock, with collectors for the
// events, the handler calls and the status, for the behaviour tests.
#pragma once

#include "recording/recording_service.h"
#include "recording_fakes.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>
#include <thread>

namespace brelvo::testing {

// The text of the recorder error `f` throws, or "(no error)".
inline std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const recording::RecorderError& e) {
    return e.what();
  }
  return "(no error)";
}

inline bool wait_for(const std::function<bool()>& cond, double seconds = 30) {
  return wait_until(cond, std::chrono::milliseconds(static_cast<int>(seconds * 1000)));
}

// The distinct non-zero samples of a raw 16-bit capture: the codes of the tones it heard, by
// their amplitudes. Empty when the file is missing.
inline std::set<int> raw_capture_samples(const fs::path& path) {
  std::set<int> out;
  if (!fs::exists(path)) return out;
  const std::string bytes = read_text(path);
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
    const auto lo = static_cast<unsigned char>(bytes[i]);
    const auto hi = static_cast<unsigned char>(bytes[i + 1]);
    const int sample = static_cast<std::int16_t>(static_cast<std::uint16_t>(lo | (hi << 8)));
    if (sample != 0) out.insert(sample);
  }
  return out;
}

// The names of the raw captures directly in `folder`, sorted.
inline std::vector<std::string> raw_capture_names(const fs::path& folder) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    if (entry.path().extension() == ".raw") out.push_back(entry.path().filename().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Sets a hold of the fakes when it goes out of scope: declared after the rig, it lets go of a
// recorder thread still held by a failed test before the rig waits for its threads.
struct ReleaseOnExit {
  std::shared_ptr<audio::StopSignal> hold;
  ~ReleaseOnExit() { hold->set(); }
};

struct Rig {
  ScaledClock clock;
  FakeAudio audio{clock};
  std::shared_ptr<DecoderStats> stats = std::make_shared<DecoderStats>();
  TempDir dir;
  std::mutex mutex;
  std::vector<json> hits;
  std::vector<double> hit_times;  // the clock at each handler call
  std::vector<recording::SegmentInfo> segments;
  std::function<void(const recording::SegmentInfo&)> on_segment;
  std::vector<std::vector<std::string>> repairs;  // each call of the repair handler
  // What `service` was built from; an application under test can build its recorder from it.
  recording::RecorderSetup setup;
  std::unique_ptr<recording::RecordingService> service;

  struct Options {
    double speed = 4.0;
    double start_epoch = 0;
    FakeDecoderOptions decoder;
    recording::TranscriberFactory transcriber;  // replaces the fake decoder factory
    bool handlers = true;
    recording::EchoCancellerFactory echo;  // default: none
    std::optional<fs::path> output_dir;
    audio::SegmenterFactory segmenter;        // default: EnergySegmenter
    audio::BlockWriterFactory block_writers;  // default: FLAC files
    bool keep_raw_captures = false;           // as with verbose diagnostics
  };

  explicit Rig(Options o) : clock(o.speed, o.start_epoch) {
    setup.output_dir = o.output_dir ? *o.output_dir : dir.path() / "out";
    setup.audio_source_factory = audio.factory();
    setup.transcriber_factory = o.transcriber ? o.transcriber : fake_decoder_factory(stats, o.decoder);
    setup.segmenter_factory = o.segmenter ? o.segmenter : [] { return std::make_unique<EnergySegmenter>(); };
    setup.echo_canceller_factory = o.echo ? o.echo : no_echo_canceller();
    setup.clock = clock.function();
    setup.block_writer_factory = o.block_writers;
    setup.keep_raw_captures = [keep = o.keep_raw_captures] { return keep; };
    setup.repair_handler = [this](const std::vector<std::string>& ids) {
      std::lock_guard lock(mutex);
      repairs.push_back(ids);
    };
    if (o.handlers) {
      setup.trigger_handler = [this](const json& hit) {
        std::lock_guard lock(mutex);
        hits.push_back(hit);
        hit_times.push_back(clock.now());
      };
      setup.segment_handler = [this](const recording::SegmentInfo& info) {
        if (on_segment) on_segment(info);
        std::lock_guard lock(mutex);
        segments.push_back(info);
      };
    }
    service = std::make_unique<recording::RecordingService>(setup);
  }
  Rig() : Rig(Options{}) {}

  fs::path out() const { return dir.path() / "out"; }

  static recording::RecordingOptions options() {
    recording::RecordingOptions o;
    o.model = "fake";
    return o;
  }

  json status() const { return service->status(); }
  std::string state() const { return service->status()["state"]; }
  bool wait_state(const std::string& s, double seconds = 30) {
    return wait_for([&] { return state() == s; }, seconds);
  }
  // Final lines in the status.
  std::vector<json> finals() const {
    std::vector<json> out;
    const json st = status();
    for (const json& l : st["lines"]) {
      if (l["final"] == true) out.push_back(l);
    }
    return out;
  }
  bool wait_finals(std::size_t n, double seconds = 30) {
    return wait_for([&] { return finals().size() >= n; }, seconds);
  }
  std::vector<json> hits_copy() {
    std::lock_guard lock(mutex);
    return hits;
  }
  std::vector<double> hit_times_copy() {
    std::lock_guard lock(mutex);
    return hit_times;
  }
  std::vector<recording::SegmentInfo> segments_copy() {
    std::lock_guard lock(mutex);
    return segments;
  }
};

// Polls events_since from its own thread, as the desktop window does, and keeps every event
// after the first answer, which sets its cursor. When the recording has events already, that
// answer comes before the constructor returns, so no later event is missed however late the
// thread starts.
class EventCollector {
 public:
  explicit EventCollector(recording::RecordingService& service) : service_(service) {
    poll();
    thread_ = std::thread([this] {
      while (!done_) {
        // A client's polling pace; the event log keeps far more events than a test makes between
        // two polls, so a late poll still sees them all.
        std::this_thread::sleep_for(std::chrono::milliseconds(15));
        poll();
      }
      poll();
    });
  }
  ~EventCollector() { finish(); }
  void finish() {
    done_ = true;
    if (thread_.joinable()) thread_.join();
  }
  std::vector<json> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  int resets() const { return resets_; }

 private:
  void poll() {
    const json out = service_.events_since(cursor_);
    if (out.value("reset", false)) {
      if (cursor_ != 0) ++resets_;
    } else {
      std::lock_guard lock(mutex_);
      for (const json& e : out["events"]) events_.push_back(e);
    }
    cursor_ = out["ev"].get<std::int64_t>();
  }

  recording::RecordingService& service_;
  std::thread thread_;
  std::atomic<bool> done_{false};
  std::mutex mutex_;
  std::vector<json> events_;
  std::int64_t cursor_ = 0;
  std::atomic<int> resets_{0};
};

}  // namespace brelvo::testing
