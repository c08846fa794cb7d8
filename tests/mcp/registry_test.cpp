/*
 * Checks how a search of the server registry becomes a list of entries a user can add, without
 * touching the network. The tests follow the data through three layers: the query URL, the mapping
 * of one registry item by map_registry_entry, and search_registry, which joins both around a fetch
 * function. That function is passed in by the test, so a case can hand back any answer or throw
 * any failure. Results are JSON objects and are mostly compared whole or member by member with
 * expected JSON.
 */
#include "mcp_client/registry.h"

#include <gtest/gtest.h>

namespace brelvo::mcp {
namespace {

// Wraps a server description the way the registry delivers it, with the status in a separate
// "_meta" member beside it. The mapping reads both halves, so a test of retired entries passes
// another status here.
json item(json server, const std::string& status = "active") {
  return json{{"server", std::move(server)},
              {"_meta", {{"io.modelcontextprotocol.registry/official", {{"status", status}}}}}};
}

// The limit is held within 1 to 50: 0 and -5 become 1, 500 becomes 50. A query of blanks counts as
// none and adds no search parameter; otherwise it is trimmed and form-encoded, so " git hub "
// gives git+hub and é gives its two UTF-8 bytes, %C3%A9.
TEST(RegistrySearch, QueryUrl) {
  struct Case {
    std::string query;
    std::int64_t limit;
    std::string url;
  } cases[] = {
      {"", 20, "http://reg.test/v0.1/servers?limit=20&version=latest"},
      {"   ", 20, "http://reg.test/v0.1/servers?limit=20&version=latest"},
      {"", 0, "http://reg.test/v0.1/servers?limit=1&version=latest"},
      {"", -5, "http://reg.test/v0.1/servers?limit=1&version=latest"},
      {"", 500, "http://reg.test/v0.1/servers?limit=50&version=latest"},
      {" git hub ", 3, "http://reg.test/v0.1/servers?limit=3&version=latest&search=git+hub"},
      {"a&b=c/é", 20, "http://reg.test/v0.1/servers?limit=20&version=latest&search=a%26b%3Dc%2F%C3%A9"},
  };
  // The base ends in two slashes on purpose; the expected URLs show that both are dropped before
  // the path is added.
  for (const auto& c : cases) EXPECT_EQ(registry_query_url("http://reg.test//", c.query, c.limit), c.url) << c.query;
}

// The order of choice is fixed, not taken from the listing: a streamable-http remote with an
// http(s) URL beats a package, and pypi beats oci even when oci is listed first. Type names match
// in any letter case. A version is pinned in the runner's own syntax: @1.2.3 for npx, ==2.0 for
// uvx, and :2 for docker unless the image already has a tag.
TEST(RegistrySearch, MapsEntriesToConfigurations) {
  struct Case {
    const char* what;
    // The bare server description as JSON text; item() adds the envelope with an active status.
    const char* server;
    const char* config;  // "null": no configuration
    // A JSON array of what the user still has to supply before the configuration can work.
    const char* needs;
    // The JSON text null when a configuration was found, otherwise a string with the reasons there
    // is none.
    const char* unsupported;
  } cases[] = {
      {"an sse remote is passed over for an npm package",
       R"({"name": "io.x/files", "remotes": [{"type": "sse", "url": "https://x.test/sse"}],
           "packages": [{"registryType": "npm", "identifier": "@x/files", "version": "1.2.3"}]})",
       R"({"name": "files", "transport": "stdio", "command": "npx", "args": ["-y", "@x/files@1.2.3"], "env": {},
           "url": null, "enabled": true})",
       "[]", "null"},
      {"a streamable-http remote wins and names its required headers",
       R"({"name": "io.x/hosted", "title": "Hosted X",
           "remotes": [{"type": "Streamable-HTTP", "url": "https://x.test/mcp",
                        "headers": [{"name": "X-Key", "isRequired": true}, {"name": "X-Opt"},
                                    {"name": "X-Set", "isRequired": true, "value": "v"}]}],
           "packages": [{"registryType": "npm", "identifier": "x"}]})",
       R"({"name": "Hosted X", "transport": "http", "command": null, "args": [], "env": {},
           "url": "https://x.test/mcp", "enabled": true})",
       R"j(["header X-Key (not yet supported by this app)"])j", "null"},
      {"a remote that is not http(s) is passed over",
       R"({"name": "odd", "remotes": [{"type": "streamable-http", "url": "ws://x.test"}]})", "null", "[]",
       R"("remote transport not supported by this app yet")"},
      {"an OCI image with a tag keeps it",
       R"({"name": "img", "packages": [{"registryType": "oci", "identifier": "ghcr.io/x/img:v1", "version": "2"}]})",
       R"({"name": "img", "transport": "stdio", "command": "docker", "args": ["run", "-i", "--rm", "ghcr.io/x/img:v1"],
           "env": {}, "url": null, "enabled": true})",
       "[]", "null"},
      {"an OCI image without a tag gets the version",
       R"({"name": "img", "packages": [{"registryType": "oci", "identifier": "x/img", "version": "2"}]})",
       R"({"name": "img", "transport": "stdio", "command": "docker", "args": ["run", "-i", "--rm", "x/img:2"],
           "env": {}, "url": null, "enabled": true})",
       "[]", "null"},
      {"pypi over oci, whatever the order listed",
       R"({"name": "multi", "packages": [{"registryType": "oci", "identifier": "img", "version": "3"},
                                         {"registryType": "PyPI", "identifier": "multi-srv", "version": "2.0"}]})",
       R"({"name": "multi", "transport": "stdio", "command": "uvx", "args": ["multi-srv==2.0"], "env": {},
           "url": null, "enabled": true})",
       "[]", "null"},
      {"arguments and environment",
       R"({"name": "args", "packages": [{"registryType": "npm", "identifier": "args-srv",
           "runtimeArguments": [{"type": "named", "name": "--yes", "value": "1"}],
           "packageArguments": [{"type": "positional", "isRequired": true, "valueHint": "file  path"},
                                {"type": "positional", "default": "fallback"},
                                {"type": "positional"},
                                {"type": "named", "name": "--token", "isRequired": true},
                                {"type": "named", "value": "nameless"}],
           "environmentVariables": [{"name": "API_KEY", "isRequired": true, "isSecret": true},
                                    {"name": "REGION", "default": "eu"},
                                    {"name": "PLAIN", "isRequired": true}]}]})",
       R"({"name": "args", "transport": "stdio", "command": "npx",
           "args": ["--yes", "1", "args-srv", "<file_path>", "fallback"],
           "env": {"API_KEY": "", "REGION": "eu", "PLAIN": ""}, "url": null, "enabled": true})",
       R"j(["argument <file_path>", "argument --token", "env API_KEY (secret)", "env PLAIN"])j", "null"},
      {"a package type without a runner",
       R"({"name": "dotnet", "packages": [{"registryType": "nuget", "identifier": "X"}]})", "null", "[]",
       R"("unsupported package type 'nuget'")"},
      {"every reason once, in order",
       R"({"name": "odd", "remotes": [{"type": "sse", "url": "https://x.test"}],
           "packages": [{"registryType": "npm", "identifier": "a", "transport": {"type": "SSE"}},
                        {"registryType": "npm"}, {"registryType": "npm"}, {"registryType": "nuget"}]})",
       "null", "[]",
       R"("npm package uses sse, not stdio; package entry has no identifier; unsupported package type 'nuget'; remote transport not supported by this app yet")"},
      {"nothing published", R"({"name": "bare"})", "null", "[]",
       R"("no installable package or hosted endpoint published")"},
  };
  for (const auto& c : cases) {
    auto entry = map_registry_entry(item(json::parse(c.server)));
    // An entry that cannot be configured is still returned, with a null config and a reason. A
    // missing result would make the dereferences below undefined, so the test stops here.
    ASSERT_TRUE(entry) << c.what;
    // In the arguments case, a required positional without a value becomes a placeholder: the hint
    // "file  path" turns into <file_path>, its two blanks into one underscore. A default is used
    // as it stands, and an optional argument without a value disappears. The required --token has
    // no value, so it stays out of the args and shows up in "requires" alone. Required variables
    // without a value are kept as empty strings.
    EXPECT_EQ((*entry)["config"], json::parse(c.config)) << c.what;
    // A required header that already has a value, like X-Set, is not asked for, and neither is an
    // optional one like X-Opt. Secret variables are marked as such.
    EXPECT_EQ((*entry)["requires"], json::parse(c.needs)) << c.what;
    // Reasons are joined with "; " and repeats are dropped: two npm packages without an identifier
    // give one reason. Those about packages come before the one about remotes. Once a
    // configuration is found the member is null, even if an sse remote was passed over on the way.
    EXPECT_EQ((*entry)["unsupported"], json::parse(c.unsupported)) << c.what;
  }
}

