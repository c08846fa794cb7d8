// A tool server on streamable HTTP at 127.0.0.1 (a port the system picks), speaking JSON-RPC over
// POST with JSON or event-stream answers. It issues a session id on initialize and refuses later
// requests without it or without the protocol version header; it can send a ping inside a stream
// and wait for the client's answer, refuse everything with 401, or never answer. It records every
// request. Safe to use from the test thread while its own threads answer.
#pragma once

#include "common/json_text.h"

#include <condition_variable>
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
  std::vector<Request> requests() const;
  // Served at GET /.well-known/oauth-protected-resource/mcp (404 while null).
  void set_resource_metadata(json doc);
  // The session id issued by the last initialize ("" before).
  std::string session_id() const;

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
};

}  // namespace brelvo::testing
