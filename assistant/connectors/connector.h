// The connector contract: a connector turns one stored `ConnectorInstance` into normalised
// `Item` records of its capabilities, one page after a cursor at a time; it reads only and
// stores nothing (the sync engine owns cursors and items). A connector object belongs to the
// thread that built it; the constant facts of its type are plain values safe to share.
#pragma once

#include "store/records.h"

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brelvo {

enum class Capability { EMAIL, CALENDAR, MESSAGES, ISSUES };

// "email", "calendar", "messages", "issues": the text stored on items and sync states.
std::string_view capability_value(Capability capability);
// The capability whose value is `text`, or nullopt.
std::optional<Capability> capability_from(std::string_view text);

// Errors that carry their own name for stored error texts ("Name: message"). Error classes of
// the connectors (and of whatever a connector calls) derive from it as well as from an
// exception type.
class NamedError {
 public:
  virtual ~NamedError() = default;
  virtual std::string_view error_name() const noexcept = 0;
};

// A text that names no capability.
class UnknownCapabilityError : public std::invalid_argument, public NamedError {
 public:
  explicit UnknownCapabilityError(const std::string& text)
      : std::invalid_argument("unknown capability: " + text), capability(text) {}
  std::string_view error_name() const noexcept override { return "UnknownCapabilityError"; }
  std::string capability;
};

// A connector's own failure to read its source.
class ConnectorError : public std::runtime_error, public NamedError {
 public:
  using std::runtime_error::runtime_error;
  std::string_view error_name() const noexcept override { return "ConnectorError"; }
};

// "ok", "error", "needs_auth", "paused".
struct Health {
  std::string status = "ok";
  std::string detail;
};

struct AuthResult {
  bool ok = false;
  std::string detail;
  bool needs_user_action = false;
};

// One page of a capability's sync. A null cursor keeps the previous one; `done` false asks for
// another page after `cursor`.
struct SyncResult {
  std::vector<Item> items;
  std::optional<std::string> cursor;
  bool done = true;
};

// Where a connector leaves a diagnostics line: (level, event, fields). May be empty.
using ConnectorLog = std::function<void(const std::string& level, const std::string& event, const json& fields)>;

// The constants of one provider type.
struct ConnectorInfo {
  std::string provider;
  std::string label;
  bool user_selectable = true;
  std::vector<Capability> capabilities;
};

class Connector {
 public:
  Connector(ConnectorInfo info, ConnectorInstance instance) : info_(std::move(info)), instance_(std::move(instance)) {}
  virtual ~Connector() = default;
  Connector(const Connector&) = delete;
  Connector& operator=(const Connector&) = delete;

  const ConnectorInfo& info() const { return info_; }
  const std::string& provider() const { return info_.provider; }
  const std::vector<Capability>& capabilities() const { return info_.capabilities; }
  const ConnectorInstance& instance() const { return instance_; }

  // Whether the capability is one of `capabilities`; the text form throws UnknownCapabilityError
  // for a text that names no capability.
  bool supports(Capability capability) const;
  bool supports(std::string_view capability) const;

  // Makes sure (or checks) that the instance may read; cheap enough to call repeatedly.
  virtual AuthResult auth() = 0;
  // The items of `capability` after the opaque cursor `since`. May throw.
  virtual SyncResult sync(Capability capability, const std::optional<std::string>& since) = 0;
  // Whether this one capability can sync now, with a detail text. Default: `auth()` as (ok, detail).
  virtual std::pair<bool, std::string> capability_available(Capability capability);
  // Default: "ok" with an empty detail.
  virtual Health health() { return {}; }
  // The sources a user can pick from, {"accounts": [...], "calendars": [...]}; nullopt (the
  // default) for a connector that cannot list any. May block on the operating system and throw.
  virtual std::optional<json> list_sources() { return std::nullopt; }
  // Asks a `sync` running on another thread to end soon: a wait inside it (a throttling pause)
  // ends at once and the sync throws. Safe from any thread; the default does nothing.
  virtual void interrupt() noexcept {}

 private:
  ConnectorInfo info_;
  ConnectorInstance instance_;
};

}  // namespace brelvo
