#include "server/http.h"
#include "services/integration_service.h"

namespace brelvo {
namespace {

const std::string& instance_id(const Request& req) {
  return req.param("instance_id");
}

Response sync_all(IntegrationService& svc, const Request&) {
  return Response::json_body(svc.sync_all());
}

Response sync_one(IntegrationService& svc, const Request& req) {
  svc.sync_one(instance_id(req));
  return Response::json_body(json{{"started", true}});
}

Response get_provider_auth(IntegrationService& svc, const Request&) {
  return Response::json_body(json{{"provider_auth", svc.provider_auth()}});
}

Response put_provider_auth(IntegrationService& svc, const Request& req) {
  auto body = FieldsReader::body(req);
  ProviderAuthChange change;
  change.provider = body.string_or("provider", "msgraph");
  change.client_id = body.string_or("client_id", "");
  change.tenant = body.string_or("tenant", "common");
  change.scopes = body.optional_string_list("scopes");
  body.finish();
  return Response::json_body(json{{"ok", true}, {"provider_auth", svc.set_provider_auth(change)}});
}

Response providers(IntegrationService& svc, const Request&) {
  return Response::json_body(json{{"providers", svc.providers()}});
}

Response integrations(IntegrationService& svc, const Request&) {
  return Response::json_body(json{{"integrations", svc.integrations()}});
}

Response feed(IntegrationService& svc, const Request& req) {
  auto query = FieldsReader::query(req);
  FeedQuery q;
  q.instance_id = query.optional_string("instance_id");
  q.capability = query.optional_string("capability");
  q.limit = query.int_or("limit", 50);
  query.finish();
  return Response::json_body(svc.feed(q));
}

Response create(IntegrationService& svc, const Request& req) {
  auto body = FieldsReader::body(req);
  NewInstance given;
  given.instance.provider = body.required_string("provider");
  given.instance.display_name = body.string_or("display_name", "");
  given.instance.capabilities = body.optional_string_list("capabilities").value_or(std::vector<std::string>{});
  given.instance.sync_interval_min = body.int_or("sync_interval_min", 10);
  given.instance.config = body.optional_object("config").value_or(json::object());
  given.instance_id = body.optional_string("instance_id");
  body.finish();
  return Response::json_body(svc.create(std::move(given)));
}

Response get_one(IntegrationService& svc, const Request& req) {
  return Response::json_body(svc.integration(instance_id(req)));
}

Response patch_one(IntegrationService& svc, const Request& req) {
  auto body = FieldsReader::body(req);
  InstanceChange change;
  change.display_name = body.optional_string("display_name");
  change.capabilities = body.optional_string_list("capabilities");
  change.sync_interval_min = body.optional_int("sync_interval_min");
  change.config = body.optional_object("config");
  body.finish();
  return Response::json_body(svc.change(instance_id(req), change));
}

Response delete_one(IntegrationService& svc, const Request& req) {
  svc.remove(instance_id(req));
  return Response::json_body(json{{"ok", true}});
}

Response grant(IntegrationService& svc, const Request& req) {
  return Response::json_body(svc.grant(instance_id(req)));
}

Response health(IntegrationService& svc, const Request& req) {
  return Response::json_body(svc.health(instance_id(req)));
}

// Runs the operating system's queries on this request's thread.
Response sources(IntegrationService& svc, const Request& req) {
  return Response::json_body(svc.sources(instance_id(req)));
}

Response pause(IntegrationService& svc, const Request& req) {
  return Response::json_body(svc.set_paused(instance_id(req), true));
}

Response resume(IntegrationService& svc, const Request& req) {
  return Response::json_body(svc.set_paused(instance_id(req), false));
}

}  // namespace

void register_integration_routes(Router& router, IntegrationService& svc) {
  add_routes(router, svc,
             {
                 {"POST", "/sync", sync_all},
                 {"POST", "/sync/{instance_id}", sync_one},
                 {"GET", "/config/provider-auth", get_provider_auth},
                 {"PUT", "/config/provider-auth", put_provider_auth},
                 {"GET", "/integrations/providers", providers},
                 {"GET", "/integrations", integrations},
             });
}

void register_integration_instance_routes(Router& router, IntegrationService& svc) {
  add_routes(router, svc,
             {
                 {"GET", "/integrations/items", feed},
                 {"POST", "/integrations", create},
                 {"GET", "/integrations/{instance_id}", get_one},
                 {"PATCH", "/integrations/{instance_id}", patch_one},
                 {"DELETE", "/integrations/{instance_id}", delete_one},
                 {"POST", "/integrations/{instance_id}/auth", grant},
                 {"GET", "/integrations/{instance_id}/health", health},
                 {"GET", "/integrations/{instance_id}/sources", sources},
                 {"POST", "/integrations/{instance_id}/pause", pause},
                 {"POST", "/integrations/{instance_id}/resume", resume},
             });
}

}  // namespace brelvo
