// The streamable HTTP transport on libcurl: one POST per message, answered by a JSON body or an
// event stream that is read only until the answer came; a server request inside a stream is
// answered by a POST of its own. A stream that ends early after an event id is resumed by a GET
// with Last-Event-ID; the request is never sent twice. After initialize the server's optional
// GET stream stays open, driven beside every later transfer on the one multi handle. The session
// id the server issues is sent back on every later request and released with a DELETE when the
// connection ends. No redirects, http(s) only.
#include "common/text.h"
#include "mcp_client/transport.h"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>

namespace brelvo::mcp::detail {
namespace {

constexpr auto kDeleteTimeout = std::chrono::seconds(2);
// The wait before resuming a stream whose server named no retry delay.
constexpr auto kDefaultRetry = std::chrono::milliseconds(1000);

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool has_line_break(const std::string& s) {
  return s.find_first_of("\r\n") != std::string::npos || s.find('\0') != std::string::npos;
}

// Set once the process quits; the multi handles of the live transports, woken then.
std::atomic<bool> g_stopping{false};
std::mutex g_live_mutex;
std::set<CURLM*> g_live;

long remaining_ms(Clock::time_point deadline) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<long>(left) : 0;
}

// Splits an event stream into events; the data lines of one event are joined by "\n". Events and
// lines may be split anywhere across chunks. Keeps the last event id (set by every dispatched
// event, also one without data) and the server's retry delay.
class EventStream {
 public:
  template <typename OnData>
  void feed(const char* data, size_t size, OnData&& on_data) {
    buffer_.append(data, size);
    size_t start = 0;
    for (;;) {
      size_t nl = buffer_.find('\n', start);
      if (nl == std::string::npos) break;
      std::string_view line(buffer_.data() + start, nl - start);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      start = nl + 1;
      if (line.empty()) {
        if (id_buffer_) last_id_ = *id_buffer_;
        if (has_data_) on_data(data_);
        data_.clear();
        has_data_ = false;
        continue;
      }
      if (line.front() == ':') continue;
      size_t colon = line.find(':');
      std::string_view field = line.substr(0, colon);
      std::string_view value = colon == std::string_view::npos ? std::string_view() : line.substr(colon + 1);
      if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      if (field == "data") {
        if (has_data_) data_ += '\n';
        data_.append(value);
        has_data_ = true;
      } else if (field == "id") {
        if (value.find('\0') == std::string_view::npos) id_buffer_ = std::string(value);
      } else if (field == "retry") {
        if (!value.empty() && value.size() < 10 &&
            std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; }))
          retry_ = std::chrono::milliseconds(std::stol(std::string(value)));
      }
    }
    buffer_.erase(0, start);
    if (buffer_.size() + data_.size() > MAX_MESSAGE_BYTES) throw Failure("server sent a message larger than 64 MiB");
  }

  const std::string& last_id() const { return last_id_; }
  std::optional<std::chrono::milliseconds> retry() const { return retry_; }

 private:
  std::string buffer_;
  std::optional<std::string> id_buffer_;
  std::string last_id_;
  std::optional<std::chrono::milliseconds> retry_;
  std::string data_;
  bool has_data_ = false;
};

// One POST (or DELETE) and what came back.
struct Exchange {
  json wanted_id;  // null for notifications and our answers
  long status = 0;
  std::string content_type;
  std::string www_authenticate;
  std::optional<std::string> session_id;
  std::string body;  // a JSON body, collected whole
  bool streaming = false;
  EventStream events;
  std::optional<json> answer;
  std::deque<json> server_requests;
  std::exception_ptr failure;  // thrown inside a callback, rethrown after the transfer
  bool listening = false;      // the server's own GET stream
};

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  std::string_view line(data, size * count);
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return size * count;
  std::string name = ascii_lower(line.substr(0, colon));
  std::string value = trim(line.substr(colon + 1));
  if (name == "content-type")
    ex->content_type = ascii_lower(value);
  else if (name == "mcp-session-id")
    ex->session_id = value;
  else if (name == "www-authenticate")
    ex->www_authenticate = value;
  return size * count;
}

