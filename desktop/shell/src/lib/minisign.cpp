#include "lib/minisign.h"

#include <sodium.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

namespace brelvo::shell {
namespace {

const std::string_view UNTRUSTED = "untrusted comment: ";
const std::string_view TRUSTED = "trusted comment: ";

void ensure_sodium() {
  if (sodium_init() < 0) throw SignatureError("the signature library could not start");
}

std::vector<std::uint8_t> base64(std::string_view text, const char* what) {
  std::vector<std::uint8_t> out(text.size() / 4 * 3 + 3);
  std::size_t length = 0;
  const char* end = nullptr;
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &length, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    throw SignatureError(std::string(what) + " is not Base64");
  }
  out.resize(length);
  return out;
}

// The text's lines without their line ends ("\n" or "\r\n"); a final line end is optional.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

}  // namespace

std::string key_id_text(const std::array<std::uint8_t, 8>& key_id) {
  char hex[17];
  for (int i = 0; i < 8; ++i) std::snprintf(hex + 2 * i, 3, "%02X", key_id[7 - i]);
  return hex;
}

MinisignPublicKey parse_public_key_setting(std::string_view base64_file) {
  const auto file = base64(base64_file, "the update public key");
  const auto lines = lines_of(std::string_view(reinterpret_cast<const char*>(file.data()), file.size()));
  if (lines.size() != 2 || lines[0].substr(0, UNTRUSTED.size()) != UNTRUSTED) {
    throw SignatureError("the update public key is not a minisign public-key file");
  }
  const auto key = base64(lines[1], "the update public key");
  if (key.size() != 42 || key[0] != 'E' || key[1] != 'd') {
    throw SignatureError("the update public key is not an Ed25519 minisign key");
  }
  MinisignPublicKey out;
  std::copy(key.begin() + 2, key.begin() + 10, out.key_id.begin());
  std::copy(key.begin() + 10, key.end(), out.ed25519.begin());
  // A comment naming another identifier means a key file put together from two keys.
  // The comment's last word is the identifier in hex, written without leading zeros.
  const std::string_view comment = lines[0];
  const std::string word(comment.substr(comment.find_last_of(' ') + 1));
  std::uint64_t named = 0, id = 0;
  for (int i = 7; i >= 0; --i) id = (id << 8) | out.key_id[i];
  char* end = nullptr;
  named = std::strtoull(word.c_str(), &end, 16);
  if (word.empty() || *end != '\0' || named != id)
    throw SignatureError("the update public key's comment does not name its identifier");
  return out;
}

MinisignSignature parse_signature(std::string_view text) {
  const auto lines = lines_of(text);
  if (lines.size() != 4 || lines[0].substr(0, UNTRUSTED.size()) != UNTRUSTED ||
      lines[2].substr(0, TRUSTED.size()) != TRUSTED) {
    throw SignatureError("the update has no valid signature");
  }
  const auto sig = base64(lines[1], "the signature");
  if (sig.size() != 74 || sig[0] != 'E' || (sig[1] != 'D' && sig[1] != 'd')) {
    throw SignatureError("the signature is not a minisign Ed25519 signature");
  }
  const auto global = base64(lines[3], "the signature's global signature");
  if (global.size() != 64) throw SignatureError("the signature's global signature has the wrong length");
  MinisignSignature out;
  out.prehashed = sig[1] == 'D';
  std::copy(sig.begin() + 2, sig.begin() + 10, out.key_id.begin());
  std::copy(sig.begin() + 10, sig.end(), out.signature.begin());
  out.trusted_comment = std::string(lines[2].substr(TRUSTED.size()));
  std::copy(global.begin(), global.end(), out.global_signature.begin());
  return out;
}

void check_signature_envelope(const MinisignPublicKey& key, const MinisignSignature& signature) {
  if (signature.key_id != key.key_id) {
    throw SignatureError("the update was signed with another key (" + key_id_text(signature.key_id) + ", expected " +
                         key_id_text(key.key_id) + ")");
  }
  ensure_sodium();
  std::vector<std::uint8_t> covered(signature.signature.begin(), signature.signature.end());
  covered.insert(covered.end(), signature.trusted_comment.begin(), signature.trusted_comment.end());
  if (crypto_sign_verify_detached(signature.global_signature.data(), covered.data(), covered.size(),
                                  key.ed25519.data()) != 0) {
    throw SignatureError("the signature's trusted comment does not verify");
  }
}

struct FileSignatureCheck::State {
  crypto_generichash_state blake2b;
};

FileSignatureCheck::FileSignatureCheck(const MinisignPublicKey& key, const MinisignSignature& signature)
    : key_(key), signature_(signature), state_(std::make_unique<State>()) {
  ensure_sodium();
  crypto_generichash_init(&state_->blake2b, nullptr, 0, crypto_generichash_BYTES_MAX);
}

FileSignatureCheck::~FileSignatureCheck() = default;

void FileSignatureCheck::update(const void* data, std::size_t size) {
  if (signature_.prehashed) crypto_generichash_update(&state_->blake2b, static_cast<const unsigned char*>(data), size);
}

void FileSignatureCheck::verify(std::string_view whole) {
  int rc = -1;
  if (signature_.prehashed) {
    unsigned char digest[crypto_generichash_BYTES_MAX];
    crypto_generichash_final(&state_->blake2b, digest, sizeof digest);
    rc = crypto_sign_verify_detached(signature_.signature.data(), digest, sizeof digest, key_.ed25519.data());
  } else {
    rc = crypto_sign_verify_detached(signature_.signature.data(), reinterpret_cast<const unsigned char*>(whole.data()),
                                     whole.size(), key_.ed25519.data());
  }
  if (rc != 0) throw SignatureError("the update package's signature does not verify");
}

}  // namespace brelvo::shell
