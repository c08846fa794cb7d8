// Shared by the two providers: a failed call described as text (and the server's error code),
// read from a transport failure, an HTTP error reply or an undecodable reply. The text never
// holds a reply's content nor a secret the process holds. Any thread.
#pragma once

#include "common/http_call.h"
#include "common/json_text.h"
#include "common/secret_values.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brelvo {

struct CallFailure {
  std::string text;                 // "HTTP 400: <server message>", "connection error: ...", ...
  std::optional<std::string> code;  // the `code` of the server's error object when it is text
  bool transient = false;           // no answer came, or a rate limit: the same call may do later
};

// `text` cleaned by the common `without_secrets` (common/secret_values.h) of every secret the
// process holds and of `own_key`. Every provider passes each failure text through here before it
// becomes an error message.
std::string without_secrets(std::string text, std::string_view own_key);

// "HTTP {status}: {message}" from the error body: `error.message`, a text `error`, a text
// `message`, else the body itself; cleaned by `without_secrets(..., own_key)`, then shortened
// (whitespace collapsed, at most 300 characters).
CallFailure http_failure(const http_call::Reply& reply, std::string_view own_key = {});

// The reply body as a JSON object; throws CallFailure when it is not one.
json decode_reply(const http_call::Reply& reply);

// The non-empty text `id`s of the elements of `data`, sorted ascending; throws CallFailure when
// there is no `data` list.
std::vector<std::string> model_ids(const json& listing);

}  // namespace brelvo
