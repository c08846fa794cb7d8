// HTML of chat messages as plain text: character references decoded the way HTML parsers do
// (every named reference of HTML5, numeric ones with the parsers' replacements), tags dropped,
// line breaks kept. Pure functions, safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace brelvo {

// Decodes every character reference in `text` (UTF-8).
std::string html_unescape(std::string_view text);

// Script and style elements dropped, <br> as a newline, other tags as a blank, references
// decoded, runs of blanks and tabs collapsed, blanks before a newline removed, ends trimmed.
std::string html_to_text(std::string_view html);

namespace html_tables {
struct NamedReference {
  const char* name;  // with or without the closing ";", as the standard lists it
  const char* value;
};
struct NumericReplacement {
  char32_t number;
  const char* value;
};
extern const NamedReference NAMED[];
extern const std::size_t NAMED_COUNT;
extern const NumericReplacement REPLACED[];
extern const std::size_t REPLACED_COUNT;
extern const char32_t DROPPED[];
extern const std::size_t DROPPED_COUNT;
}  // namespace html_tables

}  // namespace brelvo
