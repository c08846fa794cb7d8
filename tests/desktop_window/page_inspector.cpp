/*
 * Speaks the WebSocket protocol by hand over a loopback socket to evaluate expressions in a page.
 * The constructor finds the page's socket path over HTTP, upgrades the connection and waits for
 * the page's target id, which evaluate needs for its requests. Outgoing text goes through
 * send_text. Incoming bytes pass through read_exact, which keeps any surplus in buffered_, and
 * next_message builds whole messages from them. The calls share one socket and one buffer and
 * block until their deadline, so they have to run one after another.
 */
#include "page_inspector.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <stdexcept>

namespace brelvo::testing {

namespace {

using Clock = std::chrono::steady_clock;

// The WebSocket path of the first page that the inspector's index lists, or empty.
std::string page_socket_path(int port, HttpResult& index) {
  index = http_request(port, "GET", "/");
  if (index.status != 200) return {};
  const auto at = index.body.find("/socket/");
  if (at == std::string::npos) return {};
  const auto end = index.body.find("/WebPage", at);
  if (end == std::string::npos) return {};
  // The 8 is the length of "/WebPage", so the marker stays in the path. For "/socket/1/2/WebPage"
  // at the start of the body, at is 0 and end is 11, which takes 19 characters.
  return index.body.substr(at, end + 8 - at);
}

}  // namespace

PageInspector::PageInspector(int port, std::chrono::milliseconds timeout) {
  std::string path;
  HttpResult index;
  // The lambda writes path and index by reference, so after a timeout the error can show the last
  // status and body.
  if (!wait_until([&] { return !(path = page_socket_path(port, index)).empty(); }, timeout))
    throw std::runtime_error("the web inspector on port " + std::to_string(port) +
                             " lists no page: " + std::to_string(index.status) + " " + index.body);
  fd_ = connect_loopback(port);
  if (fd_ < 0) throw std::runtime_error("cannot connect to the web inspector");
  const std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                              "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                              "Sec-WebSocket-Key: YnJlbHZvLWluc3BlY3Rvcg==\r\nSec-WebSocket-Version: 13\r\n\r\n";
  if (::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
    throw std::runtime_error("cannot send the WebSocket handshake");
  // This one deadline covers the handshake answer and the target announcement together.
  const auto deadline = Clock::now() + timeout;
  std::string head;
  while (head.find("\r\n\r\n") == std::string::npos) {
    std::string more;
    // The head is taken one byte at a time so that it stops exactly after the blank line. Frames
    // that arrived in the same read stay in buffered_ for next_message.
    if (!read_exact(more, 1, deadline)) throw std::runtime_error("no WebSocket handshake answer");
    head += more;
  }
  if (head.find(" 101 ") == std::string::npos) throw std::runtime_error("WebSocket handshake refused: " + head);
  // The page announces itself as a target; messages for it travel wrapped in the target domain.
  while (target_.empty()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // A remaining time below zero becomes zero, and a message that is already buffered can still
    // be read then.
    const auto message = next_message(std::max(left, std::chrono::milliseconds(0)));
    if (!message) throw std::runtime_error("the inspector announced no page target");
    const json m = json::parse(*message, nullptr, false);
    // The method is compared first, so params is looked into only for this event. Text that did
    // not parse is a discarded value and fails is_object.
    if (m.is_object() && m.value("method", "") == "Target.targetCreated" &&
        m["params"]["targetInfo"].value("type", "") == "page")
      target_ = m["params"]["targetInfo"].value("targetId", "");
  }
}

PageInspector::~PageInspector() {
  if (fd_ >= 0) ::close(fd_);
}

json PageInspector::evaluate(const std::string& expression, std::chrono::milliseconds timeout) {
  // The outer and inner requests share this id. The outer reply has no dispatch method and is
  // skipped; the inner answer is recognised by the id, so a late answer to an earlier call that
  // timed out is skipped too.
  const int id = next_id_++;
  const json inner = {{"id", id},
                      {"method", "Runtime.evaluate"},
                      {"params", {{"expression", expression}, {"returnByValue", true}, {"awaitPromise", true}}}};
  send_text(json({{"id", id},
                  {"method", "Target.sendMessageToTarget"},
                  {"params", {{"targetId", target_}, {"message", inner.dump()}}}})
                .dump());
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    const auto message = next_message(std::max(left, std::chrono::milliseconds(0)));
    if (!message) throw std::runtime_error("the page did not answer: " + expression);
    const json m = json::parse(*message, nullptr, false);
    if (!m.is_object() || m.value("method", "") != "Target.dispatchMessageFromTarget") continue;
    const json answer = json::parse(m["params"].value("message", ""), nullptr, false);
    if (!answer.is_object() || answer.value("id", 0) != id) continue;
    if (answer.contains("error")) throw std::runtime_error("inspector error: " + answer["error"].dump());
    const json& result = answer["result"];
    if (result.value("wasThrown", false))
      throw std::runtime_error("the page threw: " + result["result"].value("description", result.dump()));
    // An undefined result has no JSON form and comes without a value, so it is returned as null.
    return result["result"].contains("value") ? result["result"]["value"] : json(nullptr);
  }
}

void PageInspector::send_text(const std::string& text) {
  // A client's frames are masked; the key may be fixed, nothing here needs it to be secret.
  const std::uint8_t mask[4] = {0x37, 0xa1, 0x5c, 0x0e};
  std::string frame;
  frame += static_cast<char>(0x81);  // final text frame
  const std::size_t n = text.size();
  // Lengths below 126 fit in the second byte; 126 and 127 there announce a 2 or 8 byte length,
  // high byte first. A text of 300 bytes gives 0xfe, 0x01, 0x2c.
  if (n < 126) {
    frame += static_cast<char>(0x80 | n);
  } else if (n <= 0xffff) {
    frame += static_cast<char>(0x80 | 126);
    frame += static_cast<char>(n >> 8);
    frame += static_cast<char>(n & 0xff);
  } else {
    frame += static_cast<char>(0x80 | 127);
    for (int shift = 56; shift >= 0; shift -= 8) frame += static_cast<char>((n >> shift) & 0xff);
  }
  frame.append(reinterpret_cast<const char*>(mask), 4);
  for (std::size_t i = 0; i < n; ++i) frame += static_cast<char>(text[i] ^ mask[i % 4]);
  std::size_t sent = 0;
  while (sent < frame.size()) {
    // send may take part of the frame, so the loop goes on from sent. With MSG_NOSIGNAL a closed
    // peer gives an error here instead of a SIGPIPE that would end the test process.
    const ssize_t k = ::send(fd_, frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL);
    if (k <= 0) throw std::runtime_error("the web inspector closed the connection");
    sent += static_cast<std::size_t>(k);
  }
}

bool PageInspector::read_exact(std::string& out, std::size_t n, Clock::time_point deadline) {
  // Bytes already buffered are handed out without a look at the deadline, and n of 0, as for an
  // empty payload, succeeds at once.
  while (buffered_.size() < n) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    // A timeout or an interrupted wait goes back to the deadline check.
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    char buf[65536];
    const ssize_t k = ::recv(fd_, buf, sizeof buf, 0);
    if (k <= 0) throw std::runtime_error("the web inspector closed the connection");
    buffered_.append(buf, static_cast<std::size_t>(k));
  }
  out = buffered_.substr(0, n);
  buffered_.erase(0, n);
  return true;
}

