#include "gtk/asset_scheme.h"

#include "common/app_identity.h"

#include <cstring>
#include <string>

namespace brelvo::shell {
namespace {

void finish(WebKitURISchemeRequest* request, const AppContext& app, int status, const char* reason,
            std::string_view body, const std::string& mime_type) {
  GInputStream* stream = g_memory_input_stream_new_from_data(body.data(), static_cast<gssize>(body.size()), nullptr);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(body.size()));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), reason);
  const bool text = mime_type.rfind("text/", 0) == 0 || mime_type == "application/json" || mime_type == "image/svg+xml";
  const std::string content_type = text ? mime_type + "; charset=utf-8" : mime_type;
  webkit_uri_scheme_response_set_content_type(response, mime_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", content_type.c_str());
  soup_message_headers_append(headers, "Content-Security-Policy", app.content_security_policy.c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

void serve(WebKitURISchemeRequest* request, gpointer data) {
  const auto& app = *static_cast<const AppContext*>(data);
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  if (method && std::strcmp(method, "GET") != 0 && std::strcmp(method, "HEAD") != 0) {
    finish(request, app, 405, "Method Not Allowed", "method not allowed", "text/plain");
    return;
  }
  GUri* uri = g_uri_parse(webkit_uri_scheme_request_get_uri(request), G_URI_FLAGS_ENCODED_PATH, nullptr);
  const char* host = uri ? g_uri_get_host(uri) : nullptr;
  char* path = uri ? g_uri_unescape_string(g_uri_get_path(uri), "/") : nullptr;
  const Asset* asset = nullptr;
  if (host && std::strcmp(host, WEBVIEW_HOST) == 0 && g_uri_get_port(uri) == -1 && path) {
    asset = app.find_asset(path);
  }
  g_free(path);
  if (uri) g_uri_unref(uri);
  if (!asset) {
    finish(request, app, 404, "Not Found", "not found", "text/plain");
    return;
  }
  finish(request, app, 200, "OK", asset->bytes, asset->mime_type);
}

}  // namespace

void register_asset_scheme(WebKitWebContext* web_context, const AppContext& app) {
  webkit_web_context_register_uri_scheme(web_context, WEBVIEW_SCHEME, serve, const_cast<AppContext*>(&app), nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context);
  webkit_security_manager_register_uri_scheme_as_secure(security, WEBVIEW_SCHEME);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, WEBVIEW_SCHEME);
}

}  // namespace brelvo::shell
