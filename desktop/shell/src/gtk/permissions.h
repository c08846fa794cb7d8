// Who may invoke what: the manifest's capability applied to one invocation from the web view,
// and the URL checks of navigation and of the opener. Pure functions over read-only data; safe
// from any thread.
#pragma once

#include "gtk/capability.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brelvo::shell {

// Where an invocation came from.
struct InvokeSource {
  std::string window_label;
  bool local_content = false;  // the page is the embedded interface, served from the app's own origin
};

// Nothing when the invocation may go ahead, otherwise the plain error text it is refused with.
// The desktop program's own commands (`is_app_command`) need no permission entry but are open
// only to the capability's windows with local content; a plugin command ("plugin:<name>|<cmd>")
// must also be listed. Any other name is refused as unknown.
std::optional<std::string> refusal_for(const Capability& capability, const InvokeSource& source,
                                       std::string_view command, bool is_app_command);

// Whether `uri` belongs to the app's own origin (brelvo://localhost, exactly that host).
bool is_app_origin(std::string_view uri);

// Whether `url` matches one of the patterns, where '*' stands for any run of characters. The
// scheme is compared without letter case; a URL with a space, a control character or no
// well-formed scheme never matches.
bool url_in_scope(const std::vector<std::string>& patterns, std::string_view url);

}  // namespace brelvo::shell
