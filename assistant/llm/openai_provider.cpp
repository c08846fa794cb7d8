/*
 * Talks to a chat-completions server: it builds the JSON request, sends it, takes the text of the
 * first choice and turns failures into the provider exception types. Inside, a failed step throws
 * CallFailure; the outer handlers of complete() and list_models() strip the key from its text and
 * map it, so CallFailure does not leave them. The label given at construction also steers
 * behaviour, as "ollama" turns on the prompt-size guard and the engine's own request fields.
 */
#include "llm/openai_provider.h"

#include "common/text.h"
#include "llm/call_pacing.h"
#include "llm/provider_failure.h"

#include <algorithm>

namespace brelvo {

OpenAICompatibleProvider::OpenAICompatibleProvider(std::string model, Options options)
    : LLMProvider(
          options.provider_label && !options.provider_label->empty() ? *options.provider_label : "openai_compatible",
          std::move(model)),
      num_ctx_(options.num_ctx),
      completion_timeouts_(options.completion_timeouts),
      listing_timeouts_(options.listing_timeouts),
      pacing_(std::move(options.pacing)) {
  // Only an absent base URL selects the hosted API; one that is given but blank is trimmed and
  // still has to pass the address check.
  base_url_ = options.base_url ? trim(*options.base_url) : std::string(kOpenAIDefaultBaseUrl);
  if (!http_call::is_http_url(base_url_))
    throw ProviderError(name() + " client could not be created: the base URL is not an http(s) address");
  // This applies whatever the label, so the local engine also needs some non-empty key here.
  if (!options.api_key || options.api_key->empty())
    throw ProviderError(name() + " client could not be created: no API key is set — add one in Settings or set " +
                        "OPENAI_API_KEY");
  api_key_ = *options.api_key;
}

std::vector<std::string> OpenAICompatibleProvider::headers() const {
  return {"Content-Type: application/json", "Accept: application/json", "Authorization: Bearer " + api_key_};
}

namespace {

// The text of the first choice; null content counts as empty. Throws CallFailure.
std::string choice_text(const http_call::Reply& reply) {
  json data = decode_reply(reply);
  auto choices = data.find("choices");
  // The order matters: the first element may be read only once the value is known to be a
  // non-empty array.
  if (choices == data.end() || !choices->is_array() || choices->empty() || !(*choices)[0].is_object())
    throw CallFailure{"the reply held no choices", std::nullopt};
  const json& first = (*choices)[0];
  auto message = first.find("message");
  if (message == first.end() || !message->is_object())
    throw CallFailure{"the reply's choice held no message", std::nullopt};
  auto content = message->find("content");
  if (content == message->end() || content->is_null()) return "";
  if (!content->is_string()) throw CallFailure{"the reply's content is not text", std::nullopt};
  return content->get<std::string>();
}

}  // namespace

LLMResponse OpenAICompatibleProvider::complete(const std::vector<LLMMessage>& messages,
                                               const CompleteOptions& options) {
  json wire_messages = json::array();
  size_t characters = 0;
  if (options.system && !options.system->empty()) {
    wire_messages.push_back({{"role", "system"}, {"content", *options.system}});
    characters += code_point_count(*options.system);
  }
  for (const auto& m : messages) {
    wire_messages.push_back({{"role", m.role}, {"content", m.content}});
    characters += code_point_count(m.content);
  }

  // The name is the label from the options, so this exact spelling is what enables the engine's
  // handling.
  const bool engine = name() == "ollama";
  if (engine && num_ctx_ > 0) {
    // The reply's tokens and a fixed margin come off the window first. With num_ctx 4096 and
    // max_tokens 1024 the budget is 2816, so 9856 characters still pass (19712 against 19712),
    // while 10500 are refused with an estimate of 3000. A budget of zero or less skips the guard.
    const std::int64_t budget = num_ctx_ - options.max_tokens - 256;
    // characters / 3.5 > budget, compared exactly in whole numbers.
    if (budget > 0 && static_cast<std::int64_t>(characters) * 2 > budget * 7) {
      const std::int64_t estimate = static_cast<std::int64_t>(characters) * 2 / 7;
      throw ContextLengthError(name() + " prompt (~" + std::to_string(estimate) +
                               " tok) exceeds the context budget (~" + std::to_string(budget) + " of " +
                               std::to_string(num_ctx_) + " tok) — splitting");
    }
  }

  json body = {{"model", model()},
               {"messages", wire_messages},
               {"max_tokens", options.max_tokens},
               {"temperature", options.temperature}};
  // These fields go only to the local engine. An unset context length is left out of the request,
  // not sent as 0.
  if (engine) {
    body["reasoning_effort"] = "none";
    if (num_ctx_ > 0) body["options"] = {{"num_ctx", num_ctx_}};
    if (options.keep_alive) body["keep_alive"] = *options.keep_alive;
  }

  const std::string url = http_call::join_url(base_url_, "/chat/completions");
  // Both attempts share one total, so a retry never doubles the time the caller waits.
  CallBudget budget(pacing_, completion_timeouts_);
  // Neither a call that ran out of time nor one the server asked to come back later is a
  // refused schema.
  bool schema_may_be_refused = true;
  // One request from sending to text. It reports failures as CallFailure and clears
  // schema_may_be_refused when a second try without the schema would be pointless.
  auto attempt = [&](const json& request) -> std::string {
    http_call::Reply reply;
    try {
      reply = budget.send("POST", url, headers(), dumps(request, {.ensure_ascii = false}));
    } catch (const http_call::TimedOut& e) {
      schema_may_be_refused = false;
      throw CallFailure{e.what(), std::nullopt, true};
    } catch (const http_call::TransportError& e) {
      throw CallFailure{e.what(), std::nullopt, true};
    }
    if (reply.status < 200 || reply.status >= 300) {
      if (is_rate_limited(reply) && reply.retry_after) schema_may_be_refused = false;
      CallFailure failure = http_failure(reply, api_key_);
      // A rate limit is marked transient, so that the mapping below can tell it from a lasting
      // refusal.
      failure.transient = is_rate_limited(reply);
      throw failure;
    }
    return choice_text(reply);
  };

  std::string text;
  try {
    if (options.json_schema) {
      // The schema goes into a copy, which keeps `body` free of it for the second attempt.
      json constrained = body;
      constrained["response_format"] = {
          {"type", "json_schema"},
          {"json_schema", {{"name", "structured_output"}, {"schema", *options.json_schema}, {"strict", false}}}};
      try {
        text = attempt(constrained);
      } catch (const CallFailure&) {
        // Servers without constrained output refuse the schema: ask once more without it, in
        // the time that is left.
        if (!schema_may_be_refused || budget.spent()) throw;
        text = attempt(body);
      }
    } else {
      text = attempt(body);
    }
  } catch (const CallFailure& failure) {
    // The key is removed before the text is matched or put in an exception. The checks run from
    // the most specific to the general: a failure that is transient but reads as a context
    // overflow is reported as an overflow.
    const std::string text = without_secrets(failure.text, api_key_);
    if (is_context_overflow(text, failure.code)) throw ContextLengthError(name() + " context window exceeded: " + text);
    if (is_model_unavailable(text))
      throw ModelUnavailableError(name() + " could not load the model '" + model() + "': " + text,
                                  model_architecture(text));
    if (failure.transient) throw TransientProviderError(name() + " call failed: " + text);
    throw ProviderError(name() + " call failed: " + text);
  }
  // An empty or null reply content comes back as empty text, not as an error.
  return {trim(text), model(), name()};
}

// Sends directly with the listing timeouts, outside CallBudget, so the pacing and the shared total
// of complete() play no part here.
std::vector<std::string> OpenAICompatibleProvider::list_models() {
  try {
    http_call::Reply reply;
    try {
      reply = http_call::send("GET", http_call::join_url(base_url_, "/models"), headers(), "", listing_timeouts_);
    } catch (const http_call::TransportError& e) {
      throw CallFailure{e.what(), std::nullopt};
    }
    if (reply.status < 200 || reply.status >= 300) throw http_failure(reply, api_key_);
    return model_ids(decode_reply(reply));
  } catch (const CallFailure& failure) {
    throw ProviderError(name() + " model list failed: " + without_secrets(failure.text, api_key_));
  }
}

}  // namespace brelvo
