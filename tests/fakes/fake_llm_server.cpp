/*
 * Runs an in-process HTTP server that records requests and answers completion and listing calls
 * from a script, and builds the reply bodies such a script is made of. One catch-all handler
 * records the request, wakes waiters, may park a completion, picks a reply, waits out its delay
 * and writes it. The script, the request log and the hold counters sit behind one mutex, and one
 * condition variable signals arrivals, holds, releases and shutdown. Reply picking takes that
 * mutex itself, so the handler calls it unlocked. Shutdown must wake parked handlers before it
 * joins the server thread.
 */
#include "fakes/fake_llm_server.h"

#include "fakes/listening.h"

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <stdexcept>

namespace brelvo::testing {

namespace {

// The cast to unsigned char is needed because std::tolower is undefined for negative values, which
// bytes above 0x7F become where char is signed.
std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The size test must come first: for "/models" and the suffix "/chat/completions", 7 - 17 would
// wrap and compare would throw std::out_of_range.
bool ends_with(const std::string& s, const std::string& suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Shared by all servers and both flavours in the process, and atomic because their handler threads
// may build replies at once. Ids are therefore distinct, but a test can't count on a particular
// number.
std::atomic<int> reply_counter{0};

}  // namespace

// Parse errors end here as null, so a body holding the JSON literal null looks the same as one
// that does not parse.
json RecordedRequest::json_body() const {
  try {
    return parse_json(body);
  } catch (...) {
    return nullptr;
  }
}

// The lookup is exact, so a name with capitals finds nothing. A header sent with an empty value
// can't be told from an absent one.
std::string RecordedRequest::header(const std::string& lower_name) const {
  auto it = headers.find(lower_name);
  return it == headers.end() ? std::string() : it->second;
}

// Only string content counts: a system message whose content is an array of parts is passed over
// and the search goes on. A system prompt outside "messages" is not looked at.
std::string RecordedRequest::system_text() const {
  const json parsed = json_body();
  if (!parsed.is_object() || !parsed.contains("messages") || !parsed["messages"].is_array()) return "";
  for (const json& m : parsed["messages"]) {
    if (m.is_object() && m.value("role", "") == "system" && m.contains("content") && m["content"].is_string())
      return m["content"].get<std::string>();
  }
  return "";
}

FakeReply FakeReply::raw(int status, std::string body, std::string content_type) {
  FakeReply r;
  r.status = status;
  r.body = std::move(body);
  r.content_type = std::move(content_type);
  return r;
}

FakeReply FakeReply::json_body(int status, const json& body) {
  return raw(status, body.dump(), "application/json");
}

namespace openai_replies {

namespace {
// Takes JSON rather than a string so that text and null go through the same envelope.
FakeReply chat_with(const json& content) {
  json message = {{"role", "assistant"}, {"content", content}};
  json body = {{"id", "chatcmpl-fake-" + std::to_string(++reply_counter)},
               {"object", "chat.completion"},
               {"created", 1700000000},
               {"model", "fake-model"},
               {"choices", json::array({{{"index", 0}, {"message", message}, {"finish_reason", "stop"}}})},
               {"usage", {{"prompt_tokens", 10}, {"completion_tokens", 5}, {"total_tokens", 15}}}};
  return FakeReply::json_body(200, body);
}
}  // namespace

FakeReply chat(const std::string& text) {
  return chat_with(text);
}
FakeReply chat_null_content() {
  return chat_with(nullptr);
}

FakeReply error(int status, const std::string& message, const std::string& type,
                const std::optional<std::string>& code) {
  // "code" starts as null and is overwritten only when given, so the key is present either way.
  json err = {{"message", message}, {"type", type}, {"param", nullptr}, {"code", nullptr}};
  if (code) err["code"] = *code;
  return FakeReply::json_body(status, {{"error", err}});
}

FakeReply context_overflow() {
  return error(400,
               "This model's maximum context length is 8192 tokens. However, your messages resulted in 9120 tokens. "
               "Please reduce the length of the messages.",
               "invalid_request_error", "context_length_exceeded");
}

FakeReply context_overflow_code_only() {
  return error(400, "Invalid request.", "invalid_request_error", "context_length_exceeded");
}

// Comes as a 500 with a null code, so only the message tells it from an ordinary server failure.
FakeReply engine_context_overflow() {
  return error(500, "the input length exceeds the context length", "api_error");
}

FakeReply engine_model_load_failure(const std::optional<std::string>& architecture) {
  std::string message = architecture ? "llama runner process has terminated: error loading model: unknown model "
                                       "architecture: '" +
                                           *architecture + "'"
                                     : "llama runner process has terminated: failed to load model";
  return error(500, message, "api_error");
}

FakeReply models(const std::vector<std::string>& ids) {
  // Starts as an explicit array so that an empty id list gives "data": [] and not null.
  json data = json::array();
  for (const auto& id : ids)
    data.push_back({{"id", id}, {"object", "model"}, {"created", 1700000000}, {"owned_by", "library"}});
  return FakeReply::json_body(200, {{"object", "list"}, {"data", data}});
}

FakeReply rate_limited(const std::string& retry_after) {
  return error(429, "Rate limit reached for requests. Limit: 3, Used: 3, Requested: 1. Please try again in 2s.",
               "requests", "rate_limit_exceeded")
      .with_header("Retry-After", retry_after);
}

}  // namespace openai_replies

namespace anthropic_replies {

// Any type other than "text" and "thinking" takes the tool shape, with the block's text as the
// tool's name and an empty input. The id "toolu_fake" and the stop reason "end_turn" are the same
// whatever the blocks are.
FakeReply message(const std::vector<Block>& blocks) {
  json content = json::array();
  for (const auto& b : blocks) {
    if (b.type == "text") {
      content.push_back({{"type", "text"}, {"text", b.text}});
    } else if (b.type == "thinking") {
      content.push_back({{"type", "thinking"}, {"thinking", b.text}, {"signature", "sig"}});
    } else {
      content.push_back({{"type", b.type}, {"id", "toolu_fake"}, {"name", b.text}, {"input", json::object()}});
    }
  }
  json body = {{"id", "msg_fake_" + std::to_string(++reply_counter)},
               {"type", "message"},
               {"role", "assistant"},
               {"model", "fake-model"},
               {"content", content},
               {"stop_reason", "end_turn"},
               {"stop_sequence", nullptr},
               {"usage", {{"input_tokens", 10}, {"output_tokens", 5}}}};
  return FakeReply::json_body(200, body);
}

FakeReply text(const std::string& text) {
  return message({{"text", text}});
}

FakeReply error(int status, const std::string& type, const std::string& message) {
  return FakeReply::json_body(status, {{"type", "error"}, {"error", {{"type", type}, {"message", message}}}});
}

FakeReply models(const std::vector<std::string>& ids) {
  json data = json::array();
  for (const auto& id : ids)
    data.push_back({{"type", "model"}, {"id", id}, {"display_name", id}, {"created_at", "2025-01-01T00:00:00Z"}});
  json body = {{"data", data}, {"has_more", false}, {"first_id", nullptr}, {"last_id", nullptr}};
  // front() and back() are undefined on an empty vector, so an empty listing keeps both ids null.
  if (!ids.empty()) {
    body["first_id"] = ids.front();
    body["last_id"] = ids.back();
  }
  return FakeReply::json_body(200, body);
}

FakeReply rate_limited(const std::string& retry_after) {
  return error(429, "rate_limit_error", "Number of requests has exceeded your rate limit.")
      .with_header("retry-after", retry_after);
}

}  // namespace anthropic_replies

FakeReply server_error(int status) {
  return FakeReply::raw(
      status, "<html><body><h1>" + std::to_string(status) + " Internal Server Error</h1></body></html>", "text/html");
}

FakeReply malformed_json() {
  // Breaks off inside an object while status and content type look normal, so a client notices
  // only when it parses the body.
  return FakeReply::raw(200, "{\"choices\": [{\"message\": ", "application/json");
}

std::string fenced(const std::string& text, const std::string& language) {
  return "```" + language + "\n" + text + "\n```";
}

namespace {

// 401 quoting the credential back, whole and cut short.
FakeReply key_echo_reply(FakeLlmServer::Flavor flavor, const RecordedRequest& request) {
  const bool openai = flavor == FakeLlmServer::Flavor::OpenAI;
  const std::string sent = request.header(openai ? "authorization" : "x-api-key");
  // Drops the scheme so that the pieces below are cut from the key itself; `sent` still quotes the
  // header value whole.
  const std::string key = sent.starts_with("Bearer ") ? sent.substr(7) : sent;
  // A key under 4 characters is its own tail; without the test, size() - 4 would wrap.
  const std::string tail = key.size() >= 4 ? key.substr(key.size() - 4) : key;
  std::string upper = key;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Cut short at both ends, a slice from its middle, and in upper case.
  const std::string cut = key.substr(0, std::min<size_t>(3, key.size())) + "\u2026" + tail + ", " +
                          key.substr(0, std::min<size_t>(8, key.size())) + "****" + tail + ", key ..." +
                          (key.size() > 24 ? key.substr(4, 20) : key) + "... is not allowed, " + upper;
  if (!openai)
    return anthropic_replies::error(401, "authentication_error", "invalid x-api-key: " + sent + " (" + cut + ")");
  return openai_replies::error(
      401, "Incorrect API key provided: " + sent + " (" + cut + "). You can find your API key in your account.",
      "invalid_request_error", "invalid_api_key");
}

}  // namespace

FakeLlmServer::FakeLlmServer(Flavor flavor, int port) : flavor_(flavor), server_(std::make_unique<httplib::Server>()) {
  auto handle = [this](const httplib::Request& req, httplib::Response& res) {
    RecordedRequest rec;
    rec.method = req.method;
    rec.path = req.path;
    for (const auto& [k, v] : req.params) rec.query[k] = v;
    for (const auto& [k, v] : req.headers) rec.headers[lower(k)] = v;
    rec.body = req.body;

    // At most one of these is set. A known path with the wrong method sets neither and ends in the
    // 404 below.
    bool completion = false, listing = false;
    if (flavor_ == Flavor::OpenAI) {
      completion = req.method == "POST" && ends_with(req.path, "/chat/completions");
      listing = req.method == "GET" && ends_with(req.path, "/models");
    } else {
      completion = req.method == "POST" && req.path == "/v1/messages";
      listing = req.method == "GET" && req.path == "/v1/models";
    }
    {
      // Recorded before any hold, refusal or delay, so a test can see a request that has no answer
      // yet. The scope ends the lock here because the steps below take the same non-recursive
      // mutex again.
      std::lock_guard lock(mutex_);
      requests_.push_back(rec);
    }
    changed_.notify_all();

    if (completion) {
      std::unique_lock lock(mutex_);
      if (holds_armed_ > 0) {
        --holds_armed_;
        // Each held request takes a ticket. With two holds armed the requests get 1 and 2, and a
        // release sets `released_` to 2 and frees both; a request held later gets 3 and waits for
        // the next release.
        const size_t mine = ++held_;
        changed_.notify_all();
        changed_.wait(lock, [&] { return stopping_ || released_ >= mine; });
      }
    }
    FakeReply reply;
    bool refuse = false;
    {
      // Read after the hold, so a switch made while a request is parked still applies to it. A
      // refused request uses up no queued reply.
      std::lock_guard lock(mutex_);
      refuse = key_echo_refusal_ && (completion || listing);
    }
    if (refuse) {
      reply = key_echo_reply(flavor_, rec);
    } else if (completion) {
      reply = next_completion_reply(rec);
    } else if (listing) {
      reply = next_models_reply();
    } else {
      reply = FakeReply::json_body(404, {{"error", {{"message", "not found: " + req.path}, {"type", "not_found"}}}});
    }
    if (reply.delay.count() > 0) {
      // Waits instead of sleeping so that stop() can cut the delay short. Other notifications only
      // recheck the predicate, and the mutex is free meanwhile.
      std::unique_lock lock(mutex_);
      changed_.wait_for(lock, reply.delay, [this] { return stopping_; });
    }
    res.status = reply.status;
    for (const auto& [name, value] : reply.headers) res.set_header(name, value);
    res.set_content(reply.body, reply.content_type.c_str());
  };
  server_->Get(".*", handle);
  server_->Post(".*", handle);
  server_->Put(".*", handle);
  server_->Delete(".*", handle);
  server_->Patch(".*", handle);
  if (port > 0) {
    if (!server_->bind_to_port("127.0.0.1", port))
      throw std::runtime_error("fake language-model server could not bind");
    port_ = port;
  } else {
    port_ = server_->bind_to_any_port("127.0.0.1");
  }
  // Also catches a failed bind_to_any_port, which returns a negative number. Throwing must happen
  // before the thread starts, since destroying a joinable std::thread ends the process.
  if (port_ <= 0) throw std::runtime_error("fake language-model server could not bind");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  wait_until_listening(*server_);
}

FakeLlmServer::~FakeLlmServer() {
  stop();
}

// The flag is set under the mutex so that no waiter can miss it between its check and its sleep.
// Held and delayed handlers must wake first, or the join would wait for them. A second call finds
// the thread no longer joinable.
void FakeLlmServer::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  if (server_) server_->stop();
  if (thread_.joinable()) thread_.join();
}

std::string FakeLlmServer::root_url() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}
std::string FakeLlmServer::base_url() const {
  return root_url() + "/v1";
}

