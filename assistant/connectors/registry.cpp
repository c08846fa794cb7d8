/*
 * Keeps a map from provider text to connector type behind one mutex and builds connectors from it.
 * The built-in registration fills the map; create and create_all then copy a type out under the
 * lock and run its factory after the lock is released.
 */
#include "connectors/registry.h"

#include "connectors/fake_connector.h"
#include "connectors/local_outlook.h"
#include "connectors/msgraph_connector.h"

namespace brelvo {

const ConnectorType& ConnectorRegistry::register_type(ConnectorType type) {
  if (type.info.provider.empty()) throw std::invalid_argument(type.type_name + " must set a non-empty `provider`");
  std::lock_guard lock(mutex_);
  std::string provider = type.info.provider;
  // A provider registered before has its entry overwritten in place. std::map never moves its
  // nodes, so the reference handed back stays valid while other providers are added.
  auto& slot = types_[provider];
  slot = std::move(type);
  return slot;
}

std::optional<ConnectorType> ConnectorRegistry::get(const std::string& provider) const {
  std::lock_guard lock(mutex_);
  auto it = types_.find(provider);
  if (it == types_.end()) return std::nullopt;
  return it->second;
}

std::vector<std::string> ConnectorRegistry::providers() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& [provider, type] : types_) out.push_back(provider);
  return out;
}

std::unique_ptr<Connector> ConnectorRegistry::create(const ConnectorInstance& instance) const {
  auto type = get(instance.provider);
  if (!type) throw UnknownProviderError(instance.provider);
  return type->build(instance);
}

// Each instance is looked up by itself; if two share an instance_id, the later connector replaces
// the earlier one. An exception from a factory ends the whole call, and the connectors made so far
// are destroyed.
std::map<std::string, std::unique_ptr<Connector>> ConnectorRegistry::create_all(
    const std::vector<ConnectorInstance>& instances) const {
  std::map<std::string, std::unique_ptr<Connector>> out;
  for (const auto& instance : instances) {
    auto type = get(instance.provider);
    if (type) out[instance.instance_id] = type->build(instance);
  }
  return out;
}

void register_builtin_providers(ConnectorRegistry& registry, std::shared_ptr<const GraphAuthSlot> graph_auth,
                                const ConnectorLog& log) {
  registry.register_type(connector_type<FakeConnector>());
  registry.register_type(local_outlook_type(std::string(build_platform_id()), log));
  // The factory below keeps this shared pointer, so the msgraph connectors it builds read the same
  // slot.
  if (!graph_auth) graph_auth = std::make_shared<GraphAuthSlot>();
  registry.register_type(ConnectorType{
      MsGraphConnector::TYPE_NAME, MsGraphConnector::type_info(), [graph_auth](const ConnectorInstance& instance) {
        return std::make_unique<MsGraphConnector>(instance, MsGraphOptions{.slot = graph_auth});
      }});
}

std::shared_ptr<ConnectorRegistry> builtin_registry(std::shared_ptr<const GraphAuthSlot> graph_auth,
                                                    const ConnectorLog& log) {
  auto registry = std::make_shared<ConnectorRegistry>();
  register_builtin_providers(*registry, std::move(graph_auth), log);
  return registry;
}

}  // namespace brelvo
