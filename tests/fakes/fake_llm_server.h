// Stand-ins for hosted language-model services in tests: an OpenAI-compatible chat-completions
// server and an Anthropic Messages server on 127.0.0.1 (a port the system picks). Each records
// every request and answers completions from a script (a queue of replies, then a handler or a
// default reply). Safe to use from the test thread while the server's threads answer.
#pragma once

#include "common/json_text.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
}

namespace brelvo::testing {

// One request as the fake received it.
struct RecordedRequest {
  std::string method;
  std::string path;                            // without the query
  std::map<std::string, std::string> query;    // decoded query parameters
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;

  // The body parsed with its key order kept; null when it is not JSON.
  json json_body() const;
  // "" when absent.
  std::string header(const std::string& lower_name) const;
  // The text of the chat body's first system message; "" when it has none.
  std::string system_text() const;
};

// One scripted answer.
struct FakeReply {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  std::chrono::milliseconds delay{0};  // waited before answering (a slow service)
  std::map<std::string, std::string> headers;

  FakeReply& after(std::chrono::milliseconds d) {
    delay = d;
    return *this;
  }
  FakeReply& with_header(const std::string& name, const std::string& value) {
    headers[name] = value;
    return *this;
  }
  static FakeReply raw(int status, std::string body, std::string content_type = "text/plain");
  static FakeReply json_body(int status, const json& body);
};

// Replies in the shape of the OpenAI chat-completions API (and the local engine's endpoint).
namespace openai_replies {
// A completion whose first choice holds `text`.
FakeReply chat(const std::string& text);
// A completion whose first choice's content is null.
FakeReply chat_null_content();
// {"error": {"message", "type", "param": null, "code"}} with the given status.
FakeReply error(int status, const std::string& message, const std::string& type = "invalid_request_error",
                const std::optional<std::string>& code = std::nullopt);
// The hosted API's overflow: 400 with code "context_length_exceeded" and its usual message.
FakeReply context_overflow();
// Overflow signalled by the code alone; the message names no context.
FakeReply context_overflow_code_only();
// The local engine's overflow: a message about the context length, no code.
FakeReply engine_context_overflow();
// The local engine failing to load a model; with an architecture it names it.
FakeReply engine_model_load_failure(const std::optional<std::string>& architecture = std::nullopt);
// {"object": "list", "data": [{"id": ...}, ...]}.
FakeReply models(const std::vector<std::string>& ids);
// The hosted API's rate limit: 429 with its usual message and `Retry-After` (a number of seconds
// or a date).
FakeReply rate_limited(const std::string& retry_after);
}  // namespace openai_replies

// Replies in the shape of the Anthropic Messages API.
namespace anthropic_replies {
struct Block {
  std::string type;  // "text", "tool_use", "thinking", ...
  std::string text;
};
FakeReply message(const std::vector<Block>& blocks);
FakeReply text(const std::string& text);
// {"type": "error", "error": {"type", "message"}}.
FakeReply error(int status, const std::string& type, const std::string& message);
// {"data": [{"type": "model", "id": ...}], "has_more": false, ...}.
FakeReply models(const std::vector<std::string>& ids);
// 429 "rate_limit_error" with `retry-after`.
FakeReply rate_limited(const std::string& retry_after);
}  // namespace anthropic_replies

// Replies that any flavour may send.
FakeReply server_error(int status = 500);  // a plain-text 5xx, as a proxy or crashed server sends
FakeReply malformed_json();                // status 200 with a body that is not JSON
// `text` inside a Markdown code fence with a language tag.
std::string fenced(const std::string& text, const std::string& language = "json");

class FakeLlmServer {
 public:
  enum class Flavor { OpenAI, Anthropic };
  using Handler = std::function<FakeReply(const RecordedRequest&)>;

  // Starts serving at once. OpenAI: POST {prefix}/chat/completions and GET {prefix}/models for
  // any prefix (use `base_url()`, which ends in "/v1"). Anthropic: POST /v1/messages and
  // GET /v1/models (use `root_url()`). Other paths answer 404 and are recorded too. `port` 0: one
  // the system picks; else that one (a service coming back where it was).
  explicit FakeLlmServer(Flavor flavor, int port = 0);
  ~FakeLlmServer();
  FakeLlmServer(const FakeLlmServer&) = delete;
  FakeLlmServer& operator=(const FakeLlmServer&) = delete;

  int port() const { return port_; }
  std::string root_url() const;  // "http://127.0.0.1:{port}"
  std::string base_url() const;  // root_url() + "/v1"

  // Completion answers: queued replies first, in order; then the handler; then the default
  // (a normal reply holding "[]").
  void push_reply(FakeReply reply);
  void set_handler(Handler handler);
  void set_default_reply(FakeReply reply);
  // Holds the next completion request, once it is recorded, until `release_held` (or `stop`);
  // each call holds one more.
  void hold_next_completion();
  // Waits until `n` requests have been held in all; returns whether they were.
  bool wait_held(size_t n, std::chrono::milliseconds timeout) const;
  // Lets every held request go on to its answer.
  void release_held();
  // Listing answers: queued listing replies first, then the list of `set_models`.
  void push_models_reply(FakeReply reply);
  void set_models(std::vector<std::string> ids);

  // While on, every completion and listing answers 401 with an error message that quotes the
  // request's credential (the Authorization header, or Anthropic's x-api-key) whole, cut short,
  // as hosted services quote a wrong key ("sk-…wxyz", "sk-proj-****wxyz"), a slice from its middle
  // and in upper case.
  void set_key_echo_refusal(bool on);

  // Every request so far, in arrival order.
  std::vector<RecordedRequest> requests() const;
  // Only the completion requests (POST to the completion path).
  std::vector<RecordedRequest> completion_requests() const;
  size_t request_count() const;
  // Waits until at least `n` requests arrived; returns whether they did.
  bool wait_for_requests(size_t n, std::chrono::milliseconds timeout) const;
  void clear_requests();

  // Stops serving (idempotent); slow replies in flight are cut short.
  void stop();

 private:
  FakeReply next_completion_reply(const RecordedRequest& request);
  FakeReply next_models_reply();

  Flavor flavor_;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool stopping_ = false;
  std::vector<RecordedRequest> requests_;
  std::deque<FakeReply> replies_;
  std::deque<FakeReply> models_replies_;
  Handler handler_;
  std::optional<FakeReply> default_reply_;
  bool key_echo_refusal_ = false;
  std::vector<std::string> models_;
  size_t holds_armed_ = 0;
  size_t held_ = 0;      // requests held so far
  size_t released_ = 0;  // the first this many of them may answer
};

}  // namespace brelvo::testing
