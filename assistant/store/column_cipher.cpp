/*
 * Guards column content behind a key that may arrive late. The constructor and `refresh` both go
 * through `ask`, which fills `fernet_` and only then raises the atomic `keyed_`; `enc` and `dec`
 * read that flag without the mutex and use `fernet_` once it is true. The flag never goes back to
 * false, so a key once found stays for the life of the object.
 */
#include "store/column_cipher.h"

namespace brelvo {

ColumnCipher::ColumnCipher(KeyProvider provider, bool force_plaintext) : force_plaintext_(force_plaintext) {
  if (force_plaintext) {
    reason_ = "plaintext mode was asked for";
    return;
  }
  provider_ = std::move(provider);
  std::lock_guard lock(mutex_);
  ask();
}

void ColumnCipher::ask() const {
  std::optional<std::string> key;
  std::string why;
  try {
    if (provider_) key = provider_(why);
  } catch (const std::exception& e) {
    why = std::string("the content key provider failed: ") + e.what();
  }
  if (key && Fernet::is_valid_key(*key)) {
    fernet_.emplace(*key);
    reason_.clear();
    // Must come after `emplace`: this release store pairs with the acquire loads elsewhere, so a
    // thread that sees true also sees the finished `fernet_`.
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
  // Looked at again under the lock, since another thread may have got the key while this one
  // waited. A second `emplace` would replace `fernet_` while readers use it without a lock.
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
    // Reading does not ask the provider, so a caller that wants a late key to count runs `refresh`
    // first.
    if (!keyed_.load(std::memory_order_acquire))
      throw StoreDecryptError("column is encrypted but no content key is available");
    auto plain = fernet_->decrypt(std::string_view(*blob).substr(1));
    if (!plain) throw StoreDecryptError("content column failed to decrypt");
    return plain;
  }
  throw StoreDecryptError("unknown column encoding tag " + std::to_string(tag));
}

}  // namespace brelvo
