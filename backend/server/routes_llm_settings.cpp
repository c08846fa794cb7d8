/*
 * Turns HTTP requests about the language-model configuration into calls on SettingsService and
 * wraps the results as JSON. Bodies go through a FieldsReader that notes problems as fields are
 * read; finish() throws if there are any, so it has to come before the service call. Saving and
 * model listing share read_llm, which reads fewer fields for a listing.
 */
#include "server/http.h"
#include "services/settings_service.h"

namespace brelvo {
namespace {

// The body's language-model settings; `listing` reads only what a model listing needs.
LLMConfig read_llm(const Request& req, bool listing) {
  auto body = FieldsReader::body(req);
  LLMConfig c;
  c.provider = body.required_string("provider");
  if (listing) {
    c.model = "_";  // a provider needs a model name; listing ignores it
    c.base_url = body.optional_string("base_url");
    c.api_key_env = body.string_or("api_key_env", "");
    body.finish();
    return c;
  }
  c.model = body.required_string("model");
  c.base_url = body.optional_string("base_url");
  c.api_key_env = body.string_or("api_key_env", "");
  // An omitted field gets the default given here, so a body with only provider and model is saved
  // with 2000 tokens and temperature 0.0. Ranges are not checked at this point.
  c.max_tokens = body.int_or("max_tokens", 2000);
  c.temperature = body.number_or("temperature", 0.0);
  c.engine_context_length = body.int_or("engine_context_length", 8192);
  c.managed_local = body.bool_or("managed_local", false);
  body.finish();
  return c;
}

Response get_llm(SettingsService& svc, const Request&) {
  return Response::json_body(svc.llm_settings());
}

Response put_llm(SettingsService& svc, const Request& req) {
  svc.set_llm(read_llm(req, false));
  return Response::json_body(json{{"ok", true}});
}

Response put_llm_key(SettingsService& svc, const Request& req) {
  auto body = FieldsReader::body(req);
  auto provider = body.required_string("provider");
  auto api_key = body.required_string("api_key");
  // Has to stay ahead of set_llm_key, so that a body lacking either field stores nothing.
  body.finish();
  return Response::json_body(svc.set_llm_key(provider, api_key));
}

Response delete_llm_key(SettingsService& svc, const Request& req) {
  // The query value is passed on as an optional, so the service can tell a missing provider from
  // an empty one.
  svc.clear_llm_key(req.query_value("provider"));
  return Response::json_body(json{{"ok", true}});
}

Response test_llm(SettingsService& svc, const Request&) {
  return Response::json_body(svc.test_llm());
}

Response warm_engine(SettingsService& svc, const Request&) {
  return Response::json_body(svc.warm_engine());
}

Response list_llm_models(SettingsService& svc, const Request& req) {
  // The settings come from the request body, so models can be listed for a provider that has not
  // been saved.
  return Response::json_body(svc.list_llm_models(read_llm(req, true)));
}

}  // namespace

void register_llm_settings_routes(Router& router, SettingsService& svc) {
  add_routes(router, svc,
             {
                 {"GET", "/config/llm", get_llm},
                 {"PUT", "/config/llm", put_llm},
                 {"PUT", "/config/llm/key", put_llm_key},
                 {"DELETE", "/config/llm/key", delete_llm_key},
                 {"POST", "/config/llm/test", test_llm},
                 {"POST", "/engine/warm", warm_engine},
                 {"POST", "/config/llm/models", list_llm_models},
             });
}

}  // namespace brelvo
