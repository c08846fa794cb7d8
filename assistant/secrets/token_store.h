// `TokenStore`: the one place the backend keeps secrets (MCP OAuth state, language-model API keys,
// Microsoft Graph tokens, the connector store's content key). Entries are JSON objects under a
// name, kept in the OS credential store under the service "brelvo-mcp", or, when the platform has
// none, in the owner-only file `mcp-tokens.json` beside config.json. No operation throws.
// Thread safety: every member may be called from any thread; the file's read-modify-write runs
// under one lock shared by all stores of the process on the same path.
#pragma once

#include "common/files.h"
#include "common/json_text.h"
#include "config/app_config.h"
#include "secrets/credential_store.h"
#include "secrets/lookup.h"

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brelvo {

// Prefix of the named secrets (`set_secret`); "graph-token:" prefixes Graph tokens.
inline constexpr std::string_view SECRET_PREFIX = "llm-key:";
inline constexpr std::string_view GRAPH_TOKEN_PREFIX = "graph-token:";

// The folder of the configuration file joined with "mcp-tokens.json".
fs::path default_token_file();

// Where one entry is kept: "keyring" (the credential store) or "file" (the owner-only file), and
// why the file when it is.
struct SecretPlace {
  std::string where;
  std::string why;
  bool operator==(const SecretPlace&) const = default;
};

class TokenStore : public SecretReader {
 public:
  // Probes the platform's credential store once; file mode for the store's life when it has none.
  explicit TokenStore(std::optional<fs::path> file = std::nullopt);
  // A store on `file` over the given credential store; nullptr means file mode (`why_file` says
  // why).
  TokenStore(fs::path file, std::unique_ptr<CredentialStore> credentials, std::string why_file = "");

  // "keyring" when the credential store is in use, "file" otherwise; fixed at construction. A
  // keyring store may still keep single entries in the file: see `place_of`.
  const std::string& backend() const { return backend_; }
  // Why the store runs in file mode; empty in keyring mode.
  const std::string& file_mode_reason() const { return why_file_; }
  const fs::path& file() const { return file_; }

  // The entry under `name`. Absent: no place holds it. Unavailable: the credential store failed or
  // holds it locked, or the file could not be read. The credential store's entry wins over the
  // file's.
  Lookup<json> get(const std::string& name) const;
  // Stores `entry` (a JSON object). Keyring mode writes the credential store, else (or when that
  // write fails) the file. False for an empty name, a failed file write, or a name that a locked
  // keyring item holds.
  bool set(const std::string& name, const json& entry);
  // Removes the name from both places. True when nothing is left under it (a missing entry
  // counts); false when the keyring refused (e.g. locked) or the file could not be rewritten.
  bool remove(const std::string& name);
  // Where the entry under `name` is kept: as this store last wrote it, else where it is found;
  // for an entry that no place holds (and for ""), where a write would put it now.
  SecretPlace place_of(const std::string& name) const;
  // The entry's "tokens"."access_token" is a non-empty text.
  bool has_tokens(const std::string& server_id) const;

  // Named secrets under SECRET_PREFIX + name: {"secret": text}. An empty "secret" is absent.
  Lookup<std::string> read_secret(const std::string& name) const;
  bool set_secret(const std::string& name, const std::string& value);
  bool delete_secret(const std::string& name);

  // SecretReader: the named secret, nullopt when absent or unavailable.
  std::optional<std::string> get_secret(const std::string& key) override;

  // Names that an MCP server id must not take: they begin with the named secrets' or the Graph
  // tokens' prefix, so such an id would read or overwrite those entries.
  static bool is_reserved_name(std::string_view name);

  // A fallback file that exists but cannot be read is never replaced: its bytes are copied once
  // to "mcp-tokens.json.corrupt-{timestamp}" (0600) beside it, `warn` is told, and every write
  // to the file fails until it is repaired, while lookups that need it stay unavailable. Empty
  // when the file reads fine (or is missing); else why writes fail, naming the file and the copy.
  std::string file_refusal() const;
  // The copies of damaged files kept beside the file (by this run or an earlier one), newest
  // first.
  std::vector<fs::path> kept_copies() const;
  // Why the calling thread's latest `set` or `remove` (and the named-secret calls built on them)
  // could not write the file, naming the file and, when so, the full disk; empty when that call
  // wrote it or had no need to.
  std::string write_failure() const;
  // Called with an event name and fields when a damaged file has been kept, and with
  // "secret_store_fallback" when a refused keyring write went to the file; set before use.
  void set_warn(std::function<void(const std::string&, const json&)> warn) { warn_ = std::move(warn); }

  // What every store of the process on one path shares (defined with the store).
  struct FileState;

 private:
  struct FileRead {
    bool readable = true;
    json object = json::object();
    std::optional<std::string> bytes;                            // what an unreadable file held, when it could be read
    enum class Link { none, symbolic, hard } link = Link::none;  // unreadable because the name is a link
  };
  FileRead read_file_object() const;
  // Under the file lock: keeps a copy of the unreadable file (once for these bytes) and returns
  // the reason that writes fail.
  std::string keep_unreadable_locked() const;
  bool write_file_object(const json& object) const;
  bool file_change(const std::function<bool(json&)>& change);

  fs::path file_;
  std::unique_ptr<CredentialStore> credentials_;
  std::string backend_;
  std::string why_file_;
  std::shared_ptr<FileState> file_state_;
  std::function<void(const std::string&, const json&)> warn_;
  mutable std::mutex places_lock_;
  std::map<std::string, SecretPlace> places_;  // entries written or removed by this store
};

}  // namespace brelvo
