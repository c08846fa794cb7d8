/*
 * Serves an MCP endpoint at /mcp for tests, with JSON-RPC messages over POST, event streams over
 * GET, and stored JSON documents under /.well-known/. A POST is recorded and then passes
 * credential, shape and session checks before its reply is built and sent as plain JSON, as an
 * event stream, or by way of a later GET. An initialize request sets the session id that later
 * messages must carry. Handlers on different server threads meet through one mutex and one
 * condition variable: a client's answer arriving in one POST lets another request's waiting stream
 * or tool call go on.
 */
#include "fakes/fake_mcp_http.h"

#include "common/text.h"
#include "fakes/listening.h"

#include <httplib.h>

#include <cctype>
#include <chrono>
#include <thread>

namespace brelvo::testing {
namespace {

// The blank line ends the event; without it a client would go on collecting lines and not deliver
// the message.
std::string event(const json& message) {
  return "event: message\ndata: " + dumps_compact(message) + "\n\n";
}

json answer(const json& id, json result) {
  return {{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}};
}

// Lower-cases header names so that lookups need one spelling only. The body is left to the POST
// route.
FakeMcpHttpServer::Request record(const std::string& method, const httplib::Request& req) {
  FakeMcpHttpServer::Request r;
  r.method = method;
  for (const auto& [k, v] : req.headers) r.headers[ascii_lower(k)] = v;
  return r;
}

}  // namespace

FakeMcpHttpServer::FakeMcpHttpServer(Options options)
    : options_(std::move(options)), server_(std::make_unique<httplib::Server>()) {
  server_->Post("/mcp", [this](const httplib::Request& req, httplib::Response& res) {
    Request r = record("POST", req);
    r.body = req.body;
    try {
      r.message = parse_json(req.body);
    } catch (...) {
      // Not JSON: recorded as it came, for the test to check.
    }
    {
      // The lock must end before handle_post, which takes the same mutex and may wait for a long
      // time. Refused messages are recorded too.
      std::lock_guard lock(mutex_);
      requests_.push_back(r);
    }
    handle_post(r, &res);
  });
  server_->Delete("/mcp", [this](const httplib::Request& req, httplib::Response& res) {
    Request r = record("DELETE", req);
    std::lock_guard lock(mutex_);
    requests_.push_back(r);
    // Before the first initialize, a request without the header and the server's id are both "",
    // so equality alone would accept it; hence the test for an empty id.
    res.status = r.headers["mcp-session-id"] == session_id_ && !session_id_.empty() ? 200 : 404;
  });
  server_->Get("/mcp", [this](const httplib::Request& req, httplib::Response& res) {
    Request r = record("GET", req);
    std::unique_lock lock(mutex_);
    // GETs have a log of their own, so requests() returns only POSTs and DELETEs.
    get_requests_.push_back(r);
    if (r.headers["mcp-session-id"] != session_id_ || session_id_.empty()) {
      res.status = 400;
      return;
    }
    std::string last = r.headers.count("last-event-id") ? r.headers["last-event-id"] : "";
    if (!last.empty()) {
      // A replay is served once: the entry is erased, and a second GET with the same event id gets
      // 404.
      auto it = replays_.find(last);
      if (it == replays_.end()) {
        res.status = 404;
        return;
      }
      std::string text = "id: ev-2\ndata: " + dumps_compact(it->second) + "\n\n";
      replays_.erase(it);
      res.set_content(text, "text/event-stream");
      return;
    }
    if (!options_.listen_request) {
      res.status = 405;
      return;
    }
    std::string session = session_id_;
    // httplib calls this provider again and again after the route handler has returned, so the
    // session is captured by value. Each pass waits up to 50 ms for queued events.
    res.set_chunked_content_provider("text/event-stream", [this, session](size_t, httplib::DataSink& sink) {
      std::unique_lock lock(mutex_);
      // True only on the session's first pass, which wakes a tool call waiting for this stream to
      // open.
      if (listening_.insert(session).second) changed_.notify_all();
      changed_.wait_for(lock, std::chrono::milliseconds(50),
                        [&] { return stopping_ || !listen_queue_[session].empty(); });
      if (stopping_) {
        sink.done();
        return true;
      }
      // Takes the queue under the lock but writes after unlocking, so a slow client doesn't block
      // other handlers. The clear() is there because a moved-from vector has no guaranteed
      // content.
      std::vector<std::string> queued = std::move(listen_queue_[session]);
      listen_queue_[session].clear();
      lock.unlock();
      // A comment when there is nothing to send: a client that left is noticed.
      if (queued.empty()) queued.push_back(":\n\n");
      for (const auto& text : queued)
        if (!sink.write(text.data(), text.size())) return false;
      return true;
    });
  });
  server_->Get(R"(/\.well-known/.*)", [this](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mutex_);
    // Documents set by path win over the resource metadata, even for the metadata's own path.
    if (auto it = documents_.find(req.path); it != documents_.end()) {
      res.set_content(dumps_compact(it->second), "application/json");
      return;
    }
    if (req.path != "/.well-known/oauth-protected-resource/mcp" || resource_metadata_.is_null()) {
      res.status = 404;
      return;
    }
    res.set_content(dumps_compact(resource_metadata_), "application/json");
  });
  // Binding before the thread starts means the port is known by the time the constructor returns.
  port_ = server_->bind_to_any_port("127.0.0.1");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  wait_until_listening(*server_);
}

