// `ColumnCipher`: turns the connector store's content values into the bytes of their BLOB
// columns and back. A tag byte says how a value was written (0x01 then a Fernet token, 0x00 then
// the UTF-8 text), so rows of either mode stay readable. The key comes from a KeyProvider (the
// one of secrets/content_key.h keeps it in the secret store, made the first time). Without a key
// nothing is written: content is never stored in the clear behind the user's back; the key is
// asked for again on `refresh`.
// Thread safety: `enc`, `dec` and `refresh` may run on any thread at once.
#pragma once

#include "store/fernet.h"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

namespace brelvo {

// A stored value that cannot be turned back into text.
struct StoreDecryptError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Content cannot be written while no content key can be had; the text says why and what to do.
struct ContentKeyUnavailable : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Gives the key text, or nothing with `why_none` saying why.
using KeyProvider = std::function<std::optional<std::string>(std::string& why_none)>;

class ColumnCipher {
 public:
  // Asks `provider` (secrets/content_key.h gives the one over the secret store). No key, no or a
  // failing provider or an invalid key text leave the cipher without a key; never throws.
  // `force_plaintext` writes 0x00 values and never asks (for tests and tools).
  explicit ColumnCipher(KeyProvider provider, bool force_plaintext = false);

  // Null stays null; else 0x01 + token, or 0x00 + the bytes when plaintext was asked for.
  // Throws ContentKeyUnavailable without a key.
  std::optional<std::string> enc(const std::optional<std::string>& text) const;
  // Null stays null, zero bytes are the empty text. Throws StoreDecryptError.
  std::optional<std::string> dec(const std::optional<std::string>& blob) const;

  // Without a key (and plaintext not asked for), asks the provider again; whether content can be
  // written now.
  bool refresh() const;
  // `refresh`, then throws ContentKeyUnavailable with the reason when content cannot be written.
  void require_key() const;

  // "fernet" with a key, "plaintext" when asked for, "none" while no key can be had.
  std::string backend() const;
  // Why there is no key; empty once there is one.
  std::string plaintext_reason() const;

 private:
  void ask() const;  // under `mutex_`

  bool force_plaintext_ = false;
  mutable std::mutex mutex_;  // provider_, reason_, the one write of fernet_
  KeyProvider provider_;
  mutable std::optional<Fernet> fernet_;  // written once, before `keyed_` is set
  mutable std::atomic<bool> keyed_{false};
  mutable std::string reason_;
};

}  // namespace brelvo
