/*
 * Turns a session's saved audio blocks back into text and puts the result in place of the
 * session's transcript. Audio flows from block files to one joined PCM buffer per track, then
 * through a segmenter that cuts utterances and an engine that decodes them. Two time scales meet
 * here: offsets within the joined audio, used for progress, and seconds after the session's
 * origin, used to stamp and sort lines across tracks. All audio is read before the engine is
 * built, and the transcript is written after every track has decoded, so an earlier failure leaves
 * the old one in place.
 */
#include "retranscribe/retranscribe.h"

#include "common/clock.h"
#include "common/posix_io.h"
#include "common/text.h"
#include "sessions/manifest.h"
#include "sessions/session_files.h"
#include "sessions/session_questions.h"
#include "transcription/engines.h"

#include <fcntl.h>
#include <sndfile.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <map>
#include <stdexcept>

namespace brelvo::retranscribe {

namespace {

constexpr int RATE = 16000;
// 960 bytes are 480 samples, or 30 ms at RATE. The size must stay even, or a piece would end in
// the middle of a 16-bit sample.
constexpr std::size_t PIECE_BYTES = 960;
constexpr sf_count_t READ_CHUNK_FRAMES = 1 << 15;
// The recorder's note of a block's first sample in the file's comment.
constexpr std::string_view FIRST_SAMPLE_KEY = "first_sample_epoch=";

std::string quoted(const std::string& id) {
  return "'" + id + "'";
}

// The unsigned casts matter: a negative plain char would be sign-extended and overwrite the other
// byte in the OR. The int16 cast then restores the sign, so bytes 00 80 become -32768 and come out
// as -1.0. An odd last byte is dropped by the division.
std::vector<float> pcm_floats(std::string_view pcm) {
  std::vector<float> out(pcm.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    const auto lo = static_cast<unsigned char>(pcm[2 * i]);
    const auto hi = static_cast<unsigned char>(pcm[2 * i + 1]);
    out[i] = static_cast<float>(static_cast<std::int16_t>(lo | (hi << 8))) / 32768.0f;
  }
  return out;
}

std::string two(int v) {
  std::string s = std::to_string(v);
  return s.size() < 2 ? "0" + s : s;
}

}  // namespace

std::string track_label(std::string_view base) {
  if (base == "you") return "You";
  if (base == "others") return "Others";
  if (base == "audio") return "Speaker";
  std::string out(base);
  // The cast to unsigned char is required because toupper is undefined for negative values, which
  // bytes outside ASCII can be where char is signed.
  if (!out.empty()) out[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(out[0])));
  return out;
}

