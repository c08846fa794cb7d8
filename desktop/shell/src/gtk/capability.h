// The permission set the manifest grants the interface: read by the manifest's parser and by the
// permission checks, so it sits apart from both.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

namespace brelvo::shell {

// Which window-shell plugin commands the interface may invoke, and from where.
struct Capability {
  std::string identifier;
  std::vector<std::string> windows;  // window labels the set is bound to
  bool local_content_only = true;
  std::set<std::string> permissions;                       // "plugin:<name>|<command>"
  std::map<std::string, std::vector<std::string>> scopes;  // command -> allowed URL patterns
};

}  // namespace brelvo::shell
