#include "llm/anthropic_provider.h"

#include "common/text.h"
#include "llm/provider_failure.h"

#include <algorithm>
#include <cstdlib>
#include <functional>

namespace brelvo {

namespace {

constexpr int kMaxListingPages = 50;

std::optional<std::string> key_from_environment() {
  const char* v = std::getenv("ANTHROPIC_API_KEY");
  if (v && *v) return std::string(v);
  return std::nullopt;
}

}  // namespace

AnthropicProvider::AnthropicProvider(std::string model, std::optional<std::string> api_key, Options options)
    : LLMProvider("anthropic", std::move(model)),
      api_key_(api_key && !api_key->empty() ? api_key : key_from_environment()),
      completion_timeouts_(options.completion_timeouts),
      listing_timeouts_(options.listing_timeouts),
      pacing_(std::move(options.pacing)) {
  base_url_ = options.base_url ? trim(*options.base_url) : std::string(kAnthropicDefaultBaseUrl);
  if (!http_call::is_http_url(base_url_))
    throw ProviderError("anthropic client could not be created: the base URL is not an http(s) address");
}

std::vector<std::string> AnthropicProvider::headers() const {
  return {"Content-Type: application/json", "Accept: application/json", "x-api-key: " + api_key_.value_or(""),
          std::string("anthropic-version: ") + kAnthropicVersion};
}

namespace {

CallFailure missing_key() {
  return {"no API key is set — add one in Settings or set ANTHROPIC_API_KEY", std::nullopt};
}

http_call::Reply checked(const std::function<http_call::Reply()>& send, std::string_view key) {
  http_call::Reply reply;
  try {
    reply = send();
  } catch (const http_call::TransportError& e) {
    throw CallFailure{e.what(), std::nullopt, true};
  }
  if (reply.status < 200 || reply.status >= 300) {
    CallFailure failure = http_failure(reply, key);
    failure.transient = is_rate_limited(reply);
    throw failure;
  }
  return reply;
}

}  // namespace

LLMResponse AnthropicProvider::complete(const std::vector<LLMMessage>& messages, const CompleteOptions& options) {
  try {
    if (!api_key_) throw missing_key();
    json wire_messages = json::array();
    for (const auto& m : messages) wire_messages.push_back({{"role", m.role}, {"content", m.content}});
    json body = {{"model", model()},
                 {"max_tokens", options.max_tokens},
                 {"temperature", options.temperature},
                 {"messages", wire_messages}};
    if (options.system && !options.system->empty()) body["system"] = *options.system;

    CallBudget budget(pacing_, completion_timeouts_);
    http_call::Reply reply = checked(
        [&] {
          return budget.send("POST", http_call::join_url(base_url_, "/v1/messages"), headers(),
                             dumps(body, {.ensure_ascii = false}));
        },
        *api_key_);
    json data = decode_reply(reply);
    std::string text;
    auto content = data.find("content");
    if (content != data.end() && content->is_array()) {
      for (const auto& block : *content) {
        if (!block.is_object()) continue;
        auto type = block.find("type");
        auto part = block.find("text");
        if (type != block.end() && *type == "text" && part != block.end() && part->is_string())
          text += part->get<std::string>();
      }
    } else if (content != data.end() && !content->is_null()) {
      throw CallFailure{"the reply's content is not a list of blocks", std::nullopt};
    }
    return {trim(text), model(), name()};
  } catch (const CallFailure& failure) {
    const std::string text = "anthropic call failed: " + without_secrets(failure.text, api_key_.value_or(""));
    if (failure.transient) throw TransientProviderError(text);
    throw ProviderError(text);
  }
}

std::vector<std::string> AnthropicProvider::list_models() {
  try {
    if (!api_key_) throw missing_key();
    std::vector<std::string> ids;
    std::string after;
    for (int page = 0; page < kMaxListingPages; ++page) {
      std::string url = http_call::join_url(base_url_, "/v1/models?limit=1000");
      if (!after.empty()) url += "&after_id=" + http_call::url_escape(after);
      json data = decode_reply(
          checked([&] { return http_call::send("GET", url, headers(), "", listing_timeouts_); }, *api_key_));
      std::vector<std::string> page_ids = model_ids(data);
      ids.insert(ids.end(), page_ids.begin(), page_ids.end());
      auto more = data.find("has_more");
      auto last = data.find("last_id");
      if (more == data.end() || *more != true || last == data.end() || !last->is_string() ||
          last->get<std::string>().empty() || last->get<std::string>() == after)
        break;
      after = last->get<std::string>();
    }
    std::sort(ids.begin(), ids.end());
    return ids;
  } catch (const CallFailure& failure) {
    throw ProviderError("anthropic model list failed: " + without_secrets(failure.text, api_key_.value_or("")));
  }
}

}  // namespace brelvo
