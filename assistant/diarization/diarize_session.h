// Speaker separation of a saved session: splits the "Others" (and legacy "audio", and on request
// "You") tracks into numbered speakers, rewrites the transcript with "Speaker N" labels, drops
// microphone lines that are only the loudspeakers' echo, computes a voice print per numbered
// speaker and records what was done in the manifest. Relabels the existing transcript when it
// can line up with the audio, else transcribes again. Stateless; runs in a worker process.
#pragma once

#include "common/files.h"
#include "common/json_text.h"
#include "diarization/speaker_turns.h"
#include "retranscribe/retranscribe.h"

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace brelvo::diarization {

struct DiarizeSessionOptions {
  std::string engine = "whisper";  // for the re-transcribe path
  std::string model;
  int num_speakers = 0;  // people on the whole call; 0 or less: automatic
  bool retranscribe = false;
  bool diarize_you = false;
  std::optional<std::string> embedding;
  // Replaceable parts; empty means the real one.
  retranscribe::EngineFactory engines;
  audio::SegmenterFactory segmenters;
  DiarizeFn diarize;
  EmbeddingFn embed;
  std::optional<fs::path> models_folder;
  ProgressFn progress;
};

// The speaker whose turn covers `t` (the nearest midpoint among those that do), else the nearest
// turn; ties go to the earlier turn. nullopt without turns.
std::optional<int> speaker_at(const std::vector<Turn>& turns, double t);

// Answers {id, speakers, turns, words, method, centroids, centroids_n, centroids_error,
// nospeech_dropped, phrase_dropped, segments_kept, max_no_speech_prob}. Throws
// std::invalid_argument for a bad id, an unknown session or one without audio; other failures
// propagate. Nothing is written before the new transcript is complete.
json diarize_session(const fs::path& folder, const std::string& id, const DiarizeSessionOptions& options = {});

// Records fresh voice suggestions in the session's manifest, for labels the user has not named
// (`speaker_names`); removes `speaker_suggestions` when none remain. A session without a
// manifest is left alone.
void merge_speaker_suggestions(const fs::path& folder, const std::string& id,
                               const std::map<std::string, Suggestion>& suggestions);

// {label: {name, confidence}}.
json suggestions_json(const std::map<std::string, Suggestion>& suggestions);

}  // namespace brelvo::diarization
