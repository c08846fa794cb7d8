#include "store/column_cipher.h"

#include "store/schema.h"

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

}  // namespace

KeyProvider content_key_provider(std::shared_ptr<TokenStore> secrets, std::optional<fs::path> store_file) {
  return [secrets = std::move(secrets),
          store_file = std::move(store_file)](std::string& why_none) -> std::optional<std::string> {
    Lookup<std::string> stored = secrets->read_secret(KEY_SECRET_NAME);
    if (stored.found()) return stored.value;
    const std::string store_name = store_file ? store_file->string() : std::string("the connector store");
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

ColumnCipher::ColumnCipher(KeyProvider provider, bool force_plaintext) : force_plaintext_(force_plaintext) {
  if (force_plaintext) {
    reason_ = "plaintext mode was asked for";
    return;
  }
  provider_ = provider ? std::move(provider) : content_key_provider(std::make_shared<TokenStore>());
  std::lock_guard lock(mutex_);
  ask();
}

void ColumnCipher::ask() const {
  std::optional<std::string> key;
  std::string why;
  try {
    key = provider_(why);
  } catch (const std::exception& e) {
    why = std::string("the content key provider failed: ") + e.what();
  }
  if (key && Fernet::is_valid_key(*key)) {
    fernet_.emplace(*key);
    reason_.clear();
    keyed_.store(true, std::memory_order_release);
    return;
  }
  if (key) why = "the stored content key is not a valid key";
  reason_ = why.empty() ? "no content key is available" : why;
}

bool ColumnCipher::refresh() const {
  if (keyed_.load(std::memory_order_acquire)) return true;
  if (force_plaintext_) return true;
  std::lock_guard lock(mutex_);
  if (!keyed_.load(std::memory_order_acquire)) ask();
  return keyed_.load(std::memory_order_acquire);
}

void ColumnCipher::require_key() const {
  if (!refresh()) throw ContentKeyUnavailable(plaintext_reason());
}

std::string ColumnCipher::backend() const {
  if (keyed_.load(std::memory_order_acquire)) return "fernet";
  return force_plaintext_ ? "plaintext" : "none";
}

std::string ColumnCipher::plaintext_reason() const {
  std::lock_guard lock(mutex_);
  return reason_;
}

std::optional<std::string> ColumnCipher::enc(const std::optional<std::string>& text) const {
  if (!text) return std::nullopt;
  // No plaintext fallback: it would keep mail in the clear without the user knowing.
  if (!force_plaintext_) require_key();
  if (keyed_.load(std::memory_order_acquire)) return std::string(1, '\x01') + fernet_->encrypt(*text);
  return std::string(1, '\x00') + *text;
}

std::optional<std::string> ColumnCipher::dec(const std::optional<std::string>& blob) const {
  if (!blob) return std::nullopt;
  if (blob->empty()) return std::string();
  auto tag = static_cast<unsigned char>((*blob)[0]);
  if (tag == 0x00) return blob->substr(1);
  if (tag == 0x01) {
    if (!keyed_.load(std::memory_order_acquire))
      throw StoreDecryptError("column is encrypted but no content key is available");
    auto plain = fernet_->decrypt(std::string_view(*blob).substr(1));
    if (!plain) throw StoreDecryptError("content column failed to decrypt");
    return plain;
  }
  throw StoreDecryptError("unknown column encoding tag " + std::to_string(tag));
}

}  // namespace brelvo