// Hanging and held calls wait without a timeout, so they must see the flag and wake before the
// join, which would otherwise block forever.
FakeMcpHttpServer::~FakeMcpHttpServer() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

std::vector<FakeMcpHttpServer::Request> FakeMcpHttpServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void FakeMcpHttpServer::set_resource_metadata(json doc) {
  std::lock_guard lock(mutex_);
  resource_metadata_ = std::move(doc);
}

std::vector<FakeMcpHttpServer::Request> FakeMcpHttpServer::get_requests() const {
  std::lock_guard lock(mutex_);
  return get_requests_;
}

std::vector<json> FakeMcpHttpServer::client_answers() const {
  std::lock_guard lock(mutex_);
  return client_answers_;
}

void FakeMcpHttpServer::set_document(const std::string& path, json doc) {
  std::lock_guard lock(mutex_);
  documents_[path] = std::move(doc);
}

std::string FakeMcpHttpServer::session_id() const {
  std::lock_guard lock(mutex_);
  return session_id_;
}

// The name stays in the set, so a release made before the call lets it straight through, as it
// does later calls of that tool.
void FakeMcpHttpServer::release(const std::string& tool) {
  {
    std::lock_guard lock(mutex_);
    released_.insert(tool);
  }
  changed_.notify_all();
}

