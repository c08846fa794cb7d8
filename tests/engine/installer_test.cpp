#include "engine/installer.h"
#include "engine/archive_builder.h"
#include "fakes/fake_release_host.h"
#include "support/test_support.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

namespace brelvo::engine {
namespace {

using testing::ArchiveMember;
using testing::FakeReleaseHost;
using ::testing::HasSubstr;
using testing::TempDir;
using Type = ArchiveMember::Type;

const Platform LINUX{"linux", "x86_64"};
const std::string ASSET = "ollama-linux-amd64.tar.zst";

class InstallerTest : public ::testing::Test {
 protected:
  TempDir dir;
  FakeReleaseHost host;
  fs::path folder = dir / "engine";
  fs::path outside = dir / "outside";

  void SetUp() override { fs::create_directories(outside); }

  InstallerSettings serve(const std::string& archive, const std::string& asset = ASSET) {
    host.add_file("/ollama/ollama/releases/download/v0.31.1/" + asset, archive);
    return InstallerSettings{.release_host = host.root_url(), .test_digest = testing::sha256_hex(archive)};
  }

  fs::path install(const InstallerSettings& settings, InstallProgress progress = {}, Platform platform = LINUX) {
    return install_engine(folder, settings, InstallOptions{.progress = std::move(progress), .platform = platform});
  }

