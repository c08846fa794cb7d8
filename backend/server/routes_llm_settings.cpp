#include "common/clock.h"
#include "common/text.h"
#include "llm/provider.h"
#include "secrets/token_store.h"
#include "server/app.h"

#include <chrono>
#include <cmath>

namespace brelvo {
namespace {

json optional_text(const std::optional<std::string>& v) {
  return v ? json(*v) : json(nullptr);
}

// The key routes reach only the provider ids' own entries, never another secret of the store.
std::string key_provider(const std::optional<std::string>& raw) {
  std::string id = ascii_lower(trim(raw.value_or("")));
  if (id.empty()) throw HttpError(400, "provider is required");
  if (!is_known_provider(id)) throw HttpError(400, unknown_provider_message(id));
  return id;
}

// Where the provider's key is kept (or a new one would go): "keyring" or "file", and the file's
// path when it is the file, so that the page can name it.
void add_key_place(const AppState& st, const std::string& provider, json& out) {
  SecretPlace place = st.secrets->place_of(std::string(SECRET_PREFIX) + provider);
  out["key_storage_backend"] = place.where;
  out["key_storage_file"] = place.where == "file" ? json(fs::absolute(st.secrets->file()).string()) : json(nullptr);
}

}  // namespace

void register_llm_settings_routes(App& app) {
  AppState& st = app.state;

  app.router.get("/config/llm", [&st](const Request&) {
    LLMConfig c = st.config->read([](const AppConfig& a) { return a.llm; });
    json out = json::object();
    out["provider"] = c.provider;
    out["model"] = c.model;
    out["base_url"] = optional_text(c.base_url);
    out["api_key_env"] = c.api_key_env;
    out["max_tokens"] = c.max_tokens;
    out["temperature"] = c.temperature;
    out["engine_context_length"] = c.engine_context_length;
    out["managed_local"] = c.managed_local;
    // Resolved as the providers resolve it: under the trimmed, lower-cased id.
    LLMConfig normalised = c;
    normalised.provider = ascii_lower(trim(c.provider));
    out["api_key_present"] = normalised.resolve_api_key(st.secrets.get()).has_value();
    out["api_key_source"] = optional_text(normalised.resolve_api_key_source(st.secrets.get()));
    add_key_place(st, normalised.provider, out);
    return Response::json_body(out);
  });

  app.router.put("/config/llm", [&st](const Request& req) {
    auto body = FieldsReader::body(req);
    LLMConfig c;
    c.provider = body.required_string("provider");
    c.model = body.required_string("model");
    c.base_url = body.optional_string("base_url");
    c.api_key_env = body.string_or("api_key_env", "");
    c.max_tokens = body.int_or("max_tokens", 2000);
    c.temperature = body.number_or("temperature", 0.0);
    c.engine_context_length = body.int_or("engine_context_length", 8192);
    c.managed_local = body.bool_or("managed_local", false);
    body.finish();
    st.config->update([&](AppConfig& a) { a.llm = c; });
    // An outage of the old settings says nothing about the new ones.
    st.reset_llm_health();
    return Response::json_body(json{{"ok", true}});
  });

  app.router.put("/config/llm/key", [&st](const Request& req) {
    auto body = FieldsReader::body(req);
    auto provider_text = body.required_string("provider");
    auto api_key = body.required_string("api_key");
    body.finish();
    std::string provider = key_provider(provider_text);
    if (api_key.empty()) throw HttpError(400, "api_key is required");
    if (!st.secrets->set_secret(provider, api_key)) {
      if (std::string why = st.secrets->file_refusal(); !why.empty())
        throw HttpError(503, "the key could not be stored: " + why);
      throw HttpError(503, "the key could not be stored: the secret store (" + st.secrets->backend() +
                               ") refused it; unlock the keyring and try again");
    }
    st.diag->info("llm_key_set", json{{"provider", provider}});
    json out{{"ok", true}, {"api_key_present", true}};
    add_key_place(st, provider, out);
    return Response::json_body(out);
  });

  app.router.del("/config/llm/key", [&st](const Request& req) {
    std::string provider = key_provider(req.query_value("provider"));
    if (!st.secrets->delete_secret(provider)) {
      if (std::string why = st.secrets->file_refusal(); !why.empty())
        throw HttpError(503, "the key could not be removed: " + why);
      throw HttpError(503, "the key could not be removed: the secret store (" + st.secrets->backend() +
                               ") refused it; unlock the keyring and try again");
    }
    st.diag->info("llm_key_cleared", json{{"provider", provider}});
    return Response::json_body(json{{"ok", true}});
  });

  app.router.post("/config/llm/test", [&st](const Request&) {
    auto start = std::chrono::steady_clock::now();
    LLMConfig c = st.config->read([](const AppConfig& a) { return a.llm; });
    json fields{{"provider", c.provider}, {"model", c.model}};
    auto place = ModelGate::enter_or_busy(st.model_gate);
    try {
      auto provider = build_sync_provider(c, st.secrets.get());
      CompleteOptions options;
      options.max_tokens = 5;
      LLMResponse reply = provider->complete({LLMMessage{"user", "Reply with the word: ok"}}, options);
      std::int64_t ms = elapsed_ms(start);
      record_llm(st, std::nullopt);
      fields["ok"] = true;
      fields["ms"] = ms;
      st.diag->info("llm_test", fields);
      return Response::json_body(
          json{{"ok", true}, {"model", reply.model}, {"sample", utf8_head(reply.text, 80)}, {"ms", ms}});
    } catch (const ModelUnavailableError& e) {
      std::string detail = model_unavailable_detail(c.model, e.architecture);
      record_llm(st, detail);
      fields["ok"] = false;
      fields["reason"] = "model_unavailable";
      fields["architecture"] = optional_text(e.architecture);
      fields["error"] = e.what();
      fields["ms"] = elapsed_ms(start);
      st.diag->warn("llm_test", fields);
      return Response::json_body(json{{"ok", false},
                                      {"error", detail},
                                      {"reason", "model_unavailable"},
                                      {"architecture", optional_text(e.architecture)}});
    } catch (const ProviderError& e) {
      record_llm(st, std::string(e.what()));
      fields["ok"] = false;
      fields["error"] = e.what();
      fields["ms"] = elapsed_ms(start);
      st.diag->warn("llm_test", fields);
      return Response::json_body(json{{"ok", false}, {"error", e.what()}});
    }
  });

  app.router.post("/engine/warm", [&st](const Request&) {
    LLMConfig c = st.config->read([](const AppConfig& a) { return a.llm; });
    // Hosted providers have nothing to preload.
    if (c.provider != "ollama") return Response::json_body(json{{"ok", true}, {"warmed", false}});
    auto place = ModelGate::enter_or_busy(st.model_gate);
    try {
      auto provider = build_sync_provider(c, st.secrets.get());
      CompleteOptions options;
      options.max_tokens = 1;
      options.keep_alive = "30m";
      provider->complete({LLMMessage{"user", "ok"}}, options);
      st.diag->info("llm_warmed", json{{"provider", c.provider}, {"model", c.model}});
      return Response::json_body(json{{"ok", true}, {"warmed", true}});
    } catch (const ProviderError& e) {
      st.diag->warn("llm_warm_failed", json{{"provider", c.provider}, {"model", c.model}, {"error", e.what()}});
      return Response::json_body(json{{"ok", false}, {"error", e.what()}});
    }
  });

  app.router.post("/config/llm/models", [&st](const Request& req) {
    auto body = FieldsReader::body(req);
    LLMConfig c;
    c.provider = body.required_string("provider");
    c.model = "_";  // a provider needs a model name; listing ignores it
    c.base_url = body.optional_string("base_url");
    c.api_key_env = body.string_or("api_key_env", "");
    body.finish();
    try {
      auto provider = build_provider(c, st.secrets.get());
      std::vector<std::string> models = provider->list_models();
      return Response::json_body(json{{"ok", true}, {"models", models}});
    } catch (const ProviderError& e) {
      return Response::json_body(json{{"ok", false}, {"models", json::array()}, {"error", e.what()}});
    }
  });
}

}  // namespace brelvo
