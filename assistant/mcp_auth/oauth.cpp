/*
 * Implements the client side of OAuth for remote tool servers: it finds the authorization server,
 * registers a client, exchanges the browser's code under PKCE and refreshes tokens.
 * on_unauthorized leads the way: discover fills a Metadata, refresh tries the stored refresh
 * token, and authorize goes through the browser handlers if there are some. request_headers then
 * attaches the stored access token to later calls. Tokens, client registration and wanted scope
 * are kept through SdkStorage in one token-store entry per server. An unreachable host or an
 * unacceptable document throws OAuthError, while a refused refresh only returns false.
 */
#include "mcp_auth/oauth.h"

#include "common/http_call.h"
#include "common/ids.h"
#include "common/secret_values.h"
#include "common/text.h"

#include <curl/curl.h>
#include <openssl/sha.h>

#include <algorithm>
#include <memory>

namespace brelvo::mcp_auth {
namespace {

// Bounds one request as a whole; discovery may send several in a row and so take longer.
constexpr auto kHttpTimeout = std::chrono::seconds(30);

struct UrlParts {
  std::string scheme, host, path;
  long port = 0;
};

std::optional<UrlParts> parse_url(const std::string& url) {
  // The smart pointer frees the handle on each return path; the texts curl hands out are freed
  // separately with curl_free.
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), &curl_url_cleanup);
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return std::nullopt;
  auto part = [&](CURLUPart which, unsigned flags = 0) -> std::optional<std::string> {
    char* value = nullptr;
    if (curl_url_get(u.get(), which, &value, flags) != CURLUE_OK || !value) return std::nullopt;
    std::string out(value);
    curl_free(value);
    return out;
  };
  auto scheme = part(CURLUPART_SCHEME);
  auto host = part(CURLUPART_HOST);
  // The flag makes curl supply the scheme's default port, 443 for https, when the URL names none.
  auto port = part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!scheme || !host || host->empty() || !port) return std::nullopt;
  UrlParts p;
  p.scheme = ascii_lower(*scheme);
  p.host = ascii_lower(*host);
  p.path = part(CURLUPART_PATH).value_or("");
  try {
    p.port = std::stol(*port);
  } catch (...) {
    return std::nullopt;
  }
  return p;
}

std::string origin_of(const UrlParts& p) {
  return p.scheme + "://" + p.host + ":" + std::to_string(p.port);
}

// "/mcp/" becomes "/mcp" and "/" becomes empty, so the callers below can treat an empty path as
// the root.
std::string without_trailing_slash(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// Serves both the authorize query and the token request body; keys and values are escaped, so an
// "&" inside a value cannot start a new field.
std::string form_encode(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string out;
  for (const auto& [k, v] : fields) {
    if (!out.empty()) out += '&';
    out += http_call::url_escape(k) + "=" + http_call::url_escape(v);
  }
  return out;
}

// Absent, non-text and empty members all count as missing, and obj may be null or a non-object, so
// callers can pass a reply body without checking it first.
std::optional<std::string> text_member(const json& obj, const char* key) {
  if (!obj.is_object()) return std::nullopt;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string() || it->get<std::string>().empty()) return std::nullopt;
  return it->get<std::string>();
}

json without_nulls(const json& obj) {
  json out = json::object();
  for (const auto& [k, v] : obj.items())
    if (!v.is_null()) out[k] = v;
  return out;
}

// Applied to addresses that come from configuration or a server's answer before they are used. The
// URL is sanitised because it may hold invalid UTF-8, which the JSON library refuses to serialise
// by default.
void require_secure(const std::string& url, const std::string& what) {
  if (!secure_or_loopback(url))
    throw OAuthError("refusing the " + what + " " + utf8_sanitize(url) +
                     ": it must use https (or http to this machine)");
}

// GET of a JSON object; nullopt for any answer but 200 with an object. Throws OAuthError when the
// host cannot be reached.
std::optional<json> fetch_json_object(const std::string& url) {
  http_call::Reply reply;
  try {
    reply =
        http_call::send("GET", url, {"Accept: application/json"}, "", {.connect = kHttpTimeout, .total = kHttpTimeout});
  } catch (const http_call::TransportError& e) {
    throw OAuthError("could not read " + utf8_sanitize(url) + ": " + e.what());
  }
  // Another status means only that the document is not here, so the caller can try its next
  // candidate; an unreachable host throws and ends the search.
  if (reply.status != 200) return std::nullopt;
  json doc = json::parse(reply.body, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) return std::nullopt;
  return doc;
}

