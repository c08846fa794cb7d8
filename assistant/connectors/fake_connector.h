// The `fake` provider: an in-memory connector driven by its instance's configuration (canned
// items and failure switches), for development and tests without network or system access.
// Thread safety: as any connector, one object per thread.
#pragma once

#include "connectors/connector.h"

#include <optional>
#include <set>
#include <string>
#include <vector>

namespace brelvo {

class FakeConnector : public Connector {
 public:
  static constexpr const char* TYPE_NAME = "FakeConnector";
  static ConnectorInfo type_info();

  // Reads the canned items from `config.items` (each needs "capability", "source_id" and "ts";
  // throws ConnectorError otherwise) and the switches `auth_fail`, `sync_fail` and
  // `unavailable_caps`.
  explicit FakeConnector(const ConnectorInstance& instance);
  // `items` are taken as they are, in place of the configured ones.
  FakeConnector(const ConnectorInstance& instance, std::vector<Item> items);

  AuthResult auth() override;
  // Every item of the capability newer than `since` (read as a number; none or empty: all), by
  // time; the cursor is the newest time as round-trip text ("3.0"), else `since` unchanged.
  // Throws ConnectorError "fake sync failure" with `sync_fail`.
  SyncResult sync(Capability capability, const std::optional<std::string>& since) override;
  std::pair<bool, std::string> capability_available(Capability capability) override;
  Health health() override;

  const std::vector<Item>& items() const { return items_; }

 private:
  void read_switches();
  std::vector<Item> items_;
  bool auth_fail_ = false;
  bool sync_fail_ = false;
  std::set<std::string> unavailable_;
};

}  // namespace brelvo
