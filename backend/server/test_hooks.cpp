#include "server/test_hooks.h"

#include "common/posix_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>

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

std::function<void(const std::string&, const std::string&)> request_log(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error("cannot open the request log " + path.string() + ": " + std::strerror(errno));
  // One write per line: lines of parallel requests never mix.
  auto file = std::make_shared<UniqueFd>(fd);
  return [file](const std::string& method, const std::string& target) {
    const std::string line = method + " " + target + "\n";
    [[maybe_unused]] ssize_t n = ::write(file->get(), line.data(), line.size());
  };
}

}  // namespace brelvo
