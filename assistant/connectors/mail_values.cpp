#include "connectors/mail_values.h"

#include "common/text.h"

#include <cmath>
#include <cstdlib>

namespace brelvo {
namespace {

bool blank(const std::string& text) {
  return trim(text).empty();
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percent_decode(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hex_digit(text[i + 1]) >= 0 && hex_digit(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_digit(text[i + 1]) * 16 + hex_digit(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return utf8_sanitize(out);
}

}  // namespace

std::vector<std::string> address_list(const json& value) {
  std::vector<std::string> out;
  if (value.is_string()) {
    std::string text = value.get<std::string>();
    if (!blank(text)) out.push_back(text);
  } else if (value.is_array()) {
    for (const auto& element : value) {
      if (element.is_null()) continue;
      std::string text = scalar_text(element);
      if (!blank(text)) out.push_back(text);
    }
  }
  return out;
}

std::optional<double> number_value(const json& value) {
  if (value.is_number()) {
    double v = value.get<double>();
    return std::isfinite(v) ? std::optional<double>(v) : std::nullopt;
  }
  if (!value.is_string()) return std::nullopt;
  std::string text = trim(value.get<std::string>());
  if (text.empty()) return std::nullopt;
  char* end = nullptr;
  double v = std::strtod(text.c_str(), &end);
  if (end != text.c_str() + text.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

std::optional<std::string> message_id_from_link(const std::optional<std::string>& link) {
  static const std::string prefix = "message://";
  if (!link || !link->starts_with(prefix)) return std::nullopt;
  std::string id = percent_decode(link->substr(prefix.size()));
  std::size_t b = 0, e = id.size();
  while (b < e && (id[b] == '<' || id[b] == '>')) ++b;
  while (e > b && (id[e - 1] == '<' || id[e - 1] == '>')) --e;
  id = id.substr(b, e - b);
  if (id.empty()) return std::nullopt;
  return id;
}

}  // namespace brelvo
