// Stands in for the macOS system-audio helper: run as `<path> <mode>`, it writes the byte pattern
// i % 251 to standard output in the chunk sizes of FAKE_HELPER_CHUNKS ("1000,920"), the text of
// FAKE_HELPER_STDERR to standard error, appends its mode to FAKE_HELPER_LOG, creates
// FAKE_HELPER_READY once set up, then exits with FAKE_HELPER_EXIT or, without it, waits for a
// signal (ignoring SIGTERM under FAKE_HELPER_IGNORE_TERM).
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>

namespace {

const char* env(const char* name) {
  const char* v = std::getenv(name);
  return v && *v ? v : nullptr;
}

void write_all(int fd, const std::string& data) {
  std::size_t at = 0;
  while (at < data.size()) {
    ssize_t n = ::write(fd, data.data() + at, data.size() - at);
    if (n <= 0) return;
    at += static_cast<std::size_t>(n);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (env("FAKE_HELPER_IGNORE_TERM")) ::signal(SIGTERM, SIG_IGN);
  if (const char* log = env("FAKE_HELPER_LOG")) {
    int fd = ::open(log, O_WRONLY | O_CREAT | O_APPEND, 0600);
    write_all(fd, mode + "\n");
    ::close(fd);
  }
  if (const char* text = env("FAKE_HELPER_STDERR")) write_all(2, text);
  if (const char* chunks = env("FAKE_HELPER_CHUNKS")) {
    std::istringstream in(chunks);
    std::size_t i = 0;
    for (std::string size; std::getline(in, size, ',');) {
      std::string chunk(std::stoul(size), '\0');
      for (char& c : chunk) c = static_cast<char>(i++ % 251);
      write_all(1, chunk);
    }
  }
  if (const char* ready = env("FAKE_HELPER_READY")) ::close(::open(ready, O_WRONLY | O_CREAT, 0600));
  if (const char* code = env("FAKE_HELPER_EXIT")) return std::atoi(code);
  while (true) ::pause();
}
