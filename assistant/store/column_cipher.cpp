#include "store/column_cipher.h"

namespace brelvo {

KeyProvider content_key_provider(std::shared_ptr<TokenStore> secrets) {
  return [secrets = std::move(secrets)](std::string& why_none) -> std::optional<std::string> {
    Lookup<std::string> stored = secrets->read_secret(KEY_SECRET_NAME);
    if (stored.found()) return stored.value;
    if (stored.unavailable()) {
      // A new key would leave every row written with the existing one unreadable.
      why_none = "the secret store could not be read (" + secrets->backend() + "), so the content key is unavailable";
      return std::nullopt;
    }
    std::string key = Fernet::generate_key();
    if (!secrets->set_secret(KEY_SECRET_NAME, key)) {
      why_none = "a new content key could not be saved in the secret store (" + secrets->backend() + ")";
      return std::nullopt;
    }
    return key;
  };
}

ColumnCipher::ColumnCipher(KeyProvider provider, bool force_plaintext) {
  if (force_plaintext) {
    backend_ = "plaintext";
    reason_ = "plaintext mode was asked for";
    return;
  }
  std::optional<std::string> key;
  try {
    if (!provider) provider = content_key_provider(std::make_shared<TokenStore>());
    key = provider(reason_);
  } catch (const std::exception& e) {
    reason_ = std::string("the content key provider failed: ") + e.what();
  }
  if (key && Fernet::is_valid_key(*key)) {
    fernet_.emplace(*key);
    backend_ = "fernet";
    reason_.clear();
    return;
  }
  if (key) reason_ = "the stored content key is not a valid key";
  if (reason_.empty()) reason_ = "no content key is available";
  backend_ = "plaintext";
}

std::optional<std::string> ColumnCipher::enc(const std::optional<std::string>& text) const {
  if (!text) return std::nullopt;
  if (fernet_) return std::string(1, '\x01') + fernet_->encrypt(*text);
  return std::string(1, '\x00') + *text;
}

std::optional<std::string> ColumnCipher::dec(const std::optional<std::string>& blob) const {
  if (!blob) return std::nullopt;
  if (blob->empty()) return std::string();
  auto tag = static_cast<unsigned char>((*blob)[0]);
  if (tag == 0x00) return blob->substr(1);
  if (tag == 0x01) {
    if (!fernet_) throw StoreDecryptError("column is encrypted but no content key is available");
    auto plain = fernet_->decrypt(std::string_view(*blob).substr(1));
    if (!plain) throw StoreDecryptError("content column failed to decrypt");
    return plain;
  }
  throw StoreDecryptError("unknown column encoding tag " + std::to_string(tag));
}

}  // namespace brelvo
