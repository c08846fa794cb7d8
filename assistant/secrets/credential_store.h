// The operating system's credential store seen by `TokenStore`: one secret text per account under
// the service "brelvo-mcp". Implementations never prompt the user and never unlock anything; a
// locked item reads as unavailable. Safe to call from any thread at once.
#pragma once

#include "secrets/lookup.h"

#include <memory>
#include <string>

namespace brelvo {

inline constexpr const char* kSecretServiceName = "brelvo-mcp";

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;

  enum class Write { stored, locked_item, failed };
  enum class Delete { deleted, absent, failed };

  // The secret text under the account; absent when no item holds it; unavailable when the item is
  // locked or the store answered an error.
  virtual Lookup<std::string> read(const std::string& account) = 0;
  // Stores (or replaces) the secret. `locked_item` when a locked item already holds the account:
  // writing elsewhere would be shadowed by it once it is unlocked.
  virtual Write write(const std::string& account, const std::string& secret) = 0;
  // Removes every item of the account; `absent` when there was none, `failed` when one is locked
  // or the store refused.
  virtual Delete remove(const std::string& account) = 0;
  // Why a write of the account would fail now without prompting anyone; empty when nothing is
  // known against it.
  virtual std::string write_refusal(const std::string& account) {
    (void)account;
    return "";
  }
};

// The platform's credential store, probed once; nullptr with `why_none` set when it has none.
std::unique_ptr<CredentialStore> open_platform_credential_store(std::string& why_none);

// The individual platform layers. Each answers nullptr and a reason where it is not available.
std::unique_ptr<CredentialStore> open_secret_service(std::string& why_none);
std::unique_ptr<CredentialStore> open_keychain(std::string& why_none);
std::unique_ptr<CredentialStore> open_credential_manager(std::string& why_none);

}  // namespace brelvo
