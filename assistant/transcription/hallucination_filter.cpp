#include "transcription/hallucination_filter.h"

#include "common/text.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <memory>
#include <set>
#include <stdexcept>

namespace brelvo::transcription {

namespace {

// A compiled pattern; pcre2 code is read-only once compiled, so one instance serves all threads.
class Pattern {
 public:
  explicit Pattern(const std::string& source) {
    int error = 0;
    PCRE2_SIZE offset = 0;
    code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(source.data()), source.size(),
                          PCRE2_CASELESS | PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF, &error, &offset, nullptr);
    if (!code_) throw std::logic_error("bad filter pattern at offset " + std::to_string(offset));
  }
  ~Pattern() { pcre2_code_free(code_); }
  Pattern(const Pattern&) = delete;
  Pattern& operator=(const Pattern&) = delete;

  bool search(std::string_view text) const {
    std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> data(
        pcre2_match_data_create_from_pattern(code_, nullptr), &pcre2_match_data_free);
    const int rc =
        pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, 0, data.get(), nullptr);
    return rc >= 0;
  }

 private:
  pcre2_code* code_ = nullptr;
};

// Phrases that decoders trained on subtitled video produce from silence or noise.
const char* const BOILERPLATE = R"(\bthanks?(?:\s+you)?\s+for\s+watching\b)"
                                R"(|please\s+subscribe\b)"
                                R"(|\bsubscribe\b[^.]*\b(?:channel|video|content|like|comment)\b)"
                                R"(|\blike,?(?:\s+and)?\s+(?:subscribe|comment)\b)"
                                R"(|\bfor\s+more\s+info(?:rmation)?\b[^.]*\b(?:visit|www\.|https?:))"
                                R"(|\b(?:visit|go\s+to|learn\s+more\s+at|check\s+out)\b[^.]*\bwww\.)"
                                R"(|\bwww\.[\p{L}\p{Nd}-]+\.\p{L}{2,})"
                                R"(|\b(?:subtitles?|captions?|transcription)\b[^.]*\bby\b)"
                                R"(|\bamara\.org\b)"
                                R"(|(?:click\s+the\s+)?link\s+in\s+the\s+(?:description|bio)\b)"
                                R"(|description\s+box\s+below\b)"
                                // echoes of the decoder's own initial prompt
                                R"(|clear,?\s+professional\s+conversation\b)"
                                R"(|conversation\s+between\s+colleagues\b)"
                                R"(|colleagues\s+about\s+projects\b)";

// A text made only of sign-off phrases, with any punctuation and blanks around them.
const char* const CLOSING_ONLY = R"(^\W*(?:(?:)"
                                 R"(thank(?:\s*you)?(?:\s+(?:so\s+much|very\s+much|all|everyone))?)"
                                 R"(|thanks(?:\s+(?:so\s+much|for\s+your\s+time|everyone))?)"
                                 R"(|for(?:\s+your)?\s+(?:time|watching|listening))"
                                 R"(|take\s+care|goodbye|bye(?:-?\s?bye)?)"
                                 R"(|see\s+you(?:\s+(?:later|soon|next\s+time))?)"
                                 R"(|you're\s+welcome|youre\s+welcome|you\s+are\s+welcome)"
                                 R"(|have\s+a\s+(?:good|great|nice)\s+(?:day|one|week))"
                                 R"(|the\s+meeting\s+is\s+adjourned|the\s+meeting\s+is\s+over)"
                                 R"(|(?:that's|thats|that\s+is)\s+all(?:\s+for\s+today)?)"
                                 R"()\W*)+$)";

const Pattern& boilerplate() {
  static const Pattern pattern(BOILERPLATE);
  return pattern;
}

const Pattern& closing_only() {
  static const Pattern pattern(CLOSING_ONLY);
  return pattern;
}

bool is_repetition_loop(std::string_view text) {
  std::vector<std::string> tokens;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    size_t start = i;
    while (i < text.size() && !std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    if (i > start) tokens.push_back(unicode_lower(text.substr(start, i - start)));
  }
  if (tokens.size() < 6) return false;
  const std::set<std::string> distinct(tokens.begin(), tokens.end());
  return static_cast<double>(distinct.size()) / static_cast<double>(tokens.size()) < 0.3;
}

double round3(double value) {
  return std::round(value * 1000.0) / 1000.0;
}

}  // namespace

void FilterCounters::add(const FilterCounters& other) {
  segments_kept += other.segments_kept;
  nospeech_dropped += other.nospeech_dropped;
  phrase_dropped += other.phrase_dropped;
  max_no_speech_prob = std::max(max_no_speech_prob, other.max_no_speech_prob);
}

json to_json(const FilterCounters& counters) {
  return json{{"segments_kept", counters.segments_kept},
              {"nospeech_dropped", counters.nospeech_dropped},
              {"phrase_dropped", counters.phrase_dropped},
              {"max_no_speech_prob", counters.max_no_speech_prob}};
}

bool looks_hallucinated(std::string_view text) {
  return boilerplate().search(text) || closing_only().search(text) || is_repetition_loop(text);
}

FilterResult filter_segments(const std::vector<DecodedSegment>& segments, double no_speech_threshold) {
  FilterResult result;
  double max_prob = 0.0;
  std::string joined;
  for (const auto& segment : segments) {
    const double p = segment.no_speech_prob;
    max_prob = std::max(max_prob, p);
    if (p >= no_speech_threshold) {
      ++result.counters.nospeech_dropped;
      continue;
    }
    const std::string text = trim(segment.text);
    if (text.empty()) continue;
    if (looks_hallucinated(text)) {
      ++result.counters.phrase_dropped;
      continue;
    }
    ++result.counters.segments_kept;
    if (!joined.empty()) joined += ' ';
    joined += text;
  }
  result.text = trim(joined);
  result.counters.max_no_speech_prob = round3(max_prob);
  return result;
}

}  // namespace brelvo::transcription
