#include "sync/error_names.h"

#include "common/files.h"
#include "connectors/connector.h"
#include "llm/extraction.h"
#include "llm/provider.h"
#include "store/column_cipher.h"
#include "store/schema.h"

namespace brelvo {

std::string error_type_name(const std::exception& error) {
  if (const auto* named = dynamic_cast<const NamedError*>(&error)) return std::string(named->error_name());
  // Derived classes before their bases.
  if (dynamic_cast<const StoreDecryptError*>(&error)) return "StoreDecryptError";
  if (dynamic_cast<const ContentKeyUnavailable*>(&error)) return "ContentKeyUnavailable";
  if (dynamic_cast<const StoreError*>(&error)) return "StoreError";
  if (dynamic_cast<const ContextLengthError*>(&error)) return "ContextLengthError";
  if (dynamic_cast<const ModelUnavailableError*>(&error)) return "ModelUnavailableError";
  if (dynamic_cast<const ProviderError*>(&error)) return "ProviderError";
  if (dynamic_cast<const ExtractionParseError*>(&error)) return "ExtractionParseError";
  if (dynamic_cast<const FileError*>(&error)) return "FileError";
  return GENERIC_ERROR_NAME;
}

std::string error_text(const std::exception& error) {
  return error_type_name(error) + ": " + error.what();
}

}  // namespace brelvo