void FakeLlmServer::set_key_echo_refusal(bool on) {
  std::lock_guard lock(mutex_);
  key_echo_refusal_ = on;
}

void FakeLlmServer::push_reply(FakeReply reply) {
  std::lock_guard lock(mutex_);
  replies_.push_back(std::move(reply));
}

void FakeLlmServer::set_handler(Handler handler) {
  std::lock_guard lock(mutex_);
  handler_ = std::move(handler);
}

void FakeLlmServer::set_default_reply(FakeReply reply) {
  std::lock_guard lock(mutex_);
  default_reply_ = std::move(reply);
}

// Arm before sending: a completion checks the count once, right after it is recorded, and uses up
// one hold.
void FakeLlmServer::hold_next_completion() {
  std::lock_guard lock(mutex_);
  ++holds_armed_;
}

// `held_` never goes down, so `n` counts over the server's whole life: after one request was held
// and released, wait for 2 to catch the next.
bool FakeLlmServer::wait_held(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return held_ >= n; });
}

// Frees only requests already parked; holds that are armed but not yet taken stay armed.
void FakeLlmServer::release_held() {
  {
    std::lock_guard lock(mutex_);
    released_ = held_;
  }
  changed_.notify_all();
}

void FakeLlmServer::push_models_reply(FakeReply reply) {
  std::lock_guard lock(mutex_);
  models_replies_.push_back(std::move(reply));
}

