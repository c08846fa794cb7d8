#include "secrets/credential_store.h"

namespace brelvo {

// This build carries no Credential Manager binding: the token store falls back to its owner-only
// file.
std::unique_ptr<CredentialStore> open_credential_manager(std::string& why_none) {
  why_none = "the Windows Credential Manager is not available in this build";
  return nullptr;
}

}  // namespace brelvo