TrackFile read_track_file(const fs::path& path) {
  SF_INFO info{};
  // Under its own name: a link swapped in since the listing is not followed.
  const int fd = open_no_follow(path, O_RDONLY);
  if (fd < 0) throw_file_error("open", path);
  // SF_TRUE hands the descriptor to libsndfile, so the sf_close in Closer closes fd as well, on
  // normal return and on a throw alike.
  SNDFILE* file = sf_open_fd(fd, SFM_READ, &info, SF_TRUE);
  if (!file) throw FileError("cannot read the audio file " + path.filename().string() + ": " + sf_strerror(nullptr));
  struct Closer {
    SNDFILE* f;
    ~Closer() { sf_close(f); }
  } closer{file};
  TrackFile out;
  if (const char* comment = sf_get_string(file, SF_STR_COMMENT)) {
    const std::string_view text(comment);
    if (const auto at = text.find(FIRST_SAMPLE_KEY); at != std::string_view::npos) {
      const std::string value(text.substr(at + FIRST_SAMPLE_KEY.size()));
      char* end = nullptr;
      const double epoch = std::strtod(value.c_str(), &end);
      // When no number follows the key, strtod leaves end at the start and the time stays unset;
      // block_starts then places the block after the one before it.
      if (end != value.c_str()) out.first_sample_epoch = epoch;
    }
  }
  // At least 1, since the value is used below as a divisor and as the stride between frames.
  const int channels = std::max(1, info.channels);
  // The header's frame count is not trusted: a block whose recording was cut short has none (or
  // a wrong one), so the file is read in chunks up to its end or its first undecodable frame.
  std::vector<short> all;
  // libsndfile counts frames here, one sample per channel, so the buffer needs frames times
  // channels: 65536 shorts for stereo.
  std::vector<short> chunk(static_cast<std::size_t>(READ_CHUNK_FRAMES) * channels);
  for (;;) {
    const sf_count_t got = sf_readf_short(file, chunk.data(), READ_CHUNK_FRAMES);
    if (got <= 0) break;
    all.insert(all.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(got * channels));
  }
  // An error counts only when nothing was decoded. A file that breaks off partway keeps the
  // samples read so far, and one that is empty without an error gives empty PCM.
  if (all.empty() && sf_error(file) != SF_ERR_NO_ERROR)
    throw FileError("cannot decode the audio file " + path.filename().string());
  const auto frames = all.size() / static_cast<std::size_t>(channels);
  // Samples are interleaved, so index i * channels is the first channel of frame i.
  auto sample_at = [&](std::size_t i) { return all[i * channels]; };
  std::vector<short> mono;
  if (info.samplerate == RATE) {
    mono.reserve(frames);
    for (std::size_t i = 0; i < frames; ++i) mono.push_back(sample_at(i));
  } else if (info.samplerate > 0) {
    // Picks samples without filtering: the recorder only ever wrote 16 kHz or plain multiples.
    const auto rate = static_cast<std::uint64_t>(info.samplerate);
    // At 48000 Hz, 48000 frames give 16000 samples and j = 1 picks frame 3; at 8000 Hz each frame
    // is picked twice. The 64-bit type keeps the products from overflowing on long recordings.
    const std::uint64_t count = static_cast<std::uint64_t>(frames) * RATE / rate;
    for (std::uint64_t j = 0; j < count; ++j) {
      const std::uint64_t i = j * rate / RATE;
      if (i >= frames) break;
      mono.push_back(sample_at(static_cast<std::size_t>(i)));
    }
  }
  out.pcm.resize(mono.size() * 2);
  for (std::size_t i = 0; i < mono.size(); ++i) {
    // Going through uint16 makes the shift below bring in zeros instead of the sign: -2 is FFFE
    // and is stored as FE FF, the order pcm_floats reads.
    const auto v = static_cast<std::uint16_t>(mono[i]);
    out.pcm[2 * i] = static_cast<char>(v & 0xFF);
    out.pcm[2 * i + 1] = static_cast<char>(v >> 8);
  }
  return out;
}

std::vector<SessionTrack> session_tracks(const fs::path& folder, const std::string& id, const std::string& purpose) {
  if (!is_session_id(id)) throw std::invalid_argument("invalid session id: " + quoted(id));
  const auto sessions = list_sessions(folder);
  const auto it = std::find_if(sessions.begin(), sessions.end(), [&](const SessionEntry& s) { return s.id == id; });
  if (it == sessions.end()) throw std::invalid_argument("no files found for session " + quoted(id));
  if (it->audio.empty()) throw std::invalid_argument("session " + quoted(id) + " has no saved audio to " + purpose);
  std::vector<SessionTrack> tracks;
  for (const auto& file : it->audio) {
    const auto [base, block] = track_parts(file.track);
    auto found = std::find_if(tracks.begin(), tracks.end(), [&](const SessionTrack& t) { return t.base == base; });
    if (found == tracks.end()) {
      tracks.push_back({base, {}, {}});
      // The push may have moved the vector's storage, so the iterator is taken again.
      found = std::prev(tracks.end());
    }
    // Resolved inside the folder: a block that is a link out of it is not read.
    const auto path = safe_file(folder, file.filename);
    if (!path) throw FileError("cannot read the audio file " + file.filename);
    found->blocks.push_back(*path);
    found->block_numbers.push_back(block);
  }
  // Sorts positions instead of the paths themselves, so that blocks and block_numbers stay in
  // step. Numbers 10, 2, 1 give the order 2, 1, 0; equal numbers keep their listed order.
  for (auto& t : tracks) {
    std::vector<std::size_t> order(t.blocks.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return t.block_numbers[a] < t.block_numbers[b]; });
    SessionTrack sorted{t.base, {}, {}};
    for (std::size_t i : order) {
      sorted.blocks.push_back(t.blocks[i]);
      sorted.block_numbers.push_back(t.block_numbers[i]);
    }
    t = std::move(sorted);
  }
  return tracks;
}

