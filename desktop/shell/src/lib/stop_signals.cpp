#include "lib/stop_signals.h"

#include "shell_diagnostics/panic.h"
#include "shell_diagnostics/shell_log.h"

#include <fcntl.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>

namespace brelvo::shell {
namespace {

int g_stop_pipe = -1;

void on_stop_signal(int sig) {
  const int saved = errno;
  const unsigned char byte = static_cast<unsigned char>(sig);
  ssize_t ignored = ::write(g_stop_pipe, &byte, 1);
  (void)ignored;
  errno = saved;
}

}  // namespace

void install_stop_signals(std::function<void(int sig)> on_stop) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) panic("failed to create the stop-signal pipe");
  // A full pipe must never block the handler; one byte is all the reader needs.
  ::fcntl(fds[1], F_SETFL, ::fcntl(fds[1], F_GETFL) | O_NONBLOCK);
  g_stop_pipe = fds[1];
  spawn_guarded_thread([read_fd = fds[0], on_stop = std::move(on_stop)] {
    unsigned char byte = 0;
    for (;;) {
      const ssize_t n = ::read(read_fd, &byte, 1);
      if (n == 1) break;
      if (n < 0 && errno == EINTR) continue;
      return;
    }
    log("info", "stop_signal", {{"signal", static_cast<int>(byte)}});
    on_stop(byte);
  }).detach();
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    struct sigaction action {};
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(sig, &action, nullptr);
  }
}

}  // namespace brelvo::shell
