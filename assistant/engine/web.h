// Address checks shared by the engine's outbound calls: which hosts are this machine, and which
// redirects a download may follow. Pure functions, safe from any thread.
#pragma once

#include <optional>
#include <string>

namespace brelvo::engine {

// The lower-cased scheme and host of an absolute URL (brackets of IPv6 hosts removed), or
// nullopt when it does not parse.
struct UrlParts {
  std::string scheme;
  std::string host;
};
std::optional<UrlParts> url_parts(const std::string& url);

// Whether the URL's host is a loopback address ("localhost", 127.0.0.0/8 or ::1).
bool is_loopback_url(const std::string& url);

// Whether a download may go to `url` at all: https anywhere, plain http only on loopback.
bool download_url_allowed(const std::string& url);

// Whether a download at `from` may follow a redirect to `to`: always to https, to plain http
// only from loopback to loopback.
bool redirect_allowed(const std::string& from, const std::string& to);

}  // namespace brelvo::engine
