#include "secrets/credential_store.h"

namespace brelvo {

// This build carries no Keychain binding: the token store falls back to its owner-only file.
std::unique_ptr<CredentialStore> open_keychain(std::string& why_none) {
  why_none = "the macOS Keychain is not available in this build";
  return nullptr;
}

}  // namespace brelvo
