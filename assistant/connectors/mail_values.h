// Value rules shared by the mail and calendar executors (local and Microsoft 365): how a task's
// tool arguments become addresses, numbers and a Message-ID. Pure functions, safe from any thread.
#pragma once

#include "common/json_text.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brelvo {

// null → empty; a text → that one text unless it is blank (a text is never split at commas, so
// "a@x, b@x" stays one recipient); a list → each element as text, blank ones and nulls dropped;
// anything else → empty.
std::vector<std::string> address_list(const json& value);

// null or empty text → none; a finite number, or a text holding one (blanks around it allowed),
// → that number; anything else (booleans, "tomorrow", "nan") → none.
std::optional<double> number_value(const json& value);

// The Message-ID carried by a "message://" link: the rest percent-decoded and stripped of "<"
// and ">" at both ends; none for any other link or an empty result.
std::optional<std::string> message_id_from_link(std::string_view link);

}  // namespace brelvo
