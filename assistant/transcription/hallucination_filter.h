// The segment filter of the Whisper engine: drops decoded segments that are silence (high
// no-speech probability) or that look like decoder hallucinations (video boilerplate, lone
// closing phrases, repetition loops). Pure functions, safe from any thread.
#pragma once

#include "common/json_text.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace brelvo::transcription {

// Filter counters of an engine instance; they start at 0 and grow over its life. Engines
// without a filter report zeros.
struct FilterCounters {
  std::int64_t segments_kept = 0;
  std::int64_t nospeech_dropped = 0;
  std::int64_t phrase_dropped = 0;
  double max_no_speech_prob = 0.0;  // the largest seen, rounded to 3 decimals

  // Adds `other`'s counts and takes the larger maximum.
  void add(const FilterCounters& other);
};

// {segments_kept, nospeech_dropped, phrase_dropped, max_no_speech_prob}.
json to_json(const FilterCounters& counters);

// One decoded segment as the filter sees it.
struct DecodedSegment {
  std::string text;
  double no_speech_prob = 0.0;  // 0 when the decoder gives none
};

struct FilterResult {
  std::string text;         // kept texts (stripped) joined by single blanks, stripped
  FilterCounters counters;  // this decode's counts and maximum
};

// True when a stripped segment text is boilerplate, consists only of closing phrases, or is a
// repetition loop (at least 6 blank-separated tokens, fewer than 0.3 distinct per token).
// Letters compare case-insensitively, Unicode included.
bool looks_hallucinated(std::string_view text);

// Runs the filter over `segments` in order with the given no-speech threshold: a probability at
// or above it drops the segment (counted), an empty text drops it silently, a hallucinated text
// drops it (counted); the maximum probability covers every segment, kept or not.
FilterResult filter_segments(const std::vector<DecodedSegment>& segments, double no_speech_threshold);

}  // namespace brelvo::transcription