struct TokenReply {
  long status = 0;
  json body;  // the parsed answer, null when it was not JSON
};

TokenReply post(const std::string& url, const std::string& content_type, const std::string& body,
                const std::string& what, const std::vector<std::string>& extra_headers = {}) {
  http_call::Reply reply;
  std::vector<std::string> headers = {"Content-Type: " + content_type, "Accept: application/json"};
  headers.insert(headers.end(), extra_headers.begin(), extra_headers.end());
  try {
    reply = http_call::send("POST", url, headers, body, {.connect = kHttpTimeout, .total = kHttpTimeout});
  } catch (const http_call::TransportError& e) {
    throw OAuthError(what + " failed: " + e.what());
  }
  TokenReply out;
  out.status = reply.status;
  out.body = json::parse(reply.body, nullptr, /*allow_exceptions=*/false);
  // A failed parse gives a discarded value; null in its place can be handled like other JSON.
  if (out.body.is_discarded()) out.body = nullptr;
  return out;
}

// "HTTP 400 (invalid_grant: ...)" from an OAuth error answer.
std::string describe_refusal(const TokenReply& r) {
  std::string text = "HTTP " + std::to_string(r.status);
  auto error = text_member(r.body, "error");
  auto description = text_member(r.body, "error_description");
  // The description is shown only along with an error code; an HTML error page leaves just "HTTP
  // 502".
  if (error) text += " (" + utf8_sanitize(*error) + (description ? ": " + utf8_sanitize(*description) : "") + ")";
  return without_secrets(std::move(text));
}

// The stored token record of a token answer, or nullopt when it carries no access token.
std::optional<json> tokens_from(const json& answer, const std::string& resource, const json& previous) {
  auto access = text_member(answer, "access_token");
  if (!access) return std::nullopt;
  json tokens = json::object();
  tokens["access_token"] = *access;
  // Only these members are copied, and null ones are skipped. If the answer brings no refresh
  // token, the one in previous is carried over, since a server may leave it out to mean the old
  // one stays valid; a first sign-in passes an empty object, so nothing is carried.
  for (const char* key : {"token_type", "expires_in", "refresh_token", "scope"}) {
    auto it = answer.find(key);
    if (it != answer.end() && !it->is_null()) tokens[key] = *it;
  }
  if (!tokens.contains("refresh_token"))
    if (auto old = text_member(previous, "refresh_token")) tokens["refresh_token"] = *old;
  // Recorded so that request_headers can tell which URLs this token may be sent to.
  tokens["resource"] = resource;
  return tokens;
}

// How the client proves itself to the token endpoint: the registration's method wins; a secret
// without one takes the first secret method the server lists, basic when it lists none.
struct ClientAuth {
  std::string id, secret, method;  // method: "none", "client_secret_basic" or "client_secret_post"
};

ClientAuth client_auth_of(const json& info, const std::vector<std::string>& supported) {
  ClientAuth c;
  c.id = text_member(info, "client_id").value_or("");
  c.secret = text_member(info, "client_secret").value_or("");
  c.method = text_member(info, "token_endpoint_auth_method").value_or("");
  // Without a secret the method is "none", whatever the registration says.
  if (c.secret.empty()) {
    c.method = "none";
  } else if (c.method.empty()) {
    c.method = "client_secret_basic";
    // The server's order decides: for "private_key_jwt", "client_secret_post",
    // "client_secret_basic" the result is "client_secret_post".
    for (const auto& m : supported)
      if (m == "client_secret_basic" || m == "client_secret_post") {
        c.method = m;
        break;
      }
  }
  return c;
}

// The token request's form with the client's credentials, and the headers they need.
std::pair<std::string, std::vector<std::string>> token_form(std::vector<std::pair<std::string, std::string>> fields,
                                                            const ClientAuth& c) {
  // The fields come in by value because the post method adds to them. With method "none" the form
  // goes out unchanged and without extra headers.
  std::vector<std::string> headers;
  if (c.method == "client_secret_basic") {
    // Each part form-encoded first, so a ":" or "%" in the secret survives.
    std::string basic;
    // Id "a:b" with secret "c%d" is joined as "a%3Ab:c%25d", where the only bare colon is the
    // separator.
    base64_append(basic, http_call::url_escape(c.id) + ":" + http_call::url_escape(c.secret));
    headers.push_back("Authorization: Basic " + basic);
  } else if (c.method == "client_secret_post") {
    // Only the secret is added, since both callers already put client_id among the fields.
    fields.emplace_back("client_secret", c.secret);
  }
  return {form_encode(fields), headers};
}

