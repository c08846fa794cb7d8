// Signature checks of update packages: minisign public keys and signatures, verified with
// libsodium. A signature line is "ED" (Ed25519 over the file's BLAKE2b-512, hashed while the file
// streams) or the legacy "Ed" (Ed25519 over the whole file); the global signature covers the
// signature and the trusted comment. Pure functions and a streaming checker, no global state.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

namespace brelvo::shell {

// A key or signature that does not parse, or a check that fails; the text says which.
struct SignatureError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct MinisignPublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> ed25519{};
};

struct MinisignSignature {
  bool prehashed = true;  // "ED"; false for the legacy "Ed"
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;  // the text after "trusted comment: "
  std::array<std::uint8_t, 64> global_signature{};
};

// The Base64 text of a public-key file (an untrusted-comment line and the key line).
MinisignPublicKey parse_public_key_setting(std::string_view base64_file);
// The text of a signature file (four lines).
MinisignSignature parse_signature(std::string_view text);

// The key identifier as minisign shows it: 16 upper-case hex digits of the little-endian number.
std::string key_id_text(const std::array<std::uint8_t, 8>& key_id);

// Checks everything but the file itself: the key identifier (before any other check), then the
// global signature over the signature and the trusted comment. Throws SignatureError.
void check_signature_envelope(const MinisignPublicKey& key, const MinisignSignature& signature);

// Checks a file's bytes against a signature whose envelope passed. Prehashed signatures take the
// bytes as they arrive; legacy ones keep nothing here and are checked over the finished file's
// bytes (`verify_whole`).
class FileSignatureCheck {
 public:
  FileSignatureCheck(const MinisignPublicKey& key, const MinisignSignature& signature);
  ~FileSignatureCheck();
  FileSignatureCheck(const FileSignatureCheck&) = delete;
  FileSignatureCheck& operator=(const FileSignatureCheck&) = delete;

  void update(const void* data, std::size_t size);
  // Prehashed: checks the digest of everything passed to `update`. Legacy: checks `whole`, the
  // complete file. Throws SignatureError when it does not verify.
  void verify(std::string_view whole = {});
  bool needs_whole_file() const { return !signature_.prehashed; }

 private:
  struct State;
  MinisignPublicKey key_;
  MinisignSignature signature_;
  std::unique_ptr<State> state_;
};

}  // namespace brelvo::shell
