/*
 * Turns chat HTML into plain text with PCRE2 patterns for the markup and a hand-written scanner
 * for the character references. The markup goes first and the references are decoded after it, so
 * an escaped "&lt;b&gt;" ends up as the visible text "<b>" and is not taken for a tag. The scanner
 * measures each reference and hands it to one of two helpers, for numbers and for names, which
 * look it up in maps shared by all calls. Whatever turns out to be no reference stays in the text
 * as it was written.
 */
#include "connectors/html_text.h"

#include "common/text.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <memory>
#include <stdexcept>
#include <unordered_map>
#include <unordered_set>

namespace brelvo {
namespace {

// The maps hold views of the table strings, not copies, so those strings must live as long as the
// maps do.
struct Tables {
  std::unordered_map<std::string_view, std::string_view> named;
  std::unordered_map<char32_t, std::string_view> replaced;
  std::unordered_set<char32_t> dropped;
};

// Built on the first call; C++ makes the initialisation of a local static thread-safe, and
// afterwards the maps are only read. If a name or number is listed twice, the first entry wins,
// because emplace does not overwrite.
const Tables& tables() {
  static const Tables t = [] {
    Tables out;
    for (std::size_t i = 0; i < html_tables::NAMED_COUNT; ++i)
      out.named.emplace(html_tables::NAMED[i].name, html_tables::NAMED[i].value);
    for (std::size_t i = 0; i < html_tables::REPLACED_COUNT; ++i)
      out.replaced.emplace(html_tables::REPLACED[i].number, html_tables::REPLACED[i].value);
    for (std::size_t i = 0; i < html_tables::DROPPED_COUNT; ++i) out.dropped.insert(html_tables::DROPPED[i]);
    return out;
  }();
  return t;
}

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}
bool is_hex(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
// Expects a character that is_hex accepts. Setting bit 0x20 turns a capital into its small letter:
// 'F' (0x46) becomes 'f' (0x66), which gives 5 + 10 = 15.
int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  return (c | 0x20) - 'a' + 10;
}

// The text of a numeric reference.
std::string numeric(char32_t number, bool too_big) {
  const Tables& t = tables();
  // The replacement table is asked before the range checks, so a number listed there wins over the
  // surrogate test and the dropped set.
  if (!too_big) {
    if (auto it = t.replaced.find(number); it != t.replaced.end()) return std::string(it->second);
  }
  // Surrogates and numbers past U+10FFFF are no characters; they become U+FFFD, written here as
  // its three UTF-8 bytes.
  if (too_big || (number >= 0xD800 && number <= 0xDFFF) || number > 0x10FFFF) return "\xEF\xBF\xBD";
  if (t.dropped.count(number)) return "";
  return u32_to_utf8(std::u32string(1, number));
}

// The text of a named reference `s` (the name and its ";" when present).
std::string named(std::string_view s) {
  const Tables& t = tables();
  if (auto it = t.named.find(s); it != t.named.end()) return std::string(it->second);
  // The longest known prefix, as parsers take "&notit" for "¬it".
  std::u32string chars = utf8_to_u32(s);
  // The whole name was tried above, so the search starts one character shorter and stops at two:
  // "notit" tries "noti", then "not", and puts "it" back behind the value. The size test also
  // covers an empty name, where size() - 1 wraps to a huge number.
  for (std::size_t x = chars.size() - 1; x >= 2 && chars.size() >= 3; --x) {
    std::string head = u32_to_utf8(chars.substr(0, x));
    if (auto it = t.named.find(head); it != t.named.end())
      return std::string(it->second) + u32_to_utf8(chars.substr(x));
  }
  // The caller passes the name without its "&", so an unknown name gets it back here.
  return "&" + std::string(s);
}

struct CodeFree {
  void operator()(pcre2_code* c) const { pcre2_code_free(c); }
};

// Every match of `pattern` replaced with `replacement`.
std::string replace_all(const std::string& text, const char* pattern, const char* replacement, uint32_t flags = 0) {
  int error = 0;
  PCRE2_SIZE offset = 0;
  // With PCRE2_MATCH_INVALID_UTF, broken UTF-8 in the text does not make the call fail; matches
  // just never span the bad bytes.
  std::unique_ptr<pcre2_code, CodeFree> code(pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern), PCRE2_ZERO_TERMINATED,
                                                           PCRE2_UTF | PCRE2_MATCH_INVALID_UTF | flags, &error, &offset,
                                                           nullptr));
  if (!code) throw std::logic_error("bad pattern");
  std::string out(text.size() + 64, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    // Goes in as the buffer's capacity and comes back as the result's length without the closing
    // zero. When the buffer is too small, PCRE2_SUBSTITUTE_OVERFLOW_LENGTH makes it the size
    // needed, so the second attempt fits.
    PCRE2_SIZE size = out.size();
    int rc = pcre2_substitute(code.get(), reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0,
                              PCRE2_SUBSTITUTE_GLOBAL | PCRE2_SUBSTITUTE_OVERFLOW_LENGTH, nullptr, nullptr,
                              reinterpret_cast<PCRE2_SPTR>(replacement), PCRE2_ZERO_TERMINATED,
                              reinterpret_cast<PCRE2_UCHAR*>(out.data()), &size);
    if (rc >= 0) {
      out.resize(size);
      return out;
    }
    // Any other error, such as a match limit reached, gives the text back unchanged.
    if (rc != PCRE2_ERROR_NOMEMORY) return text;
    out.assign(size + 1, '\0');
  }
  return text;
}

}  // namespace

