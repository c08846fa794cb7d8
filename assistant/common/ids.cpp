/*
 * Produces digests, random identifiers and Base64 text on top of OpenSSL. Raw bytes come either
 * from SHA-256 or from `random_bytes`, and then pass through `to_hex` or `base64_into` to become
 * text. A failing OpenSSL digest or random call is raised as std::runtime_error, so no caller
 * receives a partial digest or weak bytes. `Sha256Stream` is the one stateful piece: feed it with
 * `update`, then call `hex_digest` once.
 */
#include "common/ids.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <stdexcept>
#include <vector>

namespace brelvo {
namespace {

// The high half of each byte comes first, so 0x2F becomes "2f".
std::string to_hex(const unsigned char* p, size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string out(n * 2, '0');
  for (size_t i = 0; i < n; ++i) {
    out[2 * i] = digits[p[i] >> 4];
    out[2 * i + 1] = digits[p[i] & 15];
  }
  return out;
}

std::vector<unsigned char> random_bytes(size_t n) {
  std::vector<unsigned char> buf(n);
  if (n > 0 && RAND_bytes(buf.data(), static_cast<int>(n)) != 1)
    throw std::runtime_error("secure random source failed");
  return buf;
}

}  // namespace

std::string sha256_hex(const std::string& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr) != 1)
    throw std::runtime_error("sha256 failed");
  // `len` is 32 for SHA-256, giving 64 hex digits.
  return to_hex(md, len);
}

Sha256Stream::Sha256Stream() : context_(EVP_MD_CTX_new()) {
  if (!context_ || EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(context_), EVP_sha256(), nullptr) != 1) {
    // The destructor does not run when a constructor throws, so the context is released here;
    // freeing null does nothing.
    EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(context_));
    throw std::runtime_error("sha256 failed");
  }
}

Sha256Stream::~Sha256Stream() {
  EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(context_));
}

void Sha256Stream::update(const void* data, size_t size) {
  if (EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(context_), data, size) != 1) throw std::runtime_error("sha256 failed");
}

std::string Sha256Stream::hex_digest() {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(context_), md, &len) != 1) throw std::runtime_error("sha256 failed");
  return to_hex(md, len);
}

// An `n` above 64 returns the whole digest.
std::string sha256_prefix(const std::string& data, size_t n) {
  return sha256_hex(data).substr(0, n);
}

std::string random_hex(size_t nbytes) {
  auto buf = random_bytes(nbytes);
  return to_hex(buf.data(), buf.size());
}

std::string random_uuid_hex() {
  auto buf = random_bytes(16);
  // Puts the version, 4, in the high half of byte 6: 0xAB becomes 0x4B. Hex digit 13 is therefore
  // fixed, which leaves a 16-digit store id 60 random bits.
  buf[6] = static_cast<unsigned char>((buf[6] & 0x0F) | 0x40);
  // Sets the top two bits to the UUID variant 10, so this byte's first digit is 8, 9, a or b.
  buf[8] = static_cast<unsigned char>((buf[8] & 0x3F) | 0x80);
  return to_hex(buf.data(), buf.size());
}

namespace {

// Appends the Base64 of `data` in `alphabet`, with '=' padding when `pad`: the output grows once
// and is written in place.
void base64_into(std::string& out, std::string_view data, const char* alphabet, bool pad) {
  const std::size_t whole = data.size() / 3, rest = data.size() % 3;
  // One left-over byte needs 2 characters and two need 3; padding fills either up to 4.
  const std::size_t tail = rest == 0 ? 0 : (pad ? 4 : rest + 1);
  std::size_t at = out.size();
  out.resize(at + whole * 4 + tail);
  char* dst = out.data() + at;
  // Unsigned bytes keep values of 0x80 and above from being sign-extended in the shifts.
  const auto* src = reinterpret_cast<const unsigned char*>(data.data());
  for (std::size_t i = 0; i < whole; ++i, src += 3, dst += 4) {
    unsigned v = (unsigned(src[0]) << 16) | (unsigned(src[1]) << 8) | src[2];
    dst[0] = alphabet[(v >> 18) & 63];
    dst[1] = alphabet[(v >> 12) & 63];
    dst[2] = alphabet[(v >> 6) & 63];
    dst[3] = alphabet[v & 63];
  }
  if (rest == 0) return;
  // The missing low bytes count as zero. A single "M" (0x4D) gives indexes 19 and 16, so "TQ", or
  // "TQ==" with padding.
  unsigned v = unsigned(src[0]) << 16;
  if (rest == 2) v |= unsigned(src[1]) << 8;
  dst[0] = alphabet[(v >> 18) & 63];
  dst[1] = alphabet[(v >> 12) & 63];
  if (rest == 2) dst[2] = alphabet[(v >> 6) & 63];
  if (pad) {
    if (rest == 1) dst[2] = '=';
    dst[3] = '=';
  }
}

}  // namespace

std::string base64url_encode(const std::string& data) {
  std::string out;
  base64_into(out, data, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_", false);
  return out;
}

void base64_append(std::string& out, std::string_view data) {
  base64_into(out, data, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/", true);
}

std::string token_urlsafe(size_t nbytes) {
  auto buf = random_bytes(nbytes);
  return base64url_encode(std::string(buf.begin(), buf.end()));
}

bool constant_time_equals(const std::string& a, const std::string& b) {
  // Compare against a same-length buffer so the time does not depend on where a difference lies.
  if (a.size() != b.size()) {
    std::string dummy(a.size(), '\0');
    CRYPTO_memcmp(a.data(), dummy.data(), a.size());
    return false;
  }
  return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace brelvo
