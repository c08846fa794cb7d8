// The transport's reading of a request head without a socket: every refusal the backend makes
// from a head (status, exact detail, and the method and path its refusal log names), the order
// in which the checks win, the limits' edges, and what a good head gives.
#include "server/http_head.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brelvo {
namespace {

using namespace std::string_literals;

// The table sizes count only this filler, so the text around it has to be added to get what is
// measured: "/" + a(8191) is a target of 8192 bytes.
std::string a(std::size_t n) {
  return std::string(n, 'a');
}

// One row of the refusal table. The request is a std::string, not a char pointer, so that rows
// written with the s suffix can carry a NUL; a plain literal converted to a string would end at
// the first \0.
struct Refused {
  const char* name;
  std::string received;
  int status;
  std::string detail;
  // Empty when the refusal comes before the request line could be split, as for a head still
  // growing, and also when the whole head is over its size limit.
  std::string method;
  // What the log names depends on how far the reading got. A refusal of the request line, version,
  // method or form gives the target as it was sent; one from the header lines on gives the decoded
  // path without its query, so "/a%20b?q=1" becomes "/a b". A target refused for its length is
  // left out.
  std::string path;
};

// The texts are compared whole, so a change of wording in the parser has to be made here too. The
// sizes in them must agree with the defaults of HeadLimits, since the tables below run with
// HeadLimits{}.
const std::string kLong = "request target longer than 8192 bytes";
const std::string kLarge = "request head larger than 65536 bytes";
const std::string kNul = "NUL byte in the request head";
const std::string kLine = "malformed request line";
const std::string kVersion = "unsupported HTTP version";
const std::string kTarget = "malformed request target";
const std::string kHeader = "malformed header line";
const std::string kConflict = "conflicting Content-Length headers";
const std::string kLength = "malformed Content-Length";
const std::string kChunked = "send the body with a Content-Length; chunked bodies are not accepted";
const std::string kRequired = "a Content-Length header is required";
const std::string kBody = "request body larger than 32 MiB";

TEST(HttpHead, EveryRefusalHasItsStatusDetailMethodAndPath) {
  // The "one over" rows sit right at an edge and pair with the "at the limit" rows of the good
  // heads. "/" + a(8192) is 8193 bytes against 8192. For the head, "GET / HTTP/1.1\r\n" is 16
  // bytes and "X-Fill: " is 8, so 65512 filler bytes put 65536 before the closing \r\n\r\n and are
  // refused, while 65511 put 65535 there and pass. 33554433 is 32 * 1024 * 1024 + 1.
  const std::vector<Refused> cases = {
      // 414: a request line that cannot end within the limit, and a whole one over it.
      {"target still growing", "GET /" + a(9000), 414, kLong, "", ""},
      {"whole target too long", "GET /" + a(9000) + " HTTP/1.1\r\nHost: x\r\n\r\n", 414, kLong, "GET", ""},
      {"target one over", "GET /" + a(8192) + " HTTP/1.1\r\n\r\n", 414, kLong, "GET", ""},
      // 431: a head still growing past the limit, and a whole one past it.
      {"head still growing", "GET / HTTP/1.1\r\nX-Fill: " + a(70000), 431, kLarge, "", ""},
      {"whole head too large", "GET / HTTP/1.1\r\nX-Fill: " + a(70000) + "\r\n\r\n", 431, kLarge, "", ""},
      {"head one over", "GET / HTTP/1.1\r\nX-Fill: " + a(65512) + "\r\n\r\n", 431, kLarge, "", ""},
      // NUL anywhere in the head.
      {"NUL in the target", "GET /ta\0sks HTTP/1.1\r\nHost: x\r\n\r\n"s, 400, kNul, "GET", "/ta\0sks"s},
      {"NUL in a header", "GET /tasks HTTP/1.1\r\nX-Note: a\0b\r\n\r\n"s, 400, kNul, "GET", "/tasks"},
      {"NUL in the method", "GARB\0AGE\r\n\r\n"s, 400, kNul, "GARB\0AGE"s, ""},
      // The request line.
      {"one word", "GARBAGE\r\n\r\n", 400, kLine, "GARBAGE", ""},
      {"four words", "GET /tasks HTTP/1.1 extra\r\n\r\n", 400, kLine, "GET", "/tasks"},
      {"two blanks", "GET  /tasks HTTP/1.1\r\n\r\n", 400, kLine, "GET", ""},
      {"no version", "GET /tasks\r\n\r\n", 400, kLine, "GET", "/tasks"},
      {"empty line, CRLF", "\r\n\r\n", 400, kLine, "", ""},
      {"empty line, LF", "\n\n", 400, kLine, "", ""},
      // Version, method, target.
      {"HTTP/2.0", "GET /tasks HTTP/2.0\r\n\r\n", 400, kVersion, "GET", "/tasks"},
      {"lower-case version", "GET /tasks http/1.1\r\n\r\n", 400, kVersion, "GET", "/tasks"},
      {"unknown method", "BREW /tasks HTTP/1.1\r\nHost: x\r\n\r\n", 400, "unknown method BREW", "BREW", "/tasks"},
      {"lower-case method", "get /tasks HTTP/1.1\r\n\r\n", 400, "unknown method get", "get", "/tasks"},
      {"relative target", "GET tasks HTTP/1.1\r\n\r\n", 400, kTarget, "GET", "tasks"},
      {"absolute URL", "GET http://x/tasks HTTP/1.1\r\n\r\n", 400, kTarget, "GET", "http://x/tasks"},
      // Header lines; from here the path is decoded.
      {"blank in a name", "GET /tasks HTTP/1.1\r\nX Bad: 1\r\n\r\n", 400, kHeader, "GET", "/tasks"},
      {"empty name", "GET /a%20b?q=1 HTTP/1.1\r\n: empty\r\n\r\n", 400, kHeader, "GET", "/a b"},
      {"no colon", "GET /tasks HTTP/1.1\r\nNoColon\r\n\r\n", 400, kHeader, "GET", "/tasks"},
      // Content-Length.
      {"two lengths", "POST /tasks/import HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n", 400, kConflict,
       "POST", "/tasks/import"},
      {"a third length differs",
       "GET /x HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: 3 \r\nContent-Length: 4\r\n\r\n", 400, kConflict, "GET",
       "/x"},
      {"letters", "POST /x HTTP/1.1\r\nContent-Length: 12abc\r\n\r\n", 400, kLength, "POST", "/x"},
      {"empty length", "POST /x HTTP/1.1\r\nContent-Length: \r\n\r\n", 400, kLength, "POST", "/x"},
      {"19 digits", "POST /x HTTP/1.1\r\nContent-Length: 1234567890123456789\r\n\r\n", 400, kLength, "POST", "/x"},
      {"negative", "POST /x HTTP/1.1\r\nContent-Length: -1\r\n\r\n", 400, kLength, "POST", "/x"},
      // 411 and 413.
      {"chunked", "POST /x HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", 411, kChunked, "POST", "/x"},
      {"POST without length", "POST /x HTTP/1.1\r\nHost: x\r\n\r\n", 411, kRequired, "POST", "/x"},
      {"PUT without length", "PUT /x HTTP/1.1\r\n\r\n", 411, kRequired, "PUT", "/x"},
      {"PATCH without length", "PATCH /x HTTP/1.1\r\n\r\n", 411, kRequired, "PATCH", "/x"},
      {"body one over", "POST /x HTTP/1.1\r\nContent-Length: 33554433\r\n\r\n", 413, kBody, "POST", "/x"},
      // Which check wins when a head has two faults.
      {"method before target length", "BREW /" + a(9000) + " HTTP/1.1\r\n\r\n", 400, "unknown method BREW", "BREW",
       "/" + a(9000)},
      {"target length before its form", "GET x" + a(9000) + " HTTP/1.1\r\n\r\n", 414, kLong, "GET", ""},
      {"header before chunked", "GET /x HTTP/1.1\r\nBad Name: 1\r\nTransfer-Encoding: chunked\r\n\r\n", 400, kHeader,
       "GET", "/x"},
      {"chunked before a bad length", "GET /x HTTP/1.1\r\nTransfer-Encoding: chunked\r\nContent-Length: abc\r\n\r\n",
       411, kChunked, "GET", "/x"},
  };
  for (const auto& c : cases) {
    // Names the row in any failure below; without it a failed comparison would show only the
    // loop's line.
    SCOPED_TRACE(c.name);
    HeadResult result = parse_head(c.received, HeadLimits{});
    // The pointer leads into result, which is why the result is kept in a local for as long as the
    // row is checked.
    const auto* refusal = std::get_if<HeadRefusal>(&result);
    // Has to be an ASSERT, because the next lines go through the pointer. It also ends the test,
    // so rows after the first one that is not refused are not run.
    ASSERT_NE(refusal, nullptr);
    EXPECT_EQ(refusal->status, c.status);
    EXPECT_EQ(refusal->detail, c.detail);
    EXPECT_EQ(refusal->method, c.method);
    EXPECT_EQ(refusal->path, c.path);
  }
}

// One row of the table of accepted heads, built by position. Only the last member has a default,
// so rows with nothing after the head can leave it out.
struct Good {
  const char* name;
  std::string received;
  std::string method;
  std::string path;
  // A multimap, so a name given twice in the query would keep both values, unlike the headers,
  // which hold one value for each name.
  std::multimap<std::string, std::string> query;
  // Names are expected in lower case, and of a repeated header the first value stays: X-Dup gives
  // "first". Blanks are trimmed at both ends of a value, except that Authorization keeps its
  // trailing ones, so a token with a blank after it arrives as sent and the token check can refuse
  // it.
  std::map<std::string, std::string> headers;
  std::size_t body_length;
  // HTTP/1.1 stays open unless Connection says close, and 1.0 closes unless it says keep-alive;
  // the rows show that the case of that value does not matter.
  bool keep_alive;
  bool head_only;
  std::string after = "";  // the bytes past the empty line
};

TEST(HttpHead, GoodHeadsGiveTheRequestAndHowToGoOn) {
  // Path and query are decoded by different rules. In the query a plus is a blank, an empty piece
  // between two ampersands is skipped and a name without "=" gets an empty value. In the path a
  // plus stays a plus, and "/%2e%2E/a+b" becomes "/../a+b" with its dot segment still in place.
  const std::vector<Good> cases = {
      {"query",
       "GET /tasks?a=1&b=x%20y&c+d=e+f&&flag HTTP/1.1\r\nHost: x\r\n\r\n",
       "GET",
       "/tasks",
       {{"a", "1"}, {"b", "x y"}, {"c d", "e f"}, {"flag", ""}},
       {{"host", "x"}},
       0,
       true,
       false},
      {"a NUL decoded from the query",
       "GET /x?a=%00 HTTP/1.1\r\nX: 1\r\n\r\n",
       "GET",
       "/x",
       {{"a", "\0"s}},
       {{"x", "1"}},
       0,
       true,
       false},
      {"path decoded, plus kept", "GET /%2e%2E/a+b HTTP/1.1\r\n\r\n", "GET", "/../a+b", {}, {}, 0, true, false},
      {"HEAD on 1.0", "HEAD /health HTTP/1.0\r\n\r\n", "HEAD", "/health", {}, {}, 0, false, true},
      {"1.0 kept alive",
       "GET /health HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n",
       "GET",
       "/health",
       {},
       {{"connection", "Keep-Alive"}},
       0,
       true,
       false},
      {"1.1 closed",
       "GET /health HTTP/1.1\r\nConnection: Close\r\n\r\n",
       "GET",
       "/health",
       {},
       {{"connection", "Close"}},
       0,
       false,
       false},
      {"bare LF with a body",
       "POST /nowhere HTTP/1.1\nContent-Length: 5\n\nhello",
       "POST",
       "/nowhere",
       {},
       {{"content-length", "5"}},
       5,
       true,
       false,
       "hello"},
      {"the next request already sent",
       "GET /a HTTP/1.1\r\n\r\nGET /b HTTP/1.1\r\n\r\n",
       "GET",
       "/a",
       {},
       {},
       0,
       true,
       false,
       "GET /b HTTP/1.1\r\n\r\n"},
      {"header values",
       "GET /health HTTP/1.1\r\nX-Mixed-Case:   padded value \t\r\nAuthorization:  Bearer abc  \r\n"
       "X-Dup: first\r\nX-Dup: second\r\nContent-Length: 0\r\ncontent-length: 0\r\nX-Empty:\r\n\r\n",
       "GET",
       "/health",
       {},
       {{"x-mixed-case", "padded value"},
        {"authorization", "Bearer abc  "},
        {"x-dup", "first"},
        {"content-length", "0"},
        {"x-empty", ""}},
       0,
       true,
       false},
      {"body at the limit",
       "POST /x HTTP/1.1\r\nContent-Length: 33554432\r\n\r\n",
       "POST",
       "/x",
       {},
       {{"content-length", "33554432"}},
       33554432,
       true,
       false},
      {"target at the limit", "GET /" + a(8191) + " HTTP/1.1\r\n\r\n", "GET", "/" + a(8191), {}, {}, 0, true, false},
      {"head at the limit",
       "GET / HTTP/1.1\r\nX-Fill: " + a(65511) + "\r\n\r\n",
       "GET",
       "/",
       {},
       {{"x-fill", a(65511)}},
       0,
       true,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HeadResult result = parse_head(c.received, HeadLimits{});
    const auto* head = std::get_if<ParsedHead>(&result);
    // Stops here for a refusal and for an incomplete head alike, as both leave the pointer null.
    ASSERT_NE(head, nullptr);
    EXPECT_EQ(head->request.method, c.method);
    EXPECT_EQ(head->request.path, c.path);
    EXPECT_EQ(head->request.query, c.query);
    EXPECT_EQ(head->request.headers, c.headers);
    // Holds even for the row that sends "hello": the parser reads the head only, and the body is
    // left to whoever reads on from body_start.
    EXPECT_TRUE(head->request.body.empty());
    EXPECT_EQ(head->body_length, c.body_length);
    // body_start is an offset into the received bytes. What lies past it may be the body or, with
    // a body_length of 0, the next request on the same connection, so it must not be dropped.
    EXPECT_EQ(c.received.substr(head->body_start), c.after);
    EXPECT_EQ(head->keep_alive, c.keep_alive);
    EXPECT_EQ(head->head_only, c.head_only);
  }
}

TEST(HttpHead, AHeadNotYetEndedWaitsWhileItCanStillFit) {
  // The list elements must all have one type for the loop to compile, hence the s suffix on the
  // plain literals. The third entry is an unfinished line of 8205 bytes that still waits, although
  // its target is already 8201 bytes; the table above refuses one of 9005. The entry with the
  // filler is 65536 bytes long, exactly the head limit, and has no empty line yet.
  for (const std::string& received : {"GET / HTTP/1.1\r\nHost: x\r\n"s, "GET / HTTP/1.1\r\n\r"s, "GET /" + a(8200),
                                      "GET / HTTP/1.1\r\nX-Fill: " + a(65512), ""s}) {
    // Cut to 40 characters so that a failure does not print 64 KiB of filler.
    SCOPED_TRACE(received.substr(0, 40));
    EXPECT_TRUE(std::holds_alternative<HeadIncomplete>(parse_head(received, HeadLimits{})));
  }
}

// Fed as it arrives, one byte at a time with what was already searched passed on, a head is
// found where it ends, an empty line split across two reads included, and the bytes after it
// stay the body's.
TEST(HttpHead, AHeadArrivingInPiecesIsFoundWhereItEnds) {
  for (const std::string& whole :
       {"POST /x HTTP/1.1\r\nContent-Length: 2\r\n\r\nok"s, "POST /x HTTP/1.1\nContent-Length: 2\n\nok"s}) {
    // Count of bytes already searched in earlier calls. The parser must still look back across
    // this point, since the closing \r\n\r\n always straddles it when bytes come one at a time.
    std::size_t scanned = 0;
    for (std::size_t n = 1; n <= whole.size(); ++n) {
      // Each call sees the whole prefix received so far, not just the new byte, so body_start
      // stays an offset from the start of the request.
      HeadResult result = parse_head(std::string_view(whole).substr(0, n), HeadLimits{}, scanned);
      if (const auto* head = std::get_if<ParsedHead>(&result)) {
        EXPECT_EQ(whole.substr(head->body_start), "ok");
        EXPECT_EQ(head->body_length, 2u);
        // The CRLF request has 18 bytes of request line, 19 of header and 2 of empty line, so the
        // head must be found at n = 39 of 41, before any byte of "ok" has arrived.
        EXPECT_EQ(n, head->body_start) << "found as soon as the empty line is whole";
        break;
      }
      // A refusal on the way fails here too: no prefix of a good head may be refused.
      ASSERT_TRUE(std::holds_alternative<HeadIncomplete>(result)) << n;
      scanned = n;
      // Without this the loop would simply run out on a head that is never found, and the test
      // would pass without having checked anything.
      ASSERT_LT(n, whole.size()) << "never found";
    }
  }
}

TEST(HttpHead, TheLimitsGivenAreTheOnesApplied) {
  // Small enough to reach each edge with a few bytes, and different from the defaults, so a limit
  // or a number in a message that was fixed in the parser would show.
  HeadLimits small{.max_body = 2u << 20, .max_target = 16, .max_head = 64};
  // Folds the outcome into one string for comparison. An incomplete head would read as "accepted"
  // as well, so the requests expected to be accepted are whole ones.
  auto refusal = [&](const std::string& received) {
    HeadResult result = parse_head(received, small);
    const auto* r = std::get_if<HeadRefusal>(&result);
    return r ? std::to_string(r->status) + " " + r->detail : std::string("accepted");
  };
  EXPECT_EQ(refusal("GET /" + a(15) + " HTTP/1.1\r\n\r\n"), "accepted");
  EXPECT_EQ(refusal("GET /" + a(16) + " HTTP/1.1\r\n\r\n"), "414 request target longer than 16 bytes");
  // 65 bytes with no line end are past both the target limit of 16 and the head limit of 64; the
  // answer shows that the request line is judged first.
  EXPECT_EQ(refusal("GET /" + a(60)), "414 request target longer than 16 bytes");
  EXPECT_EQ(refusal("GET / HTTP/1.1\r\nX: " + a(60) + "\r\n\r\n"), "431 request head larger than 64 bytes");
  // 2u << 20 is 2097152, so this body is exactly at the limit and the next one a byte over it.
  EXPECT_EQ(refusal("POST / HTTP/1.1\r\nContent-Length: 2097152\r\n\r\n"), "accepted");
  EXPECT_EQ(refusal("POST / HTTP/1.1\r\nContent-Length: 2097153\r\n\r\n"), "413 request body larger than 2 MiB");
}

}  // namespace
}  // namespace brelvo