// Returns the raw digest bytes and not hex, as PKCE encodes the digest itself; the explicit length
// keeps zero bytes inside it.
std::string sha256_raw(const std::string& data) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  return std::string(reinterpret_cast<const char*>(digest), sizeof digest);
}

}  // namespace

// Reads the store anew on each call, so tokens saved through another provider are seen. An
// unreadable store, a missing entry and a member that is not an object all give nullopt.
std::optional<json> SdkStorage::member(const char* name) const {
  Lookup<json> entry = store_.get(id_);
  if (!entry.found() || !entry.value.is_object()) return std::nullopt;
  auto it = entry.value.find(name);
  if (it == entry.value.end() || !it->is_object()) return std::nullopt;
  return *it;
}

// Reads the whole entry, replaces one member and writes it back, so saving tokens keeps the client
// registration and the reverse.
bool SdkStorage::set_member(const char* name, const json& value) {
  Lookup<json> entry = store_.get(id_);
  // Going on would write an entry holding this member alone and lose the others.
  if (entry.unavailable()) return false;
  json object = entry.found() && entry.value.is_object() ? entry.value : json::object();
  object[name] = value;
  return store_.set(id_, object);
}

SdkStorage build_sdk_storage(TokenStore& store, const std::string& server_id) {
  return SdkStorage(store, server_id);
}

std::string first_query_value(const std::string& url, const std::string& name) {
  size_t q = url.find('?');
  if (q == std::string::npos) return "";
  std::string query = url.substr(q + 1);
  // The fragment is cut off first, or it would become part of the last value.
  if (size_t hash = query.find('#'); hash != std::string::npos) query.resize(hash);
  size_t start = 0;
  while (start <= query.size()) {
    size_t end = query.find('&', start);
    if (end == std::string::npos) end = query.size();
    std::string pair = query.substr(start, end - start);
    size_t eq = pair.find('=');
    // Without "=" the whole pair is the key and its value is empty. Keys are compared undecoded.
    std::string key = pair.substr(0, eq);
    if (key == name) {
      std::string raw = eq == std::string::npos ? "" : pair.substr(eq + 1);
      // Plus signs are turned before percent-decoding, so "a+b%2Bc" gives "a b+c" and an escaped
      // plus survives.
      for (char& c : raw)
        if (c == '+') c = ' ';
      int len = 0;
      char* decoded = curl_easy_unescape(nullptr, raw.c_str(), static_cast<int>(raw.size()), &len);
      if (!decoded) return "";
      std::string out(decoded, static_cast<size_t>(len));
      curl_free(decoded);
      return out;
    }
    start = end + 1;
  }
  return "";
}

// Hosts are compared whole, so "localhost.example" over http is refused; a URL that cannot be
// parsed is refused too.
bool secure_or_loopback(const std::string& url) {
  auto p = parse_url(url);
  if (!p) return false;
  if (p->scheme == "https") return true;
  return p->scheme == "http" &&
         (p->host == "127.0.0.1" || p->host == "localhost" || p->host == "[::1]" || p->host == "::1");
}

// Not symmetric: the resource must equal the server URL or lie above it on the same scheme, host
// and port.
bool resource_matches(const std::string& resource, const std::string& server_url) {
  auto r = parse_url(resource);
  auto s = parse_url(server_url);
  if (!r || !s) return false;
  if (r->scheme != s->scheme || r->host != s->host || r->port != s->port) return false;
  std::string rp = without_trailing_slash(r->path);
  std::string sp = without_trailing_slash(s->path);
  // The added slash keeps matches on path segments: "/mcp" covers "/mcp" and "/mcp/v1" but not
  // "/mcp2". An empty path covers the whole origin.
  return rp.empty() || sp == rp || sp.starts_with(rp + "/");
}

