#include "audio_test_util.h"

#include <sndfile.h>
#include <unistd.h>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace brelvo::testing {

std::string missing_speech_tools() {
  return missing_programs({"/usr/bin/espeak-ng", "/usr/bin/sox"});
}

bool speech_tools_available() {
  return missing_speech_tools().empty();
}

std::vector<std::int16_t> espeak_clip(const std::string& text, int rate) {
  TempDir dir;
  const fs::path wav = dir / "speech.wav";
  const fs::path raw = dir / "speech.raw";
  {
    ChildProcess speak({{"/usr/bin/espeak-ng", "-w", wav.string(), text}, {}, {}, {}, dir / "espeak"});
    if (speak.wait(std::chrono::seconds(60)) != 0) throw std::runtime_error("espeak-ng failed");
  }
  {
    ChildProcess convert({{"/usr/bin/sox", "-D", wav.string(), "-r", std::to_string(rate), "-b", "16", "-e",
                           "signed-integer", "-c", "1", "-t", "raw", raw.string(), "gain", "-n", "-3"},
                          {},
                          {},
                          {},
                          dir / "sox"});
    if (convert.wait(std::chrono::seconds(60)) != 0) throw std::runtime_error("sox failed");
  }
  const std::string bytes = read_text(raw);
  std::vector<std::int16_t> out(bytes.size() / 2);
  std::memcpy(out.data(), bytes.data(), out.size() * 2);
  return out;
}

std::vector<std::int16_t> read_audio_file(const fs::path& path, std::int64_t* frames, int* sample_rate) {
  SF_INFO info{};
  SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
  if (!f) throw std::runtime_error("libsndfile cannot read " + path.string() + ": " + sf_strerror(nullptr));
  if (frames) *frames = info.frames;
  if (sample_rate) *sample_rate = info.samplerate;
  std::vector<std::int16_t> out;
  std::int16_t buf[4096];
  sf_count_t n;
  while ((n = sf_read_short(f, buf, 4096)) > 0) out.insert(out.end(), buf, buf + n);
  sf_close(f);
  return out;
}

void write_flac_file(const fs::path& path, const std::vector<std::int16_t>& samples, int sample_rate) {
  SF_INFO info{};
  info.samplerate = sample_rate;
  info.channels = 1;
  info.format = SF_FORMAT_FLAC | SF_FORMAT_PCM_16;
  SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
  if (!f) throw std::runtime_error("libsndfile cannot write " + path.string() + ": " + sf_strerror(nullptr));
  sf_count_t written = sf_write_short(f, samples.data(), static_cast<sf_count_t>(samples.size()));
  sf_close(f);
  if (written != static_cast<sf_count_t>(samples.size())) throw std::runtime_error("short write to " + path.string());
}

std::optional<std::pair<std::size_t, std::size_t>> active_span(const std::vector<std::int16_t>& x, int threshold,
                                                               std::size_t from, std::size_t to) {
  to = std::min(to, x.size());
  std::optional<std::size_t> first;
  std::size_t last = 0;
  for (std::size_t i = from; i < to; ++i) {
    if (std::abs(x[i]) > threshold) {
      if (!first) first = i;
      last = i;
    }
  }
  if (!first) return std::nullopt;
  return std::make_pair(*first, last);
}

void append(std::vector<std::int16_t>& to, const std::vector<std::int16_t>& what) {
  to.insert(to.end(), what.begin(), what.end());
}

void append_silence(std::vector<std::int16_t>& to, std::size_t samples) {
  to.resize(to.size() + samples, 0);
}

namespace {

class ScriptedStream : public audio::AudioInputStream {
 public:
  ScriptedStream(ScriptedAudioLibrary& lib, bool fail_start, audio::BlockCallback on_block,
                 audio::StreamErrorCallback on_error)
      : lib_(lib), fail_start_(fail_start), on_block_(std::move(on_block)), on_error_(std::move(on_error)) {}
  ~ScriptedStream() override { close(); }

  void start() override {
    ++lib_.start_calls;
    if (fail_start_) {
      // The library's thread is already running when the start fails, as real back-ends do.
      running_ = true;
      thread_ = std::thread([this] { idle_until_aborted(); });
      throw audio::AudioDeviceError("scripted start failure " + std::to_string(lib_.start_calls.load()));
    }
    running_ = true;
    thread_ = std::thread([this] {
      for (const std::string& block : lib_.blocks) {
        if (!running_) return;
        on_block_(block);
      }
      if (lib_.error_after_blocks && running_) on_error_(audio::AudioDeviceError(*lib_.error_after_blocks));
      idle_until_aborted();
    });
  }

  void abort() noexcept override {
    if (aborted_) return;
    aborted_ = true;
    ++lib_.aborts;
    {
      std::lock_guard lock(mutex_);
      running_ = false;
    }
    aborted_cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

  void close() noexcept override {
    if (closed_) return;
    abort();
    closed_ = true;
    ++lib_.closes;
  }

 private:
  // A started stream's thread stays until the stream is aborted, as a back-end's does.
  void idle_until_aborted() {
    std::unique_lock lock(mutex_);
    aborted_cv_.wait(lock, [this] { return !running_; });
  }

  ScriptedAudioLibrary& lib_;
  bool fail_start_;
  audio::BlockCallback on_block_;
  audio::StreamErrorCallback on_error_;
  std::atomic<bool> running_{false};
  std::mutex mutex_;
  std::condition_variable aborted_cv_;
  bool aborted_ = false;
  bool closed_ = false;
  std::thread thread_;
};

}  // namespace

audio::AudioSnapshot ScriptedAudioLibrary::query() {
  if (fail_query) throw audio::AudioDeviceError("scripted query failure");
  return snapshot;
}

std::unique_ptr<audio::AudioInputStream> ScriptedAudioLibrary::open_input(const audio::InputStreamRequest& request,
                                                                          audio::BlockCallback on_block,
                                                                          audio::StreamErrorCallback on_error) {
  const int call = ++open_calls;
  {
    std::lock_guard lock(requests_mutex);
    requests.push_back(request);
  }
  if (call <= failing_opens) throw audio::AudioDeviceError("scripted open failure " + std::to_string(call));
  const bool fail_start = call - failing_opens <= failing_starts;
  return std::make_unique<ScriptedStream>(*this, fail_start, std::move(on_block), std::move(on_error));
}

}  // namespace brelvo::testing
