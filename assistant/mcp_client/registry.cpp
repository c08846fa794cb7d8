/*
 * Turns a registry search into a list of directory entries. search_registry builds the URL,
 * fetches and parses the page, and passes each item to map_registry_entry, which takes a usable
 * remote or else lets map_package build a command line. The small JSON readers treat a missing or
 * mistyped member as absent, so the mapping code rarely checks shapes itself. Inputs the user must
 * still supply travel beside the configuration as `needs` and end up under "requires". Nothing
 * mutable is shared between calls.
 */
#include "mcp_client/registry.h"

#include "common/http_call.h"
#include "common/text.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <vector>

namespace brelvo::mcp {
namespace {

constexpr const char* kOfficialMeta = "io.modelcontextprotocol.registry/official";

// Ties a registry package type to the program that runs it. `type` is in lower case because
// callers lower-case the registry's spelling before comparing.
struct Runner {
  const char* type;
  const char* command;
  std::vector<std::string> default_args;
};

const std::array<Runner, 3>& runners() {
  // The order is the preference: map_registry_entry walks this list in its outer loop. npx gets -y
  // so that it installs without asking, since its standard input carries messages; docker needs -i
  // to keep that input open, and --rm removes the container afterwards.
  static const std::array<Runner, 3> list = {Runner{"npm", "npx", {"-y"}}, Runner{"pypi", "uvx", {}},
                                             Runner{"oci", "docker", {"run", "-i", "--rm"}}};
  return list;
}

// The pointer refers to the static list and stays valid; null means the type has no runner.
const Runner* runner_for(const std::string& type) {
  for (const auto& r : runners())
    if (type == r.type) return &r;
  return nullptr;
}

// A non-empty text member, else nullopt.
std::optional<std::string> text(const json& obj, const char* key) {
  // Since an empty string counts as absent, an empty "value" makes callers fall back to "default",
  // and an empty version adds no suffix.
  if (!obj.is_object()) return std::nullopt;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string() || it->get<std::string>().empty()) return std::nullopt;
  return it->get<std::string>();
}

// True only for a JSON true; the string "true" or the number 1 counts as false.
bool flag(const json& obj, const char* key) {
  if (!obj.is_object()) return false;
  auto it = obj.find(key);
  return it != obj.end() && it->is_boolean() && it->get<bool>();
}

// Returns a reference into `obj` or to the static empty array, so callers can loop without a
// check, but `obj` must outlive the result.
const json& list(const json& obj, const char* key) {
  static const json empty = json::array();
  if (!obj.is_object()) return empty;
  auto it = obj.find(key);
  return it != obj.end() && it->is_array() ? *it : empty;
}

// Keeps first-seen order, so two packages failing for the same reason are reported once.
void add_once(std::vector<std::string>& reasons, const std::string& reason) {
  if (std::find(reasons.begin(), reasons.end(), reason) == reasons.end()) reasons.push_back(reason);
}

std::string placeholder(const std::string& hint) {
  std::string out;
  bool in_space = false;
  for (char c : hint) {
    bool space = c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
    if (space) {
      if (!in_space) out += '_';
    } else {
      out += c;
    }
    in_space = space;
  }
  return "<" + out + ">";
}

// Flattens argument specs into command-line words and appends to `needs` what has no value yet. A
// type other than "named", or none at all, is treated as positional.
std::vector<std::string> argument_list(const json& specs, std::vector<std::string>& needs) {
  std::vector<std::string> out;
  for (const auto& arg : specs) {
    if (!arg.is_object()) continue;
    std::optional<std::string> value = text(arg, "value");
    if (!value) value = text(arg, "default");
    bool required = flag(arg, "isRequired");
    if (ascii_lower(text(arg, "type").value_or("")) == "named") {
      auto name = text(arg, "name");
      if (!name) continue;
      if (value) {
        // Name and value become separate words: "--port" with "8080" gives two elements, not
        // "--port=8080".
        out.push_back(*name);
        out.push_back(*value);
      } else if (required) {
        needs.push_back("argument " + *name);
      }
    } else if (value) {
      out.push_back(*value);
    } else if (required) {
      std::string p = placeholder(text(arg, "valueHint").value_or("value"));
      // The placeholder holds the position, so later positional arguments do not shift forward.
      out.push_back(p);
      needs.push_back("argument " + p);
    }
  }
  return out;
}

// Has the same keys as the http configuration built in map_registry_entry, with `url` null here
// where `command` is null there.
json stdio_config(const std::string& name, const std::string& command, const std::vector<std::string>& args,
                  const json& env) {
  return json{{"name", name}, {"transport", "stdio"}, {"command", command}, {"args", args},
              {"env", env},   {"url", nullptr},       {"enabled", true}};
}

// A package as a configuration with what it still needs, or the reason it cannot run.
struct PackageMapping {
  // Empty exactly when `reason` is set; the failing paths return before anything is added to
  // `needs`.
  std::optional<json> config;
  std::vector<std::string> needs;
  std::string reason;
};

PackageMapping map_package(const json& pkg, const std::string& display) {
  PackageMapping m;
  std::string raw_type = text(pkg, "registryType").value_or("");
  std::string type = ascii_lower(raw_type);
  const Runner* runner = runner_for(type);
  if (!runner) {
    m.reason = "unsupported package type '" + raw_type + "'";
    return m;
  }
  // A package that states no transport, or one without a type, is taken as stdio.
  std::string transport = "stdio";
  if (pkg.contains("transport") && pkg["transport"].is_object())
    transport = ascii_lower(text(pkg["transport"], "type").value_or("stdio"));
  if (transport != "stdio") {
    m.reason = type + " package uses " + transport + ", not stdio";
    return m;
  }
  auto identifier = text(pkg, "identifier");
  if (!identifier) {
    m.reason = "package entry has no identifier";
    return m;
  }
  std::vector<std::string> args = argument_list(list(pkg, "runtimeArguments"), m.needs);
  if (args.empty()) args = runner->default_args;
  std::string id = *identifier;
  if (auto version = text(pkg, "version")) {
    if (type == "npm")
      id += "@" + *version;
    else if (type == "pypi")
      id += "==" + *version;
    else if (id.find(':') == std::string::npos)
      id += ":" + *version;
  }
  args.push_back(id);
  for (auto& a : argument_list(list(pkg, "packageArguments"), m.needs)) args.push_back(std::move(a));
  json env = json::object();
  for (const auto& var : list(pkg, "environmentVariables")) {
    auto name = text(var, "name");
    if (!name) continue;
    std::optional<std::string> value = text(var, "value");
    if (!value) value = text(var, "default");
    // The variable is written even without a value, so it shows up in the configuration to be
    // filled in. A required secret API_KEY gives an empty env entry plus "env API_KEY (secret)" in
    // `needs`.
    env[*name] = value.value_or("");
    if (!value && flag(var, "isRequired"))
      m.needs.push_back("env " + *name + (flag(var, "isSecret") ? " (secret)" : ""));
  }
  m.config = stdio_config(display, runner->command, args, env);
  return m;
}

std::string form_value(const std::string& v) {
  std::string escaped = http_call::url_escape(v);
  std::string out;
  for (size_t i = 0; i < escaped.size(); ++i) {
    // With "a%20b" the match at index 1 adds '+', and the two skips plus the loop's own step land
    // on 'b', giving "a+b". Near the end compare sees a shorter piece, which is simply unequal.
    if (escaped.compare(i, 3, "%20") == 0) {
      out += '+';
      i += 2;
    } else {
      out += escaped[i];
    }
  }
  return out;
}

std::string default_fetch(const std::string& url, std::chrono::milliseconds timeout) {
  http_call::Reply reply;
  try {
    // The same limit covers connecting and the whole exchange, so the call is not given twice the
    // time.
    reply = http_call::send("GET", url, {"Accept: application/json"}, "", {.connect = timeout, .total = timeout});
  } catch (const http_call::TransportError& e) {
    std::string what = e.what();
    const std::string prefix = "connection error: ";
    // The prefix marks a failed connection. It is stripped because search_registry puts its own
    // "could not reach registry: " in front.
    if (what.starts_with(prefix))
      throw RegistryFetchError(RegistryFetchError::Kind::unreachable, what.substr(prefix.size()));
    throw RegistryFetchError(RegistryFetchError::Kind::other, what);
  }
  if (reply.status < 200 || reply.status >= 300)
    throw RegistryFetchError(RegistryFetchError::Kind::http_status, "HTTP " + std::to_string(reply.status),
                             reply.status);
  return reply.body;
}

// Keeps "servers" as an empty array, so a reader can loop over it without looking at "ok" first.
json failed(const std::string& error) {
  return json{{"ok", false}, {"error", error}, {"servers", json::array()}};
}

}  // namespace