// Turns a header such as Bearer scope="a b", error="x" into a map with lower-case names and drops
// the scheme name. One index walks the text, and malformed pieces are passed over without an
// error.
std::map<std::string, std::string> parse_www_authenticate(const std::string& value) {
  std::map<std::string, std::string> out;
  size_t i = 0;
  auto skip = [&](auto pred) {
    while (i < value.size() && pred(value[i])) ++i;
  };
  auto is_space = [](char c) { return c == ' ' || c == '\t' || c == ','; };
  // The scheme name ("Bearer"), then name=value pairs.
  skip(is_space);
  size_t scheme_start = i;
  skip([](char c) { return c != ' ' && c != '\t' && c != '=' && c != ','; });
  // An "=" right after the first word shows it was a parameter name, so it is read again as one.
  if (i < value.size() && value[i] == '=') i = scheme_start;  // no scheme, params only
  while (i < value.size()) {
    skip(is_space);
    size_t name_start = i;
    skip([](char c) { return c != '=' && c != ' ' && c != '\t' && c != ','; });
    std::string name = ascii_lower(value.substr(name_start, i - name_start));
    skip([](char c) { return c == ' ' || c == '\t'; });
    // A word without "=", such as a second scheme name, is passed over, so the parameters of
    // several challenges land in one map. The loop still advances, as an empty name can occur only
    // at "=" or at the end.
    if (i >= value.size() || value[i] != '=') continue;
    ++i;
    skip([](char c) { return c == ' ' || c == '\t'; });
    std::string v;
    if (i < value.size() && value[i] == '"') {
      ++i;
      while (i < value.size() && value[i] != '"') {
        // A backslash makes the next character literal, so an escaped quote does not end the
        // value.
        if (value[i] == '\\' && i + 1 < value.size()) ++i;
        v += value[i++];
      }
      // Steps over the closing quote. If there was none, the value took the rest of the text, and
      // the loop ends because the index is past the end.
      ++i;
    } else {
      size_t start = i;
      skip([](char c) { return c != ',' && c != ' ' && c != '\t'; });
      v = value.substr(start, i - start);
    }
    // The first value of a name is kept and repeats are ignored.
    if (!name.empty() && !out.count(name)) out[name] = v;
  }
  return out;
}

// The authorize URL carries this hash while the verifier follows only in the token request, so a
// party that sees the URL alone cannot redeem the code.
std::string code_challenge(const std::string& verifier) {
  return base64url_encode(sha256_raw(verifier));
}

// The result of one discovery. It is handed from step to step and not stored, so on_unauthorized
// discovers afresh when it needs one.
struct OAuthProvider::Metadata {
  std::string resource;  // what tokens are requested for
  std::string issuer;
  std::string authorization_endpoint, token_endpoint, registration_endpoint;
  std::string scope;                      // what the authorize request asks for ("" leaves it out)
  std::vector<std::string> auth_methods;  // token_endpoint_auth_methods_supported
  bool iss_required = false;              // the server sends `iss` with its authorization answer
};

// Without handlers the provider can use and refresh stored tokens but cannot start a browser
// sign-in.
OAuthProvider::OAuthProvider(std::string server_url, SdkStorage storage, std::string redirect_uri,
                             std::optional<InteractiveHandlers> handlers, std::string extra_scope)
    : server_url_(std::move(server_url)),
      storage_(std::move(storage)),
      redirect_uri_(std::move(redirect_uri)),
      handlers_(std::move(handlers)),
      extra_scope_(std::move(extra_scope)) {}

// Keeps the order of first appearance: "a b" and "b c" give "a b c". Repeated blanks make empty
// pieces, which are dropped.
std::string scope_union(const std::string& a, const std::string& b) {
  std::vector<std::string> all;
  for (const std::string* text : {&a, &b}) {
    size_t i = 0;
    while (i < text->size()) {
      size_t end = text->find_first_of(" \t", i);
      if (end == std::string::npos) end = text->size();
      std::string s = text->substr(i, end - i);
      if (!s.empty() && std::find(all.begin(), all.end(), s) == all.end()) all.push_back(s);
      i = end + 1;
    }
  }
  std::string out;
  for (const auto& s : all) out += (out.empty() ? "" : " ") + s;
  return out;
}

// Joins the scope of the stored tokens with the one noted by on_insufficient_scope, so the next
// sign-in asks for both. An entry without either gives an empty text.
std::string scope_to_keep(const json& entry) {
  if (!entry.is_object()) return "";
  auto granted = text_member(entry.value("tokens", json()), "scope");
  auto wanted = text_member(entry.value("wanted_scope", json()), "scope");
  return scope_union(granted.value_or(""), wanted.value_or(""));
}

