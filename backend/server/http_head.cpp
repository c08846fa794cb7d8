/*
 * Parses the head of an HTTP/1.x request from the bytes received so far and reports it as
 * incomplete, refused with a status, or parsed, with the place and length of its body. The search
 * for the empty line comes first, then the checks of size, request line, headers and body length,
 * and the first failure ends the work. No state is kept between calls: the caller passes the
 * buffer again from its start, along with how much of it was already searched. The body itself is
 * not read here.
 */
#include "server/http_head.h"

#include "common/text.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <optional>

namespace brelvo {
namespace {

constexpr auto npos = std::string_view::npos;

constexpr const char* kMethods[] = {"GET", "HEAD", "POST", "PUT", "PATCH", "DELETE", "OPTIONS"};

// Takes an unsigned char because isalnum is undefined for negative values. strchr also finds the
// terminating NUL, so a NUL passes here; `check_request_line` must therefore run before the header
// names are checked.
bool is_token_char(unsigned char c) {
  return std::isalnum(c) || std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

// Splits before decoding, so an encoded "%26" or "%3D" stays part of its key or value instead of
// acting as a separator. "a=1&&b" gives "a" with "1" and "b" with an empty value; the empty pair
// is skipped.
void split_target(const std::string& target, Request& req) {
  auto q = target.find('?');
  req.path = percent_decode(std::string_view(target).substr(0, q), false);
  if (q == std::string::npos) return;
  std::string_view rest = std::string_view(target).substr(q + 1);
  while (!rest.empty()) {
    auto amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    rest = amp == npos ? std::string_view() : rest.substr(amp + 1);
    if (pair.empty()) continue;
    auto eq = pair.find('=');
    std::string key = percent_decode(pair.substr(0, eq), true);
    std::string value = eq == npos ? std::string() : percent_decode(pair.substr(eq + 1), true);
    req.query.emplace(std::move(key), std::move(value));
  }
}

std::string trim_blanks(std::string_view v, bool trailing) {
  std::size_t b = 0, e = v.size();
  while (b < e && (v[b] == ' ' || v[b] == '\t')) ++b;
  while (trailing && e > b && (v[e - 1] == ' ' || v[e - 1] == '\t')) --e;
  return std::string(v.substr(b, e - b));
}

std::string target_too_long(const HeadLimits& limits) {
  return "request target longer than " + std::to_string(limits.max_target) + " bytes";
}

std::string head_too_large(const HeadLimits& limits) {
  return "request head larger than " + std::to_string(limits.max_head) + " bytes";
}

struct HeadEnd {
  std::size_t end;         // the head is received[0, end)
  std::size_t body_start;  // just past the empty line
};

// Accepts an empty line ended by LF or CRLF. In "GET / HTTP/1.1\r\n\r\n" the match comes at index
// 17, giving end 15 and body_start 18, so the head still holds the CR of its last line. Each
// newline is compared with the bytes before it, so a search can resume at `from` even when the
// ending is spread over two reads.
std::optional<HeadEnd> find_head_end(std::string_view received, std::size_t from) {
  for (std::size_t i = from; i < received.size(); ++i) {
    if (received[i] != '\n') continue;
    if (i >= 1 && received[i - 1] == '\n') return HeadEnd{i - 1, i + 1};
    if (i >= 2 && received[i - 1] == '\r' && received[i - 2] == '\n') return HeadEnd{i - 2, i + 1};
  }
  return std::nullopt;
}

// A head still growing is refused as soon as it can no longer fit.
HeadResult incomplete_head(std::string_view received, const HeadLimits& limits) {
  // Without a newline, everything received belongs to the request line. The target shares that
  // line with the method and version, so 32 bytes more than its own limit are let through here.
  if (received.find('\n') == npos && received.size() > limits.max_target + 32)
    return HeadRefusal{414, target_too_long(limits), "", ""};
  if (received.size() > limits.max_head) return HeadRefusal{431, head_too_large(limits), "", ""};
  return HeadIncomplete{};
}

struct RequestLine {
  std::string method;
  std::string target;
  std::string path;  // the target up to its query, not decoded
  // A view into the receive buffer, valid only as long as that buffer is unchanged.
  std::string_view version;
  bool well_formed = false;  // three parts split by single blanks, none empty
};

// Fills in what it can even from a malformed line, so that the refusal can still name the method
// and path. "GET /a b HTTP/1.1" has a third blank and is not well formed. When the second blank is
// absent, the target runs to the end of the line.
RequestLine split_request_line(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  auto sp1 = line.find(' ');
  auto sp2 = sp1 == npos ? sp1 : line.find(' ', sp1 + 1);
  RequestLine out;
  out.method = std::string(line.substr(0, sp1));
  out.target = sp1 == npos ? std::string() : std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
  out.path = out.target.substr(0, out.target.find('?'));
  if (sp2 != npos) out.version = line.substr(sp2 + 1);
  out.well_formed =
      sp1 != npos && sp2 != npos && line.find(' ', sp2 + 1) == npos && !out.method.empty() && !out.target.empty();
  return out;
}

std::optional<HeadRefusal> check_request_line(const RequestLine& line, std::string_view head,
                                              const HeadLimits& limits) {
  auto refuse = [&](int status, std::string detail, std::string path) {
    return HeadRefusal{status, std::move(detail), line.method, std::move(path)};
  };
  // Searches the whole head, not just the first line, so the header parsing that follows never
  // meets a NUL.
  if (head.find('\0') != npos) return refuse(400, "NUL byte in the request head", line.path);
  if (!line.well_formed) return refuse(400, "malformed request line", line.path);
  if (line.version != "HTTP/1.1" && line.version != "HTTP/1.0")
    return refuse(400, "unsupported HTTP version", line.path);
  if (std::none_of(std::begin(kMethods), std::end(kMethods), [&](const char* m) { return line.method == m; }))
    return refuse(400, "unknown method " + line.method, line.path);
  // The path is left empty in this refusal, so the overlong text is not carried along.
  if (line.target.size() > limits.max_target) return refuse(414, target_too_long(limits), "");
  // Indexing is valid because a well-formed line has a non-empty target.
  if (line.target[0] != '/') return refuse(400, "malformed request target", line.path);
  return std::nullopt;
}

// A blank is no token character, so "Host : x" is refused, and so is a continuation line that
// starts with a blank.
bool header_name_ok(std::string_view line, std::size_t colon) {
  if (colon == npos || colon == 0) return false;
  for (std::size_t i = 0; i < colon; ++i)
    if (!is_token_char(static_cast<unsigned char>(line[i]))) return false;
  return true;
}

// The header lines into `req` (the first of a repeated name wins), and the Content-Length as
// sent, when there is one.
std::optional<HeadRefusal> read_headers(std::string_view rest, Request& req,
                                        std::optional<std::string>& content_length) {
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == npos ? std::string_view() : rest.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    auto colon = line.find(':');
    if (!header_name_ok(line, colon)) return HeadRefusal{400, "malformed header line", req.method, req.path};
    std::string name = ascii_lower(std::string(line.substr(0, colon)));
    // The token is compared exactly as sent, trailing blanks included.
    std::string value = trim_blanks(line.substr(colon + 1), name != "authorization");
    if (name == "content-length") {
      // Repeating the same length is accepted; two different ones would leave the end of the body
      // ambiguous.
      if (content_length && *content_length != value)
        return HeadRefusal{400, "conflicting Content-Length headers", req.method, req.path};
      content_length = value;
    }
    req.headers.emplace(std::move(name), std::move(value));
  }
  return std::nullopt;
}

// The body's length, or why the head is refused: a chunked body, or no length where a body is
// expected, is 411; a length beyond the limit is 413.
std::variant<std::size_t, HeadRefusal> body_length(const Request& req, const std::optional<std::string>& content_length,
                                                   const HeadLimits& limits) {
  auto refuse = [&](int status, std::string detail) {
    return HeadRefusal{status, std::move(detail), req.method, req.path};
  };
  // Tested before the length, so a request that sends both headers is refused too.
  if (req.headers.count("transfer-encoding"))
    return refuse(411, "send the body with a Content-Length; chunked bodies are not accepted");
  std::size_t length = 0;
  if (content_length) {
    // Eighteen digits fit into 64 bits, so stoull cannot overflow. The digit test also stops signs
    // such as "+5" or "-1", which stoull would take.
    bool digits = !content_length->empty() && content_length->size() <= 18;
    for (char ch : *content_length) digits = digits && ch >= '0' && ch <= '9';
    if (!digits) return refuse(400, "malformed Content-Length");
    length = std::stoull(*content_length);
  } else if (req.method == "POST" || req.method == "PUT" || req.method == "PATCH") {
    return refuse(411, "a Content-Length header is required");
  }
  // The shift by 20 divides by 1048576, so a limit of 10485760 bytes reads as 10 MiB. Other
  // methods without a length arrive here with 0.
  if (length > limits.max_body)
    return refuse(413, "request body larger than " + std::to_string(limits.max_body >> 20) + " MiB");
  return length;
}

}  // namespace

// `scanned` must not go past bytes that were never searched, or the end of the head could be
// missed. A parsed result says nothing about whether the body has arrived.
HeadResult parse_head(std::string_view received, const HeadLimits& limits, std::size_t scanned) {
  auto end = find_head_end(received, scanned);
  if (!end) return incomplete_head(received, limits);
  // A head that arrived whole in one read is held to the same limit as one still growing.
  if (end->end > limits.max_head) return HeadRefusal{431, head_too_large(limits), "", ""};
  std::string_view head = received.substr(0, end->end);
  auto line_end = head.find('\n');
  RequestLine line = split_request_line(head.substr(0, line_end));
  if (auto refusal = check_request_line(line, head, limits)) return std::move(*refusal);

  ParsedHead out;
  out.request.method = line.method;
  // Decoding waits until the request line has passed its checks. From here on, refusals carry the
  // decoded path.
  split_target(line.target, out.request);
  std::optional<std::string> content_length;
  std::string_view rest = line_end == npos ? std::string_view() : head.substr(line_end + 1);
  if (auto refusal = read_headers(rest, out.request, content_length)) return std::move(*refusal);
  auto length = body_length(out.request, content_length, limits);
  if (auto* refusal = std::get_if<HeadRefusal>(&length)) return std::move(*refusal);

  std::string connection = ascii_lower(out.request.header("connection"));
  // HTTP/1.1 keeps the connection open unless told "close", HTTP/1.0 closes it unless told
  // "keep-alive". The header was lower-cased, so its spelling does not matter.
  out.keep_alive = line.version == "HTTP/1.1" ? connection != "close" : connection == "keep-alive";
  out.head_only = line.method == "HEAD";
  out.body_start = end->body_start;
  out.body_length = std::get<std::size_t>(length);
  return out;
}

}  // namespace brelvo
