/*
 * Writes JSON values as text with fixed spacing and float forms, and reads JSON back under limits
 * on nesting and work. Writing recurses from `append_value` through the array and object writers,
 * all appending to one string. The tolerant readers first let `value_extent` find where a value
 * would end, then parse just that slice with exceptions off. `JsonSalvage` repeats such attempts
 * along a text and charges the failed ones to a budget kept across its calls.
 */
#include "common/json_text.h"

#include "common/text.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace brelvo {
namespace {

void append_u_escape(std::string& out, unsigned code) {
  static const char* digits = "0123456789abcdef";
  char buf[6] = {
      '\\', 'u', digits[(code >> 12) & 15], digits[(code >> 8) & 15], digits[(code >> 4) & 15], digits[code & 15]};
  out.append(buf, sizeof buf);
}

void append_ascii_escape(std::string& out, unsigned char c) {
  char escape = ascii_escape(c, QuoteStyle::json);
  if (escape == kNumericEscape) {
    append_u_escape(out, c);
  } else {
    out += '\\';
    out += escape;
  }
}

// The code point at byte `i` of `s`, advancing `i` past it.
void append_non_ascii(std::string& out, std::string_view s, std::size_t& i, bool ensure_ascii) {
  std::size_t start = i;
  char32_t cp = next_code_point(s, i);
  if (!ensure_ascii) {
    // A well-formed sequence is its own encoding; a malformed byte becomes U+FFFD.
    if (i - start == 1) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(s.data() + start, i - start);
    }
  } else if (cp < 0x10000) {
    append_u_escape(out, cp);
  } else {
    // Splits the value into a surrogate pair. For U+1F600, `v` is 0xF600: the upper ten bits give
    // 0xD83D and the lower ten 0xDE00.
    char32_t v = cp - 0x10000;
    append_u_escape(out, 0xD800 + (v >> 10));
    append_u_escape(out, 0xDC00 + (v & 0x3FF));
  }
}

}  // namespace

// Runs of plain ASCII go out in one append; only escapes and non-ASCII are handled one by one.
void append_json_string(std::string& out, std::string_view s, bool ensure_ascii) {
  out += '"';
  // The bytes from `run` up to `i` need no escaping and have not been written yet. Each escape
  // flushes them and moves `run` past itself, and the append after the loop writes the last run.
  std::size_t i = 0, run = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80 && ascii_escape(c, QuoteStyle::json) == 0) {
      ++i;
      continue;
    }
    out.append(s.data() + run, i - run);
    if (c < 0x80) {
      append_ascii_escape(out, c);
      ++i;
    } else {
      append_non_ascii(out, s, i, ensure_ascii);
    }
    run = i;
  }
  out.append(s.data() + run, i - run);
  out += '"';
}

namespace {

// Declared ahead because arrays and objects call back into it for their members. The recursion
// goes as deep as the value nests.
void append_value(std::string& out, const json& v, const DumpOptions& opt, int depth);

// Needs `indent` to be 0 or more: a negative one would turn into a huge count in the cast. Zero
// gives line breaks without blanks.
void append_newline(std::string& out, const DumpOptions& opt, int depth) {
  out += '\n';
  out.append(static_cast<size_t>(opt.indent) * depth, ' ');
}

void append_array(std::string& out, const json& v, const DumpOptions& opt, int depth) {
  if (v.empty()) {
    out += "[]";
    return;
  }
  out += '[';
  bool first = true;
  for (const auto& item : v) {
    // In the indented form a line break follows the comma, so no blank is written that would trail
    // at the line's end.
    if (!first) out += opt.indent < 0 ? ", " : ",";
    first = false;
    if (opt.indent >= 0) append_newline(out, opt, depth + 1);
    append_value(out, item, opt, depth + 1);
  }
  // The closing bracket goes back to the depth of the line that opened the array.
  if (opt.indent >= 0) append_newline(out, opt, depth);
  out += ']';
}

void append_object(std::string& out, const json& v, const DumpOptions& opt, int depth) {
  if (v.empty()) {
    out += "{}";
    return;
  }
  out += '{';
  bool first = true;
  // Members come out in insertion order, since `json` is the ordered variant.
  for (auto it = v.begin(); it != v.end(); ++it) {
    if (!first) out += opt.indent < 0 ? ", " : ",";
    first = false;
    if (opt.indent >= 0) append_newline(out, opt, depth + 1);
    append_json_string(out, it.key(), opt.ensure_ascii);
    out += ": ";
    append_value(out, it.value(), opt, depth + 1);
  }
  if (opt.indent >= 0) append_newline(out, opt, depth);
  out += '}';
}

void append_value(std::string& out, const json& v, const DumpOptions& opt, int depth) {
  switch (v.type()) {
    case json::value_t::null:
    case json::value_t::binary:
    case json::value_t::discarded:
      out += "null";
      return;
    case json::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      return;
    case json::value_t::number_integer:
      out += std::to_string(v.get<std::int64_t>());
      return;
    // Kept apart from signed integers so that values above the int64 range print correctly.
    case json::value_t::number_unsigned:
      out += std::to_string(v.get<std::uint64_t>());
      return;
    case json::value_t::number_float:
      out += format_float(v.get<double>());
      return;
    case json::value_t::string:
      append_json_string(out, v.get_ref<const std::string&>(), opt.ensure_ascii);
      return;
    case json::value_t::array:
      append_array(out, v, opt, depth);
      return;
    case json::value_t::object:
      append_object(out, v, opt, depth);
      return;
  }
}

}  // namespace

