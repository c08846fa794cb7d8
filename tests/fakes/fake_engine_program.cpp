// A stand-in for the local engine program, run as a real child. Started as "PROG serve" it
// records its start (argv, environment, pid) as one line of the file named by FAKE_ENGINE_RECORD
// and behaves as the JSON object in the file named by FAKE_ENGINE_CONTROL says:
//   lines (texts printed first on standard output), hex_lines (the same, hex-encoded, for bytes
//   that are not UTF-8), err_lines (then on standard error), exit_code (exit at launch with it), kill_self
//   (end by that signal at launch), never_listen, ignore_sigterm, listen_delay_ms (0), die_after_ms with die_code (exit
//   while serving), pull_hold_file (a pull stops at half way, repeating that line every 100 ms, until this file
//   exists; connections are then served side by side), chat_hold_file (with pull_hold_file: a chat
//   completion waits until this file exists).
// Otherwise it serves the engine's HTTP API on OLLAMA_HOST: GET /api/version, GET /api/tags,
// POST /api/pull (streamed JSON lines; the model then listed), DELETE /api/delete, and
// POST /v1/chat/completions ("ok" for a listed model, 404 for any other).
// "PROG --version" prints a version and exits with control's version_exit (0), or hangs with
// version_hang. It ends when its parent goes away, so a failed test leaves nothing behind.
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <mutex>
#include <thread>

extern char** environ;

using nlohmann::json;

