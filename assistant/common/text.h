// Unicode text helpers on UTF-8 strings: full lower-casing (ICU), code-point counting and cuts.
// Pure functions, safe from any thread.
#pragma once

#include <array>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brelvo {

// Full Unicode lower-case mapping (final sigma included): "ΟΔΟΣ" -> "οδος".
std::string unicode_lower(std::string_view utf8);

// Full Unicode case folding (ICU, default folding): the form in which two texts that differ
// only in letter case compare equal ("Straße" and "STRASSE" both give "strasse").
std::string unicode_casefold(std::string_view utf8);

// ASCII-only lower-casing; other bytes unchanged.
std::string ascii_lower(std::string_view text);

// The code point starting at byte `i` of `s` (i < s.size()), advancing `i` past it; a malformed
// byte becomes U+FFFD and is passed alone.
char32_t next_code_point(std::string_view s, size_t& i);

// Decodes UTF-8 (malformed bytes become U+FFFD) and encodes back.
std::u32string utf8_to_u32(std::string_view utf8);
std::string u32_to_utf8(std::u32string_view text);

// Number of Unicode code points.
size_t code_point_count(std::string_view utf8);

// First / last `n` code points.
std::string utf8_head(std::string_view utf8, size_t n);
std::string utf8_tail(std::string_view utf8, size_t n);

// Whether `bytes` is well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool utf8_valid(std::string_view bytes);

// Replaces invalid UTF-8 sequences with U+FFFD.
std::string utf8_sanitize(std::string_view bytes);

// Full lower-casing, then only the letters a-z and digits 0-9 kept: the form in which names and
// values are compared loosely ("Project_Key" and "projectKey" both give "projectkey").
std::string alnum_lower(std::string_view text);

// The words of an identifier: a break before every upper-case letter that follows a lower-case
// letter or a digit, full lower-casing, then the runs of a-z (anything else separates, digits
// too): "addComment2Issue" gives add, comment, issue.
std::vector<std::string> identifier_words(std::string_view text);

// `parts` joined by `separator`.
std::string join_texts(const std::vector<std::string>& parts, std::string_view separator);

// The C locale's white space: blank, tab, and the line and page breaks.
constexpr bool is_ascii_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

constexpr bool is_ascii_digit(char c) {
  return c >= '0' && c <= '9';
}

// Whether `text` is set and not empty.
inline bool has_text(const std::optional<std::string>& text) {
  return text && !text->empty();
}

// Strips ASCII white space from both ends.
std::string trim(std::string_view text);

// The number of whitespace-separated words of `text` (as a stream reads words).
std::size_t count_words(std::string_view text);

// "%XX" escapes decoded into their bytes (a "%" without two hex digits stays as it is), and "+"
// as a blank when asked (query strings). The bytes may not be UTF-8.
std::string percent_decode(std::string_view text, bool plus_is_space = false);

// The exception's dynamic type as written in code ("std::invalid_argument").
std::string exception_kind(const std::exception& e);

// How quoted texts write ASCII bytes: JSON strings, and the single-quoted literals of
// `quoted_literal`.
enum class QuoteStyle : unsigned char { json, literal };

// The mark, in the escape table, of a byte written as a numeric escape ("\u000b" in JSON,
// "\x0b" in a literal).
inline constexpr char kNumericEscape = '#';

namespace escapes {

// The one escape table: each byte with a short escape, its letter after the backslash, and the
// styles that use it. Other control bytes take a numeric escape, DEL too in a literal.
struct ShortEscape {
  unsigned char byte;
  char letter;
  bool json;
  bool literal;
};
inline constexpr ShortEscape kShortEscapes[] = {
    {'\\', '\\', true, true}, {'"', '"', true, false}, {'\'', '\'', false, true}, {'\n', 'n', true, true},
    {'\r', 'r', true, true},  {'\t', 't', true, true}, {'\b', 'b', true, false},  {'\f', 'f', true, false},
};

constexpr std::array<char, 128> for_style(QuoteStyle style) {
  std::array<char, 128> out{};
  for (int c = 0; c < 0x20; ++c) out[c] = kNumericEscape;
  if (style == QuoteStyle::literal) out[0x7f] = kNumericEscape;
  for (const auto& e : kShortEscapes)
    if (style == QuoteStyle::json ? e.json : e.literal) out[e.byte] = e.letter;
  return out;
}

inline constexpr std::array<char, 128> kJson = for_style(QuoteStyle::json);
inline constexpr std::array<char, 128> kLiteral = for_style(QuoteStyle::literal);

}  // namespace escapes

// How `style` writes the ASCII byte `c` (c < 0x80): 0 for the byte itself, the letter after the
// backslash of its short escape ('n' for a line break), or kNumericEscape.
constexpr char ascii_escape(unsigned char c, QuoteStyle style) {
  return style == QuoteStyle::json ? escapes::kJson[c] : escapes::kLiteral[c];
}

// `value` as a single-quoted literal, control bytes escaped ('a\'b\n', '\x00'); bytes from
// 0x80 up stay as they are. For messages that show a value the user gave.
std::string quoted_literal(std::string_view value);

}  // namespace brelvo