// Read afresh on each call. search_registry does not consult it; a caller who wants the override
// puts the result in RegistrySearch::base_url.
std::string registry_base_url() {
  const char* v = std::getenv("BRELVO_MCP_REGISTRY_URL");
  return v && *v ? std::string(v) : std::string(DEFAULT_REGISTRY_URL);
}

std::string registry_query_url(const std::string& base_url, const std::string& query, std::int64_t limit) {
  // Out-of-range limits are adjusted, not refused: 0 asks for 1 and 500 asks for 50.
  std::int64_t clamped = std::clamp<std::int64_t>(limit, 1, REGISTRY_MAX_LIMIT);
  std::string url =
      http_call::join_url(base_url, "/v0.1/servers") + "?limit=" + std::to_string(clamped) + "&version=latest";
  std::string q = trim(query);
  if (!q.empty()) url += "&search=" + form_value(q);
  return url;
}

std::optional<json> map_registry_entry(const json& item) {
  if (!item.is_object()) return std::nullopt;
  // The conditional yields a copy whose life the reference extends to the end of the function. The
  // same holds for `server` below, which keeps the references to its remotes and packages valid.
  const json& meta = item.contains("_meta") ? item["_meta"] : json();
  if (meta.is_object() && meta.contains(kOfficialMeta)) {
    std::string status = text(meta[kOfficialMeta], "status").value_or("");
    if (status == "deprecated" || status == "deleted") return std::nullopt;
  }
  const json& server = item.contains("server") ? item["server"] : json();
  auto name = text(server, "name");
  if (!name) return std::nullopt;
  // Without a title, the part after the last slash is shown: "io.example/weather" becomes
  // "weather", and a name without a slash is used whole.
  std::string display =
      text(server, "title").value_or(name->substr(name->rfind('/') == std::string::npos ? 0 : name->rfind('/') + 1));

  std::optional<json> config;
  std::vector<std::string> needs;
  std::vector<std::string> reasons;
  const json& remotes = list(server, "remotes");
  // The first remote with the right type and an http or https URL wins; others are passed over and
  // explained later if nothing else works.
  for (const auto& remote : remotes) {
    std::string url = text(remote, "url").value_or("");
    if (ascii_lower(text(remote, "type").value_or("")) != "streamable-http" ||
        !(url.starts_with("http://") || url.starts_with("https://")))
      continue;
    config = json{{"name", display},       {"transport", "http"}, {"command", nullptr}, {"args", json::array()},
                  {"env", json::object()}, {"url", url},          {"enabled", true}};
    for (const auto& header : list(remote, "headers")) {
      auto header_name = text(header, "name");
      // The configuration has no field for headers, so a required one without a value is reported
      // as a need.
      if (header_name && flag(header, "isRequired") && !text(header, "value") && !text(header, "default"))
        needs.push_back("header " + *header_name + " (not yet supported by this app)");
    }
    break;
  }
  const json& packages = list(server, "packages");
  if (!config) {
    // Runners are the outer loop, so preference beats published order: with a PyPI package listed
    // before an npm one, npm is still tried first. Within one type, the first package that maps is
    // taken.
    for (const auto& runner : runners()) {
      for (const auto& pkg : packages) {
        if (ascii_lower(text(pkg, "registryType").value_or("")) != runner.type) continue;
        PackageMapping m = map_package(pkg, display);
        if (m.config) {
          config = std::move(m.config);
          needs = std::move(m.needs);
          break;
        }
        add_once(reasons, m.reason);
      }
      if (config) break;
    }
  }
  json unsupported = nullptr;
  if (!config) {
    // The loop above skips packages whose type has no runner, so their reasons are gathered here.
    // A remote of another type plus a "cargo" package gives "unsupported package type 'cargo';
    // remote transport not supported by this app yet".
    for (const auto& pkg : packages) {
      std::string raw = text(pkg, "registryType").value_or("");
      if (!runner_for(ascii_lower(raw))) add_once(reasons, "unsupported package type '" + raw + "'");
    }
    if (!remotes.empty()) add_once(reasons, "remote transport not supported by this app yet");
    if (reasons.empty()) reasons.push_back("no installable package or hosted endpoint published");
    std::string joined;
    for (const auto& r : reasons) joined += (joined.empty() ? "" : "; ") + r;
    unsupported = joined;
    needs.clear();
  }
  const json& repository = server.contains("repository") ? server["repository"] : json();
  // Exactly one of "config" and "unsupported" is null. Missing texts become empty strings, so
  // those members are always present as strings.
  return json{{"name", *name},
              {"title", display},
              {"description", text(server, "description").value_or("")},
              {"version", text(server, "version").value_or("")},
              {"website", text(server, "websiteUrl").value_or("")},
              {"repository", text(repository, "url").value_or("")},
              {"config", config ? *config : json()},
              {"requires", needs},
              {"unsupported", unsupported}};
}

