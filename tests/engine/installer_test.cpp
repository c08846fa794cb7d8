/*
 * Checks the engine installer from choosing an asset to placing a runnable file. The plain tests
 * feed tables to the functions that map platforms, check versions and read digests. The fixture
 * tests run whole installs against a fake release host: serve() registers an archive with its
 * digest, install() fetches, verifies and unpacks it into `folder`, and expect_nothing_left()
 * checks the disk after a refusal. Answers registered later for the same path replace earlier
 * ones, and several tests rely on this to spoil one step of an otherwise working install.
 */
#include "engine/installer.h"
#include "engine/archive_builder.h"
#include "fakes/fake_release_host.h"
#include "support/test_support.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>

namespace brelvo::engine {
namespace {

using testing::ArchiveMember;
using testing::FakeReleaseHost;
using ::testing::HasSubstr;
using testing::TempDir;
using Type = ArchiveMember::Type;

// The platform install() uses unless a test names another; ASSET is the file that belongs to it.
const Platform LINUX{"linux", "x86_64"};
const std::string ASSET = "ollama-linux-amd64.tar.zst";
const std::string METADATA_PATH = "/repos/ollama/ollama/releases/tags/v0.31.1";
// Ends with a slash so that an asset name can be appended directly.
const std::string DOWNLOADS = "/ollama/ollama/releases/download/v0.31.1/";

// A release API answer listing `assets` (name, digest as the API gives it).
std::string release_json(const std::vector<std::pair<std::string, json>>& assets) {
  // Starts as an explicit array, so a release without assets is written as [] and not as null.
  json list = json::array();
  // The digest is a json value so that a test can publish null or another algorithm. The download
  // URL given here points to a host the tests do not serve: the archive is requested from the
  // configured release host instead.
  for (const auto& [name, digest] : assets)
    list.push_back({{"name", name}, {"digest", digest}, {"browser_download_url", "https://example.org/" + name}});
  return json{{"tag_name", "v0.31.1"}, {"assets", list}}.dump();
}

class InstallerTest : public ::testing::Test {
 protected:
  TempDir dir;
  FakeReleaseHost host;
  fs::path folder = dir / "engine";
  // A sibling of the engine folder, so a member path such as "../outside/evil" would land here if
  // it were followed.
  fs::path outside = dir / "outside";

  // The engine folder itself is deliberately not created, which lets a test check that a refused
  // install did not create it.
  void SetUp() override { fs::create_directories(outside); }

  // Serves the archive and release metadata publishing its digest.
  InstallerSettings serve(const std::string& archive, const std::string& asset = ASSET) {
    host.add_file(DOWNLOADS + asset, archive);
    host.add_answer(METADATA_PATH, 200, release_json({{asset, "sha256:" + testing::sha256_hex(archive)}}));
    // Sets just the two hosts and leaves the rest at its defaults, among them version 0.31.1,
    // which the paths above are built for.
    return InstallerSettings{.release_host = host.root_url(), .release_api = host.root_url()};
  }

  // Looks for the whole path, so a request for metadata or for a checksum list does not count as
  // one for the archive.
  bool archive_requested(const std::string& asset = ASSET) const {
    for (const auto& path : host.requests())
      if (path == DOWNLOADS + asset) return true;
    return false;
  }

  fs::path install(const InstallerSettings& settings, InstallProgress progress = {}, Platform platform = LINUX) {
    return install_engine(folder, settings, InstallOptions{.progress = std::move(progress), .platform = platform});
  }

