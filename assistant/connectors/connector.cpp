/*
 * Maps capabilities to their stored texts and back through one table, and supplies the base
 * connector's capability checks.
 */
#include "connectors/connector.h"

#include <algorithm>
#include <array>

namespace brelvo {
namespace {

// Both lookups read this table, so a new enumerator needs a row and a larger array size; without
// one its text is empty.
constexpr std::array<std::pair<Capability, std::string_view>, 4> kValues{{
    {Capability::EMAIL, "email"},
    {Capability::CALENDAR, "calendar"},
    {Capability::MESSAGES, "messages"},
    {Capability::ISSUES, "issues"},
}};

}  // namespace

std::string_view capability_value(Capability capability) {
  for (const auto& [c, text] : kValues)
    if (c == capability) return text;
  return "";
}

std::optional<Capability> capability_from(std::string_view text) {
  // The match is exact, so "Email" finds nothing.
  for (const auto& [c, value] : kValues)
    if (value == text) return c;
  return std::nullopt;
}

bool Connector::supports(Capability capability) const {
  return std::find(info_.capabilities.begin(), info_.capabilities.end(), capability) != info_.capabilities.end();
}

bool Connector::supports(std::string_view capability) const {
  auto c = capability_from(capability);
  if (!c) throw UnknownCapabilityError(std::string(capability));
  return supports(*c);
}

std::pair<bool, std::string> Connector::capability_available(Capability) {
  // Ignores which capability is asked about, so one failed `auth()` reports them all as
  // unavailable unless a connector overrides this.
  AuthResult a = auth();
  return {a.ok, a.detail};
}

}  // namespace brelvo