void OAuthProvider::on_insufficient_scope(const std::string& url, const std::string& www_authenticate) noexcept {
  (void)url;
  try {
    auto challenge = parse_www_authenticate(www_authenticate);
    auto it = challenge.find("scope");
    if (it == challenge.end() || it->second.empty()) return;
    // Kept apart from the tokens, whose scope records what was granted; a newer refusal replaces
    // the older note.
    storage_.set_wanted_scope(json{{"scope", it->second}});
  } catch (...) {
    // Remembering the scope only helps the next sign-in; the call has failed either way.
  }
}

// Registers as a public client, which has no secret and relies on PKCE. A server may still issue a
// secret, and client_auth_of then uses it.
json OAuthProvider::client_metadata() const {
  return json{{"client_name", "Brelvo"},
              {"redirect_uris", json::array({redirect_uri_})},
              {"grant_types", json::array({"authorization_code", "refresh_token"})},
              {"response_types", json::array({"code"})},
              {"token_endpoint_auth_method", "none"}};
}

std::vector<std::pair<std::string, std::string>> OAuthProvider::request_headers(const std::string& url) {
  auto tokens = storage_.get_tokens();
  if (!tokens) return {};
  auto access = text_member(*tokens, "access_token");
  auto resource = text_member(*tokens, "resource");
  // The token goes only to URLs that its recorded resource covers, over https or to this machine.
  // Otherwise the request leaves without it and no error is raised. The token's expiry is not
  // checked here; refreshing is left to on_unauthorized.
  if (!access || !resource || !resource_matches(*resource, url) || !secure_or_loopback(url)) return {};
  return {{"Authorization", "Bearer " + *access}};
}