std::optional<std::string> PageInspector::next_message(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  // Declared outside the loop because a message may be split over several frames, with a ping
  // between them.
  std::string message;
  for (;;) {
    std::string head;
    if (!read_exact(head, 2, deadline)) return std::nullopt;
    const auto b0 = static_cast<std::uint8_t>(head[0]);
    const auto b1 = static_cast<std::uint8_t>(head[1]);
    std::uint64_t length = b1 & 0x7f;
    if (length >= 126) {
      std::string ext;
      if (!read_exact(ext, length == 126 ? 2 : 8, deadline)) return std::nullopt;
      length = 0;
      // The cast keeps a byte above 0x7f from being sign-extended over the higher bits. The bytes
      // 0x01, 0x2c give 1, then 256 + 44 = 300.
      for (char c : ext) length = (length << 8) | static_cast<std::uint8_t>(c);
    }
    std::string key;
    if ((b1 & 0x80) && !read_exact(key, 4, deadline)) return std::nullopt;
    std::string payload;
    if (!read_exact(payload, static_cast<std::size_t>(length), deadline)) return std::nullopt;
    if (!key.empty())
      for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(payload[i] ^ key[i % 4]);
    const int opcode = b0 & 0x0f;
    if (opcode == 8) throw std::runtime_error("the web inspector closed the connection");
    if (opcode == 9) {  // a ping is answered with the same payload
      std::string pong;
      pong += static_cast<char>(0x8a);
      pong += static_cast<char>(0x80 | payload.size());
      pong.append(4, '\0');
      pong += payload;
      ::send(fd_, pong.data(), pong.size(), MSG_NOSIGNAL);
      continue;
    }
    // Opcode 1 starts a text and 0 continues it; other frames are dropped.
    if (opcode != 0 && opcode != 1) continue;
    message += payload;
    // The top bit marks the last frame of a message.
    if (b0 & 0x80) return message;
  }
}

}  // namespace brelvo::testing