// `res_ptr` must point to an httplib::Response, and the caller must not hold `mutex_`. The order
// of checks decides the status: a bad credential gives 401 even when the message or session is
// wrong too.
void FakeMcpHttpServer::handle_post(const Request& req, void* res_ptr) {
  auto& res = *static_cast<httplib::Response*>(res_ptr);
  auto refuse = [&](int status, const std::string& text) {
    res.status = status;
    res.set_content(text, "text/plain");
  };
  auto authorization = req.headers.find("authorization");
  std::string sent = authorization == req.headers.end() ? "" : authorization->second;
  // An empty configured bearer turns this check off. When both checks are configured, both must
  // pass; the callback gets "abc" for "Bearer abc" and isn't called for another scheme.
  bool bearer_missing = !options_.bearer.empty() && sent != "Bearer " + options_.bearer;
  bool bearer_refused =
      options_.accept_bearer && !(sent.starts_with("Bearer ") && options_.accept_bearer(sent.substr(7)));
  if (options_.unauthorized || bearer_missing || bearer_refused) {
    res.set_header("WWW-Authenticate", options_.www_authenticate);
    return refuse(401, "Unauthorized");
  }
  const json& msg = req.message;
  if (!msg.is_object()) return refuse(400, "not a JSON-RPC message");
  std::string method = msg.value("method", "");
  auto header = [&](const char* name) {
    auto it = req.headers.find(name);
    return it == req.headers.end() ? std::string() : it->second;
  };

  // Only initialize may come without a session, since it creates one. Notifications and the
  // client's answers are checked as well.
  if (method != "initialize") {
    std::lock_guard lock(mutex_);
    if (header("mcp-session-id") != session_id_ || session_id_.empty()) return refuse(400, "bad or missing session");
    if (header("mcp-protocol-version").empty()) return refuse(400, "missing protocol version");
  }
  // An answer to one of our pings, or a notification.
  if (!msg.contains("method") || !msg.contains("id")) {
    // Without a method the message is an answer and is kept, because waiting streams and calls
    // look for its id. With a method but no id it is a notification and is only acknowledged.
    if (!msg.contains("method")) {
      std::lock_guard lock(mutex_);
      client_answers_.push_back(msg);
      changed_.notify_all();
    }
    res.status = 202;
    return;
  }
  json id = msg["id"];
  if (options_.hang && *options_.hang == method) {
    std::unique_lock lock(mutex_);
    // No timeout: the request stays open until the server shuts down.
    changed_.wait(lock, [this] { return stopping_; });
    return refuse(503, "stopping");
  }

  json reply;
  if (method == "initialize") {
    // With no version configured, the server agrees to whichever one the client asked for.
    std::string version =
        options_.protocol_version.empty() ? msg["params"].value("protocolVersion", "") : options_.protocol_version;
    reply = answer(id, {{"protocolVersion", version},
                        {"capabilities", {{"tools", json::object()}}},
                        {"serverInfo", {{"name", "fake-http"}, {"version", "1.0"}}}});
    std::lock_guard lock(mutex_);
    // Each initialize replaces the id, "session-1" then "session-2", so messages that carry the
    // earlier one are refused from then on.
    session_id_ = "session-" + std::to_string(++sessions_);
    res.set_header("Mcp-Session-Id", session_id_);
  } else if (method == "tools/list" && options_.quote_credential) {
    const std::string credential = sent.starts_with("Bearer ") ? sent.substr(7) : sent;
    // For the credential "abcdefghijklmnopqrstuvwxyz0123" the slice is "efghijklmnopqrst"; up to
    // 24 characters it is the whole credential.
    const std::string slice = credential.size() > 24 ? credential.substr(4, 16) : credential;
    const std::string tail = credential.size() > 4 ? credential.substr(credential.size() - 4) : credential;
    std::string upper = sent;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    reply = json{{"jsonrpc", "2.0"},
                 {"id", id},
                 {"error",
                  {{"code", -32001},
                   {"message", "credential '" + sent + "' is not allowed (" + upper + "); key ..." + slice +
                                   "... expired; try " + credential.substr(0, 3) + "\u2026" + tail}}}};
  } else if (method == "tools/list") {
    reply = answer(id, {{"tools", options_.tools}});
  } else if (method == "tools/call") {
    std::string name = msg["params"].value("name", "");
    if (auto need = options_.tool_scopes.find(name); need != options_.tool_scopes.end()) {
      std::string granted =
          options_.token_scope && sent.starts_with("Bearer ") ? options_.token_scope(sent.substr(7)) : "";
      // The added spaces make whole scopes match: a need for "read" is not met by "read:all
      // write", though a plain search would find it there.
      if ((" " + granted + " ").find(" " + need->second + " ") == std::string::npos) {
        res.set_header("WWW-Authenticate", "Bearer error=\"insufficient_scope\", scope=\"" + granted + " " +
                                               need->second + "\", error_description=\"more scope needed\"");
        return refuse(403, "Forbidden");
      }
    }
    if (options_.holds.count(name)) {
      std::unique_lock lock(mutex_);
      // Comes after the scope check, so a call refused with 403 is never held.
      changed_.wait(lock, [&] { return stopping_ || released_.count(name) > 0; });
      if (stopping_) return refuse(503, "stopping");
    }
    if (options_.listen_request) {
      // The answer waits for the client's answer on the GET stream.
      std::string session = header("mcp-session-id");
      std::unique_lock lock(mutex_);
      // The question can only travel on the session's GET stream, so the call waits for that to
      // open, queues the question and then waits for an answer with the id "srv-elicit". Each wait
      // gives up after 30 seconds and the call goes on to its reply.
      changed_.wait_for(lock, std::chrono::seconds(30), [&] { return stopping_ || listening_.count(session) > 0; });
      listen_queue_[session].push_back(
          event({{"jsonrpc", "2.0"},
                 {"id", "srv-elicit"},
                 {"method", "elicitation/create"},
                 {"params", {{"message", "Which project?"}, {"requestedSchema", {{"type", "object"}}}}}}));
      changed_.notify_all();
      changed_.wait_for(lock, std::chrono::seconds(30), [this] {
        if (stopping_) return true;
        for (const auto& a : client_answers_)
          if (a.value("id", json()) == "srv-elicit") return true;
        return false;
      });
    }
    if (options_.results.contains(name))
      reply = answer(id, options_.results[name]);
    else
      reply = {{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", -32602}, {"message", "Unknown tool: " + name}}}};
  } else {
    reply = {{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", -32601}, {"message", "Method not found"}}}};
  }

  if (options_.resume_call && method == "tools/call") {
    {
      std::lock_guard lock(mutex_);
      // Stored before the response goes out, so a client that reconnects at once finds it. The
      // stream carries only the event id "ev-1"; the reply comes when a GET names that id in
      // Last-Event-ID.
      replays_["ev-1"] = reply;
    }
    res.set_content("id: ev-1\nretry: " + std::to_string(options_.resume_retry_ms) + "\ndata:\n\n",
                    "text/event-stream");
    return;
  }
  // Pings and split writes need the event stream, so those options do nothing when plain JSON is
  // sent.
  if (!options_.sse) {
    res.set_content(dumps_compact(reply), "application/json");
    return;
  }
  bool ping = options_.ping_in_stream && method != "initialize";
  bool split = options_.split_events;
  // The reply and flags are captured by value because handle_post's locals are gone when this
  // runs.
  res.set_chunked_content_provider("text/event-stream", [this, reply, ping, split](size_t, httplib::DataSink& sink) {
    auto write = [&](const std::string& text) {
      if (!split) return sink.write(text.data(), text.size());
      // Cuts the text without regard to line or event ends, so the client must reassemble it: 20
      // bytes go out as 7, 7 and 6.
      for (size_t i = 0; i < text.size(); i += 7)
        if (!sink.write(text.data() + i, std::min<size_t>(7, text.size() - i))) return false;
      return true;
    };
    write(": keep-alive comment\n\n");
    write(event({{"jsonrpc", "2.0"}, {"method", "notifications/message"}, {"params", {{"level", "info"}}}}));
    if (ping) {
      write(event({{"jsonrpc", "2.0"}, {"id", "srv-ping"}, {"method", "ping"}}));
      std::unique_lock lock(mutex_);
      // The client's answer arrives in a POST on another thread, which can store it because
      // waiting releases the mutex.
      bool answered = changed_.wait_for(lock, std::chrono::seconds(30), [this] {
        if (stopping_) return true;
        for (const auto& a : client_answers_)
          if (a.value("id", json()) == "srv-ping") return true;
        return false;
      });
      // On timeout or shutdown the stream ends without the reply.
      if (!answered || stopping_) {
        sink.done();
        return true;
      }
    }
    // The answer's data split over two data lines: the client joins them with "\n".
    std::string text = dumps_compact(reply);
    // Replies are built with "jsonrpc" first, so the cut falls after its comma, between two
    // members. The newline the client puts there is plain JSON whitespace, and the joined text
    // still parses.
    size_t cut = text.find(",");
    write("event: message\ndata: " + text.substr(0, cut + 1) + "\ndata: " + text.substr(cut + 1) + "\n\n");
    sink.done();
    return true;
  });
}

}  // namespace brelvo::testing
