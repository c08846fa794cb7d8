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

inline constexpr std::string_view SECRET_MASK = "[redacted]";

// A quoted piece of a secret this long counts as an echo of it wherever it stands.
inline constexpr std::size_t SECRET_ECHO_CHARS = 8;

// `text` with every secret the process remembered, and each of `also` (trimmed; shorter than
// MIN_SECRET_CHARS ignored), replaced by SECRET_MASK: every run of SECRET_ECHO_CHARS or more
// characters of one of them, case-insensitively, together with the rest of the key-shaped word
// it stands in (a whole key, a middle slice, the key in upper case), and each key-shaped word
// that quotes one cut short ("sk-…wxyz", "sk-proj-****wxyz"). Every path that keeps or shows a
// text from an outside service passes it through here first.
std::string without_secrets(std::string text, const std::vector<std::string>& also = {});

}  // namespace brelvo
