/*
 * Checks the encryption of stored content from the token format up to the handling of the key.
 * Fernet tokens are exchanged with Python's cryptography library; ColumnCipher puts a tag byte
 * before each stored value and refuses to write without a key unless plaintext was asked for. The
 * remaining tests build ciphers over a token store in a temporary folder. They check when a
 * content key is created, when an existing one is reused, and when creating one is refused because
 * data encrypted with a missing key may exist.
 */
#include "secrets/content_key.h"
#include "store/column_cipher.h"
#include "store/store.h"
#include "support/require.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

namespace brelvo {
namespace {

using testing::ChildProcess;
using testing::TempDir;

// Provider that gives the same answer on each call. It holds its own copy of the key and can
// outlive the caller; without a key it fills in a reason.
KeyProvider fixed_key(std::optional<std::string> key) {
  return [key](std::string& why) {
    if (!key) why = "none";
    return key;
  };
}

// A token store in file mode on a private file.
std::shared_ptr<TokenStore> file_store(const TempDir& dir) {
  // Each call builds a new store object over the same path, so reading through a second one shows
  // what really reached the disk.
  return std::make_shared<TokenStore>(dir / "cfg" / "mcp-tokens.json", nullptr, "test");
}

// A credential store whose every read answers unavailable (a locked keyring).
struct LockedCredentials : CredentialStore {
  // A failed lookup is not the same as a missing entry: the key may exist but can't be seen.
  Lookup<std::string> read(const std::string&) override { return Lookup<std::string>::failed(); }
  Write write(const std::string&, const std::string&) override { return Write::locked_item; }
  Delete remove(const std::string&) override { return Delete::failed; }
};

// Runs args[0] as Python code and passes the rest as sys.argv[1] onwards, so args must not be
// empty. Trailing line breaks are stripped from the output, which lets callers use print.
std::string python(const std::vector<std::string>& args, const TempDir& dir) {
  std::vector<std::string> argv = {"/usr/bin/python3", "-c", args[0]};
  argv.insert(argv.end(), args.begin() + 1, args.end());
  ChildProcess p(ChildProcess::Options{.argv = argv, .log_dir = dir / ("py" + std::to_string(std::rand()))});
  auto rc = p.wait(std::chrono::seconds(60));
  EXPECT_EQ(rc, 0) << p.stderr_text();
  std::string out = p.stdout_text();
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

TEST(Fernet, InteroperatesWithTheReferenceLibraryBothWays) {
  BRELVO_REQUIRE_PROGRAMS("/usr/bin/python3");
  TempDir dir;
  std::string key = Fernet::generate_key();
  // A key is 32 bytes; padded base64 turns each started group of 3 bytes into 4 characters, so 11
  // groups give 44.
  ASSERT_EQ(key.size(), 44u);
  Fernet ours(key);
  const std::string text = "Grüße — naïve ☃ and a long enough line to span several AES blocks.";

  std::string token = ours.encrypt(text);
  std::string decoded = python({"import sys; from cryptography.fernet import Fernet; "
                                "sys.stdout.write(Fernet(sys.argv[1].encode()).decrypt(sys.argv[2].encode()).hex())",
                                key, token},
                               dir);
  std::string expected_hex;
  // Text crosses the process boundary as hex, so the encoding of arguments and output can't alter
  // it. The unsigned type matters: byte C3 must print as c3, not as a sign-extended negative
  // number.
  for (unsigned char c : text) {
    char buf[3];
    std::snprintf(buf, sizeof buf, "%02x", c);
    expected_hex += buf;
  }
  EXPECT_EQ(decoded, expected_hex);

  std::string theirs =
      python({"import sys; from cryptography.fernet import Fernet; "
              "sys.stdout.write(Fernet(sys.argv[1].encode()).encrypt(bytes.fromhex(sys.argv[2])).decode())",
              key, expected_hex},
             dir);
  EXPECT_EQ(ours.decrypt(theirs), text);

  // A key made by the library works here too; the empty text is a valid token either way.
  std::string their_key =
      python({"from cryptography.fernet import Fernet; print(Fernet.generate_key().decode())"}, dir);
  ASSERT_TRUE(Fernet::is_valid_key(their_key));
  std::string empty_token = python({"import sys; from cryptography.fernet import Fernet; "
                                    "sys.stdout.write(Fernet(sys.argv[1].encode()).encrypt(b'').decode())",
                                    their_key},
                                   dir);
  // The decrypted result is an empty string, which differs from the empty optional that a failed
  // decryption returns.
  EXPECT_EQ(Fernet(their_key).decrypt(empty_token), std::string());
}

TEST(Fernet, RefusesTamperedTokensAndBadKeys) {
  Fernet f(Fernet::generate_key());
  std::string token = f.encrypt("secret text");
  ASSERT_TRUE(f.decrypt(token));
  // Flipping bits in the decoded bytes changes the content for certain and keeps the base64 valid,
  // so the refusal comes from the token check itself.
  auto raw = *base64url_decode_padded(token);
  // The offsets fall in different parts of the token: version byte, timestamp, ciphertext and the
  // end of the signature.
  for (size_t at : {size_t(0), size_t(5), size_t(30), raw.size() - 1}) {
    std::string bad = raw;
    bad[at] = static_cast<char>(bad[at] ^ 0x01);
    EXPECT_FALSE(f.decrypt(base64url_padded(bad))) << "flipped byte " << at;
  }
  EXPECT_FALSE(f.decrypt(token.substr(0, token.size() - 4)));
  EXPECT_FALSE(f.decrypt("not a token"));
  // Besides the empty and the short one, the third key lacks its padding and the fourth uses a
  // character outside the URL-safe alphabet.
  for (const char* key :
       {"", "short", "cA1UGngVjHaWUHPy4BReZRH61a8XzPP7s-G8tT6GMGg", "cA1UGngVjHaWUHPy4BReZRH61a8XzPP7s+G8tT6GMGg="})
    EXPECT_FALSE(Fernet::is_valid_key(key)) << key;
}

TEST(ColumnCipher, TagsNullsAndModes) {
  ColumnCipher fernet(fixed_key(Fernet::generate_key()));
  ASSERT_EQ(fernet.backend(), "fernet");
  // Null stays null in both directions and an empty blob reads as empty text. An empty text that
  // is encrypted still gets the tag and a token, so it can be told from null.
  EXPECT_EQ(fernet.enc(std::nullopt), std::nullopt);
  EXPECT_EQ(fernet.dec(std::nullopt), std::nullopt);
  EXPECT_EQ(fernet.dec(std::string()), std::string());
  auto a = fernet.enc(std::string("hello"));
  auto b = fernet.enc(std::string("hello"));
  ASSERT_TRUE(a && b);
  EXPECT_EQ((*a)[0], '\x01');
  // The same text gives a different blob each time, so encrypted columns can't be compared or
  // searched by equality.
  EXPECT_NE(*a, *b);
  EXPECT_EQ(fernet.dec(a), "hello");
  EXPECT_EQ((*fernet.enc(std::string()))[0], '\x01');

  // Without a key nothing is written, and never in the clear; plaintext only when asked for.
  ColumnCipher plain(fixed_key(std::nullopt));
  ASSERT_EQ(plain.backend(), "none");
  EXPECT_FALSE(plain.plaintext_reason().empty());
  EXPECT_THROW(plain.enc(std::string("mail")), ContentKeyUnavailable);
  EXPECT_EQ(plain.enc(std::nullopt), std::nullopt);
  ColumnCipher asked(fixed_key(std::nullopt), true);
  // The plaintext tag is a zero byte, so the expected string needs an explicit length; a literal
  // would end at it.
  EXPECT_EQ(asked.enc(std::string()), std::string(1, '\x00'));
  auto p = asked.enc(std::string("plain"));
  // The tag decides how a value is read, not the cipher's own mode, so plaintext rows stay
  // readable with a key and without one.
  EXPECT_EQ(fernet.dec(p), "plain");
  EXPECT_EQ(plain.dec(p), "plain");

  struct Case {
    const ColumnCipher* cipher;
    std::string blob;
    std::string message;
  };
  ColumnCipher other(fixed_key(Fernet::generate_key()));
  // A malformed key counts as no key. Asking for plaintext wins even over a valid key, as the
  // forced cipher shows.
  ColumnCipher invalid_key(fixed_key(std::string("not-a-key")));
  EXPECT_EQ(invalid_key.backend(), "none");
  ColumnCipher forced(fixed_key(Fernet::generate_key()), true);
  EXPECT_EQ(forced.backend(), "plaintext");
  for (const Case& c : {Case{&plain, *a, "column is encrypted but no content key is available"},
                        Case{&other, *a, "content column failed to decrypt"},
                        Case{&fernet, std::string("\x02rest"), "unknown column encoding tag 2"}}) {
    try {
      c.cipher->dec(c.blob);
      // Reached just when dec returns instead of throwing.
      ADD_FAILURE() << "no error for " << c.message;
    } catch (const StoreDecryptError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

TEST(ColumnCipher, TheFirstCipherMakesAndSavesTheKeyTheNextReusesIt) {
  TempDir dir;
  auto secrets = file_store(dir);
  ColumnCipher first(content_key_provider(secrets));
  ASSERT_EQ(first.backend(), "fernet");
  auto stored = secrets->read_secret(KEY_SECRET_NAME);
  ASSERT_TRUE(stored.found());
  auto blob = first.enc(std::string("kept"));
  // Uses a fresh token store, so the key must come from the file and not from memory shared with
  // the first cipher.
  ColumnCipher second(content_key_provider(file_store(dir)));
  EXPECT_EQ(second.dec(blob), "kept");
  EXPECT_EQ(file_store(dir)->read_secret(KEY_SECRET_NAME).value, stored.value);
}

TEST(ColumnCipher, AnUnavailableSecretStoreMakesNoKey) {
  TempDir dir;
  auto locked = std::make_shared<TokenStore>(dir / "mcp-tokens.json", std::make_unique<LockedCredentials>());
  ColumnCipher cipher(content_key_provider(locked));
  // The locked store may already hold a key. Making another would leave the existing data
  // unreadable with it, so the cipher goes without and no fallback file appears.
  EXPECT_EQ(cipher.backend(), "none");
  EXPECT_FALSE(fs::exists(dir / "mcp-tokens.json"));

  // An unreadable fallback file is unavailable too: it is not replaced by a new key.
  testing::write_text(dir / "cfg" / "mcp-tokens.json", "[not json");
  ColumnCipher again(content_key_provider(file_store(dir)));
  EXPECT_EQ(again.backend(), "none");
  EXPECT_EQ(testing::read_text(dir / "cfg" / "mcp-tokens.json"), "[not json");
}

// A key missing from the secret store is made again only while store.db holds no encrypted value;
// put back, it is found on the next refresh.
TEST(ColumnCipher, AMissingKeyIsMadeOnlyWhileTheStoreHoldsNothingEncrypted) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& db)> fill;
    bool key_made;
  };
  // Returns a function that writes one item through the given cipher. The Store is local to it, so
  // it is closed before the test opens its own cipher on the file.
  auto one_item = [](std::shared_ptr<ColumnCipher> cipher) {
    return [cipher](const fs::path& db) {
      Store store(db, cipher);
      Item it;
      it.instance_id = "i1";
      it.provider = "fake";
      it.capability = "email";
      it.source_id = "m1";
      it.subject = "Mail 1";
      store.upsert_item(it);
    };
  };
  const std::string old_key = Fernet::generate_key();
  // A key is made when the database is absent, empty or holds just plaintext rows. A file that
  // can't be read as a database is treated like one with encrypted rows, since it can't be shown
  // to hold none.
  const Case cases[] = {
      {"no store yet", [](const fs::path&) {}, true},
      {"an empty store",
       [](const fs::path& db) { Store store(db, std::make_shared<ColumnCipher>(KeyProvider{}, true)); }, true},
      {"plaintext rows only", one_item(std::make_shared<ColumnCipher>(KeyProvider{}, true)), true},
      {"an encrypted row", one_item(std::make_shared<ColumnCipher>(fixed_key(old_key))), false},
      {"not a database", [](const fs::path& db) { testing::write_text(db, "not a database, 32 bytes or more"); },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path db = dir / "cfg" / "store.db";
    fs::create_directories(db.parent_path());
    c.fill(db);
    auto secrets = file_store(dir);
    ColumnCipher cipher(content_key_provider(secrets, db));
    EXPECT_EQ(cipher.backend(), c.key_made ? "fernet" : "none");
    EXPECT_EQ(secrets->read_secret(KEY_SECRET_NAME).found(), c.key_made);
    // The rest applies to the refused cases, where the key is missing and must not be replaced.
    if (c.key_made) continue;
    const std::string why = cipher.plaintext_reason();
    EXPECT_NE(why.find(db.string()), std::string::npos) << why;
    EXPECT_NE(why.find("no new key"), std::string::npos) << why;
    EXPECT_EQ(why.find("remove"), std::string::npos) << why;
    EXPECT_THROW(cipher.enc(std::string("new mail")), ContentKeyUnavailable);
    // Refreshing looks for the key again but still must not create one.
    EXPECT_FALSE(cipher.refresh());
    EXPECT_FALSE(secrets->read_secret(KEY_SECRET_NAME).found());

    // Putting the old key back is enough for the same cipher object to start encrypting, with no
    // restart.
    ASSERT_TRUE(secrets->set_secret(KEY_SECRET_NAME, old_key));
    EXPECT_TRUE(cipher.refresh());
    EXPECT_EQ(cipher.backend(), "fernet");
    // Skips the tag byte to get the bare token. Decrypting it with the old key proves that this
    // key is in use and not a new one.
    EXPECT_EQ(Fernet(old_key).decrypt(cipher.enc(std::string("new mail"))->substr(1)), "new mail");
  }
}

}  // namespace
}  // namespace brelvo
