/*
 * Talks over HTTP to a local model engine, to list, delete and pull models, and to a model hub, to
 * search it. Requests are described by a Call and run by perform, which turns libcurl failures and
 * HTTP error statuses into EngineApiError. Short replies go through fetch, which collects the body
 * up to a fixed size; a pull instead streams its body through a LineSplitter, one JSON object per
 * line, while a flag can cancel it. The remaining functions are small rules without network
 * access: the engine's address, percentages, name matching, limits and the recommended model.
 */
#include "engine/engine_api.h"

#include "common/http_call.h"
#include "common/secret_values.h"
#include "common/text.h"
#include "engine/web.h"

#include <curl/curl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <memory>

namespace brelvo::engine {
namespace {

constexpr long PROBE_TIMEOUT_S = 2;
constexpr long LIST_TIMEOUT_S = 5;
constexpr long DELETE_TIMEOUT_S = 30;
constexpr long PULL_TIMEOUT_S = 3600;
constexpr long SEARCH_TIMEOUT_S = 10;
constexpr size_t MAX_REPLY_BYTES = 16 * 1024 * 1024;

// `on_data` must be set before perform, since on_body calls it without a check; fetch installs its
// own and pull_model sets one.
struct Call {
  std::string method = "GET";
  std::string url;
  std::string body;  // sent as JSON when not empty
  std::vector<std::string> headers;
  long timeout_s = 5;
  bool per_read = true;                              // the time-out bounds connecting and each read, not the whole call
  bool bypass_proxy = true;                          // else the environment's proxy settings (never for loopback)
  std::function<bool(const char*, size_t)> on_data;  // false stops the transfer
  const std::atomic<bool>* cancel = nullptr;
};

// `stopped` tells a deliberate stop from a real failure: libcurl reports an error code for both,
// so perform looks at this flag before the code.
struct CallState {
  const Call* call;
  bool stopped = false;
};

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* state = static_cast<CallState*>(user);
  const size_t bytes = size * count;
  if (!state->call->on_data(data, bytes)) {
    state->stopped = true;
    // Taking fewer bytes than were offered makes libcurl abort the transfer.
    return 0;
  }
  return bytes;
}

// libcurl also calls this while no data arrives, so a cancel takes effect on a silent connection
// too, where on_body would never run.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* state = static_cast<CallState*>(user);
  if (state->call->cancel && state->call->cancel->load()) {
    state->stopped = true;
    return 1;
  }
  return 0;
}

// Runs one call; returns false when `on_data` or the cancel flag stopped it. Throws
// EngineApiError on a transport failure or an HTTP error status.
bool perform(const Call& call) {
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
  if (!curl) throw EngineApiError("connection error: could not create an HTTP handle");
  curl_slist* list = nullptr;
  if (!call.body.empty()) list = curl_slist_append(list, "Content-Type: application/json");
  for (const auto& h : call.headers) list = curl_slist_append(list, h.c_str());
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(list, &curl_slist_free_all);
  CallState state{&call};
  char error[CURL_ERROR_SIZE] = {0};
  CURL* h = curl.get();
  curl_easy_setopt(h, CURLOPT_URL, call.url.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_FAILONERROR, 1L);
  // "*" switches the proxy off for every host, even when the environment names one.
  if (call.bypass_proxy || is_loopback_url(call.url)) curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, call.timeout_s);
  if (call.per_read) {
    // Gives up when less than 1 byte per second arrives for timeout_s seconds. A pull may thus
    // take many hours as long as data keeps flowing; a limit on the whole call would cut it off.
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, call.timeout_s);
  } else {
    curl_easy_setopt(h, CURLOPT_TIMEOUT, call.timeout_s);
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  // Replaces only the verb. POSTFIELDS below would by itself make the request a POST, so this is
  // what lets a DELETE carry a JSON body.
  curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, call.method.c_str());
  if (!call.body.empty()) {
    // libcurl keeps this pointer without copying the text; `call` outlives the transfer, so it
    // stays valid.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, call.body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(call.body.size()));
  }
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &state);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &on_progress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &state);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error);
  const CURLcode rc = curl_easy_perform(h);
  if (state.stopped) return false;
  if (rc == CURLE_HTTP_RETURNED_ERROR) {
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    throw EngineApiError("HTTP " + std::to_string(status) + " from " + call.url);
  }
  if (rc != CURLE_OK) {
    const std::string detail = error[0] ? std::string(error) : std::string(curl_easy_strerror(rc));
    if (rc == CURLE_OPERATION_TIMEDOUT) throw EngineApiError("request timed out: " + detail);
    throw EngineApiError("connection error: " + detail);
  }
  return true;
}

