// A tool server on streamable HTTP at 127.0.0.1 (a port the system picks), speaking JSON-RPC over
// POST with JSON or event-stream answers. It issues a session id on initialize and refuses later
// requests without it or without the protocol version header; it can send a ping inside a stream
// and wait for the client's answer, refuse everything with 401, or never answer. It records every
// request. It can also end a tools/call stream after an event id and replay the answer on a GET
// with Last-Event-ID, keep the optional GET stream and send a request of its own there, refuse
// tools with 403 insufficient_scope, and hold a tool's calls until released. Safe to use from the
// test thread while its own threads answer.
#pragma once

#include "common/json_text.h"

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
}

namespace brelvo::testing {

class FakeMcpHttpServer {
 public:
  struct Options {
    bool sse = false;             // answer requests with an event stream
    bool ping_in_stream = false;  // (sse) ping the client and await its answer before answering
    bool split_events = false;    // (sse) send each event in small pieces
    bool unauthorized = false;    // every request gets 401
    std::string bearer;           // when set, requests without "Authorization: Bearer <it>" get 401
    // When set, requests whose bearer token it refuses get 401 with `www_authenticate`.
    std::function<bool(const std::string& token)> accept_bearer;
    std::string www_authenticate = "Bearer resource_metadata=\"http://127.0.0.1/.well-known\"";
    std::optional<std::string> hang;  // a method that is never answered
    std::string protocol_version;     // answered by initialize; "" echoes the client's offer
    json tools = json::array();       // the tools/list answer's "tools"
    json results = json::object();    // tool name to tools/call result
    // tools/call answers a stream of "id: ev-1", "retry: <resume_retry_ms>" and empty data, then
    // closes; a GET with Last-Event-ID ev-1 replays the answer.
    bool resume_call = false;
    int resume_retry_ms = 500;
    // GET opens the server's stream (405 without); tools/call then sends elicitation/create on it
    // and answers only once the client's answer to that came.
    bool listen_request = false;
    // tool name to the scope it needs: a token whose scope lacks it gets 403 insufficient_scope.
    std::map<std::string, std::string> tool_scopes;
    std::function<std::string(const std::string& token)> token_scope;
    // Tools whose calls are answered only after release(); the client's notifications (a
    // cancellation among them) still arrive meanwhile and are recorded as requests.
    std::set<std::string> holds;
    // tools/list answers a JSON-RPC error that quotes the request's Authorization header: whole,
    // upper-cased, a middle slice of its credential and the credential cut short.
    bool quote_credential = false;
  };

  struct Request {
    std::string method;                          // HTTP method
    std::map<std::string, std::string> headers;  // names lower-cased
    std::string body;
    json message;  // the body parsed (null when none)
  };

  explicit FakeMcpHttpServer(Options options);
  ~FakeMcpHttpServer();
  FakeMcpHttpServer(const FakeMcpHttpServer&) = delete;
  FakeMcpHttpServer& operator=(const FakeMcpHttpServer&) = delete;

  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/mcp"; }
  std::vector<Request> requests() const;  // POST and DELETE
  std::vector<Request> get_requests() const;
  // The client's answers to the server's own requests.
  std::vector<json> client_answers() const;
  // Served as JSON at GET `path` (e.g. "/.well-known/oauth-authorization-server").
  void set_document(const std::string& path, json doc);
  // Served at GET /.well-known/oauth-protected-resource/mcp (404 while null).
  void set_resource_metadata(json doc);
  // The session id issued by the last initialize ("" before).
  std::string session_id() const;
  // Lets the held calls of `tool`, and later ones, be answered.
  void release(const std::string& tool);

 private:
  void handle_post(const Request& req, void* res);

  Options options_;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool stopping_ = false;
  int sessions_ = 0;
  std::string session_id_;
  std::vector<Request> requests_;
  json resource_metadata_;
  std::vector<json> client_answers_;  // answers to our pings
  std::vector<Request> get_requests_;
  std::map<std::string, json> documents_;
  std::map<std::string, json> replays_;                           // event id to the answer a GET replays
  std::map<std::string, std::vector<std::string>> listen_queue_;  // session to events for its GET stream
  std::set<std::string> listening_;                               // sessions whose GET stream is open
  std::set<std::string> released_;                                // held tools now answered
};

}  // namespace brelvo::testing