void take_message(Exchange& ex, const json& message) {
  switch (classify(message, ex.wanted_id)) {
    case MessageKind::answer:
      if (!ex.answer) ex.answer = message;
      break;
    case MessageKind::server_request:
      ex.server_requests.push_back(message);
      break;
    case MessageKind::other:
      break;
  }
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  size_t n = size * count;
  try {
    if (ex->content_type.starts_with("text/event-stream")) {
      ex->streaming = true;
      ex->events.feed(data, n, [&](const std::string& event) {
        try {
          take_message(*ex, parse_message(event));
        } catch (const json::exception&) {
          // An event that is not a message (a keep-alive, a comment of the server's).
        }
      });
      // Once the answer is in, the rest of the stream is not read.
      if (ex->answer) return 0;
    } else if (ex->listening) {
      return 0;  // no event stream on GET: the server offers none
    } else {
      ex->body.append(data, n);
      if (ex->body.size() > MAX_MESSAGE_BYTES) throw Failure("server sent a message larger than 64 MiB");
    }
  } catch (...) {
    ex->failure = std::current_exception();
    return 0;
  }
  return n;
}

class HttpTransport : public Transport {
 public:
  HttpTransport(const ServerEntry& server, AuthProvider* auth, Sleeper sleep)
      : url_(*server.url), auth_(auth), sleep_(std::move(sleep)) {
    global_init();
    for (const auto& [name, value] : server.headers) {
      if (name.empty() || has_line_break(name) || name.find(':') != std::string::npos || has_line_break(value))
        throw Failure("header '" + utf8_sanitize(name) + "' of the server entry holds a line break or is malformed");
      headers_.push_back(name + ": " + value);
    }
    if (!sleep_) sleep_ = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
    multi_ = curl_multi_init();
    if (!multi_) throw Failure("cannot start an HTTP request");
    std::lock_guard lock(g_live_mutex);
    g_live.insert(multi_);
  }

  ~HttpTransport() override {
    close();
    {
      std::lock_guard lock(g_live_mutex);
      g_live.erase(multi_);
    }
    curl_multi_cleanup(multi_);
  }

  json request(const json& message, Clock::time_point deadline) override {
    const std::string method = message.value("method", std::string());
    Exchange ex = post(message, message["id"], deadline);
    std::string last_id = ex.events.last_id();
    auto retry = ex.events.retry();
    // The server may end the stream before the answer once it named an event id; the answer
    // is then replayed on a GET. Posting the request again would repeat what it does.
    while (!ex.answer) {
      if (!ex.streaming || last_id.empty()) throw Failure("server sent no answer to '" + method + "'");
      if (has_line_break(last_id)) throw Failure("server sent a malformed event id");
      auto delay = retry.value_or(kDefaultRetry);
      if (Clock::now() + delay >= deadline) throw timed_out();
      sleep_(delay);
      Exchange again;
      again.wanted_id = message["id"];
      perform("GET", "", again, deadline, {"Accept: text/event-stream", "Last-Event-ID: " + last_id});
      if (again.status == 401 || again.status == 403) throw Failure("server refused the stream's resumption", true);
      if (again.status != 200 || !again.streaming)
        throw Failure("server answered HTTP " + std::to_string(again.status) + " to the stream's resumption");
      if (!again.answer && (again.events.last_id().empty() || again.events.last_id() == last_id))
        throw Failure("server sent no answer to '" + method + "'");
      if (!again.events.last_id().empty()) last_id = again.events.last_id();
      if (again.events.retry()) retry = again.events.retry();
      ex = std::move(again);
    }
    return *ex.answer;
  }

  void notify(const json& message, Clock::time_point deadline) override { post(message, json(), deadline); }

  void set_protocol_version(const std::string& version) override { version_ = version; }

  void listen() override {
    if (listen_ || closed_) return;
    auto l = std::make_unique<Listen>();
    l->ex.listening = true;
    l->easy = curl_easy_init();
    if (!l->easy) return;
    try {
      l->headers = build_headers(false, {"Accept: text/event-stream"});
    } catch (...) {
      return;  // the stream is optional; without it only the server's own requests are lost
    }
    setup(l->easy, "GET", "", l->headers, l->ex);
    if (curl_multi_add_handle(multi_, l->easy) != CURLM_OK) return;
    l->added = true;
    listen_ = std::move(l);
  }

