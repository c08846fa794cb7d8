#include "gtk/accelerator.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <vector>

namespace brelvo::shell {
namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::optional<unsigned> modifier_of(const std::string& name) {
  static const std::map<std::string, unsigned> modifiers = {
      {"shift", Accelerator::shift},
      {"control", Accelerator::control},
      {"ctrl", Accelerator::control},
      {"commandorcontrol", Accelerator::control},
      {"commandorctrl", Accelerator::control},
      {"cmdorctrl", Accelerator::control},
      {"cmdorcontrol", Accelerator::control},
      {"alt", Accelerator::alt},
      {"option", Accelerator::alt},
      {"altgr", Accelerator::alt},
      {"super", Accelerator::super},
      {"meta", Accelerator::super},
      {"command", Accelerator::super},
      {"cmd", Accelerator::super},
  };
  const auto it = modifiers.find(name);
  if (it == modifiers.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> key_of(const std::string& name) {
  static const std::map<std::string, std::string> named = {
      {"space", "Space"},
      {"enter", "Enter"},
      {"return", "Enter"},
      {"tab", "Tab"},
      {"escape", "Escape"},
      {"esc", "Escape"},
      {"backspace", "Backspace"},
      {"delete", "Delete"},
      {"del", "Delete"},
      {"insert", "Insert"},
      {"home", "Home"},
      {"end", "End"},
      {"pageup", "PageUp"},
      {"pagedown", "PageDown"},
      {"up", "Up"},
      {"arrowup", "Up"},
      {"down", "Down"},
      {"arrowdown", "Down"},
      {"left", "Left"},
      {"arrowleft", "Left"},
      {"right", "Right"},
      {"arrowright", "Right"},
      {"minus", "Minus"},
      {"-", "Minus"},
      {"equal", "Equal"},
      {"=", "Equal"},
      {"comma", "Comma"},
      {",", "Comma"},
      {"period", "Period"},
      {".", "Period"},
      {"slash", "Slash"},
      {"/", "Slash"},
      {"backslash", "Backslash"},
      {"\\", "Backslash"},
      {"semicolon", "Semicolon"},
      {";", "Semicolon"},
      {"quote", "Quote"},
      {"'", "Quote"},
      {"backquote", "Backquote"},
      {"`", "Backquote"},
      {"bracketleft", "BracketLeft"},
      {"[", "BracketLeft"},
      {"bracketright", "BracketRight"},
      {"]", "BracketRight"},
  };
  if (const auto it = named.find(name); it != named.end()) return it->second;
  std::string key = name;
  // "KeyM" and "Digit7" are the key-code spellings of "M" and "7".
  if (key.size() == 4 && key.rfind("key", 0) == 0) key = key.substr(3);
  if (key.size() == 6 && key.rfind("digit", 0) == 0) key = key.substr(5);
  if (key.size() == 1 && std::isalnum(static_cast<unsigned char>(key[0]))) {
    return std::string(1, static_cast<char>(std::toupper(static_cast<unsigned char>(key[0]))));
  }
  if (key.size() >= 2 && key.size() <= 3 && key[0] == 'f' &&
      std::all_of(key.begin() + 1, key.end(), [](unsigned char c) { return std::isdigit(c); })) {
    const int number = std::stoi(key.substr(1));
    if (number >= 1 && number <= 24) return "F" + std::to_string(number);
  }
  return std::nullopt;
}

}  // namespace

std::string Accelerator::text() const {
  std::string out;
  for (const auto& [bit, name] : std::vector<std::pair<unsigned, const char*>>{
           {shift, "Shift"}, {control, "Control"}, {alt, "Alt"}, {super, "Super"}}) {
    if (modifiers & bit) out += std::string(name) + "+";
  }
  return out + key;
}

std::optional<Accelerator> parse_accelerator(std::string_view chord) {
  Accelerator out;
  bool has_key = false;
  std::size_t start = 0;
  while (start <= chord.size()) {
    std::size_t end = chord.find('+', start);
    if (end == std::string_view::npos) end = chord.size();
    std::string part = lower(chord.substr(start, end - start));
    while (!part.empty() && part.back() == ' ') part.pop_back();
    while (!part.empty() && part.front() == ' ') part.erase(part.begin());
    if (part.empty()) return std::nullopt;
    if (const auto modifier = modifier_of(part)) {
      out.modifiers |= *modifier;
    } else if (const auto key = key_of(part); key && !has_key) {
      out.key = *key;
      has_key = true;
    } else {
      return std::nullopt;
    }
    start = end + 1;
  }
  if (!has_key) return std::nullopt;
  return out;
}

}  // namespace brelvo::shell
