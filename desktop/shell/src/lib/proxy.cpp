#include "lib/proxy.h"

#include "common/posix_io.h"
#include "common/text.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#include <cerrno>
#include <charconv>
#include <cstring>

namespace brelvo::shell {
namespace {

constexpr const char* kSeparator = "\r\n\r\n";

struct Address {
  sockaddr_storage storage{};
  socklen_t length = 0;
};

// A numeric socket address only: an IPv4 literal, or an IPv6 literal in brackets. No name lookup.
std::optional<Address> numeric_address(const std::string& host, std::uint16_t port) {
  Address a;
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&a.storage);
    std::string literal = host.substr(1, host.size() - 2);
    if (::inet_pton(AF_INET6, literal.c_str(), &in6->sin6_addr) != 1) return std::nullopt;
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(port);
    a.length = sizeof(sockaddr_in6);
    return a;
  }
  auto* in4 = reinterpret_cast<sockaddr_in*>(&a.storage);
  if (::inet_pton(AF_INET, host.c_str(), &in4->sin_addr) != 1) return std::nullopt;
  in4->sin_family = AF_INET;
  in4->sin_port = htons(port);
  a.length = sizeof(sockaddr_in);
  return a;
}

timeval to_timeval(std::chrono::milliseconds ms) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(ms.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((ms.count() % 1000) * 1000);
  return tv;
}

ProxyOutcome failure(std::string text) {
  return {false, {}, std::move(text)};
}

// Returns the error text of a failed connect, or empty on success.
std::string connect_within(int fd, const Address& address, std::chrono::milliseconds limit) {
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address.storage), address.length) == 0) return {};
  if (errno != EINPROGRESS) return std::strerror(errno);
  pollfd p{fd, POLLOUT, 0};
  int rc;
  auto deadline = std::chrono::steady_clock::now() + limit;
  // Round the wait up and poll again on an early wake, so the limit is never cut short.
  for (;;) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    rc = ::poll(&p, 1, static_cast<int>(std::max<long long>(0, left.count())));
    if (rc < 0 && errno == EINTR) continue;
    if (rc == 0 && std::chrono::steady_clock::now() < deadline) continue;
    break;
  }
  if (rc == 0) return std::strerror(ETIMEDOUT);
  if (rc < 0) return std::strerror(errno);
  int err = 0;
  socklen_t len = sizeof err;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return std::strerror(errno);
  if (err != 0) return std::strerror(err);
  return {};
}

std::optional<std::size_t> declared_length(std::string_view head) {
  size_t pos = 0;
  while (pos < head.size()) {
    size_t end = head.find('\n', pos);
    std::string_view line = head.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    pos = end == std::string_view::npos ? head.size() : end + 1;
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    if (ascii_lower(trim(line.substr(0, colon))) != "content-length") continue;
    std::string value = trim(line.substr(colon + 1));
    std::size_t n = 0;
    auto [ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
    if (ec != std::errc() || ptr != value.data() + value.size() || value.empty()) return std::nullopt;
    return n;
  }
  return std::nullopt;
}

// Once the head has arrived: reserves head plus the declared body (true), or gives up reserving
// when the head states no usable length (also true). False while the head is incomplete.
bool reserve_declared(std::string& bytes) {
  const auto sep = bytes.find(kSeparator);
  if (sep == std::string::npos) return false;
  if (auto want = declared_length(std::string_view(bytes).substr(0, sep))) {
    // A stated length is the backend's word, but never reserve absurd amounts on it.
    constexpr std::size_t kMaxReserve = std::size_t{1} << 32;
    if (*want <= kMaxReserve) bytes.reserve(sep + 4 + *want);
  }
  return true;
}

}  // namespace

json BackendResponse::to_json() const& {
  json j = json::object();
  j["status"] = status;
  j["body"] = body;
  return j;
}

json BackendResponse::to_json() && {
  json j = json::object();
  j["status"] = status;
  j["body"] = std::move(body);
  return j;
}

bool request_line_safe(const std::string& method, const std::string& path) {
  auto clean = [](const std::string& s) { return s.find_first_of(std::string(" \r\n\0", 4)) == std::string::npos; };
  return clean(method) && clean(path);
}

