// A stand-in for brelvo-backend in the desktop program's spawn and supervision tests. It takes the
// backend's command line ("--token-file PATH" anywhere in it), records how it was started
// (argv, working folder, environment, open descriptors, whether the runtime file existed) as one
// line of `fake-backend-spawns.jsonl` beside the runtime file, and then behaves as
// `fake-backend.json` there says for its start number N: {"spawns": [{...}, ...], "default": {...}}
// with the keys write_runtime (true), runtime_text (verbatim file content), write_delay_ms (0),
// serve (true: answer HTTP on 127.0.0.1), exit_after_ms (-1: never), exit_code (0),
// kill_self_with (a signal instead of exiting), ignore_sigterm (false).
// It ends on its own when its parent goes away, so a failed test leaves nothing behind.
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

extern char** environ;

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void append_line(const fs::path& p, const std::string& line) {
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  std::string data = line + "\n";
  ssize_t ignored = ::write(fd, data.data(), data.size());
  (void)ignored;
  ::close(fd);
}

int count_lines(const fs::path& p) {
  std::ifstream in(p);
  std::string line;
  int n = 0;
  while (std::getline(in, line))
    if (!line.empty()) ++n;
  return n;
}

json open_fds() {
  json fds = json::array();
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return fds;
  int own = ::dirfd(dir);
  while (auto* e = ::readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    int fd = std::atoi(e->d_name);
    if (fd != own) fds.push_back(fd);
  }
  ::closedir(dir);
  std::sort(fds.begin(), fds.end());
  return fds;
}

void answer(int client, const std::string& token) {
  timeval tv{2, 0};
  ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string req;
  char buf[4096];
  while (req.find("\r\n\r\n") == std::string::npos) {
    ssize_t n = ::recv(client, buf, sizeof buf, 0);
    if (n <= 0) return;
    req.append(buf, static_cast<size_t>(n));
  }
  std::string line = req.substr(0, req.find("\r\n"));
  std::string body;
  int status = 200;
  if (line.rfind("GET /health ", 0) == 0) {
    body = R"({"status":"ok","fake":true})";
  } else if (req.find("Authorization: Bearer " + token + "\r\n") == std::string::npos) {
    status = 401;
    body = R"({"detail":"unauthorized"})";
  } else {
    body = json{{"request_line", line}}.dump();
  }
  std::string resp = "HTTP/1.1 " + std::to_string(status) + (status == 200 ? " OK" : " Unauthorized") +
                     "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                     "\r\nConnection: close\r\n\r\n" + body;
  ::send(client, resp.data(), resp.size(), MSG_NOSIGNAL);
}

}  // namespace

int main(int argc, char** argv) {
  fs::path runtime;
  json args = json::array();
  for (int i = 0; i < argc; ++i) {
    args.push_back(argv[i]);
    if (std::string(argv[i]) == "--token-file" && i + 1 < argc) runtime = argv[i + 1];
  }
  if (runtime.empty()) {
    std::fprintf(stderr, "fake backend: no --token-file\n");
    return 2;
  }
  fs::path dir = runtime.parent_path();
  fs::path spawns = dir / "fake-backend-spawns.jsonl";
  int index = count_lines(spawns);

  json env = json::object();
  for (char** e = environ; e && *e; ++e) {
    std::string entry = *e;
    auto eq = entry.find('=');
    if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  std::error_code ec;
  json record = {{"index", index},
                 {"pid", ::getpid()},
                 {"argv", args},
                 {"cwd", fs::current_path(ec).string()},
                 {"env", env},
                 {"fds", open_fds()},
                 {"runtime_file_existed", fs::exists(runtime, ec)}};
  append_line(spawns, record.dump(-1, ' ', false, json::error_handler_t::replace));

  json control = json::object();
  try {
    std::string text = read_all(dir / "fake-backend.json");
    if (!text.empty()) control = json::parse(text);
  } catch (...) {
    // No control file, or a broken one: the default behaviour.
  }
  json behaviour = control.value("default", json::object());
  if (control.contains("spawns") && index < static_cast<int>(control["spawns"].size()))
    behaviour = control["spawns"][index];

  if (behaviour.value("ignore_sigterm", false)) std::signal(SIGTERM, SIG_IGN);
  pid_t parent = ::getppid();
  auto start = std::chrono::steady_clock::now();
  auto elapsed_ms = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  };

  int listener = -1;
  int port = 0;
  if (behaviour.value("serve", true)) {
    listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener, 16) != 0) return 3;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
  }
  std::string token = "fake-token-" + std::to_string(index) + "-" + std::to_string(::getpid());

  bool written = !behaviour.value("write_runtime", true);
  long long write_delay = behaviour.value("write_delay_ms", 0);
  long long exit_after = behaviour.value("exit_after_ms", -1);
  for (;;) {
    if (!written && elapsed_ms() >= write_delay) {
      std::string text =
          behaviour.contains("runtime_text")
              ? behaviour["runtime_text"].get<std::string>()
              : json{{"host", "127.0.0.1"}, {"port", port}, {"token", token}, {"pid", ::getpid()}}.dump();
      int fd = ::open(runtime.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (fd >= 0) {
        ssize_t ignored = ::write(fd, text.data(), text.size());
        (void)ignored;
        ::close(fd);
      }
      written = true;
    }
    if (exit_after >= 0 && elapsed_ms() >= exit_after) {
      if (int sig = behaviour.value("kill_self_with", 0)) {
        std::signal(sig, SIG_DFL);
        ::raise(sig);
      }
      return behaviour.value("exit_code", 0);
    }
    if (::getppid() != parent) return 0;
    if (listener >= 0) {
      pollfd p{listener, POLLIN, 0};
      if (::poll(&p, 1, 20) > 0) {
        int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (client >= 0) {
          answer(client, token);
          ::close(client);
        }
      }
    } else {
      // Not serving: it only watches for its parent's exit, at the pace of the poll above.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
}
