// The updater against a release host on loopback, with packages signed by minisign itself.
#include "lib/updater.h"
#include "fakes/fake_release_host.h"
#include "lib/commands.h"
#include "lib/minisign.h"
#include "support/scoped_env.h"
#include "support/test_support.h"

#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <mutex>

namespace brelvo::testing {
namespace {

using namespace brelvo::shell;

// Returns void because ASSERT_EQ leaves the function with a bare return. The command goes through
// the shell, so paths in it need quoted().
void run(const std::string& command) {
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

// Single quotes keep spaces and most special characters from the shell. The path itself must not
// contain a single quote.
std::string quoted(const fs::path& path) {
  return "'" + path.string() + "'";
}

// Runs an installed program and returns what it prints, which shows which version is in place. The
// deleter is pclose, which also waits for the program to end, so it is no longer running when the
// next step replaces it.
std::string output_of(const fs::path& program) {
  std::string out;
  std::unique_ptr<FILE, decltype(&pclose)> pipe(popen(quoted(program).c_str(), "r"), &pclose);
  char buffer[256];
  while (pipe && std::fgets(buffer, sizeof buffer, pipe.get())) out += buffer;
  return out;
}

std::string base64(const std::string& bytes) {
  // The encoded length from libsodium counts the terminating NUL. Three bytes give four characters
  // and the NUL, so the string starts out with 5.
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.pop_back();  // the terminating NUL
  return out;
}

std::vector<std::string> file_names_of(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  // Directory iteration has no fixed order, so the names are sorted to compare with a literal
  // list. Only the top level is listed.
  std::sort(names.begin(), names.end());
  return names;
}

// Every entry below `dir` with its content (files) or its target (links), for "nothing changed".
std::map<std::string, std::string> snapshot(const fs::path& dir) {
  // Keyed by name, so two snapshots compare equal whatever order the directory was walked in.
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    const std::string name = fs::relative(e.path(), dir).string();
    // Only names and contents count. A changed permission or modification time does not make two
    // snapshots differ.
    out[name] = e.is_regular_file() ? read_text(e.path()) : std::string("<dir>");
  }
  return out;
}

// Each test gets its own folder with two key pairs, a 3.0.3 package, an installed 3.0.2 and a
// release host. The usual path is sign(), publish(), check_for_update() and then
// download_and_install() with the offer.
class Updater : public ::testing::Test {
 protected:
  void SetUp() override {
    // Option -W creates the key without a password, so signing later does not stop to ask for one.
    run(std::string(MINISIGN_BIN) + " -G -W -q -p " + quoted(dir / "a.pub") + " -s " + quoted(dir / "a.key") +
        " >/dev/null");
    // The second pair is never in config(), so its signatures are well formed but come from a key
    // the updater does not accept.
    run(std::string(MINISIGN_BIN) + " -G -W -q -p " + quoted(dir / "b.pub") + " -s " + quoted(dir / "b.key") +
        " >/dev/null");
    package = make_package("3.0.3", dir / "pkg.tar.gz");
    fs::create_directories(dir / "app");
    write_text(dir / "app" / "brelvo-desktop", "#!/bin/sh\necho old 3.0.2\n");
    fs::permissions(dir / "app" / "brelvo-desktop", fs::perms::owner_all);
    // Not part of the package. It has to survive an update with its content intact.
    write_text(dir / "app" / "settings-kept.txt", "mine");
    // The host gets the bytes as they are now, so a package made later under another name has to
    // be added separately.
    host.add_file("/pkg.tar.gz", read_text(package));
  }

  // A package whose program prints "updated {version}", with a megabyte that does not compress.
  fs::path make_package(const std::string& version, const fs::path& out) {
    // Packages of the same version share this tree. A second 3.0.3 package overwrites data.bin
    // with new random bytes, so its archive differs from the first although the version is equal.
    const fs::path tree = dir / ("tree-" + version);
    fs::create_directories(tree / "lib");
    write_text(tree / "brelvo-desktop", "#!/bin/sh\necho updated " + version + "\n");
    fs::permissions(tree / "brelvo-desktop", fs::perms::owner_all);
    run("head -c 1048576 /dev/urandom > " + quoted(tree / "lib" / "data.bin"));
    // Packs the content of the tree, not the tree folder, so the program sits at the top of the
    // archive.
    run("tar -czf " + quoted(out) + " -C " + quoted(tree) + " .");
    return out;
  }