namespace {

json control() {
  const char* path = std::getenv("FAKE_ENGINE_CONTROL");
  if (!path) return json::object();
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  try {
    json v = json::parse(ss.str());
    return v.is_object() ? v : json::object();
  } catch (...) {
    return json::object();
  }
}

void record(int argc, char** argv) {
  const char* path = std::getenv("FAKE_ENGINE_RECORD");
  if (!path) return;
  json line{{"pid", ::getpid()}, {"argv", json::array()}, {"env", json::object()}};
  for (int i = 0; i < argc; ++i) line["argv"].push_back(argv[i]);
  for (char** e = environ; e && *e; ++e) {
    std::string entry = *e;
    auto eq = entry.find('=');
    line["env"][entry.substr(0, eq)] = eq == std::string::npos ? "" : entry.substr(eq + 1);
  }
  std::string text = line.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
  int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  ssize_t ignored = ::write(fd, text.data(), text.size());
  (void)ignored;
  ::close(fd);
}

std::string from_hex(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

bool write_all(int fd, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

std::mutex g_models;
std::string g_pull_hold;
std::string g_chat_hold;

void respond(int fd, int status, const json& body) {
  std::string text = body.dump();
  std::string head = "HTTP/1.1 " + std::to_string(status) + (status == 200 ? " OK" : " Error") +
                     "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(text.size()) +
                     "\r\nConnection: close\r\n\r\n";
  write_all(fd, head + text);
}

// One request per connection; the answer closes it.
void serve_one(int fd, std::set<std::string>& models) {
  std::string data;
  char buf[4096];
  std::size_t header_end;
  while ((header_end = data.find("\r\n\r\n")) == std::string::npos) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return;
    data.append(buf, static_cast<std::size_t>(n));
  }
  std::string head = data.substr(0, header_end);
  std::size_t length = 0;
  std::istringstream lines(head);
  std::string line;
  std::getline(lines, line);
  std::istringstream first(line);
  std::string method, target;
  first >> method >> target;
  while (std::getline(lines, line)) {
    std::string lower;
    for (char c : line) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower.rfind("content-length:", 0) == 0) length = std::stoul(line.substr(15));
  }
  std::string body = data.substr(header_end + 4);
  while (body.size() < length) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    body.append(buf, static_cast<std::size_t>(n));
  }
  json request = json::object();
  try {
    if (!body.empty()) request = json::parse(body);
  } catch (...) {
    // A body that is not JSON names no model.
  }
  std::string model = request.value("model", request.value("name", ""));
  std::unique_lock lock(g_models);
  if (method == "GET" && target == "/api/version") return respond(fd, 200, {{"version", "0.0.0-fake"}});
  if (method == "GET" && target == "/api/tags") {
    json list = json::array();
    for (const auto& m : models) list.push_back({{"name", m}, {"model", m}, {"size", 1024}});
    return respond(fd, 200, {{"models", list}});
  }
  if (method == "POST" && target == "/api/pull") {
    if (model.empty()) return respond(fd, 400, {{"error", "model is required"}});
    write_all(fd, "HTTP/1.1 200 OK\r\nContent-Type: application/x-ndjson\r\nConnection: close\r\n\r\n");
    if (!g_pull_hold.empty()) {
      lock.unlock();
      write_all(fd, json{{"status", "pulling manifest"}}.dump() + "\n");
      const std::string half = json{{"status", "downloading"}, {"total", 100}, {"completed", 50}}.dump() + "\n";
      while (::access(g_pull_hold.c_str(), F_OK) != 0) {
        if (!write_all(fd, half)) return;  // the reader went away: a cancelled pull
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      if (!write_all(fd, json{{"status", "downloading"}, {"total", 100}, {"completed", 100}}.dump() + "\n")) return;
      write_all(fd, json{{"status", "success"}}.dump() + "\n");
      lock.lock();
      models.insert(model);
      return;
    }
    for (const json& step :
         {json{{"status", "pulling manifest"}}, json{{"status", "downloading"}, {"total", 100}, {"completed", 50}},
          json{{"status", "downloading"}, {"total", 100}, {"completed", 100}}, json{{"status", "success"}}})
      write_all(fd, step.dump() + "\n");
    models.insert(model);
    return;
  }
  if (method == "POST" && target == "/v1/chat/completions") {
    if (!g_chat_hold.empty()) {
      lock.unlock();
      while (::access(g_chat_hold.c_str(), F_OK) != 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      lock.lock();
    }
    if (!models.count(model)) return respond(fd, 404, {{"error", {{"message", "model '" + model + "' not found"}}}});
    json message{{"role", "assistant"}, {"content", "ok"}};
    return respond(fd, 200,
                   {{"id", "fake-1"},
                    {"object", "chat.completion"},
                    {"model", model},
                    {"choices", json::array({{{"index", 0}, {"message", message}, {"finish_reason", "stop"}}})}});
  }
  if (method == "DELETE" && target == "/api/delete") {
    if (!models.erase(model)) return respond(fd, 404, {{"error", "model '" + model + "' not found"}});
    return respond(fd, 200, json::object());
  }
  respond(fd, 404, {{"error", "not found"}});
}

[[noreturn]] void serve(const std::string& host_port, int delay_ms) {
  if (delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
  auto colon = host_port.rfind(':');
  int port = colon == std::string::npos ? 11434 : std::atoi(host_port.c_str() + colon + 1);
  int sock = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(sock, 16) != 0) {
    std::fprintf(stderr, "Error: listen tcp %s: %s\n", host_port.c_str(), std::strerror(errno));
    std::exit(1);
  }
  std::set<std::string> models;
  for (;;) {
    int fd = ::accept4(sock, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    if (g_pull_hold.empty()) {
      serve_one(fd, models);
      ::close(fd);
    } else {
      std::thread([fd, &models] {
        serve_one(fd, models);
        ::close(fd);
      }).detach();
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  ::signal(SIGPIPE, SIG_IGN);
  json c = control();
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "--version") {
    if (c.value("version_hang", false))
      for (;;) ::pause();
    std::printf("ollama version is 0.0.0-fake\n");
    return c.value("version_exit", 0);
  }
  record(argc, argv);
  if (mode != "serve") return 2;
  if (c.value("ignore_sigterm", false)) ::signal(SIGTERM, SIG_IGN);
  std::vector<std::string> lines;
  for (const auto& l : c.value("lines", json::array())) lines.push_back(l.get<std::string>());
  for (const auto& l : c.value("hex_lines", json::array())) lines.push_back(from_hex(l.get<std::string>()));
  for (const auto& l : lines) write_all(1, l + "\n");
  for (const auto& l : c.value("err_lines", json::array())) write_all(2, l.get<std::string>() + "\n");
  if (auto flood = c.value("flood_bytes", 0LL); flood > 0) {
    std::string block;
    long long line = 0;
    for (long long sent = 0; sent < flood;) {
      block.clear();
      for (int i = 0; i < 1000 && sent < flood; ++i, sent += 100) {
        std::string number = std::to_string(++line);
        std::string text = "flood line " + std::string(12 - std::min<std::size_t>(12, number.size()), '0') + number;
        text.resize(99, '.');
        block += text + "\n";
      }
      write_all(1, block);
    }
  }
  if (c.contains("exit_code")) return c["exit_code"].get<int>();
  if (c.contains("kill_self")) {
    ::raise(c["kill_self"].get<int>());
    for (;;) ::pause();
  }
  if (c.value("never_listen", false))
    for (;;) ::pause();
  if (c.contains("die_after_ms"))
    std::thread([ms = c["die_after_ms"].get<int>(), code = c.value("die_code", 0)] {
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
      std::_Exit(code);
    }).detach();
  g_pull_hold = c.value("pull_hold_file", "");
  g_chat_hold = c.value("chat_hold_file", "");
  const char* host = std::getenv("OLLAMA_HOST");
  serve(host ? host : "127.0.0.1:11434", c.value("listen_delay_ms", 0));
}
