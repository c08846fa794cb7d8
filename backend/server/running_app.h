// What the process main needs of the application: serving requests, the port it was given, and
// the start and stop steps. The process main sees the application only through this view.
#pragma once

#include "server/http.h"

#include <memory>
#include <optional>
#include <string>

namespace brelvo {

class RunningApp {
 public:
  virtual ~RunningApp() = default;

  // One request through the whole pipeline (failure logging, origins, routing, token, handler).
  virtual Response handle(Request req) const = 0;
  // The answer a request's head alone decides (a refusal before the body is read), or nullopt.
  virtual std::optional<Response> answer_from_head(const Request& head) const = 0;
  // The server's lane of a request: the health check on the quick lane, which must answer even
  // when every other worker is busy; reads on the read lane, so that writers waiting for each
  // other never hold them up; the rest (and the wait for changes) general.
  virtual Lane request_lane(const Request& req) const = 0;
  // Whether a request mostly waits rather than works (the wait for changes): the server counts
  // as quiet while only such requests run.
  virtual bool waiting_request(const Request& req) const = 0;
  // A request refused by the server before any handler (a bad head, too large a body).
  virtual void log_refused_request(const std::string& method, const std::string& path, int status,
                                   const std::string& detail) const = 0;
  // The port chosen by the process main, once it is bound.
  virtual void set_public_port(int port) = 0;
  // Stops a running recording, so its files are whole before anything else stops.
  virtual void stop_recording() = 0;
  // Answers the requests that wait for a change, and every later one at once, so that the
  // server's stop need not wait for them; tool calls over HTTP give up and are cancelled.
  virtual void release_waits() = 0;
  // Logs the requests still running when the stop's grace period ends.
  virtual void log_abandoned_requests() const = 0;
  // Run once when the server starts, and once (in order) when it stops.
  virtual void run_startup() = 0;
  virtual void run_shutdown() = 0;
};

// The application of this process, built by create_app with the given token; the stdio tool
// servers start under `keeper_program`. Throws on any failure: the process must not start.
std::unique_ptr<RunningApp> create_running_app(const std::string& token, const std::string& keeper_program);

}  // namespace brelvo
