/*
 * Builds and opens tokens laid out as a version byte, eight bytes of time, sixteen of IV, the
 * ciphertext and a 32-byte HMAC, all written as base64 text. `encrypt` fills that buffer from
 * front to back and signs last; `decrypt` goes the other way and checks length, version and HMAC
 * before it touches the cipher. Both use the two key halves split by the constructor, and the same
 * base64 pair serves keys and tokens.
 */
#include "store/fernet.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <chrono>
#include <memory>
#include <stdexcept>

namespace brelvo {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr unsigned char kVersion = 0x80;
constexpr size_t kHeader = 1 + 8 + 16;  // version, time stamp, IV
constexpr size_t kMac = 32;

// Gives a character's position in `kAlphabet`, or -1. '=' gives -1 as well, which is how padding
// in a wrong place gets rejected.
int digit(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

// Frees the context on each way out, throws included. The free function accepts null, so a failed
// allocation needs no case here; the users test `ctx` before they go on.
struct CipherCtx {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  ~CipherCtx() { EVP_CIPHER_CTX_free(ctx); }
};

void random_bytes(unsigned char* out, size_t n) {
  if (RAND_bytes(out, static_cast<int>(n)) != 1) throw std::runtime_error("no secure random bytes available");
}

std::array<unsigned char, 32> mac_of(const std::array<unsigned char, 16>& key, const unsigned char* data, size_t n) {
  std::array<unsigned char, 32> out{};
  unsigned int len = 0;
  if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), data, n, out.data(), &len) || len != 32)
    throw std::runtime_error("HMAC-SHA256 failed");
  return out;
}

}  // namespace

std::string base64url_padded(std::string_view bytes) {
  std::string out;
  // Rounds up to whole groups of three: 32 bytes give 34 / 3 = 11 groups, so 44 characters, the
  // length of a key text.
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                 static_cast<unsigned char>(bytes[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  size_t rest = bytes.size() - i;
  if (rest > 0) {
    // One byte left over gives two characters and "==", two bytes give three characters and "=";
    // the bits that have no input stay zero.
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    if (rest == 2) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::optional<std::string> base64url_decode_padded(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    bool last = i + 4 == text.size();
    int pad = 0;
    // Padding is recognised in the last group alone; an earlier '=' reaches `digit` and fails.
    // Padded places count as zero bits and their bytes are not written: "QQ==" gives the single
    // byte 'A'.
    if (last && text[i + 3] == '=') pad = text[i + 2] == '=' ? 2 : 1;
    unsigned v = 0;
    for (size_t k = 0; k < 4; ++k) {
      int d = k >= 4 - static_cast<size_t>(pad) ? 0 : digit(text[i + k]);
      if (d < 0) return std::nullopt;
      v = (v << 6) | static_cast<unsigned>(d);
    }
    out += static_cast<char>((v >> 16) & 0xFF);
    if (pad < 2) out += static_cast<char>((v >> 8) & 0xFF);
    if (pad < 1) out += static_cast<char>(v & 0xFF);
  }
  return out;
}

Fernet::Fernet(std::string_view key) {
  auto raw = base64url_decode_padded(key);
  if (!raw || raw->size() != 32) throw std::invalid_argument("not a Fernet key");
  std::copy(raw->begin(), raw->begin() + 16, signing_.begin());
  std::copy(raw->begin() + 16, raw->end(), encryption_.begin());
  // The decoded key would otherwise linear in freed memory after `raw` is gone; OPENSSL_cleanse is
  // not optimised away as a plain fill of a dying buffer may be.
  OPENSSL_cleanse(raw->data(), raw->size());
}

Fernet::~Fernet() {
  OPENSSL_cleanse(signing_.data(), signing_.size());
  OPENSSL_cleanse(encryption_.data(), encryption_.size());
}

std::string Fernet::generate_key() {
  std::string raw(32, '\0');
  random_bytes(reinterpret_cast<unsigned char*>(raw.data()), raw.size());
  std::string key = base64url_padded(raw);
  OPENSSL_cleanse(raw.data(), raw.size());
  return key;
}

bool Fernet::is_valid_key(std::string_view key) {
  auto raw = base64url_decode_padded(key);
  return raw && raw->size() == 32;
}

std::string Fernet::encrypt(std::string_view plain) const {
  std::string token(kHeader, '\0');
  auto* head = reinterpret_cast<unsigned char*>(token.data());
  head[0] = kVersion;
  auto now = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  // Stores the time as a big-endian 64-bit number: b = 0 shifts by 56 and takes the top byte, b =
  // 7 shifts by 0 and takes the lowest.
  for (int b = 0; b < 8; ++b) head[1 + b] = static_cast<unsigned char>(now >> (56 - 8 * b));
  random_bytes(head + 9, 16);

  CipherCtx c;
  if (!c.ctx || EVP_EncryptInit_ex(c.ctx, EVP_aes_128_cbc(), nullptr, encryption_.data(), head + 9) != 1)
    throw std::runtime_error("AES-128-CBC set-up failed");
  // PKCS#7 adds 1 to 16 bytes, so one extra block is room enough: 5 bytes become 16, and 16 become
  // 32. The resize may move the buffer, so `head` is dead from here on and `out` is taken anew.
  token.resize(kHeader + plain.size() + 16);
  auto* out = reinterpret_cast<unsigned char*>(token.data()) + kHeader;
  int n1 = 0, n2 = 0;
  if (EVP_EncryptUpdate(c.ctx, out, &n1, reinterpret_cast<const unsigned char*>(plain.data()),
                        static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(c.ctx, out + n1, &n2) != 1)
    throw std::runtime_error("AES-128-CBC encryption failed");
  token.resize(kHeader + static_cast<size_t>(n1 + n2));
  // Signed last, because the HMAC covers all that stands before it, and only after the resize has
  // cut the buffer to the real ciphertext length.
  auto mac = mac_of(signing_, reinterpret_cast<const unsigned char*>(token.data()), token.size());
  token.append(reinterpret_cast<const char*>(mac.data()), mac.size());
  return base64url_padded(token);
}

std::optional<std::string> Fernet::decrypt(std::string_view token) const {
  auto raw = base64url_decode_padded(token);
  // The shortest token has 25 + 16 + 32 = 73 bytes, as even an empty text fills one padded block.
  // The check also keeps the subtractions below from wrapping around.
  if (!raw || raw->size() < kHeader + 16 + kMac) return std::nullopt;
  const auto* data = reinterpret_cast<const unsigned char*>(raw->data());
  size_t body = raw->size() - kMac;
  if (data[0] != kVersion || (body - kHeader) % 16 != 0) return std::nullopt;
  auto mac = mac_of(signing_, data, body);
  if (CRYPTO_memcmp(mac.data(), data + body, kMac) != 0) return std::nullopt;

  CipherCtx c;
  if (!c.ctx || EVP_DecryptInit_ex(c.ctx, EVP_aes_128_cbc(), nullptr, encryption_.data(), data + 9) != 1)
    return std::nullopt;
  std::string plain(body - kHeader + 16, '\0');
  auto* out = reinterpret_cast<unsigned char*>(plain.data());
  int n1 = 0, n2 = 0;
  if (EVP_DecryptUpdate(c.ctx, out, &n1, data + kHeader, static_cast<int>(body - kHeader)) != 1 ||
      EVP_DecryptFinal_ex(c.ctx, out + n1, &n2) != 1)
    return std::nullopt;
  plain.resize(static_cast<size_t>(n1 + n2));
  return plain;
}

}  // namespace brelvo