// A whole reply body, bounded.
std::string fetch(Call call) {
  std::string body;
  call.on_data = [&body](const char* data, size_t size) {
    if (body.size() + size > MAX_REPLY_BYTES) return false;
    body.append(data, size);
    return true;
  };
  // The callers of fetch set no cancel flag, so a stopped transfer can only mean that the size
  // bound was passed.
  if (!perform(call)) throw EngineApiError("the reply from " + call.url + " is too large");
  return body;
}

}  // namespace

std::optional<std::string> native_base(const json& runtime) {
  if (!runtime.is_object()) return std::nullopt;
  std::string host;
  if (auto it = runtime.find("host"); it != runtime.end() && it->is_string()) host = it->get<std::string>();
  if (host.empty()) host = "127.0.0.1";
  auto port = runtime.find("port");
  if (port == runtime.end()) return std::nullopt;
  std::string text;
  if (port->is_number_integer()) {
    text = std::to_string(port->get<std::int64_t>());
  } else if (port->is_string()) {
    text = trim(port->get<std::string>());
  } else {
    return std::nullopt;
  }
  if (text.empty() || text == "0" ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  return "http://" + host + ":" + text;
}

bool engine_alive(const std::string& base) {
  try {
    Call call;
    call.url = base + "/api/tags";
    call.timeout_s = PROBE_TIMEOUT_S;
    // Bounds the whole call, so an engine that sends its answer in small drops can't hold the
    // probe beyond 2 seconds.
    call.per_read = false;
    fetch(call);
    return true;
  } catch (const EngineApiError&) {
    return false;
  }
}

std::vector<std::string> list_models(const std::string& base) {
  Call call;
  call.url = base + "/api/tags";
  call.timeout_s = LIST_TIMEOUT_S;
  const std::string body = fetch(call);
  json reply;
  try {
    reply = parse_json(body);
  } catch (const std::exception&) {
    throw EngineApiError("the engine's model list is not JSON");
  }
  std::vector<std::string> names;
  // Valid JSON of another shape counts as an engine without models; only text that is no JSON at
  // all is an error.
  if (!reply.is_object() || !reply.contains("models") || !reply["models"].is_array()) return names;
  for (const auto& m : reply["models"])
    if (m.is_object() && m.contains("name") && m["name"].is_string()) names.push_back(m["name"].get<std::string>());
  return names;
}

void delete_model(const std::string& base, const std::string& model) {
  Call call;
  call.method = "DELETE";
  call.url = base + "/api/delete";
  call.body = dumps_compact(json{{"name", model}});
  call.timeout_s = DELETE_TIMEOUT_S;
  // The reply's content is ignored; a refusal shows as an HTTP error status, which perform throws.
  fetch(call);
}

// Network chunks end anywhere, so the part after the last newline waits in `pending_` for the next
// chunk. Feeding "ab\ncd" and then "e\n" delivers "ab" at once and "cde" on the second call. Once
// the handler has returned false, later calls deliver nothing and return false too.
bool LineSplitter::feed(const char* data, size_t size) {
  if (stopped_) return false;
  pending_.append(data, size);
  size_t start = 0;
  for (size_t nl; (nl = pending_.find('\n', start)) != std::string::npos; start = nl + 1) {
    if (!on_line_(pending_.substr(start, nl - start))) {
      stopped_ = true;
      pending_.clear();
      return false;
    }
  }
  pending_.erase(0, start);
  return true;
}

// Delivers a last line that had no newline. Call it after the last feed, since it would hand over
// an unfinished line as if it were whole.
bool LineSplitter::finish() {
  if (stopped_) return false;
  if (!pending_.empty()) {
    std::string last = std::move(pending_);
    pending_.clear();
    if (!on_line_(last)) stopped_ = true;
  }
  return !stopped_;
}

PullOutcome pull_model(const std::string& base, const std::string& model, const std::atomic<bool>& cancel,
                       const std::function<void(const std::string&, std::optional<int>)>& on_progress) {
  PullOutcome outcome;
  LineSplitter lines([&](const std::string& raw) {
    if (cancel.load()) {
      outcome.cancelled = true;
      return false;
    }
    const std::string line = trim(utf8_sanitize(raw));
    if (line.empty()) return true;
    json value;
    try {
      value = parse_json(line);
    } catch (const std::exception&) {
      // A line that can't be parsed is skipped, so one bad progress line does not end a long pull.
      return true;
    }
    if (!value.is_object()) return true;
    if (auto e = value.find("error"); e != value.end() && e->is_string() && !e->get<std::string>().empty()) {
      outcome.error = without_secrets(e->get<std::string>());
      return false;
    }
    std::string status;
    if (auto s = value.find("status"); s != value.end() && s->is_string()) status = s->get<std::string>();
    auto count = [&](const char* key) -> std::optional<std::uint64_t> {
      auto it = value.find(key);
      if (it == value.end() || !it->is_number()) return std::nullopt;
      const double d = it->get<double>();
      // Written as a negation so that NaN is refused along with zero and negative numbers.
      if (!(d > 0)) return std::nullopt;
      return static_cast<std::uint64_t>(d);
    };
    on_progress(status, percent_of(count("completed"), count("total")));
    if (status == "success") outcome.succeeded = true;
    return true;
  });

  Call call;
  call.method = "POST";
  call.url = base + "/api/pull";
  call.body = dumps_compact(json{{"name", model}, {"stream", true}});
  call.timeout_s = PULL_TIMEOUT_S;
  call.cancel = &cancel;
  call.on_data = [&lines](const char* data, size_t size) { return lines.feed(data, size); };
  try {
    // A stopped transfer skips finish, as its remaining text may be half a line.
    if (perform(call)) lines.finish();
  } catch (const EngineApiError& e) {
    // A connection that breaks after the success line does not undo the success.
    if (!outcome.succeeded && !outcome.error) outcome.error = e.what();
  }
  // A cancel noticed by the progress callback never reaches the line handler, so it is recorded
  // here. If nothing at all is set in the outcome, the stream ended without a success line.
  if (cancel.load() && !outcome.error && !outcome.succeeded) outcome.cancelled = true;
  return outcome;
}

std::optional<int> percent_of(std::optional<std::uint64_t> received, std::optional<std::uint64_t> total) {
  if (!received || !total || *received == 0 || *total == 0) return std::nullopt;
  // In the default rounding mode halves go to the even number: 1 of 200 gives 0, 3 of 200 gives 2.
  return static_cast<int>(std::nearbyint(static_cast<double>(*received) * 100.0 / static_cast<double>(*total)));
}

// A name without a tag stands for its ":latest" entry only: "m" matches "m" and "m:latest" but not
// "m:1b", and "m:1b" needs an exact match.
bool model_present(const std::vector<std::string>& listed, const std::string& model) {
  if (model.empty()) return false;
  const bool tagged = model.find(':') != std::string::npos;
  for (const auto& name : listed) {
    if (name == model) return true;
    if (!tagged && name == model + ":latest") return true;
  }
  return false;
}

// Missing or 0 gives 20, -5 gives 1 and 200 gives 50. Clamping in 64 bits first keeps the
// conversion to int from overflowing.
int search_limit(std::optional<std::int64_t> limit) {
  std::int64_t value = limit.value_or(0);
  if (value == 0) value = 20;
  return static_cast<int>(std::clamp<std::int64_t>(value, 1, 50));
}

json search_hub(const std::string& endpoint, const std::string& query, int limit) {
  std::string base = endpoint;
  while (!base.empty() && base.back() == '/') base.pop_back();
  Call call;
  call.url = base + "/api/models?filter=gguf&search=" + http_call::url_escape(trim(query)) +
             "&sort=downloads&direction=-1&limit=" + std::to_string(limit);
  call.headers = {"User-Agent: corvane"};
  call.timeout_s = SEARCH_TIMEOUT_S;
  call.per_read = false;
  call.bypass_proxy = false;
  json reply;
  try {
    reply = parse_json(fetch(call));
  } catch (const EngineApiError&) {
    // Passed on unchanged, otherwise the handler below would report a connection failure as bad
    // JSON.
    throw;
  } catch (const std::exception& e) {
    throw EngineApiError(std::string("the hub's answer is not JSON: ") + e.what());
  }
  json results = json::array();
  if (!reply.is_array()) return results;
  for (const auto& item : reply) {
    if (!item.is_object()) continue;
    auto id = item.find("id");
    if (id == item.end() || !id->is_string() || id->get<std::string>().empty()) continue;
    const std::string text = id->get<std::string>();
    results.push_back({{"id", text},
                       {"downloads", item.value("downloads", json(nullptr))},
                       {"likes", item.value("likes", json(nullptr))},
                       {"pull", std::string(HUB_PULL_HOST) + "/" + text}});
  }
  return results;
}

Recommendation recommend_model(std::optional<std::uint64_t> ram_bytes) {
  constexpr std::uint64_t GIB = 1024ull * 1024 * 1024;
  // Unknown memory counts as none and so gets the smallest model, while the result still carries
  // the empty value.
  const std::uint64_t ram = ram_bytes.value_or(0);
  Recommendation r;
  r.recommended = ram >= 16 * GIB ? "llama3.2:3b" : ram >= 8 * GIB ? "llama3.2:3b" : "llama3.2:1b";
  r.options = {"llama3.2:1b", "llama3.2:3b", "llama3.1:8b"};
  r.ram_bytes = ram_bytes;
  return r;
}

std::optional<std::uint64_t> physical_memory_bytes() {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long page_size = ::sysconf(_SC_PAGE_SIZE);
  if (pages <= 0 || page_size <= 0) return std::nullopt;
  // Both factors are widened before multiplying, so the product can't overflow a 32-bit long:
  // 4194304 pages of 4096 bytes make 16 GiB.
  return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page_size);
}

}  // namespace brelvo::engine
