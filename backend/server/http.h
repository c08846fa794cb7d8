// HTTP conventions of the backend on top of its own transport (http_server.h): the route
// table (first registered wins, `{param}` segments, 404/405), bearer-token check, cross-origin
// rules, typed body and query validation answering 422, `{"detail": ...}` errors and the
// failure-logging layer. A Router is filled at start and read-only while serving.
#pragma once

#include "common/json_text.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace brelvo {

class DiagLog;
class InFlightRequests;

// Whether the peer of a running request has closed its connection: told by the transport, so
// that a handler that waits (a long poll) ends at once when its page is gone. Safe from any
// thread.
class PeerGone {
 public:
  bool gone() const;
  // `wake` runs once the peer is gone, at once when it already is; an empty one clears it, and
  // after that call returns no earlier one runs any more.
  void on_gone(std::function<void()> wake);
  // The transport's side.
  void mark_gone();

 private:
  mutable std::mutex mutex_;
  bool gone_ = false;
  std::function<void()> wake_;
};

// The lane of a complete request in the transport (http_server.h): which workers may run it.
enum class Lane { general, read, quick };

struct Request {
  std::string method;
  std::string path;  // without the query
  std::multimap<std::string, std::string> query;
  std::map<std::string, std::string> headers;  // names lower-cased; Authorization exactly as sent
  std::string body;
  std::map<std::string, std::string> path_params;
  // Set by the transport for requests that wait (see HttpServer's lanes); null for the others.
  std::shared_ptr<PeerGone> peer;

  std::string header(const std::string& lower_name) const;
  const std::string& param(const std::string& name) const { return path_params.at(name); }
  std::optional<std::string> query_value(const std::string& name) const;
};

struct Response {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;

  static Response json_body(const json& value, int status = 200);
  static Response detail(int status, const std::string& message);
};

// Thrown by handlers for a refusal with a status and a `detail` text.
struct HttpError : std::runtime_error {
  int status;
  HttpError(int status, const std::string& detail) : std::runtime_error(detail), status(status) {}
};

// Thrown by validation: 422 with a `detail` list of {loc, msg, type}.
struct ValidationError : std::runtime_error {
  json entries;
  explicit ValidationError(json entries) : std::runtime_error("validation failed"), entries(std::move(entries)) {}
};

// Reads typed fields of a JSON object (the body, or the query parameters), collecting every
// problem; `finish` throws ValidationError when there was any.
class FieldsReader {
 public:
  // Parses the request body as a JSON object; a body that is not JSON, or not an object, is a
  // problem at location ["body"]. An empty body counts as an empty object when `allow_empty`.
  static FieldsReader body(const Request& req, bool allow_empty = false);
  // Query parameters as texts, converted on demand.
  static FieldsReader query(const Request& req);
  // An object inside the body (for list entries), with its own location prefix.
  FieldsReader(json object, json loc_prefix, bool from_query = false);

  std::string required_string(const std::string& name);
  std::optional<std::string> optional_string(const std::string& name);
  std::string string_or(const std::string& name, const std::string& fallback);
  std::optional<std::int64_t> optional_int(const std::string& name);
  std::int64_t int_or(const std::string& name, std::int64_t fallback);
  std::optional<double> optional_number(const std::string& name);
  double number_or(const std::string& name, double fallback);
  std::optional<bool> optional_bool(const std::string& name);
  bool bool_or(const std::string& name, bool fallback);
  std::optional<json> optional_object(const std::string& name);
  std::optional<json> optional_array(const std::string& name);
  std::optional<std::vector<std::string>> optional_string_list(const std::string& name);
  // Any JSON value, unchecked; nullopt when absent.
  std::optional<json> raw(const std::string& name) const;
  bool has(const std::string& name) const;

  void add_problem(const std::string& name, const std::string& msg, const std::string& type);
  const json& problems() const { return problems_; }
  void finish() const;
  const json& object() const { return obj_; }

 private:
  const json* find(const std::string& name) const;
  json obj_;
  json loc_prefix_;
  bool from_query_ = false;
  json problems_ = json::array();
};

// Arrays and objects nested deeper than this in a body are refused while parsing.
constexpr std::size_t kMaxBodyDepth = 64;

// The request body as a JSON value of any shape; throws ValidationError when it is not JSON or
// nests deeper than kMaxBodyDepth.
json parse_body(const Request& req);

// Maps the typed failures of the areas to statuses, in one table filled at start and read-only
// while serving. Routes let such failures through instead of catching them; a failure that no
// rule claims answers 500 "internal error" and is logged with its stack.
class ErrorMap {
 public:
  // Failures of type `E` (or derived from it) answer `status`, with `detail(e)` as the detail
  // when given, else the failure's own text. Rules are tried in the order added, so a derived
  // type must be added before its base.
  template <class E>
  void add(int status, std::function<std::string(const E&)> detail = {}) {
    rules_.push_back([status, detail = std::move(detail)](const std::exception& e) -> std::optional<Response> {
      const auto* typed = dynamic_cast<const E*>(&e);
      if (!typed) return std::nullopt;
      return Response::detail(status, detail ? detail(*typed) : std::string(typed->what()));
    });
  }

