// A small file system of its own for tests of a full disk: a tmpfs mounted in a private user and
// mount namespace that a holder process keeps alive. A program run through `wrapper()` sees the
// tmpfs at `mount()`; the test itself reaches it through `outside()`. Belongs to one test thread.
#pragma once

#include "support/require.h"
#include "support/test_support.h"

#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

namespace brelvo::testing {

class SmallDisk {
 public:
  // Mounts a tmpfs of `size` (mount's notation, "3m") on a fresh folder under `work`.
  explicit SmallDisk(const fs::path& work, const std::string& size = "3m")
      : mount_(made(work / "disk")),
        holder_(
            {{"/usr/bin/unshare", "--user", "--map-root-user", "--mount", "sh", "-c",
              "mount -t tmpfs -o size=" + size + " tmpfs '" + mount_.string() + "' && echo mounted && exec sleep 3600"},
             {},
             {},
             {},
             work / "holder"}) {
    ready_ = wait_until([&] { return holder_.stdout_text().find("mounted") != std::string::npos; },
                        std::chrono::seconds(10));
  }
  ~SmallDisk() { holder_.signal(SIGKILL); }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  // False when this machine cannot make one; `why_not` then says what failed.
  bool ready() const { return ready_; }
  std::string why_not() const { return "a private mount namespace (unshare): " + holder_.stderr_text(); }

  // The folder as a program inside the namespace sees it.
  const fs::path& mount() const { return mount_; }
  // `inside` (a path under `mount()`) as this process reaches it.
  fs::path outside(const fs::path& inside) const {
    return fs::path("/proc") / std::to_string(holder_.pid()) / "root" / inside.relative_path();
  }
  // Runs a program inside the namespace: BackendProcess::Options::wrapper.
  std::vector<std::string> wrapper() const {
    return {"/usr/bin/nsenter",       "--target", std::to_string(holder_.pid()), "--user", "--mount",
            "--preserve-credentials", "--"};
  }

  // Fills the file system to its last byte.
  void fill() {
    std::FILE* filler = std::fopen(outside(mount_ / ".filler").c_str(), "wb");
    if (!filler) return;
    const std::string block(64 * 1024, 'x');
    while (std::fwrite(block.data(), 1, block.size(), filler) == block.size()) {
    }
    std::fclose(filler);
    std::FILE* crumbs = std::fopen(outside(mount_ / ".crumbs").c_str(), "wb");
    if (!crumbs) return;
    while (std::fputc('x', crumbs) != EOF && std::fflush(crumbs) == 0) {
    }
    std::fclose(crumbs);
  }
  // Gives the space back.
  void release() {
    std::error_code ec;
    fs::remove(outside(mount_ / ".filler"), ec);
    fs::remove(outside(mount_ / ".crumbs"), ec);
  }

 private:
  static fs::path made(const fs::path& folder) {
    fs::create_directories(folder);
    return folder;
  }

  fs::path mount_;
  ChildProcess holder_;
  bool ready_ = false;
};

}  // namespace brelvo::testing

// Skips (locally) or fails (CI=true) the current test when the machine cannot make `disk`.
#define BRELVO_REQUIRE_SMALL_DISK(disk) BRELVO_REQUIRE_COMPONENT((disk).ready(), (disk).why_not())
