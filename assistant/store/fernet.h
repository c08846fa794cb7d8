// Fernet tokens on OpenSSL: AES-128-CBC with PKCS#7 padding, HMAC-SHA256 over version, time, IV
// and ciphertext, URL-safe base64 with padding. Keys are 32 random bytes as 44 characters of
// URL-safe base64 (signing half first). A `Fernet` holds only its key; `encrypt` and `decrypt`
// may run on any thread at once (each call owns its OpenSSL contexts).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace brelvo {

class Fernet {
 public:
  // Throws std::invalid_argument unless `key` is URL-safe base64 of exactly 32 bytes.
  explicit Fernet(std::string_view key);
  ~Fernet();
  Fernet(const Fernet&) = default;
  Fernet& operator=(const Fernet&) = default;

  // A new random key text.
  static std::string generate_key();
  static bool is_valid_key(std::string_view key);

  // The token text of `plain`, stamped with the current time and a random IV.
  std::string encrypt(std::string_view plain) const;
  // The plain bytes, or nullopt when the token is malformed, its HMAC does not verify (checked in
  // constant time before any decryption), or its padding is wrong. The time stamp is not checked.
  std::optional<std::string> decrypt(std::string_view token) const;

 private:
  std::array<unsigned char, 16> signing_{};
  std::array<unsigned char, 16> encryption_{};
};

// URL-safe base64 with '=' padding, and its strict inverse (nullopt on any other character or a
// wrong length).
std::string base64url_padded(std::string_view bytes);
std::optional<std::string> base64url_decode_padded(std::string_view text);

}  // namespace brelvo
