// The secret values this process holds (API keys, its bearer token, OAuth tokens), remembered as
// they pass through, so that a text from outside (a server's error message) can be cleaned of
// them before it is logged, stored or answered. Process-wide; safe from any thread.
#pragma once

#include "common/json_text.h"

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace brelvo {

// Shorter values are not remembered: masking them would mangle ordinary words.
inline constexpr std::size_t MIN_SECRET_CHARS = 8;

// Remembers `value` (trimmed of surrounding whitespace) unless it is shorter than MIN_SECRET_CHARS.
void remember_secret(std::string_view value);

// Remembers every text under a secret's key ("secret", "access_token", "refresh_token",
// "id_token", "client_secret") in `entry`, nested objects included.
void remember_secrets_in(const json& entry);

// The values remembered most recently (at most a few hundred), longest first.
std::vector<std::string> remembered_secrets();

}  // namespace brelvo
