#include "plugins/result_summary.h"

#include "common/text.h"

#include <array>
#include <deque>
#include <optional>
#include <set>
#include <vector>

namespace brelvo {
namespace {

constexpr std::size_t kDetailLimit = 120;
constexpr std::size_t kSubjectLimit = 80;
constexpr std::size_t kPlainLimit = 100;
constexpr int kScalarDepth = 4;
constexpr int kLinkDepth = 5;

constexpr std::array<std::string_view, 9> kLinkKeys = {"browseurl", "weburl", "weburllink", "htmlurl", "permalink",
                                                       "url",       "link",   "href",       "self"};
constexpr std::array<std::string_view, 5> kTitleKeys = {"summary", "title", "name", "subject", "displayname"};
constexpr std::array<std::string_view, 2> kStatusKeys = {"status", "state"};
constexpr std::array<std::string_view, 6> kDisplayKeys = {"name", "displayname", "value", "title", "label", "key"};

bool is_scalar(const json& v) {
  return v.is_string() || v.is_number();
}

bool non_blank_scalar(const json& v) {
  return is_scalar(v) && !trim(scalar_text(v)).empty();
}

std::string lower_key(const std::string& key) {
  for (unsigned char c : key)
    if (c >= 0x80) return unicode_lower(key);
  return ascii_lower(key);
}

struct Pair {
  std::string key;
  const json* value;
};

// Collects candidate objects: an object itself, or every object inside an array (nested arrays
// included; objects are not searched further).
void collect(const json& v, std::vector<const json*>& out) {
  if (v.is_object()) {
    out.push_back(&v);
  } else if (v.is_array()) {
    for (const auto& element : v) collect(element, out);
  }
}

const json* display_name(const json& object) {
  for (auto wanted : kDisplayKeys)
    for (const auto& [key, value] : object.items())
      if (lower_key(key) == wanted && non_blank_scalar(value)) return &value;
  return nullptr;
}

void scalar_walk(const json& node, int depth, std::vector<Pair>& out) {
  if (depth > kScalarDepth) return;
  if (node.is_object()) {
    for (const auto& [key, value] : node.items()) {
      if (is_scalar(value)) {
        out.push_back({lower_key(key), &value});
      } else if (value.is_object()) {
        if (const json* name = display_name(value)) {
          out.push_back({lower_key(key), name});
        } else {
          scalar_walk(value, depth + 1, out);
        }
      } else if (value.is_array()) {
        scalar_walk(value, depth + 1, out);
      }
    }
  } else if (node.is_array()) {
    for (const auto& element : node) scalar_walk(element, depth + 1, out);
  }
}

bool is_link(const json& v) {
  if (!v.is_string()) return false;
  const auto& s = v.get_ref<const std::string&>();
  return s.rfind("http://", 0) == 0 || s.rfind("https://", 0) == 0;
}

void link_walk(const json& node, int depth, std::vector<Pair>& out) {
  if (depth > kLinkDepth) return;
  if (node.is_object()) {
    for (const auto& [key, value] : node.items()) {
      if (is_link(value)) {
        out.push_back({lower_key(key), &value});
      } else if (value.is_object() || value.is_array()) {
        link_walk(value, depth + 1, out);
      }
    }
  } else if (node.is_array()) {
    for (const auto& element : node) link_walk(element, depth + 1, out);
  }
}

template <std::size_t N>
std::optional<std::string> first_by_keys(const std::vector<Pair>& pairs, const std::array<std::string_view, N>& keys) {
  for (auto wanted : keys)
    for (const auto& p : pairs)
      if (p.key == wanted && non_blank_scalar(*p.value)) return scalar_text(*p.value);
  return std::nullopt;
}

std::optional<std::string> pick_key(const std::vector<Pair>& pairs) {
  auto shaped = [](const json& v) { return v.is_string() && is_issue_key(v.get_ref<const std::string&>()); };
  for (const auto& p : pairs)
    if (p.key == "key" && shaped(*p.value)) return p.value->get<std::string>();
  for (const auto& p : pairs)
    if (shaped(*p.value)) return p.value->get<std::string>();
  for (const auto& p : pairs)
    if (p.key == "key") return scalar_text(*p.value);
  return std::nullopt;
}

std::optional<std::string> pick_url(const std::vector<Pair>& links) {
  for (auto wanted : kLinkKeys)
    for (const auto& p : links)
      if (p.key.size() >= wanted.size() && p.key.compare(p.key.size() - wanted.size(), wanted.size(), wanted) == 0)
        return p.value->get<std::string>();
  if (!links.empty()) return links.front().value->get<std::string>();
  return std::nullopt;
}

}  // namespace

bool is_issue_key(std::string_view s) {
  auto upper = [](char c) { return c >= 'A' && c <= 'Z'; };
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  if (s.size() < 4 || !upper(s[0])) return false;
  std::size_t i = 1;
  while (i < s.size() && (upper(s[i]) || digit(s[i]))) ++i;
  if (i < 2 || i >= s.size() || s[i] != '-') return false;
  std::size_t digits_from = ++i;
  while (i < s.size() && digit(s[i])) ++i;
  return i == s.size() && i > digits_from;
}

std::string cut_text(std::string_view text, std::size_t n) {
  std::string trimmed = trim(text);
  if (code_point_count(trimmed) <= n) return trimmed;
  std::string head = utf8_head(trimmed, n == 0 ? 0 : n - 1);
  while (!head.empty() && (head.back() == ' ' || head.back() == '\t' || head.back() == '\n' || head.back() == '\r' ||
                           head.back() == '\f' || head.back() == '\v'))
    head.pop_back();
  return head + "…";
}

std::string_view summary_verb(std::string_view tool) {
  static const std::vector<std::pair<std::vector<std::string_view>, std::string_view>> rows = {
      {{"create", "add", "new", "open", "file"}, "Created"},
      {{"update", "edit", "set", "change", "modify", "assign", "transition"}, "Updated"},
      {{"delete", "remove", "close", "archive"}, "Deleted"},
      {{"send", "post", "comment", "reply", "notify"}, "Sent"},
  };
  const auto list = identifier_words(tool);
  const std::set<std::string> words(list.begin(), list.end());
  for (const auto& [row, verb] : rows)
    for (auto w : row)
      if (words.count(std::string(w))) return verb;
  return "Done";
}

json summarize(const std::string& tool, const json& content, const json& structured) {
  std::deque<json> parsed;  // stable addresses for the candidates taken from texts
  std::vector<const json*> candidates;
  std::vector<std::string> plain;

  collect(structured, candidates);
  if (content.is_array()) {
    for (const auto& element : content) {
      if (!element.is_string()) {
        collect(element, candidates);
        continue;
      }
      const std::string& text = element.get_ref<const std::string&>();
      std::optional<json> value = try_parse_json(text);
      if (!value) {
        JsonSalvage salvage(text);
        value = salvage.first_at('{');
        if (!value) value = salvage.first_at('[');
      }
      if (!value || value->is_null()) {
        std::string kept = trim(text);
        if (!kept.empty()) plain.push_back(std::move(kept));
        continue;
      }
      if (value->is_object() || value->is_array()) {
        parsed.push_back(std::move(*value));
        collect(parsed.back(), candidates);
      }
    }
  }

  std::vector<Pair> scalars, links;
  for (const json* c : candidates) {
    scalar_walk(*c, 0, scalars);
    link_walk(*c, 0, links);
  }

  std::optional<std::string> key = pick_key(scalars);
  std::optional<std::string> title = first_by_keys(scalars, kTitleKeys);
  std::optional<std::string> status = first_by_keys(scalars, kStatusKeys);
  std::optional<std::string> id = first_by_keys(scalars, std::array<std::string_view, 1>{"id"});
  std::optional<std::string> url = pick_url(links);

  json fields = json::object();
  auto add = [&](const char* label, const std::optional<std::string>& value) {
    if (!value) return;
    std::string shown = cut_text(*value, kDetailLimit);
    if (!shown.empty()) fields[label] = shown;
  };
  add("Key", key);
  add("ID", id);
  add("Status", status);
  add("Title", title);

  std::optional<std::string> subject;
  for (const auto* candidate : {&key, &title, &id})
    if (*candidate && !trim(**candidate).empty()) {
      subject = **candidate;
      break;
    }

  const std::string verb(summary_verb(tool));
  std::string headline;
  if (subject) {
    headline = verb + " " + cut_text(*subject, kSubjectLimit);
  } else if (!plain.empty()) {
    std::string leftover;
    for (const auto& p : plain) {
      if (!leftover.empty()) leftover += ' ';
      leftover += p;
    }
    headline = cut_text(std::string_view(leftover).substr(0, leftover.find('\n')), kPlainLimit);
  } else {
    headline = verb == "Done" ? "Completed" : verb + " successfully";
  }

  json out = json::object();
  out["headline"] = headline;
  out["url"] = url ? json(*url) : json(nullptr);
  out["fields"] = std::move(fields);
  return out;
}

}  // namespace brelvo
