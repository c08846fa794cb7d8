// Decides whether a microphone line is the pickup of a system-audio line (the loudspeakers heard
// by the microphone) by a near-duplicate test on text. Pure functions, safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace brelvo::audio {

inline constexpr double ECHO_WINDOW_SECONDS = 25.0;
inline constexpr double ECHO_SIMILARITY = 0.75;
inline constexpr std::size_t ECHO_MIN_CHARS = 12;
inline constexpr double ECHO_TOKEN_COVERAGE = 0.8;
inline constexpr std::size_t ECHO_MIN_TOKENS = 4;

// Full Unicode lower-casing, then only letters, digits and white space are kept, then white space
// is trimmed at both ends (inner runs stay as they are).
std::string normalize_for_echo(std::string_view text);

// Length of the longest common subsequence of two word lists (words equal as strings).
std::size_t token_lcs(const std::vector<std::string>& a, const std::vector<std::string>& b);

// Whether the microphone text `mic` is an echo of the system-audio text `others`. The order
// matters: word coverage is measured against the microphone line.
bool is_echo(std::string_view mic, std::string_view others);

}  // namespace brelvo::audio