namespace {

// The challenge's own pointer, else the well-known places below the server's path and at its origin.
std::vector<std::string> resource_metadata_urls(const std::map<std::string, std::string>& challenge,
                                                const std::string& origin, const std::string& path) {
  std::vector<std::string> urls;
  // A pointer in the challenge is the sole candidate; the well-known places are not tried after
  // it.
  if (auto it = challenge.find("resource_metadata"); it != challenge.end() && !it->second.empty()) {
    require_secure(it->second, "resource metadata url");
    urls.push_back(it->second);
  } else {
    // For the path "/mcp" this tries "/.well-known/oauth-protected-resource/mcp" before the
    // document at the origin, so the more specific one wins.
    if (!path.empty()) urls.push_back(origin + "/.well-known/oauth-protected-resource" + path);
    urls.push_back(origin + "/.well-known/oauth-protected-resource");
  }
  return urls;
}

std::vector<std::string> server_metadata_urls(const std::string& origin, const std::string& path) {
  if (path.empty())
    return {origin + "/.well-known/oauth-authorization-server", origin + "/.well-known/openid-configuration"};
  // For an issuer path "/t1" the first two insert the well-known part before it, and the third
  // appends it: "/t1/.well-known/openid-configuration".
  return {origin + "/.well-known/oauth-authorization-server" + path,
          origin + "/.well-known/openid-configuration" + path, origin + path + "/.well-known/openid-configuration"};
}

// The order of the candidates is their priority, because the first one that answers with an object
// ends the search.
std::optional<json> first_json_object(const std::vector<std::string>& urls) {
  std::optional<json> doc;
  for (const auto& u : urls)
    if ((doc = fetch_json_object(u))) break;
  return doc;
}

struct ResourceFacts {
  std::string resource;
  std::string authorization_server;
  std::string scope;
};

ResourceFacts resource_facts(const std::optional<json>& prm, const std::string& server_url, const std::string& origin) {
  // Servers without resource metadata are their own authorization server.
  if (!prm) return {server_url, origin, ""};
  ResourceFacts facts;
  auto resource = text_member(*prm, "resource");
  if (!resource) throw OAuthError("the protected resource metadata names no resource");
  // The document must cover the server being called; otherwise the token would be requested for a
  // resource that request_headers then refuses to match.
  if (!resource_matches(*resource, server_url))
    throw OAuthError("the protected resource metadata names another resource (" + utf8_sanitize(*resource) + ")");
  facts.resource = *resource;
  auto servers = prm->find("authorization_servers");
  if (servers == prm->end() || !servers->is_array() || servers->empty() || !(*servers)[0].is_string())
    throw OAuthError("the protected resource metadata lists no authorization server");
  // Only the first listed server is used, even when there are more.
  facts.authorization_server = (*servers)[0].get<std::string>();
  // The supported scopes are joined with spaces as a default request; discover replaces them when
  // the challenge names a scope.
  if (auto scopes = prm->find("scopes_supported"); scopes != prm->end() && scopes->is_array()) {
    for (const auto& s : *scopes)
      if (s.is_string()) facts.scope += (facts.scope.empty() ? "" : " ") + s.get<std::string>();
  }
  return facts;
}

// Without resource metadata the issuer is only known as the origin, so a root document may name an
// issuer below it; that issuer's own document is preferred when it names itself.
void prefer_named_issuer(std::optional<json>& asm_doc, const std::string& as_origin, std::string& as_url) {
  auto issuer = text_member(*asm_doc, "issuer");
  auto named = issuer ? parse_url(*issuer) : std::nullopt;
  std::string named_path = named ? without_trailing_slash(named->path) : "";
  // Only an issuer on the same origin with a path of its own goes further; in the other cases the
  // document and as_url stay as they were.
  if (!named || origin_of(*named) != as_origin || named_path.empty()) return;
  for (const auto& u : server_metadata_urls(as_origin, named_path)) {
    auto own = fetch_json_object(u);
    // The issuer's own document counts only if it names exactly the same issuer; the first such
    // document replaces the root one.
    if (own && text_member(*own, "issuer") == issuer) {
      asm_doc = own;
      break;
    }
  }
  // Set even when no such document was found. The root document is then kept, and
  // documented_server compares its issuer with this value.
  as_url = *issuer;
}

struct ServerFacts {
  std::string issuer;
  std::string authorization_endpoint, token_endpoint, registration_endpoint;
  std::vector<std::string> auth_methods;
  bool iss_required = false;
};

ServerFacts documented_server(const json& doc, const std::string& as_url) {
  ServerFacts facts;
  auto issuer = text_member(doc, "issuer");
  // A document must name the issuer it was looked up for, so one server's endpoints are not taken
  // for another's. A trailing slash makes no difference.
  if (!issuer || without_trailing_slash(*issuer) != without_trailing_slash(as_url))
    throw OAuthError("the authorization server metadata names another issuer (" +
                     utf8_sanitize(issuer.value_or("none")) + ")");
  facts.issuer = *issuer;
  if (auto m = doc.find("token_endpoint_auth_methods_supported"); m != doc.end() && m->is_array())
    for (const auto& v : *m)
      if (v.is_string()) facts.auth_methods.push_back(v.get<std::string>());
  if (auto it = doc.find("authorization_response_iss_parameter_supported"); it != doc.end() && it->is_boolean())
    facts.iss_required = it->get<bool>();
  bool s256 = false;
  if (auto m = doc.find("code_challenge_methods_supported"); m != doc.end() && m->is_array())
    for (const auto& v : *m) s256 = s256 || v == "S256";
  // A document that lists no challenge methods at all is refused too, because authorize always
  // sends an S256 challenge.
  if (!s256) throw OAuthError("the authorization server does not support PKCE with S256");
  auto authorize = text_member(doc, "authorization_endpoint");
  auto token = text_member(doc, "token_endpoint");
  if (!authorize || !token) throw OAuthError("the authorization server metadata lacks its endpoints");
  facts.authorization_endpoint = *authorize;
  facts.token_endpoint = *token;
  // May be empty: a client that is already registered needs no such endpoint, and client_info
  // throws only when it has to register.
  facts.registration_endpoint = text_member(doc, "registration_endpoint").value_or("");
  return facts;
}

ServerFacts server_facts(const std::optional<json>& asm_doc, const std::string& as_url, const std::string& as_origin) {
  // The PKCE check applies only to a published document; with the conventional paths below,
  // nothing is known about it beforehand.
  if (asm_doc) return documented_server(*asm_doc, as_url);
  // Servers that publish no metadata use the conventional endpoint paths.
  ServerFacts facts;
  facts.issuer = as_url;
  facts.authorization_endpoint = as_origin + "/authorize";
  facts.token_endpoint = as_origin + "/token";
  facts.registration_endpoint = as_origin + "/register";
  return facts;
}

}  // namespace

