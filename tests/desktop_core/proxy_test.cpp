// The request proxy: the exact bytes it writes (captured by a fake server), how it reads the
// answer, its limits and its error texts.
#include "lib/proxy.h"
#include "fakes/capture_server.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace brelvo::shell {
namespace {

using namespace std::chrono_literals;
using testing::CaptureServer;

BackendInfo info_for(int port) {
  return {"127.0.0.1", static_cast<std::uint16_t>(port), "secret-token", 1u};
}

const std::string kOk = "HTTP/1.1 200 OK\r\nContent-Length: 11\r\nConnection: close\r\n\r\n{\"ok\":true}";

TEST(Proxy, WritesExactlyTheRequestBytes) {
  struct Case {
    std::string method, path;
    std::optional<std::string> body;
    std::string expected_tail;  // after the request line and the Host header
  };
  std::vector<Case> cases = {
      {"GET", "/health", std::nullopt,
       "Authorization: Bearer secret-token\r\nContent-Type: application/json\r\nContent-Length: 0\r\n"
       "Connection: close\r\n\r\n"},
      {"POST", "/tasks?status=pending&x=%20", std::string(R"({"task":"café"})"),
       "Authorization: Bearer secret-token\r\nContent-Type: application/json\r\nContent-Length: 16\r\n"
       "Connection: close\r\n\r\n{\"task\":\"café\"}"},
      {"patch", "/a", std::string(""),
       "Authorization: Bearer secret-token\r\nContent-Type: application/json\r\nContent-Length: 0\r\n"
       "Connection: close\r\n\r\n"},
  };
  for (const auto& c : cases) {
    CaptureServer server({.response = kOk});
    auto out = do_backend_request(info_for(server.port()), c.method, c.path, c.body);
    ASSERT_TRUE(out.ok) << out.error;
    EXPECT_EQ(out.response, (BackendResponse{200, "{\"ok\":true}"}));
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0], c.method + " " + c.path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port()) +
                               "\r\n" + c.expected_tail);
  }
}

