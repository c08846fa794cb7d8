// Address checks shared by the engine's outbound calls: which hosts are this machine, and which
// redirects a download may follow. Pure functions, safe from any thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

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

// Body pieces of a GET as they arrive, with the announced length (nullopt when none was given);
// answering false stops the transfer.
using BodyWriter = std::function<bool(const char* data, std::size_t size, std::optional<std::uint64_t> total)>;

struct GetFailure {
  std::string text;           // "HTTP 404", "refused address ...", "refused redirect to ...", curl's own text
  bool write_failed = false;  // the writer stopped the transfer
  long status = 0;            // the status of an answer other than 200, 0 when none came
  std::map<std::string, std::string> headers;  // that answer's headers, names lower-cased
};

// GETs `url` where a download may go, following up to 10 redirects that keep to the rules
// above; the body of the final 200 answer reaches `write`. Answers nullopt when all of it
// arrived. Setting `abandon` from another thread stops the transfer ("abandoned"). Extra
// request headers are "Name: value" lines. Blocking.
std::optional<GetFailure> http_get(std::string url, const BodyWriter& write, const std::atomic<bool>* abandon = nullptr,
                                   const std::vector<std::string>& request_headers = {});

}  // namespace brelvo::engine
