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

// How long a quoted piece of a secret must be to count as an echo of it: a head or tail on its
// own, a head before a cut ("sk-proj-…", shorter heads are shared by every key of a vendor), a
// tail after a cut ("…wxyz", as servers quote a wrong key).
constexpr size_t kBareEchoChars = 12;
constexpr size_t kCutHeadChars = 8;
constexpr size_t kCutTailChars = 4;

// The marks by which a server shows that it left part of a key out.
constexpr std::string_view kEllipsis = "\xE2\x80\xA6";  // …
constexpr std::string_view kBullet = "\xE2\x80\xA2";    // •

// Bytes of the cut mark at `i` ("*", "…", "•", two or more dots), or 0.
size_t cut_mark_at(std::string_view text, size_t i) {
  if (text[i] == '*') return 1;
  if (text.substr(i).starts_with(kEllipsis) || text.substr(i).starts_with(kBullet)) return 3;
  if (text[i] == '.' && i + 1 < text.size() && text[i + 1] == '.') {
    size_t end = i;
    while (end < text.size() && text[end] == '.') ++end;
    return end - i;
  }
  return 0;
}

bool key_byte(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.';
}

// Whether the word `word` (key characters and cut marks) quotes part of `secret`.
bool echoes(std::string_view word, const std::string& secret) {
  std::vector<std::string_view> pieces;
  bool cut = false, starts_cut = false, ends_cut = false;
  size_t begin = 0;
  for (size_t i = 0; i < word.size();) {
    if (size_t mark = cut_mark_at(word, i)) {
      if (i > begin) pieces.push_back(word.substr(begin, i - begin));
      if (i == 0) starts_cut = true;
      cut = true;
      i += mark;
      begin = i;
      ends_cut = i == word.size();
    } else {
      ++i;
    }
  }
  if (begin < word.size()) pieces.push_back(word.substr(begin));
  if (pieces.empty()) return false;
  for (std::string_view piece : pieces)
    if (piece.size() >= kBareEchoChars && (secret.starts_with(piece) || secret.ends_with(piece))) return true;
  if (!cut) return false;
  if (!starts_cut && pieces.front().size() >= kCutHeadChars && secret.starts_with(pieces.front())) return true;
  return !ends_cut && pieces.back().size() >= kCutTailChars && secret.ends_with(pieces.back());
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
  std::vector<std::string> secrets = remembered_secrets();
  std::string own = trim(own_key);
  if (own.size() >= MIN_SECRET_CHARS && std::find(secrets.begin(), secrets.end(), own) == secrets.end()) {
    secrets.insert(std::upper_bound(secrets.begin(), secrets.end(), own,
                                    [](const std::string& a, const std::string& b) { return a.size() > b.size(); }),
                   own);
  }
  if (secrets.empty()) return text;

  // Whole values first, longest first, so a secret holding another is masked whole.
  for (const auto& secret : secrets) {
    for (size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + SECRET_MASK.size()))
      text.replace(at, secret.size(), SECRET_MASK);
  }

  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    size_t end = i;
    while (end < text.size()) {
      if (size_t mark = cut_mark_at(text, end)) {
        end += mark;
      } else if (key_byte(text[end])) {
        ++end;
      } else {
        break;
      }
    }
    if (end == i) {
      out += text[i++];
      continue;
    }
    std::string_view word = std::string_view(text).substr(i, end - i);
    // A sentence's full stop is not part of the word.
    std::string_view stop;
    if (word.size() >= 2 && word.back() == '.' && word[word.size() - 2] != '.') {
      stop = word.substr(word.size() - 1);
      word.remove_suffix(1);
    }
    const bool echo =
        std::any_of(secrets.begin(), secrets.end(), [&](const std::string& secret) { return echoes(word, secret); });
    out += echo ? std::string(SECRET_MASK) : std::string(word);
    out += stop;
    i = end;
  }
  return out;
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
