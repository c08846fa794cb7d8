// Names fixed at build time and shared by both programs.
#pragma once

namespace brelvo {

// Reverse-domain application identifier; names the per-user configuration, data and state folders.
inline constexpr const char* APP_ID = "app.brelvo.desktop";

// The version the backend reports.
inline constexpr const char* BACKEND_VERSION = "3.0.2";

// The custom URI scheme and host under which the desktop window serves the embedded interface.
inline constexpr const char* WEBVIEW_SCHEME = "brelvo";
inline constexpr const char* WEBVIEW_HOST = "localhost";

// The two browser origins of that web view: the custom-scheme origin and its https form. They
// are the only origins the backend's cross-origin rules allow.
inline constexpr const char* WEBVIEW_ORIGINS[] = {"brelvo://localhost", "https://brelvo.localhost"};

}  // namespace brelvo