json search_registry(const RegistrySearch& search) {
  std::string url = registry_query_url(search.base_url, search.query, search.limit);
  json doc;
  try {
    // A supplied fetch replaces default_fetch completely, including its status check, so it has to
    // throw RegistryFetchError itself for an HTTP error to be reported as one.
    std::string body = search.fetch ? search.fetch(url, search.timeout) : default_fetch(url, search.timeout);
    doc = parse_json(body, 256);
  } catch (const RegistryFetchError& e) {
    switch (e.kind) {
      case RegistryFetchError::Kind::http_status:
        return failed("registry returned HTTP " + std::to_string(e.status));
      case RegistryFetchError::Kind::unreachable:
        return failed("could not reach registry: " + std::string(e.what()));
      case RegistryFetchError::Kind::other:
        return failed("registry request failed: " + std::string(e.what()));
    }
  } catch (const std::exception& e) {
    return failed("registry request failed: " + std::string(e.what()));
  }
  if (!doc.is_object()) return failed("registry request failed: the answer is not a JSON object");
  json servers = json::array();
  // An object without a "servers" array counts as a successful search with no results.
  for (const auto& item : list(doc, "servers")) {
    try {
      // A nullopt entry is skipped silently, so the result can be shorter than the page received.
      if (auto entry = map_registry_entry(item)) servers.push_back(std::move(*entry));
    } catch (const std::exception&) {
      // A malformed entry is left out; the rest of the page still lists.
    }
  }
  return json{{"ok", true}, {"servers", std::move(servers)}};
}

}  // namespace brelvo::mcp
