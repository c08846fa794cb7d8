#include "lib/environment.h"

#include "common/text.h"

#include <cstring>

extern char** environ;

namespace brelvo::shell {

Environment Environment::current() {
  Environment env;
  for (char** entry = environ; entry && *entry; ++entry) {
    const char* eq = std::strchr(*entry, '=');
    if (!eq) continue;
    // The first definition wins, as getenv would answer.
    env.values_.emplace(std::string(*entry, static_cast<size_t>(eq - *entry)), std::string(eq + 1));
  }
  return env;
}

std::optional<std::string> Environment::get(const std::string& name) const {
  auto it = values_.find(name);
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> Environment::get_text(const std::string& name) const {
  auto value = get(name);
  if (!value || utf8_sanitize(*value) != *value) return std::nullopt;
  return value;
}

std::vector<std::string> Environment::entries() const {
  std::vector<std::string> out;
  out.reserve(values_.size());
  for (const auto& [name, value] : values_) out.push_back(name + "=" + value);
  return out;
}

}  // namespace brelvo::shell
