#include "secrets/content_key.h"

#include "store/fernet.h"
#include "store/schema.h"

#include <string>
#include <vector>

namespace brelvo {
namespace {

// Where the key would be and how to put it back; `file` is the secrets file.
std::string put_back_text(const TokenStore& secrets) {
  const std::string file = secrets.file().string();
  std::string where = secrets.backend() == "keyring"
                          ? "put the key back in the keyring, or put back the secrets file " + file + " that held it"
                          : "put back the secrets file " + file + " that held it";
  std::vector<fs::path> kept = secrets.kept_copies();
  if (!kept.empty())
    where += " (a damaged earlier one is kept as " + kept.front().string() + ": repair that copy and put it back as " +
             file + ")";
  return where;
}

// Encrypted values tried against a stored key before it is used.
constexpr int kKeyCheckSamples = 4;

// Whether `key` opens the store's encrypted values: true when it opens one of a few of them, or
// when there are none (or none could be read) to try it on. A key that opens none of them is from
// another install or was changed by hand.
bool key_opens_store(const std::string& key, const fs::path& store_file) {
  if (!Fernet::is_valid_key(key)) return true;  // the cipher refuses it with its own reason
  EncryptedSample sample = encrypted_sample(store_file, kKeyCheckSamples);
  if (sample.tokens.empty()) return true;
  const Fernet fernet(key);
  for (const std::string& token : sample.tokens)
    if (fernet.decrypt(token)) return true;
  return false;
}

}  // namespace

KeyProvider content_key_provider(std::shared_ptr<TokenStore> secrets, std::optional<fs::path> store_file) {
  return [secrets = std::move(secrets),
          store_file = std::move(store_file)](std::string& why_none) -> std::optional<std::string> {
    Lookup<std::string> stored = secrets->read_secret(KEY_SECRET_NAME);
    const std::string store_name = store_file ? store_file->string() : std::string("the connector store");
    if (stored.found()) {
      if (!store_file || key_opens_store(stored.value, *store_file)) return stored.value;
      // Mail written with this key could never be read together with the mail already stored.
      const std::string place =
          secrets->backend() == "keyring" ? std::string("the keyring") : "the secrets file " + secrets->file().string();
      why_none = "the content key in " + place + " does not open the encrypted mail in " + store_name +
                 " (it is another install's key, or it was changed), so nothing is written with it and sync waits. "
                 "The encrypted mail is kept as it is: " +
                 put_back_text(*secrets) + ", then try again";
      return std::nullopt;
    }
    if (stored.unavailable()) {
      // A new key would leave every row written with the existing one unreadable.
      std::string refusal = secrets->file_refusal();
      if (refusal.empty()) refusal = "the keyring could not be read (it may be locked); unlock it, then try again";
      why_none = "the content key cannot be read, so the encrypted mail in " + store_name +
                 " is kept as it is and sync waits: " + refusal;
      return std::nullopt;
    }
    if (store_file) {
      std::optional<bool> encrypted = file_holds_encrypted_values(*store_file);
      if (encrypted != false) {
        const std::string place = secrets->backend() == "keyring" ? std::string("the keyring")
                                                                  : "the secrets file " + secrets->file().string();
        why_none = "the content key is missing from " + place + " while " + store_name +
                   (encrypted.has_value() ? " holds encrypted mail" : " cannot be checked for encrypted mail") +
                   ", so no new key is made (it could not read that mail) and sync waits. The encrypted mail is kept "
                   "as it is: " +
                   put_back_text(*secrets) + ", then try again";
        return std::nullopt;
      }
    }
    std::string key = Fernet::generate_key();
    if (!secrets->set_secret(KEY_SECRET_NAME, key)) {
      std::string refusal = secrets->file_refusal();
      why_none = "a new content key could not be saved in the secret store (" + secrets->backend() + ")" +
                 (refusal.empty() ? std::string() : ": " + refusal);
      return std::nullopt;
    }
    return key;
  };
}

}  // namespace brelvo
