#include "common/secret_values.h"

#include "common/text.h"

#include <algorithm>
#include <array>
#include <deque>
#include <mutex>

namespace brelvo {
namespace {

std::mutex& registry_lock() {
  static std::mutex lock;
  return lock;
}

// Tokens are refreshed hourly for months: only the latest are kept, the oldest (long expired)
// go first, so the list and every clean-up stay small.
constexpr std::size_t kMaxRemembered = 256;

std::deque<std::string>& registry() {
  static std::deque<std::string> values;  // oldest first
  return values;
}

bool names_a_secret(const std::string& key) {
  static constexpr std::array<std::string_view, 5> kKeys = {"secret", "access_token", "refresh_token", "id_token",
                                                            "client_secret"};
  return std::find(kKeys.begin(), kKeys.end(), ascii_lower(key)) != kKeys.end();
}

}  // namespace

void remember_secret(std::string_view value) {
  std::string trimmed = trim(std::string(value));
  if (trimmed.size() < MIN_SECRET_CHARS) return;
  std::lock_guard lock(registry_lock());
  auto& values = registry();
  if (auto it = std::find(values.begin(), values.end(), trimmed); it != values.end()) values.erase(it);
  values.push_back(std::move(trimmed));
  if (values.size() > kMaxRemembered) values.pop_front();
}

void remember_secrets_in(const json& entry) {
  if (!entry.is_object()) return;
  for (auto it = entry.begin(); it != entry.end(); ++it) {
    if (it->is_object()) {
      remember_secrets_in(*it);
    } else if (it->is_string() && names_a_secret(it.key())) {
      remember_secret(it->get_ref<const std::string&>());
    }
  }
}

std::vector<std::string> remembered_secrets() {
  std::vector<std::string> out;
  {
    std::lock_guard lock(registry_lock());
    out.assign(registry().begin(), registry().end());
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  return out;
}

}  // namespace brelvo
