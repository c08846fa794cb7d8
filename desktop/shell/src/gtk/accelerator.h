// Keyboard chords of the global-shortcut plugin: modifier names and one key joined by "+", as in
// "CommandOrControl+Alt+M". Parsing is pure and safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace brelvo::shell {

struct Accelerator {
  enum Modifier : unsigned { shift = 1, control = 2, alt = 4, super = 8 };
  unsigned modifiers = 0;
  std::string key;  // canonical: "M", "7", "F5", "Space", "Comma", ...

  // The one text every spelling of the chord shares: modifiers in the order Shift, Control,
  // Alt, Super, then the key ("Control+Alt+M").
  std::string text() const;
  bool operator==(const Accelerator&) const = default;
};

// Reads a chord; names are matched without letter case and "CommandOrControl" is Control here.
// Nothing for an empty part, an unknown name, no key or two keys.
std::optional<Accelerator> parse_accelerator(std::string_view chord);

}  // namespace brelvo::shell
