// Value rules of mail and calendar task arguments, shared by the executors of every mail
// connector: address lists (a text is never split at commas), numbers from numbers or numeric
// text, and the Message-ID inside a "message://" link. Pure functions, safe from any thread.
#pragma once

#include "common/json_text.h"

#include <optional>
#include <string>
#include <vector>

namespace brelvo {

// Null or absent: empty; a text: itself when not blank; a list: each element as text, blank ones
// (and nulls) dropped.
std::vector<std::string> address_list(const json& value);

// Null, absent or empty text: nullopt; a number, or text holding one: that number; anything
// else (including infinities and NaN): nullopt.
std::optional<double> number_value(const json& value);

// A link beginning "message://": the rest percent-decoded, "<" and ">" stripped at both ends;
// nullopt when that leaves nothing or for any other link.
std::optional<std::string> message_id_from_link(const std::optional<std::string>& link);

}  // namespace brelvo
