// Peak memory of the desktop program while one large backend answer travels through the request
// proxy and the bridge's reply: a stand-in backend (a child process, so its own copy is not
// counted) serves a JSON answer of the given size, and the figure is this process's peak
// resident memory above what it used before, in MB and in copies of the answer.
//   bench_desktop_proxy_memory [megabytes=75]
#include "lib/commands.h"
#include "lib/shell.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

namespace {

// The answer: a JSON array of records whose texts need escaping, as transcripts do.
std::string make_answer(std::size_t bytes) {
  std::string out = "[";
  while (out.size() + 64 < bytes) out += R"({"text":"a \"quoted\" line\nand more","n":12345},)";
  out.back() = ']';
  return out;
}

[[noreturn]] void serve(int listener, std::size_t bytes) {
  const std::string body = make_answer(bytes);
  const std::string head =
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
      "\r\nConnection: close\r\n\r\n";
  for (;;) {
    int fd = ::accept(listener, nullptr, nullptr);
    if (fd < 0) continue;
    std::string request;
    char buf[4096];
    while (request.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      request.append(buf, static_cast<std::size_t>(n));
    }
    for (const std::string* part : {&head, &body}) {
      std::size_t sent = 0;
      while (sent < part->size()) {
        ssize_t n = ::write(fd, part->data() + sent, part->size() - sent);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
      }
    }
    ::close(fd);
  }
}

long status_kb(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + std::string(key).size());
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace brelvo::shell;
  const std::size_t megabytes = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 75;
  const std::size_t bytes = megabytes * 1000 * 1000;

  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener, 4) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    std::perror("listen");
    return 1;
  }
  const pid_t server = ::fork();
  if (server == 0) serve(listener, bytes);
  ::close(listener);

  ShellCore core;
  core.backend_state()->set_info(BackendInfo{"127.0.0.1", ntohs(addr.sin_port), "bench-token", std::nullopt});
  const brelvo::json args = {{"method", "GET"}, {"path", "/large"}};

  // Writing "5" to clear_refs resets the peak to the current resident size.
  { std::ofstream("/proc/self/clear_refs") << "5"; }
  const long before_kb = status_kb("VmRSS:");
  std::atomic<std::size_t> reply_size{0};
  // The window's path: the command's outcome becomes the reply text handed to the web view.
  core.commands().dispatch("backend_request", args, [&](CommandOutcome outcome) {
    std::string text = reply_text(std::move(outcome));
    reply_size = text.size();
  });
  // backend_request is async: wait for its reply.
  while (reply_size == 0) ::usleep(1000);
  const long peak_kb = status_kb("VmHWM:");
  ::kill(server, SIGKILL);
  ::waitpid(server, nullptr, 0);

  const double answer_mb = static_cast<double>(bytes) / 1e6;
  const double peak_mb = static_cast<double>(peak_kb - before_kb) * 1024 / 1e6;
  std::printf("answer %.1f MB, reply %.1f MB: resident before %.1f MB, peak +%.1f MB (%.2f copies of the answer)\n",
              answer_mb, static_cast<double>(reply_size.load()) / 1e6, static_cast<double>(before_kb) * 1024 / 1e6,
              peak_mb, peak_mb / answer_mb);
  return 0;
}