TrackAudio read_track(const SessionTrack& track) {
  TrackAudio out;
  for (const auto& path : track.blocks) {
    TrackFile file = read_track_file(path);
    // The offset is the joined size before this block is appended, so blocks of 32000 and 16000
    // bytes get offsets 0 and 32000. Swapping this line with the append would shift every block by
    // its own length.
    out.blocks.push_back({out.pcm.size(), file.pcm.size(), file.first_sample_epoch});
    out.pcm += file.pcm;
  }
  return out;
}

std::vector<double> block_starts(const TrackAudio& audio, double origin_epoch) {
  std::vector<double> starts;
  double next = 0;
  for (const auto& block : audio.blocks) {
    // With origin 1000, a block noted at 1005 starts at 5. If it holds 64000 bytes (2 seconds), a
    // following block without a time starts at 7. A noted time before the origin gives a negative
    // start, which format_transcript can handle.
    const double start = block.first_sample_epoch ? *block.first_sample_epoch - origin_epoch : next;
    starts.push_back(start);
    next = start + static_cast<double>(block.bytes / 2) / RATE;
  }
  return starts;
}

// `starts` must hold an entry for each block, as block_starts returns; it is indexed without a
// check.
std::vector<PlacedText> transcribe_track(const TrackAudio& audio, const std::vector<double>& starts,
                                         transcription::Transcriber& engine, const audio::SegmenterFactory& segmenters,
                                         const ProgressFn& progress) {
  std::vector<PlacedText> out;
  const auto total = static_cast<double>(audio.pcm.size());
  for (std::size_t b = 0; b < audio.blocks.size(); ++b) {
    const TrackAudio::Block& block = audio.blocks[b];
    ProgressFn part;
    if (progress) {
      part = [&, b](double f) {
        const double done =
            static_cast<double>(audio.blocks[b].offset) + f * static_cast<double>(audio.blocks[b].bytes);
        // Converts a block's own fraction into the track's: halfway through a 32000-byte block at
        // offset 32000 of 64000 bytes is 0.75. Empty audio reports 1.0 instead of dividing by
        // zero.
        progress(total > 0 ? std::min(1.0, done / total) : 1.0);
      };
    }
    const std::string_view pcm = std::string_view(audio.pcm).substr(block.offset, block.bytes);
    const double joined_start = static_cast<double>(block.offset / 2) / RATE;
    // Each call gets a fresh segmenter, so an utterance can't run across the gap between two
    // blocks. The times it returns count from the block's start and are shifted here onto both
    // scales.
    for (auto& t : transcribe_track_pcm(pcm, engine, segmenters, part))
      out.push_back({starts[b] + t.start, joined_start + t.start, std::move(t.text)});
  }
  if (progress) progress(1.0);
  return out;
}