void FakeLlmServer::set_models(std::vector<std::string> ids) {
  std::lock_guard lock(mutex_);
  models_ = std::move(ids);
}

// A queued reply is used once, while the default reply is copied for each completion and counts
// only when no handler is set.
FakeReply FakeLlmServer::next_completion_reply(const RecordedRequest& request) {
  Handler handler;
  {
    std::lock_guard lock(mutex_);
    if (!replies_.empty()) {
      FakeReply r = std::move(replies_.front());
      replies_.pop_front();
      return r;
    }
    if (!handler_ && default_reply_) return *default_reply_;
    handler = handler_;
  }
  // Runs on a copy and outside the lock, so the handler may call this server's own methods without
  // deadlock. Several completions may run it at the same time.
  if (handler) return handler(request);
  return flavor_ == Flavor::OpenAI ? openai_replies::chat("[]") : anthropic_replies::text("[]");
}

FakeReply FakeLlmServer::next_models_reply() {
  std::lock_guard lock(mutex_);
  if (!models_replies_.empty()) {
    FakeReply r = std::move(models_replies_.front());
    models_replies_.pop_front();
    return r;
  }
  return flavor_ == Flavor::OpenAI ? openai_replies::models(models_) : anthropic_replies::models(models_);
}

std::vector<RecordedRequest> FakeLlmServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

// Repeats the path tests of the request handler, so a change to one must be made in both. Held and
// refused completions are included, as they are recorded first.
std::vector<RecordedRequest> FakeLlmServer::completion_requests() const {
  std::lock_guard lock(mutex_);
  std::vector<RecordedRequest> out;
  for (const auto& r : requests_) {
    bool completion = flavor_ == Flavor::OpenAI ? (r.method == "POST" && ends_with(r.path, "/chat/completions"))
                                                : (r.method == "POST" && r.path == "/v1/messages");
    if (completion) out.push_back(r);
  }
  return out;
}

size_t FakeLlmServer::request_count() const {
  std::lock_guard lock(mutex_);
  return requests_.size();
}

// Looks at the current size of the log, so after clear_requests() the count starts again from
// zero.
bool FakeLlmServer::wait_for_requests(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return requests_.size() >= n; });
}

void FakeLlmServer::clear_requests() {
  std::lock_guard lock(mutex_);
  requests_.clear();
}

}  // namespace brelvo::testing