std::string compose_backend_request(const BackendInfo& info, const std::string& method, const std::string& path,
                                    const std::string& body) {
  std::string r;
  r.reserve(256 + body.size());
  r += method + " " + path + " HTTP/1.1\r\n";
  r += "Host: " + info.host + ":" + std::to_string(info.port) + "\r\n";
  r += "Authorization: Bearer " + info.token + "\r\n";
  r += "Content-Type: application/json\r\n";
  r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  r += "Connection: close\r\n\r\n";
  r += body;
  return r;
}

ProxyOutcome parse_backend_response(const std::string& bytes) {
  return parse_backend_response(std::string(bytes));
}

ProxyOutcome parse_backend_response(std::string&& bytes) {
  // A body cut short of its stated length is a broken answer, not a success with half a body.
  if (auto sep = bytes.find(kSeparator); sep != std::string::npos) {
    std::size_t got = bytes.size() - sep - 4;
    if (auto want = declared_length(std::string_view(bytes).substr(0, sep)); want && got < *want)
      return failure("backend read failed: connection closed after " + std::to_string(got) + " of " +
                     std::to_string(*want) + " body bytes");
  }
  // The answer becomes the body in place: large answers are never copied here.
  std::string text = utf8_valid(bytes) ? std::move(bytes) : utf8_sanitize(bytes);
  std::string head, body;
  if (auto sep = text.find(kSeparator); sep != std::string::npos) {
    head = text.substr(0, sep);
    text.erase(0, sep + 4);
    body = std::move(text);
  } else {
    head = std::move(text);
  }
  std::string status_line = head.substr(0, head.find('\n'));
  if (!status_line.empty() && status_line.back() == '\r' && head.find('\n') != std::string::npos)
    status_line.pop_back();

  // The second run of non-white-space characters is the status number.
  std::optional<std::uint16_t> status;
  {
    size_t i = 0, run = 0;
    auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
    while (i < status_line.size()) {
      while (i < status_line.size() && is_space(status_line[i])) ++i;
      size_t start = i;
      while (i < status_line.size() && !is_space(status_line[i])) ++i;
      if (start == i) break;
      if (++run == 2) {
        std::uint16_t n = 0;
        const char* b = status_line.data() + start;
        const char* e = status_line.data() + i;
        auto [ptr, ec] = std::from_chars(b, e, n);
        if (ec == std::errc() && ptr == e) status = n;
        break;
      }
    }
  }
  if (head.empty() || !status) return failure("malformed backend response: " + head);
  return {true, {*status, std::move(body)}, {}};
}

ProxyOutcome do_backend_request(const BackendInfo& info, const std::string& method, const std::string& path,
                                const std::optional<std::string>& body, const ProxyLimits& limits) {
  // Anything that could end the request line early would let the page forge headers.
  if (!request_line_safe(method, path))
    return failure("invalid request: method and path must not contain spaces, CR, LF or NUL");
  std::string request = compose_backend_request(info, method, path, body.value_or(""));

  auto address = numeric_address(info.host, info.port);
  if (!address) return failure("bad backend address: invalid socket address syntax");

  UniqueFd sock(::socket(address->storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (sock.get() < 0) return failure(std::string("backend connect failed: ") + std::strerror(errno));
  if (auto err = connect_within(sock.get(), *address, limits.connect); !err.empty())
    return failure("backend connect failed: " + err);

  int flags = ::fcntl(sock.get(), F_GETFL);
  ::fcntl(sock.get(), F_SETFL, flags & ~O_NONBLOCK);
  timeval rcv = to_timeval(limits.read), snd = to_timeval(limits.write);
  ::setsockopt(sock.get(), SOL_SOCKET, SO_RCVTIMEO, &rcv, sizeof rcv);
  ::setsockopt(sock.get(), SOL_SOCKET, SO_SNDTIMEO, &snd, sizeof snd);

  if (!send_fully(sock.get(), request)) return failure(std::string("backend write failed: ") + std::strerror(errno));

  std::string bytes;
  char buf[65536];
  bool reserved = false;
  for (;;) {
    ssize_t n = ::recv(sock.get(), buf, sizeof buf, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return failure(std::string("backend read failed: ") + std::strerror(errno));
    }
    if (n == 0) break;
    bytes.append(buf, static_cast<size_t>(n));
    // Room for the whole answer at once: growing by doubling would copy a large body repeatedly.
    if (!reserved) reserved = reserve_declared(bytes);
  }
  return parse_backend_response(std::move(bytes));
}

}  // namespace brelvo::shell