  void close() noexcept override {
    if (closed_) return;
    closed_ = true;
    drop_listen();
    if (session_id_) {
      try {
        Exchange ex;
        perform("DELETE", "", ex, Clock::now() + kDeleteTimeout);
      } catch (...) {
        // Releasing the session is a courtesy; the operation's outcome is already decided.
      }
    }
  }

 private:
  // The server's own GET stream: requests it sends there are answered by POST.
  struct Listen {
    CURL* easy = nullptr;
    curl_slist* headers = nullptr;
    bool added = false;
    Exchange ex;
    ~Listen() { curl_slist_free_all(headers); }
  };

  void drop_listen() noexcept {
    if (!listen_) return;
    if (listen_->added) curl_multi_remove_handle(multi_, listen_->easy);
    done_.erase(listen_->easy);
    curl_easy_cleanup(listen_->easy);
    listen_.reset();
  }

  Exchange post(const json& message, const json& wanted_id, Clock::time_point deadline) {
    std::string body = dumps_compact(message);
    for (int attempt = 0;; ++attempt) {
      Exchange ex;
      ex.wanted_id = wanted_id;
      perform("POST", body, ex, deadline);
      if (ex.session_id && !session_id_) session_id_ = ex.session_id;
      if (ex.status == 401) {
        if (attempt == 0 && auth_ && auth_->on_unauthorized(url_, ex.www_authenticate)) continue;
        throw Failure("server requires sign-in (HTTP 401)", true);
      }
      if (ex.status == 403 && ascii_lower(ex.www_authenticate).find("insufficient_scope") != std::string::npos) {
        // A refresh cannot widen a grant: only a new sign-in asking for more scope can.
        if (auth_) auth_->on_insufficient_scope(url_, ex.www_authenticate);
        throw Failure("server requires a sign-in with more permissions (HTTP 403, insufficient scope)", true, false,
                      true);
      }
      if (ex.status < 200 || ex.status >= 300)
        throw Failure("server answered HTTP " + std::to_string(ex.status) + snippet(ex.body));
      if (!ex.streaming && !wanted_id.is_null() && !ex.body.empty()) {
        json parsed;
        try {
          parsed = parse_message(ex.body);
        } catch (const json::exception&) {
          throw Failure("server sent a reply that is not JSON");
        }
        if (parsed.is_array())
          for (const auto& m : parsed) take_message(ex, m);
        else
          take_message(ex, parsed);
      }
      return ex;
    }
  }

  static std::string snippet(const std::string& body) {
    std::string text = trim(utf8_head(utf8_sanitize(body), 200));
    return text.empty() ? "" : ": " + text;
  }

  curl_slist* build_headers(bool with_body, const std::vector<std::string>& extra = {}) {
    curl_slist* list = nullptr;
    struct Guard {
      curl_slist*& list;
      bool keep = false;
      ~Guard() {
        if (!keep) curl_slist_free_all(list);
      }
    } guard{list};
    auto add = [&](const std::string& h) { list = curl_slist_append(list, h.c_str()); };
    if (with_body) {
      add("Content-Type: application/json");
      add("Accept: application/json, text/event-stream");
    }
    for (const auto& h : extra) add(h);
    if (session_id_) add("Mcp-Session-Id: " + *session_id_);
    if (version_) add("MCP-Protocol-Version: " + *version_);
    for (const auto& h : headers_) add(h);
    if (auth_) {
      for (const auto& [name, value] : auth_->request_headers(url_)) {
        if (has_line_break(name) || has_line_break(value)) throw Failure("sign-in produced a malformed header");
        add(name + ": " + value);
      }
    }
    guard.keep = true;
    return list;
  }

