#include "lib/publisher.h"

#ifndef BRELVO_UPDATE_SERVER
#define BRELVO_UPDATE_SERVER ""
#endif
#ifndef BRELVO_UPDATE_PUBLIC_KEY
#define BRELVO_UPDATE_PUBLIC_KEY ""
#endif
#ifndef BRELVO_SUPPORT_EMAIL
#define BRELVO_SUPPORT_EMAIL ""
#endif

namespace brelvo::shell {

PublisherSettings built_in_publisher_settings() {
  return {BRELVO_UPDATE_SERVER, BRELVO_UPDATE_PUBLIC_KEY, BRELVO_SUPPORT_EMAIL};
}

}  // namespace brelvo::shell
