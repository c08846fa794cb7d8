/*
 * Sends the Graph requests and turns each outcome into parsed JSON or a typed exception, so that
 * callers can tell a refused sign-in from other failures. The check that a URL lies under the
 * Graph base stands apart from the sending: neither request function performs it, so a caller must
 * run it before passing on a link together with a token. The form encoder also serves the sign-in
 * code, for its authorize URL and its token requests.
 */
#include "connectors/graph_http.h"

#include "common/http_call.h"
#include "common/secret_values.h"
#include "common/text.h"
#include "connectors/graph_auth.h"
#include "mcp_auth/oauth.h"

namespace brelvo {
namespace {

constexpr http_call::Timeouts kGraphTimeouts{.connect = std::chrono::seconds(60), .total = std::chrono::seconds(60)};
constexpr const char* kSignInExpired = GRAPH_SIGN_IN_EXPIRED;

json parse_answer(const std::string& body) {
  // A success without content becomes an empty object instead of a parse failure.
  if (body.empty()) return json::object();
  json doc = json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) throw GraphError("Graph answered something that is not JSON", 200);
  return doc;
}

}  // namespace

std::string form_encode(const std::vector<std::pair<std::string, std::string>>& fields) {
  static const char* hex = "0123456789ABCDEF";
  auto encode = [](std::string& out, const std::string& text) {
    // The unsigned type matters: a negative char would be invalid for isalnum and would give a
    // negative index into `hex`. The byte 0xC3 yields hex[12] and hex[3], hence "%C3".
    for (unsigned char ch : text) {
      if (std::isalnum(ch) || ch == '_' || ch == '.' || ch == '-' || ch == '~') {
        out += static_cast<char>(ch);
      } else if (ch == ' ') {
        out += '+';
      } else {
        out += '%';
        out += hex[ch >> 4];
        out += hex[ch & 15];
      }
    }
  };
  std::string out;
  for (const auto& [k, v] : fields) {
    if (!out.empty()) out += '&';
    encode(out, k);
    out += '=';
    encode(out, v);
  }
  return out;
}

bool under_graph_base(const std::string& url, const std::string& base) {
  return http_call::is_http_url(url) && mcp_auth::resource_matches(base, url);
}

void require_under_graph_base(const std::string& url, const std::string& base) {
  if (!under_graph_base(url, base)) throw GraphError("refusing a Graph link outside " + base);
}

json default_graph_get(const std::string& url, const std::string& token) {
  http_call::Reply reply;
  try {
    reply = http_call::send(
        "GET", url,
        {"Authorization: Bearer " + token, "Accept: application/json", std::string("Prefer: ") + GRAPH_PREFER}, "",
        kGraphTimeouts);
  } catch (const http_call::TransportError& e) {
    // The status stays 0, which tells callers that no HTTP answer arrived.
    throw GraphError(std::string("could not reach Microsoft Graph: ") + e.what());
  }
  // Must come before the general test below, which would otherwise report these two as plain
  // GraphError.
  if (reply.status == 401 || reply.status == 403) throw GraphAuthError(kSignInExpired, static_cast<int>(reply.status));
  // Starts at 300 and not 400 because redirects are not followed: a 3xx is a failure here, not an
  // answer to parse.
  if (reply.status >= 300)
    throw GraphError("Graph request failed (" + std::to_string(reply.status) + ")", static_cast<int>(reply.status),
                     reply.retry_after ? static_cast<double>(reply.retry_after->count()) : 0.0);
  return parse_answer(reply.body);
}

json graph_post(const std::string& url, const std::string& token, const json& body, const GraphPoster& poster) {
  // A given poster replaces everything below, including the mapping of statuses to exceptions;
  // whatever it throws reaches the caller unchanged.
  if (poster) return poster(url, token, body);
  http_call::Reply reply;
  try {
    reply = http_call::send(
        "POST", url, {"Authorization: Bearer " + token, "Content-Type: application/json", "Accept: application/json"},
        dumps_compact(body), kGraphTimeouts);
  } catch (const http_call::TransportError& e) {
    throw GraphError(std::string("could not reach Microsoft Graph: ") + e.what());
  }
  if (reply.status == 401 || reply.status == 403) throw GraphAuthError(kSignInExpired, static_cast<int>(reply.status));
  // The order of the nested calls matters: the token is taken out of the body before the text is
  // shortened, since a cut through the middle of the token would leave a piece that no longer
  // matches it.
  if (reply.status >= 300)
    throw GraphError("Graph write failed (" + std::to_string(reply.status) + ") " +
                         utf8_head(without_secrets(utf8_sanitize(reply.body), {token}), 300),
                     static_cast<int>(reply.status));
  return parse_answer(reply.body);
}

}  // namespace brelvo
