// Search of the public tool-server registry: one GET of its server list, each entry mapped to a
// ready server configuration (a hosted endpoint over a local package; npm over PyPI over OCI) or
// to the reason why none can be made. Nothing is started or saved here. Never throws; safe from
// any thread.
#pragma once

#include "common/json_text.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

namespace brelvo::mcp {

inline constexpr const char* DEFAULT_REGISTRY_URL = "https://registry.modelcontextprotocol.io";
inline constexpr std::chrono::seconds REGISTRY_TIMEOUT{10};
inline constexpr std::int64_t REGISTRY_MAX_LIMIT = 50;
inline constexpr std::int64_t REGISTRY_DEFAULT_LIMIT = 20;

// How a fetch failed: an HTTP error status, an unreachable registry, or anything else.
struct RegistryFetchError : std::runtime_error {
  enum class Kind { http_status, unreachable, other };
  RegistryFetchError(Kind kind, const std::string& what, long status = 0)
      : std::runtime_error(what), kind(kind), status(status) {}
  Kind kind;
  long status;
};

// URL and time-out in, body out; throws RegistryFetchError (other exceptions count as "other").
using RegistryFetch = std::function<std::string(const std::string& url, std::chrono::milliseconds timeout)>;

struct RegistrySearch {
  std::string query;
  std::int64_t limit = REGISTRY_DEFAULT_LIMIT;
  std::string base_url = DEFAULT_REGISTRY_URL;
  std::chrono::milliseconds timeout = REGISTRY_TIMEOUT;
  RegistryFetch fetch;  // an HTTP GET with Accept: application/json when empty
};

// BRELVO_MCP_REGISTRY_URL when set and non-empty, else DEFAULT_REGISTRY_URL.
std::string registry_base_url();

// base + "/v0.1/servers?limit=N&version=latest[&search=...]", the limit clamped to 1..50 and the
// query trimmed (left out when blank).
std::string registry_query_url(const std::string& base_url, const std::string& query, std::int64_t limit);

// {"ok": true, "servers": [directory entry]} or {"ok": false, "error", "servers": []}.
json search_registry(const RegistrySearch& search);

// One item of the registry's `servers` list as a directory entry {name, title, description,
// version, website, repository, config, requires, unsupported}; nullopt for deprecated or deleted
// entries and servers without a name.
std::optional<json> map_registry_entry(const json& item);

}  // namespace brelvo::mcp
