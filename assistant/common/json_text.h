// JSON text in the exact forms that files, prompts and log lines need: one line with ", " and
// ": " separators, or indented by N blanks; non-ASCII as \u escapes; floats in their shortest
// round-trip form with ".0" on whole numbers. Pure functions, safe from any thread.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace brelvo {

using json = nlohmann::ordered_json;

struct DumpOptions {
  int indent = -1;           // < 0: one line with ", " and ": "; >= 0: that many blanks per level
  bool ensure_ascii = true;  // every character outside ASCII as \uXXXX (surrogate pairs above U+FFFF)
};

// Serialises `value`. Invalid UTF-8 inside strings is written as U+FFFD.
std::string dumps(const json& value, const DumpOptions& options = {});

// Appends `s` as a JSON string (quoted and escaped as `dumps` does) to `out`.
void append_json_string(std::string& out, std::string_view s, bool ensure_ascii);

// Appends the text of `value` to `out`, exactly as `dumps` would return it.
void dump_into(std::string& out, const json& value, const DumpOptions& options = {});

// The value, or null when it is unset.
template <typename T>
json value_or_null(const std::optional<T>& value) {
  return value ? json(*value) : json(nullptr);
}

// Sets each key of `extra` (when it is an object) in `out`, replacing what `out` held there.
void merge_keys(json& out, const json& extra);

// The one-line form with ", " and ": " and \u escapes.
inline std::string dumps_compact(const json& value) {
  return dumps(value, {});
}

// Indented by two blanks, \u escapes, no trailing newline: the form of the small JSON stores.
inline std::string dumps_pretty(const json& value) {
  return dumps(value, {.indent = 2});
}

// The text form of a value: a string as it is, numbers as `dumps` writes them, anything else as
// its one-line JSON text.
std::string scalar_text(const json& value);

// Shortest text that reads back as the same double: "5.0", "0.1", "1e-05", "1e+16", "NaN".
std::string format_float(double value);

// Parses UTF-8 text; throws json::parse_error on malformed input. Refuses nothing else.
json parse_json(const std::string& text);

// Text whose arrays and objects nest deeper than the limit given to `parse_json`.
struct JsonTooDeep : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// As above, but throws JsonTooDeep, before building anything, when arrays and objects nest more
// than `max_depth` levels (a top-level array is level 1).
json parse_json(const std::string& text, std::size_t max_depth);

// Nesting deeper than this makes text read as "not JSON" in the tolerant readers below, so that
// foreign text can never drive a recursive walk deep enough to exhaust the stack.
inline constexpr std::size_t TOLERANT_MAX_DEPTH = 256;

// The whole text as one JSON value, or nullopt when it is not JSON or nests deeper than
// `max_depth`. Never throws on malformed input.
std::optional<json> try_parse_json(std::string_view text, std::size_t max_depth = TOLERANT_MAX_DEPTH);

// Decodes the one JSON value that starts at byte `offset` of `text` (no white space skipped);
// the text after it is ignored and never copied. `read` receives how many bytes the attempt
// examined, whether it succeeded or not. nullopt when no value decodes there.
std::optional<json> raw_decode(std::string_view text, std::size_t offset, std::size_t* read = nullptr,
                               std::size_t max_depth = TOLERANT_MAX_DEPTH);

// Salvages JSON embedded in a text (a reply wrapped in prose or a fence) by decoding from the
// positions of an opening character, left to right. The failed attempts on one text share a
// budget of SALVAGE_BUDGET_FACTOR times its length in bytes read; once that is spent nothing
// more is decoded and the text counts as plain text, so that hostile input of many openers costs
// linear time, not quadratic.
class JsonSalvage {
 public:
  static constexpr std::size_t SALVAGE_BUDGET_FACTOR = 8;

  explicit JsonSalvage(std::string_view text);

  // The value decoded at the first occurrence of `opener` (or of any of `openers`) where one
  // decodes; nullopt when none does or the budget has run out.
  std::optional<json> first_at(char opener) { return first_at(std::string_view(&opener, 1)); }
  std::optional<json> first_at(std::string_view openers);
  bool exhausted() const { return spent_ > budget_; }

 private:
  std::string_view text_;
  std::size_t budget_;
  std::size_t spent_ = 0;
};

}  // namespace brelvo
