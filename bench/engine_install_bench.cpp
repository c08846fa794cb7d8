// Installs a 300 MB engine archive from the fake release host on loopback, the digest taken from
// its release metadata, and prints the throughput, how much the process's peak resident memory
// grew during the install, and how long the metadata request alone takes. Asserts nothing.
#include "bench_timing.h"
#include "engine/archive_builder.h"
#include "engine/installer.h"
#include "fakes/fake_release_host.h"
#include "support/test_support.h"

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

int main() {
  using namespace brelvo;
  using bench::reset_peak;
  using bench::status_kib;
  constexpr size_t PAYLOAD = 300u * 1000 * 1000;
  testing::TempDir dir;
  testing::FakeReleaseHost host;
  std::string archive;
  {
    std::vector<testing::ArchiveMember> members = {testing::engine_script(),
                                                   {"lib/runner.so", testing::noise(PAYLOAD)}};
    archive = testing::build_archive(members, engine::ArchiveKind::ZstdTar);
  }
  const std::string digest = testing::sha256_hex(archive);
  const size_t size = archive.size();
  host.add_file("/ollama/ollama/releases/download/v0.31.1/ollama-linux-amd64.tar.zst", std::move(archive));
  // A release answer of the real one's size: every asset listed with its digest.
  json assets = json::array();
  for (int i = 0; i < 40; ++i)
    assets.push_back({{"name", "ollama-other-" + std::to_string(i) + ".tgz"},
                      {"digest", "sha256:" + testing::sha256_hex(std::to_string(i))},
                      {"size", 1000000 + i}});
  assets.push_back({{"name", "ollama-linux-amd64.tar.zst"}, {"digest", "sha256:" + digest}, {"size", size}});
  host.add_answer("/repos/ollama/ollama/releases/tags/v0.31.1", 200, json{{"assets", assets}}.dump());
  engine::InstallerSettings settings{.release_host = host.root_url(), .release_api = host.root_url()};

  for (int run = 0; run < 5; ++run) {
    const auto start = std::chrono::steady_clock::now();
    engine::expected_digest(settings, "ollama-linux-amd64.tar.zst");
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    std::printf("release metadata request: %.2f ms\n", ms);
  }

  for (int run = 0; run < 3; ++run) {
    fs::remove_all(dir / "engine");
    reset_peak();
    const long before = status_kib("VmRSS");
    const auto start = std::chrono::steady_clock::now();
    engine::install_engine(dir / "engine", settings, engine::InstallOptions{.platform = {"linux", "x86_64"}});
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const long peak = status_kib("VmHWM");
    std::printf("install of %.1f MB: %.2f s, %.1f MB/s, peak resident growth %.1f MB\n", size / 1e6, seconds,
                size / 1e6 / seconds, (peak - before) / 1024.0);
  }
  return 0;
}