  void setup(CURL* easy, const std::string& method, const std::string& body, curl_slist* headers, Exchange& ex) {
    curl_easy_setopt(easy, CURLOPT_URL, url_.c_str());
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_NOPROXY, "localhost,127.0.0.1,::1");
    // Each transfer on a connection of its own, as when every transfer had its own multi handle:
    // reused keep-alive connections wait on delayed acknowledgements of servers that write their
    // answers in pieces.
    curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
    if (method == "POST") {
      curl_easy_setopt(easy, CURLOPT_POST, 1L);
      curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.data());
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    } else if (method != "GET") {
      curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
    }
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &ex);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &ex);
  }

  // One round of the multi handle: every transfer on it moves on; finished ones are noted.
  void drive() {
    int running = 0;
    curl_multi_perform(multi_, &running);
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_, &queued))
      if (msg->msg == CURLMSG_DONE) done_[msg->easy_handle] = msg->data.result;
  }

  // The server's requests on the GET stream get their answers; a stream that ended is dropped.
  // Only the outermost transfer does this, so answering never nests.
  void serve_listen(Clock::time_point deadline) {
    if (!listen_ || depth_ != 1) return;
    if (listen_->ex.failure || done_.count(listen_->easy)) {
      drop_listen();
      return;
    }
    while (listen_ && !listen_->ex.server_requests.empty()) {
      json req = std::move(listen_->ex.server_requests.front());
      listen_->ex.server_requests.pop_front();
      post(answer_server_request(req), json(), deadline);
    }
  }

  // Runs one transfer to its end, or until the answer came, or the deadline. Server requests that
  // arrive in its stream or on the GET stream are answered on the way.
  void perform(const std::string& method, const std::string& body, Exchange& ex, Clock::time_point deadline,
               const std::vector<std::string>& extra_headers = {}) {
    CURL* easy = curl_easy_init();
    curl_slist* headers = nullptr;
    struct Cleanup {
      HttpTransport& t;
      CURL* easy;
      curl_slist*& headers;
      bool added = false;
      ~Cleanup() {
        if (added) curl_multi_remove_handle(t.multi_, easy);
        t.done_.erase(easy);
        if (easy) curl_easy_cleanup(easy);
        curl_slist_free_all(headers);
        --t.depth_;
      }
    } cleanup{*this, easy, headers};
    ++depth_;
    if (!easy) throw Failure("cannot start an HTTP request");

    headers = build_headers(method == "POST", extra_headers);
    setup(easy, method, body, headers, ex);
    char error_text[CURL_ERROR_SIZE] = {0};
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, error_text);

    if (curl_multi_add_handle(multi_, easy) != CURLM_OK) throw Failure("cannot start an HTTP request");
    cleanup.added = true;
    std::optional<CURLcode> done;
    for (;;) {
      drive();
      if (auto it = done_.find(easy); it != done_.end()) done = it->second;
      if (ex.failure) std::rethrow_exception(ex.failure);
      while (!ex.server_requests.empty()) {
        json req = std::move(ex.server_requests.front());
        ex.server_requests.pop_front();
        post(answer_server_request(req), json(), deadline);
      }
      serve_listen(deadline);
      if (ex.answer || done) break;
      // Only what waits for an answer gives up: a notification (the cancellation) still goes out.
      if (g_stopping && !ex.wanted_id.is_null()) throw Failure("the app is quitting", false, false, false, true);
      long wait = remaining_ms(deadline);
      if (wait == 0) throw timed_out();
      curl_multi_poll(multi_, nullptr, 0, static_cast<int>(std::min(wait, 1000L)), nullptr);
    }
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &ex.status);
    if (ex.answer) return;
    if (done && *done != CURLE_OK) {
      std::string why = error_text[0] ? error_text : curl_easy_strerror(*done);
      throw Failure("cannot reach the server: " + why);
    }
  }

  std::string url_;
  AuthProvider* auth_;
  Sleeper sleep_;
  std::vector<std::string> headers_;
  std::optional<std::string> session_id_;
  std::optional<std::string> version_;
  CURLM* multi_ = nullptr;
  std::map<CURL*, CURLcode> done_;  // transfers finished, noted by whichever loop saw them
  std::unique_ptr<Listen> listen_;
  int depth_ = 0;  // transfers in progress, nested while answering the server
  bool closed_ = false;
};

}  // namespace

void stop_http_waits() {
  g_stopping = true;
  std::lock_guard lock(g_live_mutex);
  for (CURLM* multi : g_live) curl_multi_wakeup(multi);
}

std::unique_ptr<Transport> open_http(const ServerEntry& server, AuthProvider* auth, Sleeper sleep) {
  return std::make_unique<HttpTransport>(server, auth, std::move(sleep));
}

}  // namespace brelvo::mcp::detail
