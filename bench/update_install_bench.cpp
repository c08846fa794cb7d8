// Downloads, verifies and installs a 100 MB update package from the fake release host on
// loopback, signed by minisign, and prints the times and how much the process's peak resident
// memory grew (the package streams to disk, so it should stay flat). Asserts nothing.
#include "bench_timing.h"
#include "engine/archive_builder.h"
#include "fakes/fake_release_host.h"
#include "lib/updater.h"
#include "support/test_support.h"

#include <sodium.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

namespace {

std::string base64(const std::string& bytes) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.pop_back();
  return out;
}

}  // namespace

int main() {
  using namespace brelvo;
  using bench::reset_peak;
  using bench::status_kib;
  using Clock = std::chrono::steady_clock;
  constexpr size_t PAYLOAD = 100u * 1000 * 1000;
  testing::TempDir dir;
  testing::FakeReleaseHost host;
  const fs::path package = dir / "pkg.tar.gz";
  {
    testing::ArchiveMember program{"brelvo-desktop", "#!/bin/sh\necho updated\n"};
    program.mode = 0755;
    testing::write_text(package, testing::build_archive({program, {"lib/payload.bin", testing::noise(PAYLOAD)}},
                                                        engine::ArchiveKind::GzipTar));
  }
  const std::string minisign = "minisign";
  const std::string q = "'" + dir.path().string() + "'";
  if (std::system((minisign + " -G -W -q -p " + q + "/k.pub -s " + q + "/k.key >/dev/null").c_str()) != 0 ||
      std::system((minisign + " -S -s " + q + "/k.key -m " + q + "/pkg.tar.gz -t version:3.0.3").c_str()) != 0) {
    std::fprintf(stderr, "minisign failed\n");
    return 1;
  }
  const size_t size = fs::file_size(package);
  host.add_file("/pkg.tar.gz", testing::read_text(package));
  fs::remove(package);

  shell::UpdaterConfig config;
  config.public_key = base64(testing::read_text(dir / "k.pub"));
  config.endpoint = host.root_url() + "/updates/latest.json";
  config.current_version = "3.0.2";
  config.platform = shell::update_platform();
  shell::UpdateOffer offer{
      "3.0.3", "3.0.2", "", "", host.root_url() + "/pkg.tar.gz", testing::read_text(dir / "pkg.tar.gz.minisig")};

  for (int run = 0; run < 3; ++run) {
    config.install_dir = dir / ("app" + std::to_string(run));
    fs::create_directories(config.install_dir);
    reset_peak();
    const long before = status_kib("VmRSS");
    const auto start = Clock::now();
    Clock::time_point downloaded;
    shell::UpdateEvents events;
    events.finished = [&] { downloaded = Clock::now(); };
    shell::download_and_install(config, offer, events);
    const auto end = Clock::now();
    const long peak = status_kib("VmHWM");
    auto secs = [](auto d) { return std::chrono::duration<double>(d).count(); };
    std::printf(
        "update of %.1f MB: download+verify %.2f s (%.1f MB/s), unpack+install %.2f s, total %.2f s, "
        "peak resident growth %.1f MB\n",
        size / 1e6, secs(downloaded - start), size / 1e6 / secs(downloaded - start), secs(end - downloaded),
        secs(end - start), (peak - before) / 1024.0);
    fs::remove_all(config.install_dir);
  }
  return 0;
}