TEST(Proxy, AnswerDecodingTable) {
  struct Case {
    std::string bytes;
    bool ok;
    BackendResponse response;
    std::string error;
  };
  std::vector<Case> cases = {
      {"HTTP/1.1 204 No Content\r\n\r\n", true, {204, ""}, ""},
      {"HTTP/1.1 200 OK\r\n\r\nfirst\r\n\r\nsecond", true, {200, "first\r\n\r\nsecond"}, ""},
      {"HTTP/1.1 200 OK\r\n\r\nbad \xff byte", true, {200, "bad \xEF\xBF\xBD byte"}, ""},
      {"HTTP/1.1 404 Not Found\nX: y\r\n\r\n{\"detail\":\"Not Found\"}", true, {404, "{\"detail\":\"Not Found\"}"}, ""},
      {"HTTP/1.0   500   oops\r\n\r\n", true, {500, ""}, ""},
      {"HTTP/1.1 200 OK\r\ncontent-length: 5\r\n\r\nhello", true, {200, "hello"}, ""},
      {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nlonger than said", true, {200, "longer than said"}, ""},
      {"HTTP/1.1 200 OK\r\n\r\nclosed early without a length", true, {200, "closed early without a length"}, ""},
      {"garbage", false, {}, "malformed backend response: garbage"},
      {"HTTP/1.1 abc\r\n\r\nbody", false, {}, "malformed backend response: HTTP/1.1 abc"},
      {"HTTP/1.1 70000 Big\r\n\r\n", false, {}, "malformed backend response: HTTP/1.1 70000 Big"},
      {"", false, {}, "malformed backend response: "},
      {"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nshort",
       false,
       {},
       "backend read failed: connection closed after 5 of 100 body bytes"},
  };
  for (const auto& c : cases) {
    auto out = parse_backend_response(c.bytes);
    EXPECT_EQ(out.ok, c.ok) << c.bytes;
    if (c.ok)
      EXPECT_EQ(out.response, c.response) << c.bytes;
    else
      EXPECT_EQ(out.error, c.error) << c.bytes;
  }
}

TEST(Proxy, RefusesRequestLinesThatCouldInjectHeaders) {
  CaptureServer server({.response = kOk});
  struct Case {
    std::string method, path;
  };
  for (const auto& c : {Case{"GET", "/a b"}, Case{"GET", "/a\r\nX-Evil: 1"}, Case{"GET\n", "/a"},
                        Case{"GET", std::string("/a\0b", 4)}, Case{"GET /x", "/a"}}) {
    auto out = do_backend_request(info_for(server.port()), c.method, c.path, std::nullopt);
    EXPECT_FALSE(out.ok);
    EXPECT_EQ(out.error, "invalid request: method and path must not contain spaces, CR, LF or NUL");
  }
  EXPECT_EQ(server.connections(), 0);
  EXPECT_TRUE(request_line_safe("DELETE", "/sessions/20240101-101010?x=%0D"));
}

TEST(Proxy, AddressMustBeANumericLiteral) {
  for (const char* host : {"localhost", "::1", "127.0.0.1.5", ""}) {
    auto out = do_backend_request({host, 1, "t", {}}, "GET", "/", std::nullopt);
    EXPECT_EQ(out.error.rfind("bad backend address: ", 0), 0u) << host << ": " << out.error;
  }
  CaptureServer server({.response = kOk});
  EXPECT_TRUE(
      do_backend_request({"127.0.0.1", static_cast<std::uint16_t>(server.port()), "t", {}}, "GET", "/", std::nullopt)
          .ok);
}

TEST(Proxy, ConnectFailures) {
  // A port nobody listens on: refused at once.
  int probe = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ::bind(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::getsockname(probe, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(probe);
  auto refused = do_backend_request(info_for(ntohs(addr.sin_port)), "GET", "/", std::nullopt);
  EXPECT_EQ(refused.error, "backend connect failed: Connection refused");

  // A listener whose queue is full never completes a handshake: the connect limit applies.
  int full = ::socket(AF_INET, SOCK_STREAM, 0);
  addr.sin_port = 0;
  ASSERT_EQ(::bind(full, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(full, 0), 0);
  ::getsockname(full, reinterpret_cast<sockaddr*>(&addr), &len);
  std::vector<int> fillers;
  for (int i = 0; i < 8; ++i) {
    int f = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    ::connect(f, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    fillers.push_back(f);
  }
  ProxyLimits limits;
  limits.connect = 500ms;
  auto start = std::chrono::steady_clock::now();
  auto timed_out = do_backend_request(info_for(ntohs(addr.sin_port)), "GET", "/", std::nullopt, limits);
  EXPECT_EQ(timed_out.error, "backend connect failed: Connection timed out");
  EXPECT_GE(std::chrono::steady_clock::now() - start, 500ms);
  for (int f : fillers) ::close(f);
  ::close(full);
}

TEST(Proxy, WriteLimitEndsAStalledUpload) {
  CaptureServer server({.read_request = false, .respond = false, .hold = 30s, .receive_buffer = 4096});
  ProxyLimits limits;
  limits.write = 500ms;
  auto out = do_backend_request(info_for(server.port()), "POST", "/big", std::string(16 << 20, 'x'), limits);
  EXPECT_EQ(out.error, "backend write failed: Resource temporarily unavailable");
}

TEST(Proxy, ReadLimitGivesTheReadFailedText) {
  CaptureServer server({.respond = false, .hold = 30s});
  ProxyLimits limits;
  limits.read = 500ms;
  auto out = do_backend_request(info_for(server.port()), "POST", "/recording/stop", std::nullopt, limits);
  EXPECT_FALSE(out.ok);
  EXPECT_EQ(out.error, "backend read failed: Resource temporarily unavailable");
}

TEST(Proxy, DefaultLimitsWaitLongerThanTheWriteLimitForAnAnswer) {
  ProxyLimits defaults;
  EXPECT_EQ(defaults.connect, 5s);
  EXPECT_EQ(defaults.write, 10s);
  EXPECT_EQ(defaults.read, 60s);
  // A slow route (11 s) is still answered under the default limits.
  CaptureServer server({.delay = 11s, .response = kOk});
  auto out = do_backend_request(info_for(server.port()), "POST", "/slow", std::string("{}"));
  ASSERT_TRUE(out.ok) << out.error;
  EXPECT_EQ(out.response.status, 200);
}

TEST(Proxy, ShortBodyFromTheServerIsAReadFailure) {
  CaptureServer server({.response = "HTTP/1.1 200 OK\r\nContent-Length: 50\r\nConnection: close\r\n\r\n{\"par"});
  auto out = do_backend_request(info_for(server.port()), "GET", "/status", std::nullopt);
  EXPECT_EQ(out.error, "backend read failed: connection closed after 5 of 50 body bytes");
}

TEST(Proxy, ResponseRecordKeepsItsFieldOrder) {
  EXPECT_EQ((BackendResponse{201, "{\"a\":1}"}).to_json().dump(), R"({"status":201,"body":"{\"a\":1}"})");
}

}  // namespace
}  // namespace brelvo::shell
