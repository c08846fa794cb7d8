#include "llm/provider_failure.h"

#include "common/secret_values.h"
#include "common/text.h"

#include <algorithm>
#include <cctype>

namespace brelvo {

namespace {

constexpr size_t kMaxMessageChars = 300;

std::string shorten(const std::string& text) {
  std::string collapsed;
  bool blank = false;
  for (char c : text) {
    if (std::isspace(static_cast<unsigned char>(c))) {
      blank = true;
      continue;
    }
    if (blank && !collapsed.empty()) collapsed += ' ';
    blank = false;
    collapsed += c;
  }
  collapsed = utf8_sanitize(collapsed);
  if (code_point_count(collapsed) > kMaxMessageChars) collapsed = utf8_head(collapsed, kMaxMessageChars) + "…";
  return collapsed;
}

// A web server's or proxy's error page says no more than its status line, and would fill the
// error text with markup.
bool looks_like_html(const std::string& body) {
  const size_t start = body.find_first_not_of(" \t\r\n");
  return start != std::string::npos && body[start] == '<';
}

std::string status_line(long status) {
  std::string line = "HTTP " + std::to_string(status);
  if (const char* reason = http_call::reason_phrase(status); *reason) line += std::string(" ") + reason;
  return line;
}

}  // namespace

std::string without_secrets(std::string text, std::string_view own_key) {
  return without_secrets(std::move(text), std::vector<std::string>{std::string(own_key)});
}

CallFailure http_failure(const http_call::Reply& reply, std::string_view own_key) {
  CallFailure failure{"HTTP " + std::to_string(reply.status), std::nullopt};
  std::string message;
  try {
    json data = parse_json(reply.body);
    if (data.is_object()) {
      auto err = data.find("error");
      if (err != data.end() && err->is_object()) {
        if (auto m = err->find("message"); m != err->end() && m->is_string()) message = m->get<std::string>();
        if (auto c = err->find("code"); c != err->end() && c->is_string()) failure.code = c->get<std::string>();
      } else if (err != data.end() && err->is_string()) {
        message = err->get<std::string>();
      } else if (auto m = data.find("message"); m != data.end() && m->is_string()) {
        message = m->get<std::string>();
      }
    }
  } catch (...) {
    // Not JSON: the body itself becomes the message below.
  }
  if (message.empty() && looks_like_html(reply.body)) {
    failure.text = status_line(reply.status);
    return failure;
  }
  // No recognised error field: the body itself tells the most.
  if (message.empty()) message = reply.body;
  // Cleaned before the cut, which could leave a head of a key too short to recognise.
  message = shorten(without_secrets(std::move(message), own_key));
  if (!message.empty()) failure.text += ": " + message;
  return failure;
}

json decode_reply(const http_call::Reply& reply) {
  json data;
  try {
    data = parse_json(reply.body);
  } catch (...) {
    throw CallFailure{"the reply is not valid JSON", std::nullopt};
  }
  if (!data.is_object()) throw CallFailure{"the reply is not a JSON object", std::nullopt};
  return data;
}

std::vector<std::string> model_ids(const json& listing) {
  auto data = listing.find("data");
  if (data == listing.end() || !data->is_array()) throw CallFailure{"the reply held no model list", std::nullopt};
  std::vector<std::string> ids;
  for (const auto& element : *data) {
    if (!element.is_object()) continue;
    auto id = element.find("id");
    if (id != element.end() && id->is_string() && !id->get<std::string>().empty())
      ids.push_back(id->get<std::string>());
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

}  // namespace brelvo