std::string dumps(const json& value, const DumpOptions& options) {
  std::string out;
  append_value(out, value, options, 0);
  return out;
}

// Text already in `out` stays in front of the new text.
void dump_into(std::string& out, const json& value, const DumpOptions& options) {
  append_value(out, value, options, 0);
}

namespace {

// `digits` (no leading or trailing zeros but one) times ten to `exponent`, laid out as Python's
// repr does: positional for decimal exponents in [-4, 16), scientific otherwise.
void append_python_float(std::string& out, const std::string& digits, int exponent) {
  int n = static_cast<int>(digits.size());
  // `exponent` is the power of ten of the first digit. Digits "15" with exponent -5 give
  // "1.5e-05", and "1" with 16 gives "1e+16".
  if (exponent < -4 || exponent >= 16) {
    out += digits.substr(0, 1);
    if (n > 1) {
      out += '.';
      out += digits.substr(1);
    }
    char exp_buf[16];
    std::snprintf(exp_buf, sizeof exp_buf, "e%c%02d", exponent < 0 ? '-' : '+', std::abs(exponent));
    out += exp_buf;
  } else if (exponent < 0) {
    // "12" with exponent -4 gets three zeros after the point: "0.00012".
    out += "0.";
    out.append(static_cast<size_t>(-exponent - 1), '0');
    out += digits;
  } else if (exponent + 1 >= n) {
    // A whole number: "15" with exponent 3 is filled up to "1500" and gets ".0", so it still reads
    // as a float.
    out += digits;
    out.append(static_cast<size_t>(exponent + 1 - n), '0');
    out += ".0";
  } else {
    // The point falls inside the digits: "125" with exponent 1 gives "12.5".
    out += digits.substr(0, exponent + 1);
    out += '.';
    out += digits.substr(exponent + 1);
  }
}

}  // namespace

std::string format_float(double value) {
  // These names are not standard JSON, so text from `dumps` that contains them is refused by
  // `parse_json`.
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "Infinity" : "-Infinity";
  // Shortest round-trip digits first.
  char buf[64];
  // Without a precision, `to_chars` writes the fewest digits that read back as the same double;
  // 1500 gives "1.5e+03", hence digits "15" and exponent 3.
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string sci(buf, res.ptr);
  // Taking the sign from the text keeps negative zero, which comes out as "-0.0".
  bool negative = sci[0] == '-';
  if (negative) sci.erase(0, 1);
  size_t e_pos = sci.find('e');
  std::string mantissa = sci.substr(0, e_pos);
  int exponent = std::atoi(sci.c_str() + e_pos + 1);
  std::string digits;
  for (char c : mantissa)
    if (c != '.') digits += c;
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  std::string out = negative ? "-" : "";
  append_python_float(out, digits, exponent);
  return out;
}

json parse_json(const std::string& text) {
  return json::parse(text);
}