  // Nothing of the archive outside the engine folder, nothing half-done inside it.
  void expect_nothing_left() {
    EXPECT_TRUE(fs::is_empty(outside));
    EXPECT_FALSE(fs::exists("/tmp/brelvo-absolute-member"));
    EXPECT_FALSE(is_installed(folder, std::nullopt));
    if (fs::exists(folder))
      for (const auto& e : fs::directory_iterator(folder)) ADD_FAILURE() << "left behind: " << e.path();
  }
};

TEST(EngineAsset, FollowsThePlatformTable) {
  struct Case {
    Platform platform;
    std::string asset;
    ArchiveKind kind;
  };
  const std::vector<Case> cases = {
      {{"linux", "x86_64"}, "ollama-linux-amd64.tar.zst", ArchiveKind::ZstdTar},
      {{"linux", "AMD64"}, "ollama-linux-amd64.tar.zst", ArchiveKind::ZstdTar},
      {{"linux", "aarch64"}, "ollama-linux-arm64.tar.zst", ArchiveKind::ZstdTar},
      {{"linux", "Arm64"}, "ollama-linux-arm64.tar.zst", ArchiveKind::ZstdTar},
      {{"darwin", "arm64"}, "ollama-darwin.tgz", ArchiveKind::GzipTar},
      {{"win32", "x86"}, "ollama-windows-amd64.zip", ArchiveKind::Zip},
  };
  for (const auto& c : cases) {
    EngineAsset a = asset_for_platform(c.platform);
    EXPECT_EQ(a.name, c.asset) << c.platform.machine;
    EXPECT_EQ(a.kind, c.kind) << c.platform.machine;
  }
}

TEST(EngineAsset, VersionsAndDigestsAreCheckedStrictly) {
  for (const char* good : {"0.31.1", "10.2.33", "0.5.0-rc12"}) EXPECT_TRUE(is_valid_engine_version(good)) << good;
  for (const char* bad : {"", "0.31", "0.31.1.2", "v0.31.1", "0.31.1-rc", "0.31.1/../x", "0.31.1-beta1"})
    EXPECT_FALSE(is_valid_engine_version(bad)) << bad;
  // A test digest counts only when the release host is this machine.
  InstallerSettings remote{.release_host = "https://releases.example.org", .test_digest = std::string(64, 'a')};
  EXPECT_EQ(expected_digest(remote, ASSET), pinned_digest(remote.version, ASSET));
  InstallerSettings local{.release_host = "http://127.0.0.1:9", .test_digest = std::string(64, 'a')};
  EXPECT_EQ(expected_digest(local, ASSET), std::string(64, 'a'));
  InstallerSettings lookalike{.release_host = "http://127.0.0.1.example.org", .test_digest = std::string(64, 'a')};
  EXPECT_EQ(expected_digest(lookalike, ASSET), pinned_digest(lookalike.version, ASSET));
}

TEST_F(InstallerTest, FailsBeforeAnyTrafficWhenItCannotVerifyOrPlace) {
  const std::string archive = testing::build_archive({testing::engine_script()}, ArchiveKind::ZstdTar);
  InstallerSettings settings = serve(archive);
  struct Case {
    InstallerSettings settings;
    Platform platform;
    std::string error;
  };
  InstallerSettings unpinned = settings;
  unpinned.test_digest.reset();
  InstallerSettings bad_version = settings;
  bad_version.version = "0.31";
  const std::vector<Case> cases = {
      {settings, {"linux", "ppc64le"}, "no Ollama engine asset for linux/ppc64le"},
      {unpinned, LINUX, "no pinned SHA-256 for Ollama 0.31.1 ollama-linux-amd64.tar.zst"},
      {bad_version, LINUX, "not an Ollama engine version: '0.31'"},
  };
  for (const auto& c : cases) {
    try {
      install(c.settings, {}, c.platform);
      ADD_FAILURE() << "installed: " << c.error;
    } catch (const EngineInstallError& e) {
      EXPECT_THAT(e.what(), HasSubstr(c.error));
    }
  }
  EXPECT_TRUE(host.requests().empty());
  EXPECT_FALSE(fs::exists(folder));
}

TEST_F(InstallerTest, InstallsARunnableEngineFromEachArchiveKind) {
  struct Case {
    Platform platform;
    std::string asset;
    ArchiveKind kind;
    std::string name;
  };
  const std::vector<Case> cases = {
      {LINUX, ASSET, ArchiveKind::ZstdTar, "bin/ollama"},
      {{"darwin", "arm64"}, "ollama-darwin.tgz", ArchiveKind::GzipTar, "ollama"},
      {{"win32", "amd64"}, "ollama-windows-amd64.zip", ArchiveKind::Zip, "ollama"},
  };
  for (const auto& c : cases) {
    fs::remove_all(folder);
    const std::string archive = testing::build_archive({{"lib", "", Type::Dir, "", 0755},
                                                        {"lib/runner.so", testing::noise(5000)},
                                                        {"lib/runner.so.1", "", Type::Symlink, "runner.so"},
                                                        testing::engine_script(c.name)},
                                                       c.kind);
    const fs::path binary = install(serve(archive, c.asset), {}, c.platform);
    EXPECT_EQ(binary, folder / c.name);
    struct stat info {};
    ASSERT_EQ(::stat(binary.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0755u);
    EXPECT_EQ(fs::read_symlink(folder / "lib/runner.so.1"), "runner.so");
    for (const auto& e : fs::directory_iterator(folder))
      EXPECT_FALSE(e.path().filename().string().starts_with("_")) << e.path();
  }
  // The last one installed runs.
  testing::ChildProcess run({.argv = {(folder / "ollama").string()}, .log_dir = dir.path()});
  ASSERT_EQ(run.wait(std::chrono::seconds(30)), 0);
  EXPECT_EQ(run.stdout_text(), "engine-ok\n");
}

TEST_F(InstallerTest, ReportsProgressPerChunkWithTheTotalOnlyWhenAnnounced) {
  const std::string archive =
      testing::build_archive({testing::engine_script(), {"blob", testing::noise(600'000)}}, ArchiveKind::ZstdTar);
  InstallerSettings settings = serve(archive);
  for (bool announce : {true, false}) {
    fs::remove_all(folder);
    host.set_content_length(announce);
    std::vector<std::pair<std::uint64_t, std::optional<std::uint64_t>>> calls;
    install(settings,
            [&](std::uint64_t received, std::optional<std::uint64_t> total) { calls.emplace_back(received, total); });
    ASSERT_EQ(calls.size(), 3u) << "two whole chunks and the rest";
    EXPECT_EQ(calls[0].first, 262'144u);
    EXPECT_EQ(calls[1].first, 524'288u);
    EXPECT_EQ(calls[2].first, archive.size());
    for (const auto& call : calls) {
      if (announce) {
        EXPECT_EQ(call.second, archive.size());
      } else {
        EXPECT_EQ(call.second, std::nullopt);
      }
    }
  }
}

TEST_F(InstallerTest, RefusesHarmfulArchivesAndLeavesNothingBehind) {
  fs::create_directories(folder);
  testing::write_text(outside / "victim", "keep");
  const std::string victim_link = "../outside/victim";
  struct Case {
    std::string label;
    std::vector<ArchiveMember> members;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"climbing member", {testing::engine_script(), {"../evil", "x"}}, "outside the engine folder: ../evil"},
      {"climbing deeper", {testing::engine_script(), {"bin/../../outside/evil", "x"}}, "outside the engine folder"},
      {"absolute member",
       {testing::engine_script(), {"/tmp/brelvo-absolute-member", "x"}},
       "outside the engine folder"},
      {"symlink to /etc", {{"etc", "", Type::Symlink, "/etc"}, testing::engine_script()}, "pointing outside"},
      {"symlink climbing", {{"lib/x", "", Type::Symlink, "../../x"}, testing::engine_script()}, "pointing outside"},
      {"hard link out", {testing::engine_script(), {"victim", "", Type::Hardlink, victim_link}}, "pointing outside"},
      {"hard link absolute", {testing::engine_script(), {"pw", "", Type::Hardlink, "/etc/passwd"}}, "pointing outside"},
      {"no executable", {{"lib/runner.so", "x"}}, "engine binary not found after extraction"},
  };
  for (const auto& c : cases) {
    const std::string archive = testing::build_archive(c.members, ArchiveKind::ZstdTar);
    try {
      install(serve(archive));
      ADD_FAILURE() << c.label << ": installed";
    } catch (const EngineInstallError& e) {
      EXPECT_THAT(e.what(), HasSubstr(c.error)) << c.label;
    }
    fs::remove(outside / "victim");
    expect_nothing_left();
    testing::write_text(outside / "victim", "keep");
    EXPECT_EQ(fs::hard_link_count(outside / "victim"), 1u) << c.label;
  }
}

TEST_F(InstallerTest, ADigestMismatchDeletesTheDownloadAndUnpacksNothing) {
  const std::string archive = testing::build_archive({testing::engine_script()}, ArchiveKind::ZstdTar);
  InstallerSettings settings = serve(archive);
  settings.test_digest = testing::sha256_hex("something else");
  EXPECT_THAT([&] { install(settings); },
              ::testing::ThrowsMessage<EngineInstallError>(HasSubstr("does not match its pinned SHA-256")));
  expect_nothing_left();
}

TEST_F(InstallerTest, DownloadFailuresAreReportedAndLeaveNoTemporaryArchive) {
  const std::string archive =
      testing::build_archive({testing::engine_script(), {"blob", testing::noise(400'000)}}, ArchiveKind::ZstdTar);
  InstallerSettings settings = serve(archive);
  const std::string path = "/ollama/ollama/releases/download/v0.31.1/" + ASSET;

  InstallerSettings missing = settings;
  missing.version = "9.9.9";
  EXPECT_THAT([&] { install(missing); },
              ::testing::ThrowsMessage<EngineInstallError>(HasSubstr("engine download failed: HTTP 404")));
  expect_nothing_left();

  host.cut_next_after(300'000);
  EXPECT_THAT([&] { install(settings); },
              ::testing::ThrowsMessage<EngineInstallError>(HasSubstr("engine download failed: ")));
  expect_nothing_left();

  // Off loopback only https is followed.
  InstallerSettings moved_away = settings;
  moved_away.release_host = host.root_url() + "/moved";
  host.redirect("/moved/ollama/ollama/releases/download/v0.31.1/" + ASSET, "http://releases.example.org/x");
  EXPECT_THAT([&] { install(moved_away); }, ::testing::ThrowsMessage<EngineInstallError>(
                                                HasSubstr("refused redirect to http://releases.example.org")));
  expect_nothing_left();

  // Loopback to loopback is followed.
  InstallerSettings moved_here = settings;
  moved_here.release_host = host.root_url() + "/here";
  host.redirect("/here/ollama/ollama/releases/download/v0.31.1/" + ASSET, host.root_url() + path);
  EXPECT_EQ(install(moved_here), folder / "ollama");
}

TEST_F(InstallerTest, InstalledMeansARegularFileAndNotALink) {
  const fs::path shipped = dir / "shipped-ollama";
  fs::create_directories(folder / "bin");
  EXPECT_FALSE(is_installed(folder, std::nullopt));
  EXPECT_FALSE(is_installed(folder, shipped));
  testing::write_text(shipped, "x");
  EXPECT_TRUE(is_installed(folder, shipped)) << "a shipped executable counts with an empty folder";
  fs::create_symlink(shipped, folder / "ollama");
  EXPECT_FALSE(is_installed(folder, std::nullopt)) << "a link is not followed";
  EXPECT_EQ(engine_binary_in(folder), std::nullopt);
  testing::write_text(folder / "bin" / "ollama", "x");
  EXPECT_EQ(engine_binary_in(folder), folder / "bin" / "ollama");
  EXPECT_TRUE(is_installed(folder, dir / "missing"));
}

}  // namespace
}  // namespace brelvo::engine
