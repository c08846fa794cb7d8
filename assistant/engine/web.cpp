/*
 * Downloads over libcurl with redirects handled by hand, so that each address is judged before a
 * request goes out. A URL is first split into scheme and host, and the loopback, download and
 * redirect checks all decide from those two parts. The GET loop performs one transfer per hop,
 * while the curl callbacks share a Transfer record that collects headers, passes on body pieces
 * and remembers a writer's refusal. After each hop the loop reads that record and the status code
 * to fail, move to the next address or finish.
 */
#include "engine/web.h"

#include "common/text.h"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <memory>

namespace brelvo::engine {
namespace {

// Copies the part out because curl allocates the string and it must be released with curl_free. A
// part the URL lacks comes back as nullopt, the same as an error.
std::optional<std::string> url_part(CURLU* url, CURLUPart part) {
  char* value = nullptr;
  if (curl_url_get(url, part, &value, 0) != CURLUE_OK || !value) return std::nullopt;
  std::string out(value);
  curl_free(value);
  return out;
}

}  // namespace

std::optional<UrlParts> url_parts(const std::string& url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> handle(curl_url(), &curl_url_cleanup);
  // With flags 0 curl guesses no scheme, so "example.com/a" is refused here rather than read as
  // http.
  if (!handle || curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return std::nullopt;
  auto scheme = url_part(handle.get(), CURLUPART_SCHEME);
  auto host = url_part(handle.get(), CURLUPART_HOST);
  if (!scheme || !host || host->empty()) return std::nullopt;
  std::string h = ascii_lower(*host);
  // curl keeps the brackets of an IPv6 host, but inet_pton accepts only the bare address: "[::1]"
  // has 5 characters, and substr(1, 3) leaves "::1".
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  return UrlParts{ascii_lower(*scheme), h};
}

bool is_loopback_url(const std::string& url) {
  auto parts = url_parts(url);
  if (!parts) return false;
  if (parts->host == "localhost") return true;
  in_addr v4{};
  if (inet_pton(AF_INET, parts->host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, parts->host.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

bool download_url_allowed(const std::string& url) {
  auto parts = url_parts(url);
  if (!parts) return false;
  return parts->scheme == "https" || (parts->scheme == "http" && is_loopback_url(url));
}

bool redirect_allowed(const std::string& from, const std::string& to) {
  auto parts = url_parts(to);
  if (!parts) return false;
  if (parts->scheme == "https") return true;
  return parts->scheme == "http" && is_loopback_url(from) && is_loopback_url(to);
}

namespace {

constexpr long CONNECT_TIMEOUT_S = 60;
constexpr long READ_TIMEOUT_S = 60;
constexpr int MAX_REDIRECTS = 10;

// Lives on the stack of http_get for all hops; the callbacks receive its address as their user
// pointer.
struct Transfer {
  CURL* curl = nullptr;
  const BodyWriter* write = nullptr;
  const std::atomic<bool>* abandon = nullptr;
  bool write_failed = false;
  std::map<std::string, std::string> headers;  // of the latest answer
};

size_t read_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t bytes = size * count;
  const std::string_view line(data, bytes);
  // A status line opens a new header block, on each hop and after an interim answer, so headers of
  // an earlier answer never mix with the latest.
  if (line.starts_with("HTTP/")) {
    t->headers.clear();
    return bytes;
  }
  // Only the first colon splits, so a URL in the value keeps its own. The blank line that ends the
  // block has none and is skipped; a repeated name keeps its last value.
  const size_t colon = line.find(':');
  if (colon != std::string_view::npos)
    t->headers[ascii_lower(std::string(line.substr(0, colon)))] = trim(std::string(line.substr(colon + 1)));
  return bytes;
}

size_t write_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t bytes = size * count;
  long code = 0;
  curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &code);
  // Claiming the bytes as handled lets the transfer finish normally, so http_get can still read
  // the status and headers.
  if (code != 200) return bytes;  // the body of a redirect or an error
  curl_off_t length = -1;
  curl_easy_getinfo(t->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  // curl reports -1 for an unknown length, which must become nullopt before the cast to unsigned.
  const auto total = length >= 0 ? std::optional<std::uint64_t>(static_cast<std::uint64_t>(length)) : std::nullopt;
  if (!(*t->write)(data, bytes, total)) {
    // Returning 0 makes curl fail with a general write error; the flag tells http_get that the
    // writer was the cause.
    t->write_failed = true;
    return 0;
  }
  return bytes;
}

// A nonzero answer makes curl_easy_perform return CURLE_ABORTED_BY_CALLBACK. A null flag means the
// transfer cannot be abandoned.
int check_abandon(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const auto* t = static_cast<const Transfer*>(user);
  return t->abandon && t->abandon->load() ? 1 : 0;
}

}  // namespace

std::optional<GetFailure> http_get(std::string url, const BodyWriter& write, const std::atomic<bool>* abandon,
                                   const std::vector<std::string>& request_headers) {
  auto failed = [](std::string text) { return std::optional<GetFailure>(GetFailure{std::move(text)}); };
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
  if (!curl) return failed("cannot start a transfer");
  Transfer transfer{curl.get(), &write, abandon};
  char error[CURL_ERROR_SIZE] = {0};
  curl_slist* raw_headers = nullptr;
  for (const auto& h : request_headers) raw_headers = curl_slist_append(raw_headers, h.c_str());
  // curl keeps only the pointer to this list, so it has to outlive every hop.
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> extra(raw_headers, &curl_slist_free_all);
  for (int hop = 0;; ++hop) {
    if (!download_url_allowed(url)) return failed("refused address " + url);
    // The reset clears every option but keeps open connections for reuse, hence the full setup on
    // each hop.
    curl_easy_reset(curl.get());
    curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
    // The "*" bypasses all proxies, those named in the environment included.
    curl_easy_setopt(curl.get(), CURLOPT_NOPROXY, "*");
    curl_easy_setopt(curl.get(), CURLOPT_PROTOCOLS_STR, "http,https");
    // curl must not follow redirects itself, or the next address would skip redirect_allowed.
    curl_easy_setopt(curl.get(), CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(curl.get(), CURLOPT_CONNECTTIMEOUT, CONNECT_TIMEOUT_S);
    curl_easy_setopt(curl.get(), CURLOPT_LOW_SPEED_LIMIT, 1L);
    // Gives up after 60 seconds below 1 byte per second. A slow download that keeps moving has no
    // overall time limit.
    curl_easy_setopt(curl.get(), CURLOPT_LOW_SPEED_TIME, READ_TIMEOUT_S);
    curl_easy_setopt(curl.get(), CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl.get(), CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(curl.get(), CURLOPT_ERRORBUFFER, error);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, &write_body);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(curl.get(), CURLOPT_HEADERFUNCTION, &read_header);
    curl_easy_setopt(curl.get(), CURLOPT_HEADERDATA, &transfer);
    if (extra) curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, extra.get());
    // Without this curl never calls the progress callback, and check_abandon would have no effect.
    curl_easy_setopt(curl.get(), CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl.get(), CURLOPT_XFERINFOFUNCTION, &check_abandon);
    curl_easy_setopt(curl.get(), CURLOPT_XFERINFODATA, &transfer);
    // curl may fail without writing a text; clearing the buffer keeps an earlier message from
    // being reported.
    error[0] = 0;
    const CURLcode rc = curl_easy_perform(curl.get());
    // Tested before rc, which would otherwise turn the writer's refusal into curl's generic error
    // text.
    if (transfer.write_failed) return GetFailure{"cannot store what arrived", true};
    if (rc == CURLE_ABORTED_BY_CALLBACK) return failed("abandoned");
    if (rc != CURLE_OK) return failed(error[0] ? std::string(error) : std::string(curl_easy_strerror(rc)));
    long code = 0;
    curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &code);
    if (code >= 300 && code < 400) {
      char* location = nullptr;
      // With following turned off, curl still resolves the Location header against the current
      // URL, so a relative one arrives absolute.
      curl_easy_getinfo(curl.get(), CURLINFO_REDIRECT_URL, &location);
      if (!location) return failed("HTTP " + std::to_string(code) + " without a location");
      const std::string next(location);
      if (hop + 1 >= MAX_REDIRECTS) return failed("too many redirects");
      if (!redirect_allowed(url, next)) return failed("refused redirect to " + next);
      url = next;
      continue;
    }
    if (code != 200) return GetFailure{"HTTP " + std::to_string(code), false, code, std::move(transfer.headers)};
    return std::nullopt;
  }
}

}  // namespace brelvo::engine