  // Signs with minisign and returns the text of the signature file. The next call for the same
  // file overwrites that file, but the text already returned stays valid. The comment is passed in
  // single quotes and must not contain one.
  std::string sign(const fs::path& file, const std::string& comment, bool legacy = false, const char* key = "a.key") {
    const fs::path sig = file.string() + ".minisig";
    // Option -l asks for the legacy form, which signs the file itself. Without it minisign signs a
    // hash of the file.
    run(std::string(MINISIGN_BIN) + (legacy ? " -S -l" : " -S") + " -s " + quoted(dir / key) + " -m " + quoted(file) +
        " -x " + quoted(sig) + " -t '" + comment + "'");
    return read_text(sig);
  }

  // Puts a manifest with one platform entry on the host. The signature goes in as given, so a test
  // can pass an empty or foreign one, and url_path may point to a package other than the one
  // signed.
  void publish(const std::string& version, const std::string& signature, const std::string& url_path = "/pkg.tar.gz") {
    json manifest = {
        {"version", version},
        {"notes", "## Speakers\nNames that stick."},
        {"pub_date", "2026-12-01T00:00:00Z"},
        {"platforms", {{update_platform(), {{"url", host.root_url() + url_path}, {"signature", signature}}}}}};
    host.add_file("/updates/latest.json", manifest.dump());
  }

  // Settings of an installed 3.0.2 that accepts key a. Built anew at each call, so a test can
  // alter its copy freely.
  UpdaterConfig config() {
    UpdaterConfig c;
    c.endpoint = host.root_url() + "/updates/latest.json";
    // The setting is the whole .pub file, comment line included, encoded once more in Base64.
    c.public_key = base64(read_text(dir / "a.pub"));
    c.current_version = "3.0.2";
    c.install_dir = dir / "app";
    c.platform = update_platform();
    return c;
  }

