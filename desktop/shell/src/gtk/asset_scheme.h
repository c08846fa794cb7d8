// The web view's own URI scheme: serves the embedded interface from memory under
// brelvo://localhost, every answer with the content security policy as a response header and
// the file's MIME type. Main thread only (WebKit calls the handler there).
#pragma once

#include "gtk/app_context.h"

#include <webkit2/webkit2.h>

namespace brelvo::shell {

// Registers the scheme on `web_context` (as secure and CORS-enabled, so module scripts load).
// `app` must outlive the web context.
void register_asset_scheme(WebKitWebContext* web_context, const AppContext& app);

}  // namespace brelvo::shell
