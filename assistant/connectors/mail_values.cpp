/*
 * Turns loosely typed tool arguments into plain values: a list of recipients, a finite number or a
 * Message-ID. The functions share no state, and a value of an unsuitable type gives an empty list
 * or nullopt.
 */
#include "connectors/mail_values.h"

#include "common/text.h"

#include <charconv>
#include <cmath>

namespace brelvo {

std::vector<std::string> address_list(const json& value) {
  std::vector<std::string> out;
  auto keep = [&out](std::string text) {
    // trim serves just as the blank test; the text is stored with its own spaces.
    if (!trim(text).empty()) out.push_back(std::move(text));
  };
  if (value.is_string()) {
    keep(value.get<std::string>());
  } else if (value.is_array()) {
    for (const auto& element : value)
      if (!element.is_null()) keep(scalar_text(element));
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
  std::string_view digits = text;
  // from_chars accepts no leading plus sign, so "+3.5" has it removed first and gives 3.5.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  double v = 0.0;
  // from_chars reads decimal forms only, whatever the process locale.
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (error != std::errc() || end != digits.data() + digits.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

std::optional<std::string> message_id_from_link(std::string_view link) {
  constexpr std::string_view prefix = "message://";
  if (link.substr(0, prefix.size()) != prefix) return std::nullopt;
  // Decoding comes before the brackets are stripped, since a link may carry them escaped:
  // "%3Cabc%3E" decodes to "abc" in angle brackets, and the loops below leave "abc".
  std::string decoded = utf8_sanitize(percent_decode(link.substr(prefix.size())));
  auto bracket = [](char c) { return c == '<' || c == '>'; };
  std::size_t b = 0, e = decoded.size();
  while (b < e && bracket(decoded[b])) ++b;
  while (e > b && bracket(decoded[e - 1])) --e;
  if (b == e) return std::nullopt;
  return decoded.substr(b, e - b);
}

}  // namespace brelvo