// One pass from left to right that never reads its own output again, so "&amp;lt;" becomes "&lt;"
// and not "<".
std::string html_unescape(std::string_view text) {
  if (text.find('&') == std::string_view::npos) return std::string(text);
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    char c = text[i];
    if (c != '&') {
      out += c;
      ++i;
      continue;
    }
    std::size_t j = i + 1;
    if (j < text.size() && text[j] == '#') {
      std::size_t k = j + 1;
      bool hex = k < text.size() && (text[k] == 'x' || text[k] == 'X');
      bool decimal_form = k < text.size() && is_digit(text[k]);
      // Only the "&" is written; the scan goes on at the "#", which is then copied as ordinary
      // text.
      if (!hex && !decimal_form) {
        out += '&';
        ++i;
        continue;
      }
      std::size_t digits_start = hex ? k + 1 : k;
      std::size_t e = digits_start;
      while (e < text.size() && (hex ? is_hex(text[e]) : is_digit(text[e]))) ++e;
      if (e == digits_start) {  // "&#x" without a digit: not a reference
        out += '&';
        ++i;
        continue;
      }
      char32_t number = 0;
      bool too_big = false;
      for (std::size_t d = digits_start; d < e; ++d) {
        number = number * (hex ? 16 : 10) + static_cast<char32_t>(hex ? hex_value(text[d]) : text[d] - '0');
        if (number > 0x10FFFF) too_big = true;
        // Holding the number just above the last code point keeps long digit runs from overflowing
        // 32 bits, and too_big stays set for the remaining digits.
        if (too_big) number = 0x110000;
      }
      if (e < text.size() && text[e] == ';') ++e;
      out += numeric(number, too_big);
      i = e;
      continue;
    }
    // A name: up to 32 characters that are none of tab, newline, form feed, blank, "<&#;".
    std::size_t e = j;
    int count = 0;
    while (e < text.size() && count < 32) {
      char ch = text[e];
      if (ch == '\t' || ch == '\n' || ch == '\f' || ch == ' ' || ch == '<' || ch == '&' || ch == '#' || ch == ';')
        break;
      // Stepping by code point makes the limit count characters, not bytes, and keeps the cut from
      // splitting one.
      std::size_t next = e;
      next_code_point(text, next);
      e = next;
      ++count;
    }
    if (count == 0) {
      out += '&';
      ++i;
      continue;
    }
    // The ";" comes on top of the 32 characters and stays in the name, as the table lists names
    // with and without it.
    if (e < text.size() && text[e] == ';') ++e;
    out += named(text.substr(j, e - j));
    i = e;
  }
  return out;
}

std::string html_to_text(std::string_view html) {
  if (html.empty()) return "";
  std::string text(html);
  // Must run before the general tag pattern, which would remove only the tags and leave the
  // script's code as text. The \1 ties the closing tag to the opening one.
  text = replace_all(text, R"(<(script|style)\b[^>]*>.*?</\1\s*>)", " ", PCRE2_CASELESS | PCRE2_DOTALL);
  text = replace_all(text, R"(<br\s*/?>)", "\n", PCRE2_CASELESS);
  text = replace_all(text, R"(<[^>]+>)", " ");
  text = html_unescape(text);
  // Collapsing before trimming line ends: "a <br>  b" is "a \n  b" by now, then "a \n b", then
  // "a\n b".
  text = replace_all(text, R"([ \t]{2,})", " ");
  text = replace_all(text, R"([ \t]+\n)", "\n");
  return trim(text);
}

}  // namespace brelvo
