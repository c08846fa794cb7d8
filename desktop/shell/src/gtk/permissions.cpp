#include "gtk/permissions.h"

#include "common/app_identity.h"

#include <algorithm>
#include <cctype>

namespace brelvo::shell {
namespace {

bool glob_match(std::string_view pattern, std::string_view text) {
  // Iterative '*' matching with one back-track point: linear in practice, never exponential.
  std::size_t p = 0, t = 0, star = std::string_view::npos, resume = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

// The URL with its scheme lower-cased, or nothing when the scheme is malformed.
std::optional<std::string> normalised_url(std::string_view url) {
  const std::size_t colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0 || !std::isalpha(static_cast<unsigned char>(url[0]))) {
    return std::nullopt;
  }
  std::string out(url);
  for (std::size_t i = 0; i < colon; ++i) {
    const unsigned char c = static_cast<unsigned char>(out[i]);
    if (!(std::isalnum(c) || c == '+' || c == '-' || c == '.')) return std::nullopt;
    out[i] = static_cast<char>(std::tolower(c));
  }
  return out;
}

}  // namespace

std::optional<std::string> refusal_for(const Capability& capability, const InvokeSource& source,
                                       std::string_view command, bool is_app_command) {
  const bool plugin = command.rfind("plugin:", 0) == 0;
  if (!is_app_command && !plugin) return "Command not found: " + std::string(command);
  const bool bound =
      std::find(capability.windows.begin(), capability.windows.end(), source.window_label) != capability.windows.end();
  if (!bound || (capability.local_content_only && !source.local_content)) {
    return "Command not allowed from this page: " + std::string(command);
  }
  if (plugin && !capability.permissions.count(std::string(command))) {
    return "Command not allowed: " + std::string(command);
  }
  return std::nullopt;
}

bool is_app_origin(std::string_view uri) {
  const std::string origin = std::string(WEBVIEW_SCHEME) + "://" + WEBVIEW_HOST;
  if (uri.rfind(origin, 0) != 0) return false;
  const std::string_view rest = uri.substr(origin.size());
  return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

bool url_in_scope(const std::vector<std::string>& patterns, std::string_view url) {
  if (std::any_of(url.begin(), url.end(), [](unsigned char c) { return c <= ' ' || c == 0x7f; })) return false;
  const auto normalised = normalised_url(url);
  if (!normalised) return false;
  return std::any_of(patterns.begin(), patterns.end(),
                     [&](const std::string& pattern) { return glob_match(pattern, *normalised); });
}

}  // namespace brelvo::shell