  TempDir dir;
  FakeReleaseHost host;
  fs::path package;
};

TEST(Versions, CompareNumerically) {
  struct Case {
    const char* a;
    const char* b;
    // 1, 0 or -1 for a newer, equal or older first version, and nullopt if either text is not a
    // version.
    std::optional<int> order;
  };
  // Parts are compared as numbers, so 3.0.10 is above 3.0.9 although it sorts below it as text. A
  // missing part counts as zero, and a pre-release comes before its release.
  for (const auto& c : std::vector<Case>{{"3.0.10", "3.0.9", 1},
                                         {"3.0.2", "3.0.2", 0},
                                         {"3.0.2", "3.1.0", -1},
                                         {"3.1", "3.1.0", 0},
                                         {"3.0.3-rc1", "3.0.3", -1},
                                         {"3.0.x", "3.0.2", std::nullopt},
                                         {"", "3.0.2", std::nullopt}}) {
    EXPECT_EQ(compare_versions(c.a, c.b), c.order) << c.a << " vs " << c.b;
  }
}

TEST_F(Updater, OffersOnlyANewerVersionWithItsNotes) {
  publish("3.0.3", sign(package, "version:3.0.3"));
  const auto offer = check_for_update(config());
  ASSERT_TRUE(offer);
  EXPECT_EQ(offer->version, "3.0.3");
  EXPECT_EQ(offer->current_version, "3.0.2");
  EXPECT_EQ(offer->notes, "## Speakers\nNames that stick.");
  EXPECT_EQ(offer->url, host.root_url() + "/pkg.tar.gz");
  for (const char* version : {"3.0.2", "3.0.1"}) {
    // The empty signature does no harm here: for an equal or older version the check ends without
    // an offer.
    publish(version, "");
    EXPECT_FALSE(check_for_update(config())) << version;
  }
}

TEST_F(Updater, InstallsAPackageSignedEitherWayAndReportsItsProgress) {
  const std::uint64_t size = fs::file_size(package);
  for (const bool legacy : {false, true}) {
    SCOPED_TRACE(legacy ? "legacy signature" : "prehashed signature");
    // Puts the old program back, so that the second round cannot pass on what the first one
    // installed.
    write_text(dir / "app" / "brelvo-desktop", "#!/bin/sh\necho old 3.0.2\n");
    publish("3.0.3", sign(package, "version:3.0.3 file:pkg.tar.gz", legacy));
    const auto offer = check_for_update(config());
    ASSERT_TRUE(offer);
    std::vector<std::string> order;
    std::optional<std::uint64_t> announced;
    // Sum of the chunk sizes. Progress reports the bytes since the last report, not a running
    // total.
    std::uint64_t received = 0;
    UpdateEvents events;
    events.started = [&](std::optional<std::uint64_t> length) {
      order.push_back("Started");
      announced = length;
    };
    events.progress = [&](std::uint64_t chunk) {
      order.push_back("Progress");
      received += chunk;
    };
    events.finished = [&] { order.push_back("Finished"); };
    download_and_install(config(), *offer, events);

    // The length is announced as an optional, and comparing it with size fails if it was absent.
    EXPECT_EQ(announced, size);
    EXPECT_EQ(received, size);
    // At least one progress report between start and end, which also makes front() and back()
    // valid.
    ASSERT_GE(order.size(), 3u);
    EXPECT_EQ(order.front(), "Started");
    EXPECT_EQ(order.back(), "Finished");
    // Batched: a handful of reports for the megabyte, not one per network read.
    EXPECT_LE(order.size() - 2, size / PROGRESS_STEP_BYTES + 1);
    EXPECT_EQ(output_of(dir / "app" / "brelvo-desktop"), "updated 3.0.3\n");
    EXPECT_EQ(fs::file_size(dir / "app" / "lib" / "data.bin"), 1048576u);
    EXPECT_EQ(read_text(dir / "app" / "settings-kept.txt"), "mine");
    // The exact list shows that new files were merged in, the user's file was kept and no
    // temporary name was left behind.
    EXPECT_EQ(file_names_of(dir / "app"), (std::vector<std::string>{"brelvo-desktop", "lib", "settings-kept.txt"}));
  }
}

TEST_F(Updater, RefusesWhatIsNotTheSignedPackageAndChangesNothing) {
  // Same version but different random content, so its signature is genuine and still does not fit
  // the published package.
  const fs::path other = make_package("3.0.3", dir / "other.tar.gz");
  // Correctly signed with the accepted key, but for 3.0.1. It serves the case where a manifest
  // presents an old package as 3.0.3.
  const fs::path old_package = make_package("3.0.1", dir / "old.tar.gz");
  host.add_file("/old.tar.gz", read_text(old_package));
  host.add_file("/other.tar.gz", read_text(other));
  std::string changed_comment = sign(package, "version:3.0.3");
  // Both texts are 13 characters long, so only the version digit in the trusted comment changes
  // and the signature over the file stays intact.
  changed_comment.replace(changed_comment.find("version:3.0.3"), 13, "version:3.0.4");

  struct Case {
    const char* name;
    // Run inside the loop, just before its case, because each one publishes a manifest at the same
    // address.
    std::function<void()> prepare;
    // A fragment of the expected message, so a case does not pass when the update is refused for
    // some other reason.
    const char* error;
  };
  const std::vector<Case> cases = {
      {"signed with another key", [&] { publish("3.0.3", sign(package, "version:3.0.3", false, "b.key")); },
       "another key"},
      {"no signature", [&] { publish("3.0.3", ""); }, "no valid signature"},
      {"another file's signature", [&] { publish("3.0.3", sign(other, "version:3.0.3")); }, "does not verify"},
      {"another file's legacy signature", [&] { publish("3.0.3", sign(other, "version:3.0.3", true)); },
       "does not verify"},
      {"a changed trusted comment", [&] { publish("3.0.3", changed_comment); }, "trusted comment does not verify"},
      {"a truncated download",
       [&] {
         publish("3.0.3", sign(package, "version:3.0.3"));
         host.cut_next_after(fs::file_size(package) / 2);
       },
       "cannot download the update"},
      {"an old package behind a newer entry",
       [&] { publish("3.0.3", sign(old_package, "version:3.0.1"), "/old.tar.gz"); }, "not for version 3.0.3"},
  };
  const auto before = snapshot(dir / "app");
  for (const auto& c : cases) {
    c.prepare();
    const auto offer = check_for_update(config());
    // The check still makes an offer in each case. The refusal has to come from the download step,
    // where the package and its signature are examined.
    ASSERT_TRUE(offer) << c.name;
    try {
      download_and_install(config(), *offer, {});
      ADD_FAILURE() << c.name << ": installed";
    } catch (const UpdateError& e) {
      EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << c.name << ": " << e.what();
    }
    // Compared after each case, so a change is reported under the case that caused it.
    EXPECT_EQ(snapshot(dir / "app"), before) << c.name;
  }
}

TEST_F(Updater, AnUnwritableProgramFolderChangesNothing) {
  publish("3.0.3", sign(package, "version:3.0.3"));
  const auto offer = check_for_update(config());
  ASSERT_TRUE(offer);
  const auto before = snapshot(dir / "app");
  // Made before the fork and the change of user, since config() reads the public key from the test
  // folder.
  const UpdaterConfig settings = config();
  // Lets other users pass through the folder, so that the unprivileged child can reach app and
  // fails there, not on the way.
  fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::others_exec | fs::perms::group_exec);
  const bool root = ::geteuid() == 0;
  // Read-only for its owner; root writes anyway, so the child then runs as an unprivileged user.
  fs::permissions(dir / "app", (root ? fs::perms::owner_all : fs::perms::owner_read | fs::perms::owner_exec) |
                                   fs::perms::others_read | fs::perms::others_exec);
  // The install runs in a child because giving up root cannot be undone. Its exit code is the
  // result: 0 for the expected refusal, 1 if it installed, 2 for another error and 3 if the change
  // of user failed.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The group is changed first, since the process has no right to do so once it is no longer
    // root.
    if (root && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(3);
    try {
      download_and_install(settings, *offer, {});
      ::_exit(1);
    } catch (const UpdateError& e) {
      ::_exit(std::string(e.what()).find("cannot write to the program folder") != std::string::npos ? 0 : 2);
    }
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // Write access is restored so that the folder can be cleaned up later, whatever the checks below
  // find.
  fs::permissions(dir / "app", fs::perms::owner_all);
  // A child that crashed has no exit code to compare, so this is checked first.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(snapshot(dir / "app"), before);
  EXPECT_EQ(host.requests(), std::vector<std::string>{"/updates/latest.json"});  // no download began
}

TEST_F(Updater, LeavesAnInstallationOfThePackageManagerToIt) {
  publish("3.0.3", sign(package, "version:3.0.3"));
  const fs::path program = dir / "app" / "brelvo-desktop";
  // Stand-ins for dpkg-query --search: the answer for a file that a package owns, and for one
  // that none owns.
  write_text(dir / "owned",
             "#!/bin/sh\necho \"diversion by other from: /elsewhere\"\necho \"brelvo, brelvo-extra: $2\"\n");
  // Exits with 1 and prints only to the error stream, which has to be read as a file without an
  // owner.
  write_text(dir / "unowned", "#!/bin/sh\necho \"dpkg-query: no path found matching pattern $2\" >&2\nexit 1\n");
  for (const char* script : {"owned", "unowned"}) fs::permissions(dir / script, fs::perms::owner_all);
  const struct {
    const char* name;
    // The updater adds the program's path as the last argument. After "--search" it is $2 in the
    // scripts. The answer of the first one starts with a diversion line that must be skipped, and
    // then names two packages, of which the first, brelvo, appears in the message.
    std::vector<std::string> query;
    bool refused;
  } cases[] = {
      {"owned by a package", {(dir / "owned").string(), "--search"}, true},
      {"owned by none", {(dir / "unowned").string(), "--search"}, false},
      {"no package manager", {(dir / "no-such-program").string(), "--search"}, false},
  };
  // The offer is fetched with the query that finds no owner, because the owned case gets no offer
  // to pass on.
  UpdaterConfig unowned = config();
  unowned.package_query = cases[1].query;
  const auto published = check_for_update(unowned);
  ASSERT_TRUE(published);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Earlier cases may have installed 3.0.3, so the old program is written back for each one.
    write_text(program, "#!/bin/sh\necho old 3.0.2\n");
    UpdaterConfig settings = config();
    settings.package_query = c.query;
    // A copy the package manager owns is offered nothing, and the server is not asked.
    const std::size_t asked = host.requests().size();
    const auto offer = check_for_update(settings);
    EXPECT_EQ(offer.has_value(), !c.refused);
    // One more request, for the manifest, unless the copy is refused before the server is asked.
    EXPECT_EQ(host.requests().size(), asked + (c.refused ? 0 : 1));
    const auto before = snapshot(dir / "app");
    const std::size_t requests = host.requests().size();
    try {
      // Uses the offer made earlier, so the download step has to make the ownership check itself
      // and not rely on the check before it.
      download_and_install(settings, *published, {});
      EXPECT_FALSE(c.refused) << "installed over the package";
      EXPECT_EQ(output_of(program), "updated 3.0.3\n");
    } catch (const UpdateError& e) {
      EXPECT_TRUE(c.refused) << e.what();
      EXPECT_STREQ(e.what(),
                   "this copy was installed by the system's package manager (package brelvo): update it with the "
                   "package manager instead");
      EXPECT_EQ(snapshot(dir / "app"), before);
      EXPECT_EQ(host.requests().size(), requests);  // no download began
    }
  }
}

TEST_F(Updater, WithoutSettingsAChecksFailsAtOnceAndContactsNothing) {
  publish("3.0.3", sign(package, "version:3.0.3"));
  // A nullopt entry removes the variable for the scope, so overrides in the developer's
  // environment cannot fill in the missing settings.
  ScopedEnv env({{"BRELVO_TEST_UPDATE_SERVER", std::nullopt}, {"BRELVO_TEST_UPDATE_PUBLIC_KEY", std::nullopt}});
  const UpdaterConfig built = updater_config(PublisherSettings{}, "3.0.2");
  EXPECT_EQ(built.endpoint, "");
  EXPECT_EQ(built.public_key, "");
  UpdaterConfig no_key = config();
  no_key.public_key.clear();
  // One config lacks both address and key, the other only the key. Either gap is enough to stop
  // the check.
  for (const auto& c : {built, no_key}) {
    try {
      check_for_update(c);
      ADD_FAILURE() << "checked";
    } catch (const UpdateError& e) {
      EXPECT_STREQ(e.what(), "no update server is configured in this build");
    }
  }
  // The second config had a working address, so an empty list shows that the key is looked at
  // before any request.
  EXPECT_TRUE(host.requests().empty());
}

TEST(UpdaterSettings, TestOverridesAreHonouredOnlyOnLoopback) {
  const PublisherSettings built{"https://updates.example.test", "KEY", ""};
  {
    ScopedEnv env({{"BRELVO_TEST_UPDATE_SERVER", "http://127.0.0.1:4567/"},
                   {"BRELVO_TEST_UPDATE_PUBLIC_KEY", "TESTKEY"},
                   {"BRELVO_TEST_UPDATE_INSTALL_DIR", "/tmp/somewhere"}});
    const auto c = updater_config(built, "3.0.2");
    // The slash at the end of the override does not lead to a double slash in the address.
    EXPECT_EQ(c.endpoint, "http://127.0.0.1:4567/updates/latest.json");
    EXPECT_EQ(c.public_key, "TESTKEY");
    EXPECT_EQ(c.install_dir, fs::path("/tmp/somewhere"));
  }
  // The server is not on loopback, so all three overrides are dropped together. The key and
  // install folder alone must not take effect either.
  ScopedEnv env({{"BRELVO_TEST_UPDATE_SERVER", "https://elsewhere.example.test"},
                 {"BRELVO_TEST_UPDATE_PUBLIC_KEY", "TESTKEY"},
                 {"BRELVO_TEST_UPDATE_INSTALL_DIR", "/tmp/somewhere"}});
  const auto c = updater_config(built, "3.0.2");
  EXPECT_EQ(c.endpoint, "https://updates.example.test/updates/latest.json");
  EXPECT_EQ(c.public_key, "KEY");
  EXPECT_NE(c.install_dir, fs::path("/tmp/somewhere"));
}

TEST_F(Updater, PublicKeyMustNameItsOwnIdentifier) {
  const std::string file = read_text(dir / "a.pub");
  EXPECT_NO_THROW(parse_public_key_setting(base64(file)));
  // The second line, with its line break. It holds the real key, so the first refused case is
  // wrong only in the identifier its comment names.
  const std::string key_line = file.substr(file.find('\n') + 1);
  // The short key has the right two-letter prefix but 22 bytes, where a minisign key has 42: 2 for
  // the algorithm, 8 for the identifier and 32 for the key.
  const std::vector<std::pair<const char*, std::string>> refused = {
      {"another identifier in the comment", "untrusted comment: minisign public key 0000000000000000\n" + key_line},
      {"no comment line", key_line + key_line},
      {"not Base64", "untrusted comment: x\n!!!!\n"},
      {"a short key", "untrusted comment: x\n" + base64("Ed" + std::string(20, 'k')) + "\n"},
  };
  // Each text gets a valid outer Base64 layer, so the refusal concerns what is inside it.
  for (const auto& [name, text] : refused) EXPECT_THROW(parse_public_key_setting(base64(text)), SignatureError) << name;
}

// The page's view: the plugin commands answer the handle and stream the events on a channel.
struct RecordingSink : ChannelSink {
  // Keeps the index next to the message so that the numbering can be checked. The channel number
  // is ignored, as there is one sink for all.
  void send(std::uint64_t, std::uint64_t index, const json& message) override {
    std::lock_guard lock(mutex);
    messages.push_back({{"index", index}, {"message", message}});
  }
  std::mutex mutex;
  std::vector<json> messages;
};

TEST_F(Updater, PluginCommandsCheckAndInstallThroughAChannel) {
  publish("3.0.3", sign(package, "version:3.0.3"));
  CommandDispatcher commands;
  register_updater_commands(commands, config());
  RecordingSink sink;
  // Holds only a pointer, so the sink has to outlive the commands that run with this context.
  const CommandContext context{&sink};
  const auto checked = commands.execute("plugin:updater|check", json::object(), context);
  ASSERT_TRUE(checked.ok) << checked.error;
  EXPECT_EQ(checked.value["version"], "3.0.3");
  EXPECT_EQ(checked.value["currentVersion"], "3.0.2");
  EXPECT_EQ(checked.value["body"], "## Speakers\nNames that stick.");

  // The check above handed out a handle, but 99 is not it. An unknown handle is answered with an
  // error and must not start the install.
  const auto stale = commands.execute("plugin:updater|download_and_install", {{"rid", 99}, {"onEvent", 7}}, context);
  EXPECT_FALSE(stale.ok);
  const auto installed =
      commands.execute("plugin:updater|download_and_install", {{"rid", checked.value["rid"]}, {"onEvent", 7}}, context);
  ASSERT_TRUE(installed.ok) << installed.error;
  ASSERT_GE(sink.messages.size(), 3u);
  EXPECT_EQ(sink.messages.front()["message"],
            json({{"event", "Started"}, {"data", {{"contentLength", fs::file_size(package)}}}}));
  EXPECT_EQ(sink.messages.back()["message"], json({{"event", "Finished"}}));
  // Indexes start at 0 and the last equals the count minus one, so the page can put the messages
  // in order and notice a gap.
  EXPECT_EQ(sink.messages.back()["index"], sink.messages.size() - 1);
  EXPECT_EQ(output_of(dir / "app" / "brelvo-desktop"), "updated 3.0.3\n");

  host.add_file("/updates/latest.json", "not json");
  const auto failed = commands.execute("plugin:updater|check", json::object(), context);
  EXPECT_FALSE(failed.ok);
  // A failed check comes back as an error text in the result, not as an exception that leaves
  // execute().
  EXPECT_EQ(failed.error, "the release manifest is not JSON");
}

}  // namespace
}  // namespace brelvo::testing
