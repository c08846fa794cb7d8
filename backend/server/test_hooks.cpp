#include "server/test_hooks.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>

namespace brelvo {

std::function<void()> fifo_gate(std::filesystem::path path) {
  return [path = std::move(path)] {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISFIFO(st.st_mode)) return;
    std::printf("[backend] queue save waiting on %s\n", path.c_str());
    std::fflush(stdout);
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);  // blocks until a writer opens it
    if (fd < 0) return;
    char buf[256];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n > 0 || (n < 0 && errno == EINTR)) continue;
      break;  // the writer closed it
    }
    ::close(fd);
  };
}

}  // namespace brelvo
