// The streamable HTTP transport on libcurl: one POST per message, answered by a JSON body or an
// event stream that is read only until the answer came; a server request inside the stream is
// answered by a POST of its own. The session id the server issues is sent back on every later
// request and released with a DELETE when the connection ends. No redirects, http(s) only.
#include "common/text.h"
#include "mcp_client/transport.h"

#include <curl/curl.h>

#include <algorithm>
#include <deque>
#include <mutex>

namespace brelvo::mcp::detail {
namespace {

constexpr auto kDeleteTimeout = std::chrono::seconds(2);

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool has_line_break(const std::string& s) {
  return s.find_first_of("\r\n") != std::string::npos || s.find('\0') != std::string::npos;
}

long remaining_ms(Clock::time_point deadline) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<long>(left) : 0;
}

// Splits an event stream into events; the data lines of one event are joined by "\n". Events and
// lines may be split anywhere across chunks.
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
      }
    }
    buffer_.erase(0, start);
    if (buffer_.size() + data_.size() > MAX_MESSAGE_BYTES) throw Failure("server sent a message larger than 64 MiB");
  }

 private:
  std::string buffer_;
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
  HttpTransport(const ServerEntry& server, AuthProvider* auth) : url_(*server.url), auth_(auth) {
    global_init();
    for (const auto& [name, value] : server.headers) {
      if (name.empty() || has_line_break(name) || name.find(':') != std::string::npos || has_line_break(value))
        throw Failure("header '" + utf8_sanitize(name) + "' of the server entry holds a line break or is malformed");
      headers_.push_back(name + ": " + value);
    }
  }

  ~HttpTransport() override { close(); }

  json request(const json& message, Clock::time_point deadline) override {
    Exchange ex = post(message, message["id"], deadline);
    if (!ex.answer) throw Failure("server sent no answer to '" + message.value("method", std::string()) + "'");
    return *ex.answer;
  }

  void notify(const json& message, Clock::time_point deadline) override { post(message, json(), deadline); }

  void set_protocol_version(const std::string& version) override { version_ = version; }

  void close() noexcept override {
    if (closed_) return;
    closed_ = true;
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

  curl_slist* build_headers(bool with_body) {
    curl_slist* list = nullptr;
    auto add = [&](const std::string& h) { list = curl_slist_append(list, h.c_str()); };
    if (with_body) {
      add("Content-Type: application/json");
      add("Accept: application/json, text/event-stream");
    }
    if (session_id_) add("Mcp-Session-Id: " + *session_id_);
    if (version_) add("MCP-Protocol-Version: " + *version_);
    for (const auto& h : headers_) add(h);
    if (auth_) {
      for (const auto& [name, value] : auth_->request_headers(url_)) {
        if (has_line_break(name) || has_line_break(value)) throw Failure("sign-in produced a malformed header");
        add(name + ": " + value);
      }
    }
    return list;
  }

  // Runs one transfer to its end, or until the answer came, or the deadline. Server requests that
  // arrive in a stream are answered on the way.
  void perform(const std::string& method, const std::string& body, Exchange& ex, Clock::time_point deadline) {
    // A multi handle of its own: an answer posted from inside a stream must not take the
    // stream's completion notice.
    CURLM* multi = curl_multi_init();
    CURL* easy = curl_easy_init();
    curl_slist* headers = nullptr;
    struct Cleanup {
      CURLM* multi;
      CURL* easy;
      curl_slist*& headers;
      bool added = false;
      ~Cleanup() {
        if (added) curl_multi_remove_handle(multi, easy);
        if (easy) curl_easy_cleanup(easy);
        if (multi) curl_multi_cleanup(multi);
        curl_slist_free_all(headers);
      }
    } cleanup{multi, easy, headers};
    if (!multi || !easy) throw Failure("cannot start an HTTP request");

    headers = build_headers(method == "POST");
    curl_easy_setopt(easy, CURLOPT_URL, url_.c_str());
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_NOPROXY, "localhost,127.0.0.1,::1");
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
    if (method == "POST") {
      curl_easy_setopt(easy, CURLOPT_POST, 1L);
      curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.data());
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    } else {
      curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
    }
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &ex);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &ex);
    char error_text[CURL_ERROR_SIZE] = {0};
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, error_text);

    if (curl_multi_add_handle(multi, easy) != CURLM_OK) throw Failure("cannot start an HTTP request");
    cleanup.added = true;
    std::optional<CURLcode> done;
    for (;;) {
      int running = 0;
      curl_multi_perform(multi, &running);
      int queued = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi, &queued))
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) done = msg->data.result;
      if (ex.failure) std::rethrow_exception(ex.failure);
      while (!ex.server_requests.empty()) {
        json req = std::move(ex.server_requests.front());
        ex.server_requests.pop_front();
        post(answer_server_request(req), json(), deadline);
      }
      if (ex.answer || done) break;
      long wait = remaining_ms(deadline);
      if (wait == 0) throw timed_out();
      curl_multi_poll(multi, nullptr, 0, static_cast<int>(std::min(wait, 1000L)), nullptr);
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
  std::vector<std::string> headers_;
  std::optional<std::string> session_id_;
  std::optional<std::string> version_;
  bool closed_ = false;
};

}  // namespace

std::unique_ptr<Transport> open_http(const ServerEntry& server, AuthProvider* auth) {
  return std::make_unique<HttpTransport>(server, auth);
}

}  // namespace brelvo::mcp::detail