std::vector<TimedText> transcribe_track_pcm(std::string_view pcm, transcription::Transcriber& engine,
                                            const audio::SegmenterFactory& segmenters, const ProgressFn& progress) {
  std::unique_ptr<audio::Segmenter> segmenter = segmenters ? segmenters() : audio::build_segmenter();
  std::vector<TimedText> out;
  std::size_t fed = 0;  // samples
  double last_start = 0;
  // Takes the utterance to end at the last sample fed and counts back its length: with 48000
  // samples fed, an utterance of 32000 bytes (16000 samples) starts at 2.0 seconds. The result is
  // held at or above zero and the previous start, so starts never go backwards, even after an
  // utterance whose text was empty.
  auto decode = [&](const std::string& utterance) {
    const double start =
        std::max(last_start, std::max(0.0, (static_cast<double>(fed) - utterance.size() / 2.0) / RATE));
    last_start = start;
    const std::vector<float> samples = pcm_floats(utterance);
    std::string text = trim(engine.transcribe(samples));
    if (!text.empty()) out.push_back({start, std::move(text)});
  };
  const std::size_t total = pcm.size();
  for (std::size_t offset = 0; offset < total; offset += PIECE_BYTES) {
    const std::string_view piece = pcm.substr(offset, PIECE_BYTES);
    // Counted before the segmenter sees the piece, because decode measures back from the end of
    // this piece. The last piece may be shorter than PIECE_BYTES.
    fed += piece.size() / 2;
    if (auto utterance = segmenter->add_frame(piece)) {
      decode(*utterance);
      if (progress) progress(std::min(1.0, static_cast<double>(offset) / static_cast<double>(total)));
    }
  }
  while (auto pending = segmenter->add_frame({})) decode(*pending);
  // Comes after the loop that empties pending utterances, so the tail is decoded last. `fed` no
  // longer grows here, and the start is measured back from the end of the audio.
  if (auto rest = segmenter->flush()) decode(*rest);
  if (progress) progress(1.0);
  return out;
}

std::string format_transcript(std::vector<Line> lines, int start_of_day) {
  // Stable, so lines with equal starts keep the order in which the tracks were added.
  std::stable_sort(lines.begin(), lines.end(), [](const Line& a, const Line& b) { return a.start < b.start; });
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // Floor, not a plain cast, which would round negative starts toward zero: -0.5 becomes -1.
    const auto whole = static_cast<long long>(std::floor(lines[i].start));
    // The remainder of a negative number is negative in C++, hence the added day and second
    // modulo. A start of -5 with start_of_day 2 gives -3, then 86397, printed as 23:59:57.
    const long long clock = ((whole + start_of_day) % 86400 + 86400) % 86400;
    if (i) out += '\n';
    out += "[" + two(static_cast<int>(clock / 3600)) + ":" + two(static_cast<int>(clock / 60 % 60)) + ":" +
           two(static_cast<int>(clock % 60)) + "] " + lines[i].label + ": " + lines[i].text;
  }
  return out;
}

EngineFactory default_engine_factory() {
  return [](const std::string& engine, const std::string& model) {
    return transcription::build_transcriber(engine, model);
  };
}

audio::SegmenterFactory default_segmenter_factory() {
  return [] { return audio::build_segmenter(); };
}

void write_transcript(const fs::path& folder, const std::string& id, const std::string& text) {
  const auto path = transcript_path(folder, id);
  // An existing transcript is overwritten at the path found for it; the standard name is used when
  // there is none.
  const fs::path target = path ? *path : folder / ("transcript-" + id + ".txt");
  write_file_atomic(target, text.empty() ? text : text + "\n");
}

TranscriptCounts count_transcript(std::string_view text) {
  json by_speaker = json::object();
  std::int64_t total = 0, words = 0;
  for (const auto& line : split_lines(text)) {
    const auto parts = line_parts(line);
    // Lines that don't parse into label and text count neither as turns nor toward the words.
    if (!parts) continue;
    ++total;
    by_speaker[parts->label] = by_speaker.value(parts->label, 0) + 1;
    words += static_cast<std::int64_t>(count_words(parts->text));
  }
  return {json{{"total", total}, {"by_speaker", by_speaker}}, words};
}

