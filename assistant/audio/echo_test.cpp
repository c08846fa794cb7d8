#include "audio/echo_test.h"

#include "common/similarity.h"
#include "common/text.h"

#include <unicode/uchar.h>

namespace brelvo::audio {

namespace {

bool is_space(char32_t c) {
  return u_isUWhiteSpace(static_cast<UChar32>(c));
}

std::vector<std::string> words(const std::u32string& text) {
  std::vector<std::string> out;
  std::u32string word;
  for (char32_t c : text) {
    if (is_space(c)) {
      if (!word.empty()) out.push_back(u32_to_utf8(word));
      word.clear();
    } else {
      word += c;
    }
  }
  if (!word.empty()) out.push_back(u32_to_utf8(word));
  return out;
}

}  // namespace

std::string normalize_for_echo(std::string_view text) {
  const std::u32string lowered = utf8_to_u32(unicode_lower(text));
  std::u32string kept;
  for (char32_t c : lowered) {
    const auto cp = static_cast<UChar32>(c);
    if (u_isalpha(cp) || u_isdigit(cp) || u_isUWhiteSpace(cp)) kept += c;
  }
  std::size_t begin = 0, end = kept.size();
  while (begin < end && is_space(kept[begin])) ++begin;
  while (end > begin && is_space(kept[end - 1])) --end;
  return u32_to_utf8(std::u32string_view(kept).substr(begin, end - begin));
}

std::size_t token_lcs(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  std::vector<std::size_t> previous(b.size() + 1, 0), current(b.size() + 1, 0);
  for (const std::string& word : a) {
    for (std::size_t j = 1; j <= b.size(); ++j) {
      current[j] = word == b[j - 1] ? previous[j - 1] + 1 : std::max(previous[j], current[j - 1]);
    }
    std::swap(previous, current);
  }
  return previous[b.size()];
}

bool is_echo(std::string_view mic, std::string_view others) {
  const std::u32string a = utf8_to_u32(normalize_for_echo(mic));
  const std::u32string b = utf8_to_u32(normalize_for_echo(others));
  if (a.size() < ECHO_MIN_CHARS || b.size() < ECHO_MIN_CHARS) return false;
  if (a.find(b) != std::u32string::npos || b.find(a) != std::u32string::npos) return true;
  if (similarity_ratio(std::u32string_view(a), std::u32string_view(b)) >= ECHO_SIMILARITY) return true;
  const std::vector<std::string> mic_words = words(a);
  if (mic_words.size() < ECHO_MIN_TOKENS) return false;
  const double coverage = static_cast<double>(token_lcs(mic_words, words(b))) / static_cast<double>(mic_words.size());
  return coverage >= ECHO_TOKEN_COVERAGE;
}

}  // namespace brelvo::audio
