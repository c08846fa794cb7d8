// The provider registry: provider text → connector type (its constants and a factory). The
// backend fills one registry from `register_builtin_providers` at start-up (no self-registering
// objects: the linker would drop them from a static library). Safe from any thread: lookups
// and registration hold the registry's lock; factories run outside it.
#pragma once

#include "connectors/connector.h"
#include "connectors/graph_auth.h"

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace brelvo {

// No type is registered for an instance's provider.
class UnknownProviderError : public std::runtime_error, public NamedError {
 public:
  explicit UnknownProviderError(const std::string& provider)
      : std::runtime_error("no connector registered for provider '" + provider + "'"), provider(provider) {}
  std::string_view error_name() const noexcept override { return "UnknownProviderError"; }
  std::string provider;
};

struct ConnectorType {
  std::string type_name;  // the class name, fixed per type (used in registration errors)
  ConnectorInfo info;
  std::function<std::unique_ptr<Connector>(const ConnectorInstance&)> build;
};

// The type of connector class `T`, which declares `static constexpr const char* TYPE_NAME`,
// `static ConnectorInfo type_info()` and a constructor from a `ConnectorInstance`.
template <typename T>
ConnectorType connector_type() {
  return ConnectorType{T::TYPE_NAME, T::type_info(),
                       [](const ConnectorInstance& instance) { return std::make_unique<T>(instance); }};
}

class ConnectorRegistry {
 public:
  // Throws std::invalid_argument "<type name> must set a non-empty `provider`" for an empty
  // provider; a later type with the same provider replaces the earlier one. Gives the type back.
  const ConnectorType& register_type(ConnectorType type);
  // A copy of the type registered for `provider`, or nullopt.
  std::optional<ConnectorType> get(const std::string& provider) const;
  // Registered provider texts, sorted.
  std::vector<std::string> providers() const;
  // A new connector for `instance`. Throws UnknownProviderError, or whatever the type's
  // construction throws.
  std::unique_ptr<Connector> create(const ConnectorInstance& instance) const;
  // instance_id → new connector for every instance whose provider is registered; others skipped.
  std::map<std::string, std::unique_ptr<Connector>> create_all(const std::vector<ConnectorInstance>& instances) const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, ConnectorType> types_;
};

// Registers every provider this build ships. `msgraph` connectors find the sign-in flow in
// `graph_auth` (none given: an empty slot, so they report the app as not configured); connectors
// that log write to `log`.
void register_builtin_providers(ConnectorRegistry& registry, std::shared_ptr<const GraphAuthSlot> graph_auth = nullptr,
                                const ConnectorLog& log = {});

// A new registry holding the built-in providers.
std::shared_ptr<ConnectorRegistry> builtin_registry(std::shared_ptr<const GraphAuthSlot> graph_auth = nullptr,
                                                    const ConnectorLog& log = {});

}  // namespace brelvo
