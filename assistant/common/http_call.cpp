/*
 * Runs a single HTTP request over libcurl and turns the outcome into either a `Reply` or an
 * exception. `send` builds a fresh handle, sets its options and then its method, and blocks in
 * `curl_easy_perform` while `on_data` collects the body in a `Sink` on `send`'s stack. A failed
 * transfer goes through `throw_transfer_error`, while an HTTP error status is an ordinary reply.
 * The only state shared between calls is libcurl's one-time global set-up. The URL helpers and the
 * phrase table stand apart from this path.
 */
#include "common/http_call.h"

#include "common/text.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>

namespace brelvo::http_call {

namespace {

// Replies larger than this are refused rather than held in memory.
constexpr size_t kMaxReplyBytes = 64u << 20;

// Runs before the first handle is created; threads that arrive together wait until the one
// initialisation is done.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Lives on `send`'s stack. `overflow` records why `on_data` stopped the transfer, which libcurl's
// result code alone would not tell.
struct Sink {
  std::string body;
  bool overflow = false;
};

size_t on_data(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  size_t n = size * count;
  // Checked before appending, so `body` never grows past the limit. Returning a count other than
  // `n` makes libcurl abort the transfer with a write error.
  if (sink->body.size() + n > kMaxReplyBytes) {
    sink->overflow = true;
    return 0;
  }
  sink->body.append(data, n);
  return n;
}

// The environment's no-proxy list plus the loopback names: the local engine is never reached
// through a proxy.
std::string no_proxy_list() {
  std::string list;
  for (const char* name : {"NO_PROXY", "no_proxy"}) {
    if (const char* v = std::getenv(name); v && *v) {
      list = v;
      break;
    }
  }
  if (!list.empty()) list += ",";
  return list + "localhost,127.0.0.1,::1";
}

// Everything of a transfer but its method; what is pointed to must outlive the transfer.
void set_transfer_options(CURL* h, const std::string& url, const std::string& no_proxy, const Timeouts& timeouts,
                          curl_slist* headers, Sink& sink, char* errbuf) {
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // A 3xx therefore comes back to the caller as a reply with that status.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  // Keeps libcurl from using signals for time-outs, which would be unsafe in a program with
  // several threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // Setting this option replaces libcurl's own reading of the environment, which is why the list
  // passed in has to contain those entries too.
  curl_easy_setopt(h, CURLOPT_NOPROXY, no_proxy.c_str());
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeouts.connect.count()));
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeouts.total.count()));
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_data);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
}

void set_transfer_method(CURL* h, const std::string& method, const std::string& body) {
  if (method == "POST") {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    // libcurl keeps this pointer without copying, so `body` must stay unchanged until the transfer
    // ends. The explicit size lets a body contain NUL bytes.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  } else {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  }
}

[[noreturn]] void throw_transfer_error(CURLcode rc, const char* errbuf, const Sink& sink) {
  // The buffer holds the more specific message when libcurl wrote one; otherwise the generic text
  // for the code is used.
  std::string detail = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
  // Tested first because an overflow otherwise looks like a plain write error.
  if (sink.overflow)
    throw TransportError("connection error: the reply exceeded " + std::to_string(kMaxReplyBytes) + " bytes");
  // libcurl uses this same code when the connect limit runs out, so that also arrives as
  // `TimedOut`.
  if (rc == CURLE_OPERATION_TIMEDOUT) throw TimedOut("request timed out: " + detail);
  throw TransportError("connection error: " + detail);
}

// Retry-After as delay-seconds or an HTTP date; nullopt when absent or unreadable.
std::optional<std::chrono::seconds> retry_after(CURL* h) {
  struct curl_header* header = nullptr;
  // Index 0 takes the first such header and -1 the last request on the handle. The result belongs
  // to the handle, so this must run before the handle is cleaned up.
  if (curl_easy_header(h, "Retry-After", 0, CURLH_HEADER, -1, &header) != CURLHE_OK || !header || !header->value)
    return std::nullopt;
  const std::string value = trim(header->value);
  if (value.empty()) return std::nullopt;
  if (value.find_first_not_of("0123456789") == std::string::npos) {
    // Anything beyond a day reads as a day: callers cap their waits far lower anyway.
    return std::chrono::seconds(value.size() > 6 ? 86400 : std::min(std::stol(value), 86400L));
  }
  const time_t at = curl_getdate(value.c_str(), nullptr);
  if (at < 0) return std::nullopt;
  // A date 90 seconds ahead gives 90; one already past gives 0.
  return std::chrono::seconds(
      std::max<long long>(0, static_cast<long long>(at) - static_cast<long long>(time(nullptr))));
}

}  // namespace

const char* reason_phrase(long status) {
  static constexpr std::pair<long, const char*> kReasons[] = {
      {100, "Continue"},
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {204, "No Content"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {411, "Length Required"},
      {413, "Payload Too Large"},
      {414, "URI Too Long"},
      {422, "Unprocessable Entity"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
  };
  for (const auto& [code, text] : kReasons)
    if (code == status) return text;
  return "";
}

bool is_http_url(const std::string& url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), &curl_url_cleanup);
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return false;
  char* scheme = nullptr;
  char* host = nullptr;
  bool ok = curl_url_get(u.get(), CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
            curl_url_get(u.get(), CURLUPART_HOST, &host, 0) == CURLUE_OK;
  // A failed lookup leaves `scheme` null, and a string must not be built from null.
  std::string s = scheme ? ascii_lower(scheme) : "";
  ok = ok && host && *host && (s == "http" || s == "https");
  curl_free(scheme);
  curl_free(host);
  return ok;
}

std::string url_escape(const std::string& text) {
  // For example, "a b&c" becomes "a%20b%26c". The result is allocated by libcurl and must go back
  // through `curl_free`.
  char* escaped = curl_easy_escape(nullptr, text.data(), static_cast<int>(text.size()));
  if (!escaped) return "";
  std::string out(escaped);
  curl_free(escaped);
  return out;
}

std::string join_url(const std::string& base, const std::string& path) {
  std::string b = base;
  while (!b.empty() && b.back() == '/') b.pop_back();
  return b + path;
}

Reply send(const std::string& method, const std::string& url, const std::vector<std::string>& headers,
           const std::string& body, const Timeouts& timeouts) {
  global_init();
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
  if (!curl) throw TransportError("connection error: could not create an HTTP handle");
  struct curl_slist* list = nullptr;
  for (const auto& h : headers) list = curl_slist_append(list, h.c_str());
  // Takes ownership of the whole list; libcurl only borrows it, so it has to live until the
  // transfer is over.
  std::unique_ptr<struct curl_slist, decltype(&curl_slist_free_all)> header_list(list, &curl_slist_free_all);

  Sink sink;
  // Starts empty so that `throw_transfer_error` can tell whether libcurl wrote a message.
  char errbuf[CURL_ERROR_SIZE] = {0};
  std::string no_proxy = no_proxy_list();
  CURL* h = curl.get();
  set_transfer_options(h, url, no_proxy, timeouts, header_list.get(), sink, errbuf);
  set_transfer_method(h, method, body);
  if (CURLcode rc = curl_easy_perform(h); rc != CURLE_OK) throw_transfer_error(rc, errbuf, sink);
  Reply reply;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &reply.status);
  reply.body = std::move(sink.body);
  reply.retry_after = retry_after(h);
  return reply;
}

}  // namespace brelvo::http_call