OAuthProvider::Metadata OAuthProvider::discover(const std::string& www_authenticate) const {
  auto server = parse_url(server_url_);
  if (!server) throw OAuthError("the server url is not a valid URL");
  // Comes before the first request, so not even discovery goes over plain http to another machine.
  require_secure(server_url_, "server url");
  auto challenge = parse_www_authenticate(www_authenticate);
  std::string origin = origin_of(*server);
  std::string path = without_trailing_slash(server->path);
  std::optional<json> prm = first_json_object(resource_metadata_urls(challenge, origin, path));

  Metadata meta;
  ResourceFacts resource = resource_facts(prm, server_url_, origin);
  meta.resource = resource.resource;
  meta.scope = resource.scope;
  std::string as_url = resource.authorization_server;
  // The challenge says what this call needs and so replaces the supported list; the extra scope is
  // then added. Challenge "read", supported "read write" and extra "files" give "read files".
  if (auto it = challenge.find("scope"); it != challenge.end() && !it->second.empty()) meta.scope = it->second;
  meta.scope = scope_union(meta.scope, extra_scope_);

  require_secure(as_url, "authorization server");
  auto as = parse_url(as_url);
  if (!as) throw OAuthError("the authorization server is not a valid URL");
  std::string as_origin = origin_of(*as);
  std::optional<json> asm_doc = first_json_object(server_metadata_urls(as_origin, without_trailing_slash(as->path)));
  // Only when the resource metadata was missing, because otherwise it has named the authorization
  // server explicitly and that name must hold.
  if (asm_doc && !prm) prefer_named_issuer(asm_doc, as_origin, as_url);

  ServerFacts facts = server_facts(asm_doc, as_url, as_origin);
  meta.issuer = facts.issuer;
  meta.authorization_endpoint = facts.authorization_endpoint;
  meta.token_endpoint = facts.token_endpoint;
  meta.registration_endpoint = facts.registration_endpoint;
  meta.auth_methods = std::move(facts.auth_methods);
  meta.iss_required = facts.iss_required;
  // The endpoints may come from a server's document and point anywhere, so they are checked before
  // a code, token or secret is sent to them.
  require_secure(meta.authorization_endpoint, "authorization endpoint");
  require_secure(meta.token_endpoint, "token endpoint");
  if (!meta.registration_endpoint.empty()) require_secure(meta.registration_endpoint, "registration endpoint");
  return meta;
}

json OAuthProvider::client_info(const Metadata& meta) {
  // A stored registration is reused without asking the server; FlowManager::start removes it
  // beforehand, so a sign-in begun there registers anew.
  if (auto info = storage_.get_client_info())
    if (text_member(*info, "client_id")) return *info;
  if (meta.registration_endpoint.empty()) throw OAuthError("the authorization server offers no client registration");
  TokenReply r =
      post(meta.registration_endpoint, "application/json", dumps_compact(client_metadata()), "client registration");
  if ((r.status != 200 && r.status != 201) || !text_member(r.body, "client_id"))
    throw OAuthError("client registration failed: " + describe_refusal(r));
  json info = without_nulls(r.body);
  // A client that is not saved would break later refreshes, which read the client id from the
  // store.
  if (!storage_.set_client_info(info)) throw OAuthError("the client registration could not be stored");
  return info;
}

// False means the stored grant cannot be used and the caller may turn to the browser; a network
// failure throws instead.
bool OAuthProvider::refresh(const Metadata& meta, const json& tokens) {
  auto refresh_token = text_member(tokens, "refresh_token");
  auto info = storage_.get_client_info();
  if (!refresh_token || !info || !text_member(*info, "client_id")) return false;
  ClientAuth client = client_auth_of(*info, meta.auth_methods);
  auto [form, headers] = token_form({{"grant_type", "refresh_token"},
                                     {"refresh_token", *refresh_token},
                                     {"client_id", client.id},
                                     {"resource", meta.resource}},
                                    client);
  TokenReply r = post(meta.token_endpoint, "application/x-www-form-urlencoded", form, "token refresh", headers);
  if (r.status != 200) return false;
  // Passes the old tokens along so that a refresh token missing from the answer is kept.
  auto fresh = tokens_from(r.body, meta.resource, tokens);
  if (!fresh) return false;
  // Throws instead of returning false, as the server may already have replaced the old refresh
  // token.
  if (!storage_.set_tokens(*fresh)) throw OAuthError("the refreshed tokens could not be stored");
  return true;
}

