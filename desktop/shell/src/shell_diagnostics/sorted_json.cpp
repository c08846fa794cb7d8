#include "shell_diagnostics/sorted_json.h"

namespace brelvo::shell {
namespace {

// nlohmann::json keeps its object keys in a std::map, which orders them byte by byte.
nlohmann::json sorted(const json& value) {
  if (value.is_object()) {
    nlohmann::json out = nlohmann::json::object();
    for (const auto& [key, item] : value.items()) out[key] = sorted(item);
    return out;
  }
  if (value.is_array()) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& item : value) out.push_back(sorted(item));
    return out;
  }
  return nlohmann::json(value);
}

}  // namespace

std::string sorted_compact_text(const json& value) {
  return sorted(value).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace brelvo::shell
