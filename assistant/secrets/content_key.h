// The connector store's content key in the secret store: read when there, made the first time.
// Safe from any thread as far as the secret store is.
#pragma once

#include "secrets/token_store.h"
#include "store/column_cipher.h"

#include <memory>
#include <optional>

namespace brelvo {

inline constexpr const char* KEY_SECRET_NAME = "store-content-key";

// Reads the content key from `secrets`. Only when the store answers absent (never when
// unavailable) and `store_file` holds no encrypted value (a missing file holds none) is a new key
// made, and given only once the store reports it saved.
KeyProvider content_key_provider(std::shared_ptr<TokenStore> secrets,
                                 std::optional<fs::path> store_file = std::nullopt);

}  // namespace brelvo