// Runs one sign-in from start to end on the calling thread, which blocks in the callback handler
// until the browser returns. on_unauthorized has already made sure that the handlers exist.
void OAuthProvider::authorize(const Metadata& meta) {
  ClientAuth client = client_auth_of(client_info(meta), meta.auth_methods);
  const std::string& id = client.id;
  // State and verifier are new for each attempt: the state ties the browser's return to this
  // request, and the verifier ties the code to this client.
  std::string state = token_urlsafe(32);
  std::string verifier = token_urlsafe(48);
  std::vector<std::pair<std::string, std::string>> params = {{"response_type", "code"},
                                                             {"client_id", id},
                                                             {"redirect_uri", redirect_uri_},
                                                             {"state", state},
                                                             {"code_challenge", code_challenge(verifier)},
                                                             {"code_challenge_method", "S256"}};
  if (!meta.scope.empty()) params.emplace_back("scope", meta.scope);
  params.emplace_back("resource", meta.resource);
  std::string url = meta.authorization_endpoint +
                    (meta.authorization_endpoint.find('?') == std::string::npos ? "?" : "&") + form_encode(params);
  handlers_->redirect(url);
  // Stands outside the try block: if no code arrives, there is no exchange to report and the error
  // goes straight to the caller.
  AuthorizationCode answer = handlers_->callback();

  // Holds the error back so that the exchanged handler hears of failure as well as success before
  // the exception goes on.
  std::optional<std::string> failure;
  try {
    if (!constant_time_equals(answer.state, state)) throw OAuthError("the authorization answer carried another state");
    // A code from a mixed-up authorization server must never be sent to this one's token endpoint.
    if (answer.iss ? *answer.iss != meta.issuer : meta.iss_required)
      throw OAuthError(answer.iss
                           ? "the authorization answer came from another issuer (" + utf8_sanitize(*answer.iss) + ")"
                           : "the authorization answer did not name its issuer");
    if (answer.code.empty()) throw OAuthError("no authorization code returned");
    // The redirect URI and client id must repeat those of the authorize request, and the verifier
    // must match its challenge, or the server refuses the code.
    auto [form, headers] = token_form({{"grant_type", "authorization_code"},
                                       {"code", answer.code},
                                       {"redirect_uri", redirect_uri_},
                                       {"client_id", id},
                                       {"code_verifier", verifier},
                                       {"resource", meta.resource}},
                                      client);
    TokenReply r = post(meta.token_endpoint, "application/x-www-form-urlencoded", form, "token request", headers);
    if (r.status != 200) throw OAuthError("token request failed: " + describe_refusal(r));
    auto tokens = tokens_from(r.body, meta.resource, json::object());
    if (!tokens) throw OAuthError("token request failed: the answer carries no access token");
    if (!storage_.set_tokens(*tokens)) throw OAuthError("the tokens could not be stored in the secret store");
  } catch (const std::exception& e) {
    failure = e.what();
  }
  // Runs after the tokens are stored, so a waiting callback page reports success only for a
  // sign-in that was saved.
  if (handlers_->exchanged) handlers_->exchanged(failure);
  if (failure) throw OAuthError(*failure);
}

// Tries the quiet way first: a refresh needs no user. It returns true only after new tokens have
// been stored; other outcomes throw.
bool OAuthProvider::on_unauthorized(const std::string& url, const std::string& www_authenticate) {
  (void)url;
  std::optional<Metadata> meta;
  if (auto tokens = storage_.get_tokens(); tokens && text_member(*tokens, "refresh_token")) {
    meta = discover(www_authenticate);
    if (refresh(*meta, *tokens)) return true;
  }
  // Reached when there was no refresh token or the refresh was refused; without handlers nobody
  // can open a browser, so the caller is told that a sign-in is needed.
  if (!handlers_) throw mcp::InteractiveAuthRequired("authorization required");
  // Reuses what the refresh attempt discovered, which saves a second round of requests.
  if (!meta) meta = discover(www_authenticate);
  authorize(*meta);
  return true;
}

// A server without a URL gets an empty one here, and the error comes only when discover cannot
// parse it.
std::unique_ptr<OAuthProvider> build_auth(const mcp::ServerEntry& server, TokenStore& store,
                                          const std::string& redirect_uri, std::optional<InteractiveHandlers> handlers,
                                          const std::string& extra_scope) {
  return std::make_unique<OAuthProvider>(server.url.value_or(""), build_sdk_storage(store, server.id), redirect_uri,
                                         std::move(handlers), extra_scope);
}

}  // namespace brelvo::mcp_auth