  // Failures of type `E` that carry their own status: `status(e)`, with the failure's own text.
  template <class E>
  void add_carrying(std::function<int(const E&)> status) {
    rules_.push_back([status = std::move(status)](const std::exception& e) -> std::optional<Response> {
      const auto* typed = dynamic_cast<const E*>(&e);
      if (!typed) return std::nullopt;
      return Response::detail(status(*typed), std::string(typed->what()));
    });
  }

  // The answer of the first rule that claims `e`, or nullopt.
  std::optional<Response> answer(const std::exception& e) const;

 private:
  std::vector<std::function<std::optional<Response>(const std::exception&)>> rules_;
};

// The small HTML page a browser shows on its return from a sign-in: `title` as title and
// heading, `message` as the paragraph, both escaped.
Response sign_in_result_page(int status, const std::string& title, const std::string& message);

// The backend's table: every area's typed failures and their statuses (error_statuses.cpp).
void register_error_statuses(ErrorMap& errors);

// The code a background job's failure carries: the status of an HttpError, of a refusal or of a
// failed model call; nullopt for the others (error_statuses.cpp).
std::optional<int> job_failure_status(const std::exception& e);

using Handler = std::function<Response(const Request&)>;

struct Route {
  std::string method;
  std::string pattern;  // "/tasks/{task_id}"
  bool guarded = true;
  Handler handler;
  std::vector<std::string> segments;
};

// Logs the requests refused before any handler ran (unknown path, bad token, malformed head) as
// `request_failed` lines, at most `per_second` of them in each second of `now`; the rest are
// counted and the count is logged once, as `requests_refused_suppressed`, when the next second
// begins. A flood of refusals from a hostile local process thus cannot fill the disk. Safe from
// any thread.
class RefusalLog {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  explicit RefusalLog(DiagLog* diag, Clock now = std::chrono::steady_clock::now, int per_second = 10);
  // `fields` of one `request_failed` line; its `path` is cut to 200 characters.
  void log(json fields);

 private:
  DiagLog* diag_;
  Clock now_;
  int per_second_;
  std::mutex mutex_;
  std::optional<std::chrono::steady_clock::time_point> window_;
  int in_window_ = 0;
  std::int64_t suppressed_ = 0;
};

// A request path as logged: at most 200 characters (a cut-off is marked by "…").
std::string logged_path(const std::string& path);

struct PipelineOptions {
  std::string token;
  std::vector<std::string> allowed_origins;
  DiagLog* diag = nullptr;
  RefusalLog* refusals = nullptr;         // when absent, refusals are logged unlimited on `diag`
  InFlightRequests* in_flight = nullptr;  // counts the handlers running, when given
};

class Router {
 public:
  void add(const std::string& method, const std::string& pattern, Handler handler, bool guarded = true);
  void get(const std::string& p, Handler h, bool guarded = true) { add("GET", p, std::move(h), guarded); }
  void post(const std::string& p, Handler h, bool guarded = true) { add("POST", p, std::move(h), guarded); }
  void put(const std::string& p, Handler h, bool guarded = true) { add("PUT", p, std::move(h), guarded); }
  void patch(const std::string& p, Handler h, bool guarded = true) { add("PATCH", p, std::move(h), guarded); }
  void del(const std::string& p, Handler h, bool guarded = true) { add("DELETE", p, std::move(h), guarded); }

  const std::vector<Route>& routes() const { return routes_; }

  ErrorMap errors;

  // Runs the whole pipeline for one request: failure logging, cross-origin rules, routing,
  // token check, the handler, and the answer of unexpected failures.
  Response handle(Request req, const PipelineOptions& options) const;

  // The answer of a request whose head alone decides it (unknown path 404, method 405, missing
  // or wrong token 401), logged like `handle` logs it; nullopt when the body is needed. Lets the
  // transport refuse before reading a body.
  std::optional<Response> answer_from_head(const Request& head, const PipelineOptions& options) const;

 private:
  struct Found {
    const Route* route = nullptr;
    std::map<std::string, std::string> params;
    std::optional<Response> refusal;
  };
  Found find(const Request& req, const PipelineOptions& options) const;
  Response finish(const Request& req, Response res, bool origin_allowed, bool unhandled,
                  std::chrono::steady_clock::time_point started, const PipelineOptions& options,
                  const std::string& cause = {}, bool refused = false) const;
  std::vector<Route> routes_;
};

// One entry of an area's route table: a named handler taking the area's service. Each routes
// file lists its handlers in a table for `add_routes` instead of wrapping each in a lambda.
template <class Service>
struct ServiceRoute {
  const char* method;
  const char* pattern;
  Response (*handler)(Service&, const Request&);
  bool guarded = true;
};

// Adds the table's routes in its order, each calling its handler with `svc`, which must outlive
// the router.
template <class Service>
void add_routes(Router& router, Service& svc, std::initializer_list<ServiceRoute<Service>> table) {
  for (const auto& r : table)
    router.add(
        r.method, r.pattern, [&svc, handler = r.handler](const Request& req) { return handler(svc, req); }, r.guarded);
}

// "Bearer {token}" compared in constant time.
bool authorized(const std::string& authorization_header, const std::string& token);

// Text of the current stack, for `unhandled_exception` lines.
std::string current_stack_text();

}  // namespace brelvo
