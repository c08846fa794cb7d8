/*
 * Turns one parsed request into one response. A Router walks its route table, checks the bearer
 * token, runs the handler and passes the result through a common last step that adds cross-origin
 * headers and logs failures. Handlers report trouble by throwing, and the layer around them turns
 * exceptions into statuses, asking the ErrorMap about types it does not know itself. FieldsReader
 * helps handlers by reading typed fields and gathering problems until `finish` throws them
 * together. The route and error tables must be complete before serving starts, since they are read
 * without a lock.
 */
#include "server/http.h"
#include "server/in_flight.h"

#include "common/ids.h"
#include "common/text.h"
#include "diagnostics/diag_log.h"

#include <execinfo.h>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <sstream>
#include <typeinfo>
#include <utility>

namespace brelvo {
namespace {

// Sanitizes first, so that invalid UTF-8 does not reach the page. Each input character is looked
// at once, so an inserted entity is not escaped again: "a<b" becomes "a&lt;b".
std::string html_escape(const std::string& text) {
  std::string out;
  for (char c : utf8_sanitize(text)) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string sign_in_page_html(const std::string& title, const std::string& message) {
  std::string t = html_escape(title);
  return "<!doctype html>\n<html><head><meta charset=\"utf-8\"><title>" + t +
         "</title></head>\n<body style=\"margin:0;min-height:100vh;display:flex;align-items:center;"
         "justify-content:center;font-family:system-ui,sans-serif;background:#16181d;color:#e8e9ec\">\n"
         "<div style=\"text-align:center\"><h1>" +
         t + "</h1><p>" + html_escape(message) + "</p></div>\n</body></html>\n";
}

}  // namespace
namespace {

// Starts at index 1 because a path begins with a slash, and runs one step past the end so that the
// last segment is stored too. "/tasks/42" gives "tasks" and "42", "/tasks/" gives "tasks" and an
// empty segment, "/" gives one empty segment, and an empty path gives none. `add` and `find` both
// split this way, so patterns and paths compare segment by segment.
std::vector<std::string> split_path(const std::string& path) {
  std::vector<std::string> out;
  std::string cur;
  for (size_t i = 1; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/') {
      out.push_back(cur);
      cur.clear();
    } else {
      cur += path[i];
    }
  }
  return out;
}

// Captures are gathered in a local map and handed over only on a full match, so a route that fails
// halfway leaves the caller's map untouched.
bool match(const Route& r, const std::vector<std::string>& segs, std::map<std::string, std::string>* params) {
  if (r.segments.size() != segs.size()) return false;
  std::map<std::string, std::string> found;
  for (size_t i = 0; i < segs.size(); ++i) {
    const std::string& p = r.segments[i];
    // The size test leaves "{}" as literal text, since it has no name to store a value under. For
    // "{task_id}" the substr drops both braces.
    if (p.size() > 2 && p.front() == '{' && p.back() == '}') {
      // An empty segment does not satisfy a parameter: "/tasks/" does not match
      // "/tasks/{task_id}".
      if (segs[i].empty()) return false;
      found[p.substr(1, p.size() - 2)] = segs[i];
    } else if (p != segs[i]) {
      return false;
    }
  }
  if (params) *params = std::move(found);
  return true;
}

// strtod stops at the first character it cannot use, so the text counts as a number only when
// `end` reaches its end: "12abc" is refused. The finite test turns away "inf", "nan" and overflows
// such as "1e999".
std::optional<double> number_from_text(const std::string& s) {
  std::string t = trim(s);
  if (t.empty()) return std::nullopt;
  char* end = nullptr;
  double v = std::strtod(t.c_str(), &end);
  if (end != t.c_str() + t.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

}  // namespace

bool PeerGone::gone() const {
  std::lock_guard lock(mutex_);
  return gone_;
}

// Storing the callback and testing `gone_` under one lock leaves no gap in which `mark_gone` could
// miss it. The callback runs with the mutex held, here and in `mark_gone`, so replacing or
// clearing it waits for a running call to end. For the same reason a callback must not call into
// this object, or it would deadlock.
void PeerGone::on_gone(std::function<void()> wake) {
  std::lock_guard lock(mutex_);
  wake_ = std::move(wake);
  if (gone_ && wake_) wake_();
}

void PeerGone::mark_gone() {
  std::lock_guard lock(mutex_);
  // The exchange lets only the first call wake the waiter; repeated calls do nothing.
  if (std::exchange(gone_, true)) return;
  if (wake_) wake_();
}

std::string Request::header(const std::string& lower_name) const {
  auto it = headers.find(lower_name);
  return it == headers.end() ? std::string() : it->second;
}

std::optional<std::string> Request::query_value(const std::string& name) const {
  auto it = query.find(name);
  if (it == query.end()) return std::nullopt;
  return it->second;
}

Response Response::json_body(const json& value, int status) {
  Response r;
  r.status = status;
  r.body = dumps(value, {.indent = -1, .ensure_ascii = false});
  return r;
}

Response Response::detail(int status, const std::string& message) {
  return json_body(json{{"detail", message}}, status);
}

// The depth failure has its own handler so that it keeps its own error type. Other parser failures
// are reduced to a fixed message, without the parser's text.
json parse_body(const Request& req) {
  try {
    return parse_json(req.body, kMaxBodyDepth);
  } catch (const JsonTooDeep&) {
    throw ValidationError(
        json::array({json{{"type", "json_too_deep"},
                          {"loc", json::array({"body"})},
                          {"msg", "JSON nested deeper than " + std::to_string(kMaxBodyDepth) + " levels"}}}));
  } catch (const std::exception&) {
    throw ValidationError(
        json::array({json{{"type", "json_invalid"}, {"loc", json::array({"body"})}, {"msg", "JSON decode error"}}}));
  }
}

// A body that is not JSON throws at once from `parse_body`, whereas JSON of another shape, such as
// "[1]", gives an empty reader that already holds a problem. The handler then reads on and sees
// absent fields, so it must call `finish` before it acts on the values.
FieldsReader FieldsReader::body(const Request& req, bool allow_empty) {
  if (allow_empty && trim(req.body).empty()) return FieldsReader(json::object(), json::array({"body"}));
  json value = parse_body(req);
  if (!value.is_object()) {
    FieldsReader r(json::object(), json::array({"body"}));
    r.problems_.push_back(json{{"type", "model_attributes_type"},
                               {"loc", json::array({"body"})},
                               {"msg", "Input should be a valid dictionary or object"}});
    return r;
  }
  return FieldsReader(std::move(value), json::array({"body"}));
}

// The multimap keeps equal names in the order they were inserted, so the first one wins: "a=1&a=2"
// reads as "1". Values are stored as JSON strings, which the number and boolean readers accept as
// well.
FieldsReader FieldsReader::query(const Request& req) {
  json obj = json::object();
  for (const auto& [k, v] : req.query)
    if (!obj.contains(k)) obj[k] = v;
  return FieldsReader(std::move(obj), json::array({"query"}), true);
}

FieldsReader::FieldsReader(json object, json loc_prefix, bool from_query)
    : obj_(std::move(object)), loc_prefix_(std::move(loc_prefix)), from_query_(from_query) {}

// An explicit null counts as absent for the typed readers, while `has` and `raw` look at the
// object directly and do see it. The returned pointer leads into `obj_`, so it must not outlive
// the reader.
const json* FieldsReader::find(const std::string& name) const {
  auto it = obj_.find(name);
  if (it == obj_.end() || it->is_null()) return nullptr;
  return &*it;
}

bool FieldsReader::has(const std::string& name) const {
  return obj_.contains(name);
}

std::optional<json> FieldsReader::raw(const std::string& name) const {
  auto it = obj_.find(name);
  if (it == obj_.end()) return std::nullopt;
  return *it;
}

// The location is the prefix plus the field name, for example ["body", "title"]. The prefix is
// copied so that it stays unchanged for the next problem.
void FieldsReader::add_problem(const std::string& name, const std::string& msg, const std::string& type) {
  json loc = loc_prefix_;
  loc.push_back(name);
  problems_.push_back(json{{"type", type}, {"loc", loc}, {"msg", msg}});
}

void FieldsReader::finish() const {
  if (!problems_.empty()) throw ValidationError(problems_);
}

// An absent or null field is noted as "missing", a field of another type as "string_type" by
// `optional_string`, so a failure gives one entry, not two. Either way an empty string comes back
// and reading can go on to the other fields.
std::string FieldsReader::required_string(const std::string& name) {
  if (!find(name)) {
    add_problem(name, "Field required", "missing");
    return {};
  }
  return optional_string(name).value_or(std::string());
}

std::optional<std::string> FieldsReader::optional_string(const std::string& name) {
  const json* v = find(name);
  if (!v) return std::nullopt;
  if (!v->is_string()) {
    add_problem(name, "Input should be a valid string", "string_type");
    return std::nullopt;
  }
  return v->get<std::string>();
}

// A value of the wrong type also yields the fallback, but its problem stays noted and makes
// `finish` throw. The other readers with a fallback work the same way.
std::string FieldsReader::string_or(const std::string& name, const std::string& fallback) {
  return optional_string(name).value_or(fallback);
}

// Accepts 3, 3.0 and "3" alike; 3.5 and "abc" become problems.
std::optional<std::int64_t> FieldsReader::optional_int(const std::string& name) {
  const json* v = find(name);
  if (!v) return std::nullopt;
  if (v->is_number_integer()) return v->get<std::int64_t>();
  std::optional<double> d;
  if (v->is_number_float()) d = v->get<double>();
  if (v->is_string()) d = number_from_text(v->get<std::string>());
  // The bound lies just below the largest 64-bit integer, about 9.223e18, because converting a
  // double outside the integer's range is undefined behaviour.
  if (d && std::floor(*d) == *d && std::fabs(*d) < 9.2e18) return static_cast<std::int64_t>(*d);
  add_problem(name, "Input should be a valid integer", "int_parsing");
  return std::nullopt;
}

std::int64_t FieldsReader::int_or(const std::string& name, std::int64_t fallback) {
  return optional_int(name).value_or(fallback);
}

std::optional<double> FieldsReader::optional_number(const std::string& name) {
  const json* v = find(name);
  if (!v) return std::nullopt;
  if (v->is_number()) return v->get<double>();
  if (v->is_string())
    if (auto d = number_from_text(v->get<std::string>())) return d;
  add_problem(name, "Input should be a valid number", "float_parsing");
  return std::nullopt;
}

double FieldsReader::number_or(const std::string& name, double fallback) {
  return optional_number(name).value_or(fallback);
}

std::optional<bool> FieldsReader::optional_bool(const std::string& name) {
  const json* v = find(name);
  if (!v) return std::nullopt;
  if (v->is_boolean()) return v->get<bool>();
  if (v->is_number_integer()) {
    auto i = v->get<std::int64_t>();
    // Other integers fall through to the problem at the end, and so does a float such as 1.0.
    if (i == 0 || i == 1) return i == 1;
  }
  if (v->is_string()) {
    std::string s = ascii_lower(trim(v->get<std::string>()));
    if (s == "true" || s == "1" || s == "yes" || s == "on" || s == "t" || s == "y") return true;
    if (s == "false" || s == "0" || s == "no" || s == "off" || s == "f" || s == "n") return false;
  }
  add_problem(name, "Input should be a valid boolean", "bool_parsing");
  return std::nullopt;
}

bool FieldsReader::bool_or(const std::string& name, bool fallback) {
  return optional_bool(name).value_or(fallback);
}

std::optional<json> FieldsReader::optional_object(const std::string& name) {
  const json* v = find(name);
  if (!v) return std::nullopt;
  if (!v->is_object()) {
    add_problem(name, "Input should be a valid dictionary", "dict_type");
    return std::nullopt;
  }
  return *v;
}

std::optional<json> FieldsReader::optional_array(const std::string& name) {
  const json* v = find(name);
  if (!v) return std::nullopt;
  if (!v->is_array()) {
    add_problem(name, "Input should be a valid list", "list_type");
    return std::nullopt;
  }
  return *v;
}

// One wrong element rejects the whole list: ["a", 1] gives nullopt and a single problem under the
// list's name. An empty list gives an empty vector, which differs from the nullopt of an absent
// field.
std::optional<std::vector<std::string>> FieldsReader::optional_string_list(const std::string& name) {
  auto arr = optional_array(name);
  if (!arr) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& e : *arr) {
    if (!e.is_string()) {
      add_problem(name, "Input should be a list of strings", "string_type");
      return std::nullopt;
    }
    out.push_back(e.get<std::string>());
  }
  return out;
}

// The pattern is split once here, so a request only has to split its own path. The order of calls
// matters: "/tasks/new" must be added before "/tasks/{task_id}", which would otherwise take its
// requests.
void Router::add(const std::string& method, const std::string& pattern, Handler handler, bool guarded) {
  Route r{method, pattern, guarded, std::move(handler), split_path(pattern)};
  routes_.push_back(std::move(r));
}

std::optional<Response> ErrorMap::answer(const std::exception& e) const {
  for (const auto& rule : rules_)
    if (auto r = rule(e)) return r;
  return std::nullopt;
}

// The header is compared whole, scheme included, so "bearer" in lower case or an extra blank is
// enough to fail.
bool authorized(const std::string& authorization_header, const std::string& token) {
  return constant_time_equals(authorization_header, "Bearer " + token);
}

std::string current_stack_text() {
  void* frames[64];
  int n = ::backtrace(frames, 64);
  char** symbols = ::backtrace_symbols(frames, n);
  std::ostringstream out;
  // Starts at 1 to leave out this function's own frame. The symbol array can be null when memory
  // runs out, and then the frames print as "?".
  for (int i = 1; i < n; ++i) out << (symbols ? symbols[i] : "?") << "\n";
  // The array and its texts are one allocation, so a single free releases both; free accepts null.
  std::free(symbols);
  return out.str();
}

namespace {

bool origin_is_allowed(const Request& req, const PipelineOptions& options) {
  std::string origin = req.header("origin");
  for (const auto& o : options.allowed_origins)
    if (o == origin) return true;
  return false;
}

bool is_preflight(const Request& req) {
  return req.method == "OPTIONS" && !req.header("origin").empty() &&
         !req.header("access-control-request-method").empty();
}

// The allowed origin is not among these headers because `finish` adds it. Max-Age lets the browser
// reuse the answer for 600 seconds.
Response preflight_answer(bool origin_allowed) {
  if (!origin_allowed) return Response::detail(400, "Disallowed CORS origin");
  Response r;
  r.status = 200;
  r.body = "OK";
  r.content_type = "text/plain; charset=utf-8";
  r.headers = {{"Access-Control-Allow-Methods", "DELETE, GET, HEAD, OPTIONS, PATCH, POST, PUT"},
               {"Access-Control-Allow-Headers", "Authorization, Content-Type"},
               {"Access-Control-Max-Age", "600"}};
  return r;
}

// How a handler failed, for the request's log line.
struct HandlerFailure {
  bool unhandled = false;  // no rule claimed it: logged on its own with its stack
  std::string cause;       // behind a mapped 5xx answer
};

void log_unhandled(const Request& req, const PipelineOptions& options, const std::string& error) {
  if (!options.diag) return;
  options.diag->error(
      "unhandled_exception",
      json{{"method", req.method}, {"path", req.path}, {"error", error}, {"stack", current_stack_text()}});
}

// The handler's answer, or the answer of its failure.
Response call_handler(const Route& route, const Request& req, const ErrorMap& errors, const PipelineOptions& options,
                      HandlerFailure& failure) {
  // HttpError and ValidationError derive from std::runtime_error, so they must be caught before
  // std::exception. Otherwise they would go to the error table and, when no rule claims them, end
  // as 500.
  try {
    return route.handler(req);
  } catch (const HttpError& e) {
    return Response::detail(e.status, e.what());
  } catch (const ValidationError& e) {
    return Response::json_body(json{{"detail", e.entries}}, 422);
  } catch (const std::exception& e) {
    if (auto mapped = errors.answer(e)) {
      // The client gets the mapped text; the exception's kind is kept for the log line, and only
      // for server-side statuses.
      if (mapped->status >= 500) failure.cause = exception_kind(e) + ": " + e.what();
      return std::move(*mapped);
    }
    failure.unhandled = true;
    log_unhandled(req, options, exception_kind(e) + ": " + e.what());
    return Response::detail(500, "internal error");
  } catch (...) {
    failure.unhandled = true;
    log_unhandled(req, options, "unknown: non-standard exception");
    return Response::detail(500, "internal error");
  }
}

// Runs the handler, counted among the requests in flight while it runs.
Response run_route(const Route& route, const Request& req, const ErrorMap& errors, const PipelineOptions& options,
                   HandlerFailure& failure) {
  // The optional keeps the entry alive until this function returns, and so for the whole run of
  // the handler.
  std::optional<InFlightRequests::Entry> running;
  if (options.in_flight) {
    auto task_id = req.path_params.find("task_id");
    // The label uses the pattern, not the path, so requests for different tasks share "GET
    // /tasks/{task_id}". The id goes along separately, empty when the route has none.
    running.emplace(options.in_flight->enter(req.method + " " + route.pattern,
                                             task_id == req.path_params.end() ? std::string() : task_id->second));
  }
  return call_handler(route, req, errors, options, failure);
}

}  // namespace

// The token is checked last, so an unknown path answers 404 and a wrong method 405 even without
// one. A 401 leaves `route` set as well, so callers must test `refusal` first. The route pointer
// leads into `routes_` and may dangle once another route is added.
Router::Found Router::find(const Request& req, const PipelineOptions& options) const {
  Found out;
  auto segs = split_path(req.path);
  bool path_known = false;
  for (const auto& r : routes_) {
    std::map<std::string, std::string> params;
    if (!match(r, segs, &params)) continue;
    path_known = true;
    // A path that fits with another method does not end the search, since a later route may share
    // the pattern. HEAD requests are also served by GET routes.
    if (r.method == req.method || (req.method == "HEAD" && r.method == "GET")) {
      out.route = &r;
      out.params = std::move(params);
      break;
    }
  }
  if (!out.route)
    out.refusal = path_known ? Response::detail(405, "Method Not Allowed") : Response::detail(404, "Not Found");
  else if (out.route->guarded && !authorized(req.header("authorization"), options.token))
    out.refusal = Response::detail(401, "unauthorized");
  return out;
}

RefusalLog::RefusalLog(DiagLog* diag, Clock now, int per_second)
    : diag_(diag), now_(std::move(now)), per_second_(per_second) {}

// With a limit of 10, 25 refusals within one second write 10 lines and count 15. The first refusal
// after that second writes the count of 15, then its own line.
void RefusalLog::log(json fields) {
  if (!diag_) return;
  if (auto path = fields.find("path"); path != fields.end() && path->is_string())
    *path = logged_path(path->get<std::string>());
  std::int64_t suppressed = 0;
  bool write = false;
  {
    std::lock_guard lock(mutex_);
    auto t = now_();
    // A window opens with a refusal, not on a clock tick, so a suppressed count waits until
    // another refusal arrives.
    if (!window_ || t - *window_ >= std::chrono::seconds(1)) {
      window_ = t;
      in_window_ = 0;
      suppressed = std::exchange(suppressed_, 0);
    }
    if (in_window_ < per_second_) {
      ++in_window_;
      write = true;
    } else {
      ++suppressed_;
    }
  }
  // Writing happens after the lock is released, so a slow log does not hold up threads that only
  // need to count.
  if (suppressed > 0) diag_->warn("requests_refused_suppressed", json{{"suppressed", suppressed}});
  if (write) diag_->warn("request_failed", fields);
}

// Cutting between code points keeps a multi-byte character whole. The lead byte tells the length:
// 0xC3 shifted right by 5 is 6, so two bytes. Cutting an already cut path again changes nothing,
// which matters because both `finish` and RefusalLog do it.
std::string logged_path(const std::string& path) {
  constexpr std::size_t kMax = 200;
  // Count code points; a stray byte that is no UTF-8 counts as one.
  std::size_t chars = 0, i = 0;
  while (i < path.size() && chars < kMax) {
    unsigned char c = static_cast<unsigned char>(path[i]);
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
    // The minimum keeps the index inside the path when its last sequence is broken off.
    i += std::min(len, path.size() - i);
    ++chars;
  }
  if (i >= path.size()) return path;
  return path.substr(0, i) + "\u2026";
}

Response Router::finish(const Request& req, Response res, bool origin_allowed, bool unhandled,
                        std::chrono::steady_clock::time_point started, const PipelineOptions& options,
                        const std::string& cause, bool refused) const {
  if (origin_allowed) {
    res.headers.emplace_back("Access-Control-Allow-Origin", req.header("origin"));
    // The answer names one origin, so caches must be told that it varies with the Origin header.
    res.headers.emplace_back("Vary", "Origin");
  }
  // Unhandled failures are left out because `log_unhandled` has already written their line.
  if (res.status >= 400 && !unhandled && options.diag) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
    json fields{{"method", req.method}, {"path", logged_path(req.path)}, {"status", res.status}, {"ms", ms}};
    if (!cause.empty()) fields["error"] = cause;
    if (refused && options.refusals)
      options.refusals->log(std::move(fields));
    else
      options.diag->warn("request_failed", fields);
  }
  return res;
}

std::optional<Response> Router::answer_from_head(const Request& head, const PipelineOptions& options) const {
  auto started = std::chrono::steady_clock::now();
  // A preflight carries no token and may fit no route, so `find` would refuse it; `handle` answers
  // it instead.
  if (is_preflight(head)) return std::nullopt;
  Found found = find(head, options);
  if (!found.refusal) return std::nullopt;
  return finish(head, std::move(*found.refusal), origin_is_allowed(head, options), false, started, options, {}, true);
}

Response Router::handle(Request req, const PipelineOptions& options) const {
  auto started = std::chrono::steady_clock::now();
  bool origin_allowed = origin_is_allowed(req, options);
  if (is_preflight(req)) return finish(req, preflight_answer(origin_allowed), origin_allowed, false, started, options);
  Found found = find(req, options);
  if (found.refusal)  // answered before any handler ran
    return finish(req, std::move(*found.refusal), origin_allowed, false, started, options, {}, true);
  // Must come before `run_route`, since handlers and the in-flight entry read the path parameters
  // from the request.
  req.path_params = std::move(found.params);
  HandlerFailure failure;
  Response res = run_route(*found.route, req, errors, options, failure);
  return finish(req, std::move(res), origin_allowed, failure.unhandled, started, options, failure.cause);
}

Response sign_in_result_page(int status, const std::string& title, const std::string& message) {
  Response res;
  res.status = status;
  res.body = sign_in_page_html(title, message);
  res.content_type = "text/html; charset=utf-8";
  return res;
}

}  // namespace brelvo
