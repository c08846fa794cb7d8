/*
 * Makes the sound and the files that the session tests work on, and plays back the scripted
 * engine's answers. The PCM makers return raw bytes, so pieces can be joined as strings and passed
 * to write_block, which turns them back into samples for the recorder's writer. write_flac goes
 * straight to libsndfile for other rates and channel counts and notes no first-sample time.
 * local_epoch gives the time that write_block can note.
 */
#include "diarization/session_fixture.h"

#include "audio/block_recorder.h"

#include <sndfile.h>

#include <cmath>
#include <ctime>
#include <stdexcept>

namespace brelvo::testing {

std::string tone_pcm(double hz, double amplitude, double seconds) {
  const auto n = static_cast<std::size_t>(seconds * 16000);
  std::string out(n * 2, '\0');
  for (std::size_t i = 0; i < n; ++i) {
    // The amplitude must stay within 0 and 1: 0.5 peaks at 16384, while a peak above 1 no longer
    // fits 16 bits.
    const auto v = static_cast<std::int16_t>(std::lround(amplitude * 32767 * std::sin(2 * M_PI * hz * i / 16000.0)));
    out[2 * i] = static_cast<char>(static_cast<std::uint16_t>(v) & 0xFF);
    out[2 * i + 1] = static_cast<char>(static_cast<std::uint16_t>(v) >> 8);
  }
  return out;
}

std::string silence_pcm(double seconds) {
  // Doubling after the cast keeps the byte count even, so no sample is split.
  return std::string(static_cast<std::size_t>(seconds * 16000) * 2, '\0');
}

std::string pcm_of(const std::vector<std::int16_t>& samples) {
  std::string out;
  for (std::int16_t v : samples) {
    out += static_cast<char>(static_cast<std::uint16_t>(v) & 0xFF);
    out += static_cast<char>(static_cast<std::uint16_t>(v) >> 8);
  }
  return out;
}

void write_flac(const fs::path& path, const std::vector<short>& samples, int rate, int channels) {
  SF_INFO info{};
  info.samplerate = rate;
  info.channels = channels;
  info.format = SF_FORMAT_FLAC | SF_FORMAT_PCM_16;
  SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
  if (!f) throw std::runtime_error("cannot write " + path.string());
  // libsndfile counts frames here, one sample per channel, hence the division.
  sf_writef_short(f, samples.data(), static_cast<sf_count_t>(samples.size() / channels));
  sf_close(f);
}

fs::path write_block(const fs::path& folder, const std::string& id, const std::string& track, const std::string& pcm,
                     std::optional<double> first_sample_epoch) {
  fs::create_directories(folder);
  const fs::path path = folder / ("recording-" + id + "-" + track + ".flac");
  auto writer = audio::open_flac_writer(path, 16000);
  if (first_sample_epoch) writer->set_first_sample_time(*first_sample_epoch);
  std::vector<std::int16_t> samples(pcm.size() / 2);
  for (std::size_t i = 0; i < samples.size(); ++i)
    samples[i] = static_cast<std::int16_t>(static_cast<unsigned char>(pcm[2 * i]) |
                                           (static_cast<unsigned char>(pcm[2 * i + 1]) << 8));
  writer->write(samples.data(), samples.size());
  // Closed before the path is returned, so the caller can read a finished file.
  writer->close();
  return path;
}

double local_epoch(const std::string& id, int hh, int mm, double ss) {
  std::tm tm{};
  tm.tm_year = std::stoi(id.substr(0, 4)) - 1900;
  tm.tm_mon = std::stoi(id.substr(4, 2)) - 1;
  tm.tm_mday = std::stoi(id.substr(6, 2));
  tm.tm_hour = hh;
  tm.tm_min = mm;
  tm.tm_sec = 0;
  // -1 lets mktime work out whether summer time applies on that day.
  tm.tm_isdst = -1;
  return static_cast<double>(std::mktime(&tm)) + ss;
}

std::string ScriptedEngine::transcribe(std::span<const float> audio) {
  lengths.push_back(audio.size());
  // The failing call takes index 0 as well, so after it the answers go on with the second text.
  const int index = calls++;
  if (fail_on_call && index == 0) throw transcription::TranscriptionError(*fail_on_call);
  return index < static_cast<int>(texts_.size()) ? texts_[index] : std::string();
}

}  // namespace brelvo::testing
