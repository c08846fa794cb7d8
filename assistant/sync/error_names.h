// Names of failures for stored error texts: "Name: message". Errors that carry their own name
// (`NamedError`) give it; the backend's known error classes give theirs; anything else one
// generic name. Pure functions, safe from any thread.
#pragma once

#include <exception>
#include <string>

namespace brelvo {

// The name given to failures that are none of ours.
inline constexpr const char* GENERIC_ERROR_NAME = "Error";

std::string error_type_name(const std::exception& error);
// "Name: message".
std::string error_text(const std::exception& error);

}  // namespace brelvo