TEST(RegistrySearch, DirectoryEntryFields) {
  auto entry = map_registry_entry(item({{"name", "io.github.x/notes"},
                                        {"description", "Notes"},
                                        {"version", "0.4.0"},
                                        {"websiteUrl", "https://x.test"},
                                        {"repository", {{"url", "https://git.test/x"}}}}));
  ASSERT_TRUE(entry);
  EXPECT_EQ((*entry)["name"], "io.github.x/notes");
  // Without a title of its own the entry shows the part of its name after the slash.
  EXPECT_EQ((*entry)["title"], "notes");
  EXPECT_EQ((*entry)["description"], "Notes");
  EXPECT_EQ((*entry)["version"], "0.4.0");
  EXPECT_EQ((*entry)["website"], "https://x.test");
  EXPECT_EQ((*entry)["repository"], "https://git.test/x");

  // There is no "_meta" at all here, and the entry is still accepted: an absent status does not
  // count as retired. Missing texts become empty strings, not null, so a reader can treat them as
  // strings throughout.
  auto bare = map_registry_entry(json{{"server", {{"name", "plain"}}}});
  ASSERT_TRUE(bare);
  EXPECT_EQ((*bare)["title"], "plain");
  EXPECT_EQ((*bare)["description"], "");
  EXPECT_EQ((*bare)["repository"], "");
}