TranscriptCounts replace_transcript(const fs::path& folder, const std::string& id, const std::string& text,
                                    const std::function<void(json& manifest)>& more) {
  // Written before the manifest is touched, so if the write throws, the manifest still describes
  // the old transcript.
  write_transcript(folder, id, text);
  const TranscriptCounts counts = count_transcript(text);
  update_manifest(
      folder, id,
      [&](json& m) {
        m.erase("summary");
        // Every line written here carries its label.
        m.erase(LINE_LABELS_KEY);
        m["transcript"] = "transcript-" + id + ".txt";
        m["words_total"] = counts.words;
        m["turns"] = counts.turns;
        // Runs last, so it sees the fields set above and can override them. It is called without a
        // check and must not be empty.
        more(m);
      },
      ManifestStart::id_and_started);
  return counts;
}

json retranscribe_session(const fs::path& folder, const std::string& id, const std::string& engine,
                          const std::string& model, const EngineFactory& engines,
                          const audio::SegmenterFactory& segmenters, const ProgressFn& progress) {
  const std::vector<SessionTrack> tracks = session_tracks(folder, id, "re-transcribe");
  std::vector<TrackAudio> audio;
  std::uint64_t all_bytes = 0;
  for (const auto& t : tracks) {
    audio.push_back(read_track(t));
    all_bytes += audio.back().pcm.size();
  }
  // Lines keep the live clock: each block from its noted first sample, on the id's clock.
  const double origin = session_start_epoch(id).value_or(0.0);

  // Built only once the audio has been read, so a bad id or an unreadable block fails before an
  // engine is loaded.
  std::unique_ptr<transcription::Transcriber> transcriber =
      (engines ? engines : default_engine_factory())(engine, model);
  std::vector<Line> lines;
  transcription::FilterCounters counters;
  try {
    std::uint64_t earlier = 0;
    for (std::size_t i = 0; i < tracks.size(); ++i) {
      const auto bytes = static_cast<double>(audio[i].pcm.size());
      ProgressFn track_progress;
      if (progress) {
        track_progress = [&, earlier, bytes](double f) {
          // Weights each track by its size: with 3000 bytes done earlier and half of a 1000-byte
          // track decoded out of 4000 in all, this reports 0.875.
          progress(all_bytes ? std::min(1.0, (static_cast<double>(earlier) + f * bytes) / all_bytes) : 1.0);
        };
      }
      const std::string label = track_label(tracks[i].base);
      for (auto& t :
           transcribe_track(audio[i], block_starts(audio[i], origin), *transcriber, segmenters, track_progress))
        lines.push_back({t.start, label, std::move(t.text)});
      earlier += audio[i].pcm.size();
    }
  } catch (...) {
    // The engine is closed on failure too, and the exception goes on to the caller before anything
    // is written.
    transcriber->close();
    throw;
  }
  // Read while the engine is still open, since close() follows.
  counters = transcriber->counters();
  transcriber->close();

  // Passes a copy of `lines`, which is still needed for the count in the answer. Starts are
  // relative to the session's start, and start_seconds_of_day turns them into clock times.
  const std::string text = format_transcript(lines, start_seconds_of_day(id));
  const TranscriptCounts counts = replace_transcript(folder, id, text, [&](json& m) {
    m["retranscribed_at"] = local_iso_now();
    m["retranscribed_engine"] = json{{"engine", engine}, {"model", model}};
  });
  return json{{"id", id},
              {"engine", engine},
              {"model", model},
              {"turns", lines.size()},
              {"words", counts.words},
              {"nospeech_dropped", counters.nospeech_dropped},
              {"phrase_dropped", counters.phrase_dropped},
              {"segments_kept", counters.segments_kept},
              {"max_no_speech_prob", counters.max_no_speech_prob}};
}

}  // namespace brelvo::retranscribe
