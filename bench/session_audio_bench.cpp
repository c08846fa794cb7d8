// Time and peak memory of the session operations on long audio: merge-audio of 60 minutes per
// track in 4 blocks, split of a 60-minute block, and GET of a 60-minute block's audio from the
// real backend. Peak memory is the growth of the process's resident high-water mark over its
// resident size before the operation (the mark is reset first), set against the file size.
#include "sessions/session_edit.h"
#include "support/test_support.h"

#include <sndfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace brelvo {
namespace {

constexpr int kRate = 16000;

// Speech-like test audio: a wandering tone under low noise, so FLAC compresses it as it would a voice.
void write_block(const fs::path& path, double seconds, int seed) {
  SF_INFO info{};
  info.samplerate = kRate;
  info.channels = 1;
  info.format = SF_FORMAT_FLAC | SF_FORMAT_PCM_16;
  SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
  if (!f) throw std::runtime_error(sf_strerror(nullptr));
  std::vector<short> chunk(kRate);
  std::uint32_t noise = 12345u + static_cast<std::uint32_t>(seed);
  auto total = static_cast<std::int64_t>(seconds * kRate);
  for (std::int64_t done = 0; done < total;) {
    std::int64_t n = std::min<std::int64_t>(kRate, total - done);
    for (std::int64_t i = 0; i < n; ++i) {
      double t = static_cast<double>(done + i) / kRate;
      noise = noise * 1664525u + 1013904223u;
      double tone =
          3000.0 * std::sin(2 * M_PI * (180.0 + 40.0 * std::sin(t * 0.7)) * t) * (0.5 + 0.5 * std::sin(t * 3));
      chunk[i] = static_cast<short>(tone + static_cast<int>(noise >> 24) - 128);
    }
    sf_write_short(f, chunk.data(), n);
    done += n;
  }
  sf_close(f);
}

long status_kb(const std::string& pid, const char* key) {
  std::ifstream in("/proc/" + pid + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + std::string(key).size());
  return -1;
}

void reset_peak(const std::string& pid) {
  std::ofstream("/proc/" + pid + "/clear_refs") << "5";
}

std::uintmax_t bytes_of(const fs::path& dir, const std::string& prefix) {
  std::uintmax_t total = 0;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().rfind(prefix, 0) == 0) total += e.file_size();
  return total;
}

template <class F>
void measure(const char* name, const std::string& pid, std::uintmax_t file_bytes, F&& op) {
  reset_peak(pid);
  long before = status_kb(pid, "VmRSS:");
  auto start = std::chrono::steady_clock::now();
  op();
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  long peak = status_kb(pid, "VmHWM:") - before;
  double file_mb = static_cast<double>(file_bytes) / 1048576.0;
  std::printf("%-40s %7.2f s   peak +%7.1f MB   file %7.1f MB   peak/file %.2f\n", name, seconds, peak / 1024.0,
              file_mb, file_mb > 0 ? (peak / 1024.0) / file_mb : 0.0);
}

// One GET on loopback whose answer is counted and dropped as it arrives, so the figure is the
// backend's and not a client's buffering. Returns the body's length.
std::size_t get_discarding(const testing::BackendProcess& backend, const std::string& path) {
  int fd = testing::connect_loopback(backend.port());
  if (fd < 0) throw std::runtime_error("cannot connect");
  std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + backend.token() +
                        "\r\nConnection: close\r\n\r\n";
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
    throw std::runtime_error("cannot send");
  std::vector<char> buffer(1 << 20);
  std::string head;
  std::size_t body = 0;
  for (;;) {
    ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (n <= 0) break;
    if (head.find("\r\n\r\n") == std::string::npos) {
      head.append(buffer.data(), static_cast<std::size_t>(n));
      auto end = head.find("\r\n\r\n");
      if (end != std::string::npos) body = head.size() - end - 4;
    } else {
      body += static_cast<std::size_t>(n);
    }
  }
  ::close(fd);
  if (head.rfind("HTTP/1.1 200", 0) != 0) throw std::runtime_error("GET failed: " + head.substr(0, 40));
  return body;
}

int run() {
  testing::TempDir dir;
  fs::path data = dir / "out";
  fs::create_directories(data);
  const std::string merged = "20240501-090000";
  for (const std::string track : {"you", "others"}) {
    for (int n = 1; n <= 4; ++n) {
      std::string name = "recording-" + merged + "-" + track + (n == 1 ? "" : "-" + std::to_string(n)) + ".flac";
      write_block(data / name, 15 * 60, n);
    }
  }
  measure("merge-audio, 2 tracks x 4 blocks x 15 min", "self", bytes_of(data, "recording-" + merged),
          [&] { merge_session_audio(data, merged); });

  const std::string split = "20240502-090000";
  write_block(data / ("recording-" + split + "-you.flac"), 60 * 60, 7);
  testing::write_text(data / ("transcript-" + split + ".txt"), "[09:00:00] You: first\n[09:30:00] You: second\n");
  measure("split of a 60-minute block", "self", bytes_of(data, "recording-" + split),
          [&] { split_session(data, split, 9 * 3600 + 30 * 60); });

  testing::BackendProcess backend;
  const std::string served = "20240503-090000";
  fs::path block = backend.data_dir() / ("recording-" + served + "-you.flac");
  fs::create_directories(block.parent_path());
  write_block(block, 60 * 60, 9);
  std::string pid = std::to_string(backend.process().pid());
  std::size_t answer = 0;
  measure("GET audio of a 60-minute block (backend)", pid, fs::file_size(block),
          [&] { answer = get_discarding(backend, "/sessions/" + served + "/audio/you"); });
  std::printf("(answer %.1f MB)\n", static_cast<double>(answer) / 1048576.0);
  return 0;
}

}  // namespace
}  // namespace brelvo

int main() {
  try {
    return brelvo::run();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench failed: %s\n", e.what());
    return 1;
  }
}