  // Nothing of the archive outside the engine folder, nothing half-done inside it.
  void expect_nothing_left() {
    // `outside` must be completely empty, so a test that keeps a file there has to remove it
    // before calling this.
    EXPECT_TRUE(fs::is_empty(outside));
    EXPECT_FALSE(fs::exists("/tmp/brelvo-absolute-member"));
    EXPECT_FALSE(is_installed(folder, std::nullopt));
    // The folder may be missing or empty, depending on how far the install got; what it may not
    // have is an entry.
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
  // Machine names are matched without regard to case, and both common names of an architecture
  // lead to the same asset. The archive kind follows from the asset, so the unpacker does not have
  // to guess it. On win32 even "x86" gets the amd64 file.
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
  // Three numbers, optionally followed by "-rc" and a number. The version becomes part of a URL
  // path, which is why "0.31.1/../x" has to fail along with a leading "v" and a fourth number.
  for (const char* good : {"0.31.1", "10.2.33", "0.5.0-rc12"}) EXPECT_TRUE(is_valid_engine_version(good)) << good;
  for (const char* bad : {"", "0.31", "0.31.1.2", "v0.31.1", "0.31.1-rc", "0.31.1/../x", "0.31.1-beta1"})
    EXPECT_FALSE(is_valid_engine_version(bad)) << bad;
  EXPECT_EQ(release_metadata_url(InstallerSettings{}),
            "https://api.github.com/repos/ollama/ollama/releases/tags/v0.31.1");
  // A pin names a version, an asset and a digest, and it applies when the first two both match.
  // The digest is returned in lower case, so it can be compared with a computed one as plain text.
  InstallerSettings pinned{.pins = {{"0.31.1", ASSET, std::string(64, 'A')}}};
  EXPECT_EQ(pinned_digest(pinned, ASSET), std::string(64, 'a'));
  EXPECT_EQ(pinned_digest(pinned, "ollama-darwin.tgz"), std::nullopt);
  // The same asset under another version has no pin: a version change needs pins of its own.
  pinned.version = "0.31.2";
  EXPECT_EQ(pinned_digest(pinned, ASSET), std::nullopt);
}

TEST(EngineAsset, OnlyASha256DigestOfTheNamedAssetCounts) {
  const std::string hex(64, 'b');
  struct Case {
    json release;
    std::optional<std::string> digest;
  };
  // A digest counts when it is "sha256:" followed by exactly 64 hex digits; capitals are turned
  // into lower case. 63 digits, a "g" among them, another algorithm or a missing prefix all give
  // nothing. The last rows have the wrong shape altogether and must also yield nothing instead of
  // throwing.
  const std::vector<Case> cases = {
      {json::parse(release_json({{"other.zip", "sha256:" + std::string(64, 'c')}, {ASSET, "sha256:" + hex}})), hex},
      {json::parse(release_json({{ASSET, "sha256:" + std::string(64, 'B')}})), hex},
      {json::parse(release_json({{ASSET, nullptr}})), std::nullopt},
      {json::parse(release_json({{ASSET, "sha512:" + std::string(128, 'b')}})), std::nullopt},
      {json::parse(release_json({{ASSET, "sha256:" + std::string(63, 'b')}})), std::nullopt},
      {json::parse(release_json({{ASSET, "sha256:" + std::string(63, 'b') + "g"}})), std::nullopt},
      {json::parse(release_json({{ASSET, hex}})), std::nullopt},
      {json::parse(release_json({{"other.zip", "sha256:" + hex}})), std::nullopt},
      {json{{"assets", {{{"name", ASSET}}}}}, std::nullopt},
      {json{{"assets", "none"}}, std::nullopt},
      {json::array(), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(metadata_digest(c.release, ASSET), c.digest) << c.release.dump();
}

TEST(EngineAsset, ChecksumListLinesNameTheirFile) {
  const std::string a(64, 'a'), b(64, 'b'), upper(64, 'C');
  struct Case {
    std::string list;
    std::optional<std::string> digest;
  };
  // A line is a digest, white space and a file name. The "*" that sha256sum puts before names in
  // binary mode, a leading "./", a carriage return and trailing blanks are tolerated. The name
  // must otherwise match in full, so "x/" in front or ".sig" behind makes it another file.
  const std::vector<Case> cases = {
      {a + "  ollama-darwin.tgz\n" + b + "  " + ASSET + "\n", b},
      {b + " *" + ASSET + "\r\n", b},
      {b + "  ./" + ASSET + "\n", b},
      {b + "\t" + ASSET, b},
      {upper + "  " + ASSET + "  \n", std::string(64, 'c')},
      {"\n\n" + b + "  " + ASSET + "\n", b},
      {b + "  " + ASSET + ".sig\n", std::nullopt},
      {b + "  x/" + ASSET + "\n", std::nullopt},
      {b + ASSET + "\n", std::nullopt},
      {std::string(63, 'b') + "  " + ASSET + "\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(checksum_list_digest(c.list, ASSET), c.digest) << c.list;
}

TEST_F(InstallerTest, FailsBeforeAnyTrafficWhenItCannotVerifyOrPlace) {
  const std::string archive = testing::build_archive({testing::engine_script()}, ArchiveKind::ZstdTar);
  // The host could serve a complete install, so a refusal below comes from the platform or the
  // version and not from a missing answer.
  InstallerSettings settings = serve(archive);
  struct Case {
    InstallerSettings settings;
    Platform platform;
    std::string error;
  };
  InstallerSettings bad_version = settings;
  bad_version.version = "0.31";
  const std::vector<Case> cases = {
      {settings, {"linux", "ppc64le"}, "no Ollama engine asset for linux/ppc64le"},
      {bad_version, LINUX, "not an Ollama engine version: '0.31'"},
  };
  for (const auto& c : cases) {
    try {
      install(c.settings, {}, c.platform);
      // Reached when install() did not throw. It records the failure and lets the remaining cases
      // run.
      ADD_FAILURE() << "installed: " << c.error;
    } catch (const EngineInstallError& e) {
      EXPECT_THAT(e.what(), HasSubstr(c.error));
    }
  }
  // Checked after all cases: neither of them may have sent a request or created the folder.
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
  // The executable may sit in "bin" or at the top of the archive, and the returned path has to
  // tell which.
  const std::vector<Case> cases = {
      {LINUX, ASSET, ArchiveKind::ZstdTar, "bin/ollama"},
      {{"darwin", "arm64"}, "ollama-darwin.tgz", ArchiveKind::GzipTar, "ollama"},
      {{"win32", "amd64"}, "ollama-windows-amd64.zip", ArchiveKind::Zip, "ollama"},
  };
  for (const auto& c : cases) {
    // An engine left from the previous case could otherwise be taken for the result of this one.
    fs::remove_all(folder);
    // Besides the executable each archive holds a directory, a file and a link to its neighbour,
    // since harmless links have to survive the checks that refuse harmful ones.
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
    // Compares the stored link text, which must remain relative as it was in the archive; an
    // absolute target would break if the folder moved.
    EXPECT_EQ(fs::read_symlink(folder / "lib/runner.so.1"), "runner.so");
    for (const auto& e : fs::directory_iterator(folder))
      EXPECT_FALSE(e.path().filename().string().starts_with("_")) << e.path();
  }
  // The last one installed runs.
  testing::ChildProcess run({.argv = {(folder / "ollama").string()}, .log_dir = dir.path()});
  // This works for the archive of another platform too, because the engine in it is a script made
  // for the test.
  ASSERT_EQ(run.wait(std::chrono::seconds(30)), 0);
  EXPECT_EQ(run.stdout_text(), "engine-ok\n");
}

TEST_F(InstallerTest, ReportsProgressPerChunkWithTheTotalOnlyWhenAnnounced) {
  // Sized to need three chunks of at most 262'144 bytes: the archive must be longer than 524'288
  // bytes and no longer than 786'432.
  const std::string archive =
      testing::build_archive({testing::engine_script(), {"blob", testing::noise(600'000)}}, ArchiveKind::ZstdTar);
  InstallerSettings settings = serve(archive);
  for (bool announce : {true, false}) {
    fs::remove_all(folder);
    host.set_content_length(announce);
    std::vector<std::pair<std::uint64_t, std::optional<std::uint64_t>>> calls;
    install(settings,
            [&](std::uint64_t received, std::optional<std::uint64_t> total) { calls.emplace_back(received, total); });
    // An ASSERT, because the lines below index the vector and would read past its end after a
    // shorter list.
    ASSERT_EQ(calls.size(), 3u) << "two whole chunks and the rest";
    EXPECT_EQ(calls[0].first, 262'144u);
    EXPECT_EQ(calls[1].first, 524'288u);
    EXPECT_EQ(calls[2].first, archive.size());
    for (const auto& call : calls) {
      if (announce) {
        EXPECT_EQ(call.second, archive.size());
      } else {
        // The total is missing from the very first call to the last; it is not filled in once the
        // size is known.
        EXPECT_EQ(call.second, std::nullopt);
      }
    }
  }
}

TEST_F(InstallerTest, RefusesHarmfulArchivesAndLeavesNothingBehind) {
  fs::create_directories(folder);
  // A file the hard link cases aim at, lying next to the engine folder.
  testing::write_text(outside / "victim", "keep");
  const std::string victim_link = "../outside/victim";
  struct Case {
    std::string label;
    std::vector<ArchiveMember> members;
    std::string error;
  };
  // Most of these archives also contain a proper engine, so it is the one harmful member that must
  // stop the install. Links are judged by where they lead from their own place: "../../x" inside
  // "lib" climbs one level above the engine folder. The last archive is harmless but has no
  // executable, which shows only after unpacking.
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
    // Taken away so that `outside` is empty for the check, then written again for the next case.
    fs::remove(outside / "victim");
    expect_nothing_left();
    testing::write_text(outside / "victim", "keep");
    EXPECT_EQ(fs::hard_link_count(outside / "victim"), 1u) << c.label;
  }
}

TEST_F(InstallerTest, ADigestMismatchDeletesTheDownloadAndUnpacksNothing) {
  const std::string archive = testing::build_archive({testing::engine_script()}, ArchiveKind::ZstdTar);
  InstallerSettings settings = serve(archive);
  // Replaces the matching digest from serve() with one of other content, while the archive itself
  // stays the same.
  host.add_answer(METADATA_PATH, 200, release_json({{ASSET, "sha256:" + testing::sha256_hex("something else")}}));
  EXPECT_THAT([&] { install(settings); },
              ::testing::ThrowsMessage<EngineInstallError>(HasSubstr(
                  "the engine download does not match its published SHA-256 (got " + testing::sha256_hex(archive))));
  // The mismatch can be found only after downloading, so here the archive must have been
  // requested, unlike in the cases that fail earlier.
  EXPECT_TRUE(archive_requested());
  expect_nothing_left();
}

TEST_F(InstallerTest, AsksTheReleaseApiAsItExpects) {
  const std::string archive = testing::build_archive({testing::engine_script()}, ArchiveKind::ZstdTar);
  install(serve(archive));
  // The exact list shows that the digest is asked for first and that nothing else is fetched when
  // the metadata already has it.
  EXPECT_EQ(host.requests(), (std::vector<std::string>{METADATA_PATH, DOWNLOADS + ASSET}));
  EXPECT_EQ(host.request_header(METADATA_PATH, "Accept"), "application/vnd.github+json");
  EXPECT_THAT(host.request_header(METADATA_PATH, "User-Agent"), ::testing::StartsWith("brelvo/"));
}

TEST_F(InstallerTest, WithoutAUsableMetadataDigestTheChecksumListDecides) {
  const std::string archive = testing::build_archive({testing::engine_script()}, ArchiveKind::ZstdTar);
  const std::string right = testing::sha256_hex(archive);
  const std::string wrong = testing::sha256_hex("another archive");
  const std::string no_sha256 =
      "cannot verify the engine download: release v0.31.1 publishes no SHA-256 for ollama-linux-amd64.tar.zst; try "
      "again later, or use a hosted provider with your own API key";
  struct Case {
    std::string label;
    json digest;                      // the metadata's digest of the archive
    std::optional<std::string> list;  // the checksum list asset, when the release has one
    std::string error;                // empty: installed
    bool fetched = true;              // whether the archive was asked for
  };
  // A null or sha512 digest sends the installer to the checksum list. If the list names the asset,
  // the archive is downloaded and compared, even when the listed digest turns out wrong. If
  // neither source has a SHA-256 for it, the install stops and the archive is not fetched.
  const std::vector<Case> cases = {
      {"null digest, list right", nullptr, wrong + "  other.zip\n" + right + "  " + ASSET + "\n", ""},
      {"sha512 digest, list right", "sha512:" + std::string(128, 'a'), right + " *" + ASSET + "\n", ""},
      {"null digest, list wrong", nullptr, wrong + "  " + ASSET + "\n", "does not match its published SHA-256"},
      {"null digest, list without the asset", nullptr, right + "  other.zip\n", no_sha256, false},
      {"null digest, no list", nullptr, std::nullopt, no_sha256, false},
      {"sha512 digest, no list", "sha512:" + std::string(128, 'a'), std::nullopt, no_sha256, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove_all(folder);
    TempDir fresh;
    // A host per case keeps its own request list, so the count at the end covers this case alone
    // and no checksum list remains from an earlier one.
    FakeReleaseHost release;
    release.add_file(DOWNLOADS + ASSET, archive);
    std::vector<std::pair<std::string, json>> assets = {{ASSET, c.digest}};
    if (c.list) {
      // The list is an asset of the release like the archive and is published with its own correct
      // digest.
      assets.emplace_back(CHECKSUM_ASSET, "sha256:" + testing::sha256_hex(*c.list));
      release.add_file(DOWNLOADS + CHECKSUM_ASSET, *c.list);
    }
    release.add_answer(METADATA_PATH, 200, release_json(assets));
    const InstallerSettings settings{.release_host = release.root_url(), .release_api = release.root_url()};
    if (c.error.empty()) {
      EXPECT_EQ(install(settings), folder / "ollama");
    } else {
      EXPECT_THAT([&] { install(settings); }, ::testing::ThrowsMessage<EngineInstallError>(HasSubstr(c.error)));
      expect_nothing_left();
    }
    const auto seen = release.requests();
    // Counts instead of searching, so a second download of the same archive would be noticed as
    // well.
    EXPECT_EQ(std::count(seen.begin(), seen.end(), DOWNLOADS + ASSET), c.fetched ? 1 : 0);
  }
}

TEST_F(InstallerTest, AReleaseHostThatDoesNotAnswerStopsBeforeTheArchive) {
  const std::string archive = testing::build_archive({testing::engine_script()}, ArchiveKind::ZstdTar);
  InstallerSettings settings = serve(archive);
  int closed_port = 0;
  {
    FakeReleaseHost gone;
    // Takes the digits after the last colon of the root URL. When the block ends the fake is gone,
    // and connecting to that port fails.
    closed_port = std::stoi(gone.root_url().substr(gone.root_url().rfind(':') + 1));
  }
  // Ending for the failures that may pass with time. An unknown tag does not get it, since waiting
  // would not make the release appear.
  const std::string later = "; try again later, or use a hosted provider with your own API key";
  struct Case {
    std::string label;
    int status;  // 0: the closed port
    std::string body;
    std::map<std::string, std::string> headers;
    std::string error;
  };
  // The reset header counts seconds since 1970: 1797465600 is exactly 20804 days of 86400 seconds,
  // hence the midnight in the message. The 300 nested brackets are valid JSON in only 600 bytes,
  // so they are refused for their depth. The long string is 5 MiB against a limit of 4. For the
  // closed port the text stops at the bracket, because what follows depends on the system.
  const std::vector<Case> cases = {
      {"unknown tag",
       404,
       R"({"message":"Not Found"})",
       {},
       "cannot verify the engine download: no engine release v0.31.1 on the release host; use a hosted provider "
       "with your own API key"},
      {"server error",
       500,
       "{}",
       {},
       "cannot verify the engine download: the release host refused the request for v0.31.1 (HTTP 500)" + later},
      {"rate limited",
       403,
       R"({"message":"API rate limit exceeded"})",
       {{"X-RateLimit-Remaining", "0"}, {"X-RateLimit-Reset", "1797465600"}},
       "(HTTP 403); its request limit resets at 2026-12-17 00:00 UTC" + later},
      {"not metadata",
       200,
       "<html>",
       {},
       "cannot verify the engine download: the release host's answer for v0.31.1 is not release metadata" + later},
      {"too deep", 200, std::string(300, '[') + std::string(300, ']'), {}, "is not release metadata"},
      {"too large", 200, "\"" + std::string(5u * 1024 * 1024, 'x') + "\"", {}, "is larger than 4 MiB" + later},
      {"closed port", 0, "", {}, "cannot verify the engine download: the release host cannot be reached ("},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // A copy, so that the closed port set for one case does not carry over to the next.
    InstallerSettings s = settings;
    if (c.status == 0)
      s.release_api = "http://127.0.0.1:" + std::to_string(closed_port);
    else
      host.add_answer(METADATA_PATH, c.status, c.body, c.headers);
    EXPECT_THAT([&] { install(s); }, ::testing::ThrowsMessage<EngineInstallError>(HasSubstr(c.error)));
    expect_nothing_left();
  }
  // Covers all cases together: as long as no digest has been obtained, the archive is not touched.
  EXPECT_FALSE(archive_requested());
}

TEST_F(InstallerTest, APinnedDigestWinsWithoutAskingTheReleaseApi) {
  const std::string archive = testing::build_archive({testing::engine_script()}, ArchiveKind::ZstdTar);
  // The metadata publishes the served archive's digest; the pin is of another archive.
  InstallerSettings settings = serve(archive);
  // The message then speaks of the pinned and not the published digest, which tells a reader which
  // of the two sources disagreed.
  settings.pins = {{"0.31.1", ASSET, testing::sha256_hex("the archive the publisher checked")}};
  EXPECT_THAT([&] { install(settings); },
              ::testing::ThrowsMessage<EngineInstallError>(HasSubstr("does not match its pinned SHA-256")));
  expect_nothing_left();
  settings.pins = {{"0.31.1", ASSET, testing::sha256_hex(archive)}};
  EXPECT_EQ(install(settings), folder / "ollama");
  // Both installs fetched the archive, the failed one included, and neither looked at the metadata
  // although the host had it ready.
  EXPECT_EQ(host.requests(), (std::vector<std::string>{DOWNLOADS + ASSET, DOWNLOADS + ASSET})) << "no metadata request";
}

TEST_F(InstallerTest, DownloadFailuresAreReportedAndLeaveNoTemporaryArchive) {
  const std::string archive =
      testing::build_archive({testing::engine_script(), {"blob", testing::noise(400'000)}}, ArchiveKind::ZstdTar);
  InstallerSettings settings = serve(archive);
  const std::string path = DOWNLOADS + ASSET;

  // The release lists the asset, the host does not have it.
  InstallerSettings missing = settings;
  // The metadata for this version is registered below but no file is, so the install passes
  // verification of the release and fails at the download.
  missing.version = "9.9.9";
  host.add_answer("/repos/ollama/ollama/releases/tags/v9.9.9", 200,
                  release_json({{ASSET, "sha256:" + testing::sha256_hex(archive)}}));
  EXPECT_THAT([&] { install(missing); },
              ::testing::ThrowsMessage<EngineInstallError>(HasSubstr("engine download failed: HTTP 404")));
  expect_nothing_left();

  // The cut falls beyond the first chunk of 262'144 bytes, so part of the archive has already been
  // received and has to be cleaned up.
  host.cut_next_after(300'000);
  EXPECT_THAT([&] { install(settings); },
              ::testing::ThrowsMessage<EngineInstallError>(HasSubstr("engine download failed: ")));
  expect_nothing_left();

  // Off loopback only https is followed.
  InstallerSettings moved_away = settings;
  // The prefix gives the archive a path of its own that can be redirected. The release API is
  // unchanged, so the digest is still found.
  moved_away.release_host = host.root_url() + "/moved";
  host.redirect("/moved/ollama/ollama/releases/download/v0.31.1/" + ASSET, "http://releases.example.org/x");
  EXPECT_THAT([&] { install(moved_away); }, ::testing::ThrowsMessage<EngineInstallError>(
                                                HasSubstr("refused redirect to http://releases.example.org")));
  expect_nothing_left();

  // Loopback to loopback is followed.
  InstallerSettings moved_here = settings;
  moved_here.release_host = host.root_url() + "/here";
  host.redirect("/here/ollama/ollama/releases/download/v0.31.1/" + ASSET, host.root_url() + path);
  // Succeeds after three failures into the same folder, so none of them left anything that blocks
  // a later install.
  EXPECT_EQ(install(moved_here), folder / "ollama");
}

TEST_F(InstallerTest, InstalledMeansARegularFileAndNotALink) {
  // An executable that lies outside the engine folder and is handed to is_installed() as its
  // second argument.
  const fs::path shipped = dir / "shipped-ollama";
  fs::create_directories(folder / "bin");
  EXPECT_FALSE(is_installed(folder, std::nullopt));
  // The path is given but the file does not exist yet, and a path alone is not enough.
  EXPECT_FALSE(is_installed(folder, shipped));
  testing::write_text(shipped, "x");
  EXPECT_TRUE(is_installed(folder, shipped)) << "a shipped executable counts with an empty folder";
  // The link leads to a regular file that exists, so a check that followed links would wrongly
  // accept it.
  fs::create_symlink(shipped, folder / "ollama");
  EXPECT_FALSE(is_installed(folder, std::nullopt)) << "a link is not followed";
  EXPECT_EQ(engine_binary_in(folder), std::nullopt);
  testing::write_text(folder / "bin" / "ollama", "x");
  // The link at the top does not end the search: the regular file in "bin" is still found.
  EXPECT_EQ(engine_binary_in(folder), folder / "bin" / "ollama");
  // Either place is sufficient, so a missing shipped file does not outweigh an engine in the
  // folder.
  EXPECT_TRUE(is_installed(folder, dir / "missing"));
}

}  // namespace
}  // namespace brelvo::engine
