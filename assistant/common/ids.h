// Identifiers and digests: SHA-256 hex, random hex, UUID-based ids and bearer tokens from the
// operating system's secure random source. Safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace brelvo {

std::string sha256_hex(const std::string& data);

// SHA-256 over data fed in pieces, for checking a download while it streams. Belongs to one
// thread. Throws std::runtime_error when the digest cannot be set up.
class Sha256Stream {
 public:
  Sha256Stream();
  ~Sha256Stream();
  Sha256Stream(const Sha256Stream&) = delete;
  Sha256Stream& operator=(const Sha256Stream&) = delete;

  void update(const void* data, size_t size);
  // Lower-case hex of everything fed so far; the stream is finished afterwards.
  std::string hex_digest();

 private:
  void* context_;
};

// First `n` hex digits of SHA-256 over `data` (task ids use 16).
std::string sha256_prefix(const std::string& data, size_t n);

// `nbytes` secure random bytes as 2*nbytes lower-case hex digits.
std::string random_hex(size_t nbytes);

// A random version-4 UUID as 32 lower-case hex digits without dashes.
std::string random_uuid_hex();

// Store ids (16 hex digits) and note ids (12) are prefixes of a random UUID.
inline std::string new_store_id() {
  return random_uuid_hex().substr(0, 16);
}
inline std::string new_note_id() {
  return random_uuid_hex().substr(0, 12);
}

// `nbytes` secure random bytes as unpadded URL-safe Base64 (32 bytes give 43 characters).
std::string token_urlsafe(size_t nbytes);

// Unpadded URL-safe Base64 of `data`.
std::string base64url_encode(const std::string& data);

// Appends the standard Base64 of `data` (with '=' padding) to `out`, growing it once.
void base64_append(std::string& out, std::string_view data);

// Compares two byte strings in time that depends only on their lengths.
bool constant_time_equals(const std::string& a, const std::string& b);

}  // namespace brelvo
