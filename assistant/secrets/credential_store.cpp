/*
 * Picks the platform's credential layer at compile time, so a build calls exactly one of the three
 * openers.
 */
#include "secrets/credential_store.h"

namespace brelvo {

std::unique_ptr<CredentialStore> open_platform_credential_store(std::string& why_none) {
#if defined(__APPLE__)
  return open_keychain(why_none);
#elif defined(_WIN32)
  return open_credential_manager(why_none);
#else
  return open_secret_service(why_none);
#endif
}

}  // namespace brelvo