// A missing result means the item is left out of the listing. That covers the statuses deleted and
// deprecated, a server without a name even if it has a title, and an item that is no object, which
// must not throw.
TEST(RegistrySearch, LeavesOutRetiredAndNamelessEntries) {
  EXPECT_FALSE(map_registry_entry(item({{"name", "gone"}}, "deleted")));
  EXPECT_FALSE(map_registry_entry(item({{"name", "old"}}, "deprecated")));
  EXPECT_FALSE(map_registry_entry(item({{"title", "No name"}})));
  EXPECT_FALSE(map_registry_entry(json::array()));
  // The counterpart to the refusals above: the same shape with an active status gets through.
  EXPECT_TRUE(map_registry_entry(item({{"name", "live"}}, "active")));
}

// Whatever the fetch does in these cases, search_registry returns an object and lets no exception
// out. A failure has ok false, an error text and an empty server list, so callers can read
// "servers" without looking at "ok" first.
TEST(RegistrySearch, Outcomes) {
  using Kind = RegistryFetchError::Kind;
  struct Case {
    const char* what;
    // Stands in for the HTTP request; it gets the URL and the time-out and returns the body or
    // throws.
    RegistryFetch fetch;
    json expected;  // the whole result
  } cases[] = {
      {"an HTTP error status",
       [](const std::string&, std::chrono::milliseconds) -> std::string {
         // The kind of the error selects the wording: http_status gives "registry returned",
         // unreachable gives "could not reach registry:", and other gives "registry request
         // failed:".
         throw RegistryFetchError(Kind::http_status, "HTTP 500", 500);
       },
       {{"ok", false}, {"error", "registry returned HTTP 500"}, {"servers", json::array()}}},
      {"an unreachable registry",
       [](const std::string&, std::chrono::milliseconds) -> std::string {
         throw RegistryFetchError(Kind::unreachable, "Connection refused");
       },
       {{"ok", false}, {"error", "could not reach registry: Connection refused"}, {"servers", json::array()}}},
      {"a time-out",
       [](const std::string&, std::chrono::milliseconds) -> std::string {
         // A time-out has no kind of its own; it travels as other, and its message is passed on
         // unchanged behind the general prefix.
         throw RegistryFetchError(Kind::other, "request timed out: after 10000 ms");
       },
       {{"ok", false},
        {"error", "registry request failed: request timed out: after 10000 ms"},
        {"servers", json::array()}}},
      {"a JSON list",
       [](const std::string&, std::chrono::milliseconds) -> std::string { return "[1, 2]"; },
       {{"ok", false},
        {"error", "registry request failed: the answer is not a JSON object"},
        {"servers", json::array()}}},
      {"no servers member",
       [](const std::string&, std::chrono::milliseconds) -> std::string { return "{}"; },
       {{"ok", true}, {"servers", json::array()}}},
      {"malformed items are skipped",
       [](const std::string&, std::chrono::milliseconds) -> std::string {
         // Four items, one survivor: a number, a server that is a string and a deleted entry are
         // dropped, and "ok" remains. One bad item must not cost the user the rest of the page.
         return R"({"servers": [1, {"server": "x"}, {"server": {"name": "ok"}}, {"server": {"name": "gone"},
                   "_meta": {"io.modelcontextprotocol.registry/official": {"status": "deleted"}}}]})";
       },
       {{"ok", true},
        {"servers",
         {{{"name", "ok"},
           {"title", "ok"},
           {"description", ""},
           {"version", ""},
           {"website", ""},
           {"repository", ""},
           {"config", nullptr},
           {"requires", json::array()},
           {"unsupported", "no installable package or hosted endpoint published"}}}}}},
  };
  // Comparing the whole object also catches surplus members, such as an error beside ok true.
  for (const auto& c : cases) EXPECT_EQ(search_registry({.fetch = c.fetch}), c.expected) << c.what;

  // Kept out of the table because the rest of this message is the JSON parser's own wording; the
  // test pins the prefix alone.
  json text = search_registry(
      {.fetch = [](const std::string&, std::chrono::milliseconds) -> std::string { return "<html>busy</html>"; }});
  EXPECT_EQ(text["ok"], false);
  EXPECT_TRUE(text["error"].get<std::string>().starts_with("registry request failed: ")) << text;
}

TEST(RegistrySearch, FetchGetsTheUrlAndTimeout) {
  std::string seen;
  // Starting from zero and an empty URL, the checks below fail if the fetch is never called.
  std::chrono::milliseconds timeout{0};
  search_registry({.query = "x",
                   .limit = 7,
                   .base_url = "http://reg.test",
                   .fetch = [&](const std::string& url, std::chrono::milliseconds t) {
                     seen = url;
                     timeout = t;
                     return std::string("{}");
                   }});
  EXPECT_EQ(seen, "http://reg.test/v0.1/servers?limit=7&version=latest&search=x");
  // The time-out when the caller sets none. The comparison converts units, so 10000 ms equals 10
  // s.
  EXPECT_EQ(timeout, std::chrono::seconds(10));
}

}  // namespace
}  // namespace brelvo::mcp
