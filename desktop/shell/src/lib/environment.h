// A snapshot of a process environment as an ordered name-to-value map, so that the choices that
// depend on it (backend program, child environment) are plain functions of it.
// A snapshot is a value; reading the live environment is safe once start-up stopped changing it.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace brelvo::shell {

class Environment {
 public:
  Environment() = default;
  // The calling process's environment now.
  static Environment current();

  // The raw value, nullopt when the name is not set (an empty value is set).
  std::optional<std::string> get(const std::string& name) const;
  // The value when it is set and valid UTF-8; a value that is not valid UTF-8 counts as unset.
  std::optional<std::string> get_text(const std::string& name) const;
  bool contains(const std::string& name) const { return values_.count(name) != 0; }

  void set(const std::string& name, const std::string& value) { values_[name] = value; }
  void unset(const std::string& name) { values_.erase(name); }

  // "NAME=value" entries, sorted by name: the envp of a child process.
  std::vector<std::string> entries() const;

 private:
  std::map<std::string, std::string> values_;
};

}  // namespace brelvo::shell
