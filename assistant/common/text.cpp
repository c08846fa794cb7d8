#include "common/text.h"

#include <cxxabi.h>
#include <unicode/stringoptions.h>
#include <unicode/ustring.h>
#include <unicode/utypes.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <typeinfo>
#include <vector>

namespace brelvo {

char32_t next_code_point(std::string_view s, size_t& i) {
  auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = byte(i);
  if (c < 0x80) {
    ++i;
    return c;
  }
  int len = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
  if (len == 0 || i + len > s.size()) {
    ++i;
    return 0xFFFD;
  }
  char32_t cp = c & (0x7F >> len);
  for (int k = 1; k < len; ++k) {
    unsigned char cc = byte(i + k);
    if ((cc & 0xC0) != 0x80) {
      ++i;
      return 0xFFFD;
    }
    cp = (cp << 6) | (cc & 0x3F);
  }
  static const char32_t min_for_len[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < min_for_len[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++i;
    return 0xFFFD;
  }
  i += len;
  return cp;
}

std::u32string utf8_to_u32(std::string_view utf8) {
  std::u32string out;
  out.reserve(utf8.size());
  size_t i = 0;
  while (i < utf8.size()) out += next_code_point(utf8, i);
  return out;
}

std::string u32_to_utf8(std::u32string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char32_t cp : text) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }
  return out;
}

bool utf8_valid(std::string_view bytes) {
  size_t i = 0;
  while (i < bytes.size()) {
    const size_t start = i;
    // A malformed sequence gives U+FFFD for one byte; a real U+FFFD takes three.
    if (next_code_point(bytes, i) == 0xFFFD && i - start == 1) return false;
  }
  return true;
}

std::string utf8_sanitize(std::string_view bytes) {
  // Valid text (nearly always) is copied as it is, without the 4-byte-per-character detour.
  if (utf8_valid(bytes)) return std::string(bytes);
  return u32_to_utf8(utf8_to_u32(bytes));
}

namespace {

// Runs one ICU whole-string mapping (lower-casing or case folding) over UTF-8 text; ASCII
// lower-casing stands in should ICU refuse the text.
template <typename Map>
std::string icu_map(std::string_view utf8, Map map) {
  std::string clean = utf8_sanitize(utf8);
  UErrorCode status = U_ZERO_ERROR;
  int32_t u16_len = 0;
  u_strFromUTF8(nullptr, 0, &u16_len, clean.data(), static_cast<int32_t>(clean.size()), &status);
  status = U_ZERO_ERROR;
  std::vector<UChar> src(static_cast<size_t>(u16_len) + 1);
  u_strFromUTF8(src.data(), u16_len + 1, nullptr, clean.data(), static_cast<int32_t>(clean.size()), &status);
  if (U_FAILURE(status)) return ascii_lower(clean);
  std::vector<UChar> dst(static_cast<size_t>(u16_len) * 3 + 8);
  status = U_ZERO_ERROR;
  int32_t mapped_len = map(dst.data(), static_cast<int32_t>(dst.size()), src.data(), u16_len, &status);
  if (U_FAILURE(status)) return ascii_lower(clean);
  std::string out(static_cast<size_t>(mapped_len) * 3 + 4, '\0');
  int32_t out_len = 0;
  status = U_ZERO_ERROR;
  u_strToUTF8(out.data(), static_cast<int32_t>(out.size()), &out_len, dst.data(), mapped_len, &status);
  if (U_FAILURE(status)) return ascii_lower(clean);
  out.resize(static_cast<size_t>(out_len));
  return out;
}

}  // namespace

std::string unicode_lower(std::string_view utf8) {
  return icu_map(utf8, [](UChar* dst, int32_t cap, const UChar* src, int32_t len, UErrorCode* status) {
    return u_strToLower(dst, cap, src, len, "", status);
  });
}

std::string unicode_casefold(std::string_view utf8) {
  return icu_map(utf8, [](UChar* dst, int32_t cap, const UChar* src, int32_t len, UErrorCode* status) {
    return u_strFoldCase(dst, cap, src, len, U_FOLD_CASE_DEFAULT, status);
  });
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

size_t code_point_count(std::string_view utf8) {
  size_t n = 0, i = 0;
  while (i < utf8.size()) {
    next_code_point(utf8, i);
    ++n;
  }
  return n;
}

std::string utf8_head(std::string_view utf8, size_t n) {
  size_t i = 0, count = 0;
  while (i < utf8.size() && count < n) {
    next_code_point(utf8, i);
    ++count;
  }
  return utf8_sanitize(utf8.substr(0, i));
}

std::string utf8_tail(std::string_view utf8, size_t n) {
  std::u32string all = utf8_to_u32(utf8);
  if (all.size() <= n) return u32_to_utf8(all);
  return u32_to_utf8(std::u32string_view(all).substr(all.size() - n));
}

std::string trim(std::string_view text) {
  auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  size_t b = 0, e = text.size();
  while (b < e && is_space(text[b])) ++b;
  while (e > b && is_space(text[e - 1])) --e;
  return std::string(text.substr(b, e - b));
}

std::size_t count_words(std::string_view text) {
  std::istringstream in{std::string(text)};
  std::size_t n = 0;
  for (std::string word; in >> word;) ++n;
  return n;
}

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string percent_decode(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      int hi = hex_value(s[i + 1]);
      int lo = hex_value(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += plus_is_space && s[i] == '+' ? ' ' : s[i];
  }
  return out;
}

std::string exception_kind(const std::exception& e) {
  int status = 0;
  const char* mangled = typeid(e).name();
  char* demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  std::string out = status == 0 && demangled ? demangled : mangled;
  std::free(demangled);
  return out;
}

std::string quoted_literal(std::string_view value) {
  std::string out = "'";
  for (unsigned char c : value) {
    char escape = c < 0x80 ? ascii_escape(c, QuoteStyle::literal) : 0;
    if (escape == 0) {
      out += static_cast<char>(c);
    } else if (escape == kNumericEscape) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else {
      out += '\\';
      out += escape;
    }
  }
  return out + "'";
}

std::string alnum_lower(std::string_view text) {
  bool ascii = true;
  for (unsigned char c : text)
    if (c >= 0x80) {
      ascii = false;
      break;
    }
  std::string lowered = ascii ? ascii_lower(text) : unicode_lower(text);
  std::string out;
  out.reserve(lowered.size());
  for (char c : lowered)
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) out += c;
  return out;
}

std::vector<std::string> identifier_words(std::string_view text) {
  std::string spaced;
  spaced.reserve(text.size() + 8);
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (i > 0 && c >= 'A' && c <= 'Z') {
      char prev = text[i - 1];
      if ((prev >= 'a' && prev <= 'z') || (prev >= '0' && prev <= '9')) spaced += ' ';
    }
    spaced += c;
  }
  std::vector<std::string> words;
  std::string word;
  for (char c : unicode_lower(spaced)) {
    if (c >= 'a' && c <= 'z') {
      word += c;
    } else if (!word.empty()) {
      words.push_back(std::move(word));
      word.clear();
    }
  }
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

std::string join_texts(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += separator;
    out += parts[i];
  }
  return out;
}

}  // namespace brelvo
