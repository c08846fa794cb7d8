// What the publisher of a build fills in at build time (CMake cache variables
// BRELVO_UPDATE_SERVER, BRELVO_UPDATE_PUBLIC_KEY and BRELVO_SUPPORT_EMAIL). All empty by default:
// a build without them has no update server to ask and no key to trust.
#pragma once

#include <string>

namespace brelvo::shell {

struct PublisherSettings {
  std::string update_server;      // the update server's origin, "https://host[:port]"
  std::string update_public_key;  // Base64 of the minisign public-key file
  std::string support_email;      // where feedback mail goes
};

// The values compiled into this build.
PublisherSettings built_in_publisher_settings();

}  // namespace brelvo::shell
