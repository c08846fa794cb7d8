// JSON text in the exact forms that files, prompts and log lines need: one line with ", " and
// ": " separators, or indented by N blanks; non-ASCII as \u escapes; floats in their shortest
// round-trip form with ".0" on whole numbers. Pure functions, safe from any thread.
#pragma once

#include <nlohmann/json.hpp>

#include <stdexcept>
#include <string>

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

// The one-line form with ", " and ": " and \u escapes.
inline std::string dumps_compact(const json& value) {
  return dumps(value, {});
}

// Indented by two blanks, \u escapes, no trailing newline: the form of the small JSON stores.
inline std::string dumps_pretty(const json& value) {
  return dumps(value, {.indent = 2});
}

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

}  // namespace brelvo