json parse_json(const std::string& text, std::size_t max_depth) {
  // One pass over the text counting brackets outside strings; malformed text is left to the parser.
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (c == '\\') {
        // Skips the escaped byte, so that an escaped quote does not end the string.
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      // With a limit of 2, "[[[" throws at the third bracket.
      if (++depth > max_depth) throw JsonTooDeep("JSON nested deeper than " + std::to_string(max_depth) + " levels");
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return json::parse(text);
}

namespace {

// The end (one past the last byte) of the value that may start at `offset`, found by a scan that
// knows only strings and brackets; nullopt when the text ends first or brackets nest deeper than
// `max_depth`. A well-formed value always ends exactly there, so only that slice is parsed.
// `scanned` receives the bytes looked at.
std::optional<std::size_t> value_extent(std::string_view text, std::size_t offset, std::size_t max_depth,
                                        std::size_t& scanned) {
  const std::size_t n = text.size();
  std::size_t i = offset;
  // `offset` must lie inside the text; both callers check this first.
  char first = text[offset];
  if (first == '"') {
    for (++i; i < n; ++i) {
      if (text[i] == '\\') {
        ++i;
      } else if (text[i] == '"') {
        scanned = i + 1 - offset;
        return i + 1;
      }
    }
    scanned = n - offset;
    return std::nullopt;
  }
  // A delimiter at `offset` itself yields an empty extent, which `raw_decode` treats as no value.
  if (first != '{' && first != '[') {
    // A number or a literal: up to the next delimiter.
    while (i < n) {
      char c = text[i];
      if (c == ',' || c == ']' || c == '}' || c == ':' || c == ' ' || c == '\t' || c == '\n' || c == '\r') break;
      ++i;
    }
    scanned = i - offset;
    return i;
  }
  std::size_t depth = 0;
  bool in_string = false;
  for (; i < n; ++i) {
    char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > max_depth) {
        scanned = i + 1 - offset;
        return std::nullopt;
      }
    } else if (c == ']' || c == '}') {
      // The first byte was an opener, so `depth` is at least 1 here. Bracket kinds are not
      // matched: "[1}" ends at the brace and is left for the parser to reject.
      if (--depth == 0) {
        scanned = i + 1 - offset;
        return i + 1;
      }
    }
  }
  scanned = n - offset;
  return std::nullopt;
}

}  // namespace

void merge_keys(json& out, const json& extra) {
  if (!extra.is_object()) return;
  // The merge is shallow: a nested object replaces the old one whole. Replaced keys keep their
  // place and new ones go to the end.
  for (const auto& [key, value] : extra.items()) out[key] = value;
}

// A string comes back without quotes or escapes, so the string "5" and the number 5 give the same
// text.
std::string scalar_text(const json& value) {
  if (value.is_string()) return value.get<std::string>();
  return dumps_compact(value);
}

std::optional<json> try_parse_json(std::string_view text, std::size_t max_depth) {
  // Leading and trailing white space is allowed around the one value.
  std::size_t begin = 0, end = text.size();
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (begin < end && space(text[begin])) ++begin;
  while (end > begin && space(text[end - 1])) --end;
  if (begin == end) return std::nullopt;
  std::size_t scanned = 0;
  auto extent = value_extent(text, begin, max_depth, scanned);
  // The value must reach the end of the trimmed text. In "{} {}" it ends at 2 rather than 5, so
  // the text is refused.
  if (!extent || *extent != end) return std::nullopt;
  // With exceptions off, malformed input comes back as a discarded value.
  json value = json::parse(text.data() + begin, text.data() + end, nullptr, false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

std::optional<json> raw_decode(std::string_view text, std::size_t offset, std::size_t* read, std::size_t max_depth) {
  std::size_t scanned = 0;
  std::optional<std::size_t> extent;
  if (offset < text.size()) extent = value_extent(text, offset, max_depth, scanned);
  // Set before any return so that failed attempts can be charged too; an `offset` past the end
  // reports 0.
  if (read) *read = scanned;
  if (!extent || *extent == offset) return std::nullopt;
  json value = json::parse(text.data() + offset, text.data() + *extent, nullptr, false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

// Only a view is kept, so the text must outlive this object. A text of 1000 bytes gets a budget of
// 8000.
JsonSalvage::JsonSalvage(std::string_view text) : text_(text), budget_(text.size() * SALVAGE_BUDGET_FACTOR) {}

std::optional<json> JsonSalvage::first_at(std::string_view openers) {
  // Each call searches from the start of the text, but `spent_` carries over. In `see [x] {"a":1}`
  // with openers "{[", the attempt at "[x]" fails and costs 3 bytes, then the object decodes.
  for (std::size_t at = text_.find_first_of(openers); at != std::string_view::npos && !exhausted();
       at = text_.find_first_of(openers, at + 1)) {
    std::size_t read = 0;
    auto value = raw_decode(text_, at, &read);
    if (value) return value;
    spent_ += read;
  }
  return std::nullopt;
}

}  // namespace brelvo
