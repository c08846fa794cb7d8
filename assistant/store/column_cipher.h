// `ColumnCipher`: turns the connector store's content values into the bytes of their BLOB
// columns and back. A tag byte says how a value was written (0x01 then a Fernet token, 0x00 then
// the UTF-8 text), so rows of either mode stay readable when the mode changes. The key lives in
// the secret store under "store-content-key" and is made the first time. A built cipher holds only
// its key and mode: `enc` and `dec` may run on any thread at once.
#pragma once

#include "secrets/token_store.h"
#include "store/fernet.h"

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

namespace brelvo {

inline constexpr const char* KEY_SECRET_NAME = "store-content-key";

// A stored value that cannot be turned back into text; fails the whole store operation.
struct StoreDecryptError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Gives the key text, or nothing with `why_none` saying why.
using KeyProvider = std::function<std::optional<std::string>(std::string& why_none)>;

// Reads the content key from `secrets`; when the store answers absent (never when unavailable),
// makes a new key and gives it only once the store reports it saved.
KeyProvider content_key_provider(std::shared_ptr<TokenStore> secrets);

class ColumnCipher {
 public:
  // Asks `provider` once (an empty provider: `content_key_provider` on a store of the default
  // path). No key, a failing provider or an invalid key text give plaintext mode; never throws.
  explicit ColumnCipher(KeyProvider provider = {}, bool force_plaintext = false);

  // Null stays null; else 0x01 + token ("fernet") or 0x00 + the bytes ("plaintext").
  std::optional<std::string> enc(const std::optional<std::string>& text) const;
  // Null stays null, zero bytes are the empty text. Throws StoreDecryptError.
  std::optional<std::string> dec(const std::optional<std::string>& blob) const;

  // "fernet" or "plaintext".
  const std::string& backend() const { return backend_; }
  // Why the cipher runs in plaintext mode; empty in "fernet" mode.
  const std::string& plaintext_reason() const { return reason_; }

 private:
  std::optional<Fernet> fernet_;
  std::string backend_;
  std::string reason_;
};

}  // namespace brelvo
