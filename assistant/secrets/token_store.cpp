/*
 * Keeps named JSON entries in the platform's credential store, with one JSON object file as the
 * fallback. Lookups ask the credential store first and then the file; writes reach the file in
 * file mode or after a failed credential write, and removal goes to both. File changes pass
 * through `file_change`, which takes the lock shared by path, reads the file afresh, refuses an
 * unreadable one and replaces it whole. Named secrets are the same entries under a prefix. Write
 * failure reasons are kept per thread, so ask for them on the thread that made the change, before
 * its next one.
 */
#include "secrets/token_store.h"

#include "common/clock.h"
#include "common/files.h"
#include "common/secret_values.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <map>
#include <utility>

namespace brelvo {
namespace {

// Why the calling thread's latest change could not write the file (see `write_failure`).
thread_local std::string t_write_failure;

}  // namespace

// Shared by every store of the process on one path: the lock of the file's read-modify-write and
// the damaged content already kept.
struct TokenStore::FileState {
  std::mutex lock;
  // The damaged content last kept, with its copy's path below. Comparing against it keeps repeated
  // calls from copying and reporting the same damage again.
  std::optional<std::string> kept_bytes;
  fs::path kept_copy;
  bool link_told = false;  // the file being a link was logged
};

namespace {

// Stores on one file get the same state, because the registry is keyed by the resolved path:
// "a/../x.json" and "x.json" share one lock. Entries stay for the life of the process. A path that
// cannot be resolved is used as given.
std::shared_ptr<TokenStore::FileState> state_for(const fs::path& file) {
  static std::mutex registry_mutex;
  static std::map<std::string, std::shared_ptr<TokenStore::FileState>> registry;
  std::error_code ec;
  fs::path canonical = fs::weakly_canonical(fs::absolute(file, ec), ec);
  if (ec) canonical = file;
  std::lock_guard lock(registry_mutex);
  auto& slot = registry[canonical.string()];
  if (!slot) slot = std::make_shared<TokenStore::FileState>();
  return slot;
}

// A copy of these bytes left by an earlier run, so a restart does not copy the same damage again.
std::optional<fs::path> earlier_copy(const fs::path& file, const std::string& bytes) {
  std::error_code ec;
  const std::string prefix = file.filename().string() + ".corrupt-";
  for (fs::directory_iterator it(file.parent_path().empty() ? fs::path(".") : file.parent_path(), ec), end;
       !ec && it != end; it.increment(ec)) {
    if (!it->path().filename().string().starts_with(prefix)) continue;
    std::error_code size_ec;
    // The size is compared first, so that only files of equal length are read in full.
    if (it->file_size(size_ec) != bytes.size() || size_ec) continue;
    try {
      if (read_file(it->path()) == bytes) return it->path();
    } catch (const FileError&) {
    }
  }
  return std::nullopt;
}

// Creates each missing folder of `dir` owner-only.
bool make_private_folders(const fs::path& dir) {
  if (dir.empty()) return true;
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return true;
  // Parents come first: for a/b/c with only a present, a/b is made and then a/b/c. EEXIST below
  // counts as success, since someone else may have made the folder after the check.
  if (!make_private_folders(dir.parent_path())) return false;
  return ::mkdir(dir.c_str(), 0700) == 0 || errno == EEXIST;
}

// Turns a parse exception into nullopt, so damaged text becomes an ordinary case for the callers.
std::optional<json> parse_entry(const std::string& text) {
  try {
    json v = parse_json(text);
    return v;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

fs::path default_token_file() {
  fs::path dir = default_config_path().parent_path();
  return (dir.empty() ? fs::path(".") : dir) / "mcp-tokens.json";
}

TokenStore::TokenStore(std::optional<fs::path> file) : file_(file ? *file : default_token_file()) {
  // The opener writes its reason straight into `why_file_`; the text is cleared below when a store
  // was opened, because it explains file mode only.
  credentials_ = open_platform_credential_store(why_file_);
  backend_ = credentials_ ? "keyring" : "file";
  if (credentials_) why_file_.clear();
  file_state_ = state_for(file_);
}

TokenStore::TokenStore(fs::path file, std::unique_ptr<CredentialStore> credentials, std::string why_file)
    : file_(std::move(file)), credentials_(std::move(credentials)), why_file_(std::move(why_file)) {
  backend_ = credentials_ ? "keyring" : "file";
  if (credentials_) why_file_.clear();
  file_state_ = state_for(file_);
}

// A missing or blank file reads as an empty object, so a first write can create it. Text that is
// not a JSON object, such as [1] or a cut-off {"a":, is unreadable and its bytes are handed back
// to be kept. A link or a failed read is unreadable without bytes.
TokenStore::FileRead TokenStore::read_file_object() const {
  FileRead out;
  try {
    auto text = read_file(file_);
    if (!text || text->find_first_not_of(" \t\r\n") == std::string::npos) return out;
    auto parsed = parse_entry(*text);
    if (!parsed || !parsed->is_object()) {
      out.readable = false;
      out.bytes = std::move(*text);
      return out;
    }
    out.object = std::move(*parsed);
  } catch (const LinkRefused& e) {
    note_link_refused(e.path);
    out.readable = false;
    out.link = e.hard ? FileRead::Link::hard : FileRead::Link::symbolic;
  } catch (const std::exception&) {
    out.readable = false;
  }
  return out;
}

// Expects the file lock to be held. On failure it leaves the reason in `t_write_failure`; success
// does not clear an older one, which is why `set` and `remove` clear it at their start.
bool TokenStore::write_file_object(const json& object) const {
  try {
    if (!make_private_folders(file_.parent_path())) {
      t_write_failure = "the folder of " + file_.string() + " could not be made";
      return false;
    }
    // A fresh owner-only file renamed over the old one: 0600 from its first byte, and a wider
    // existing file is replaced by a tight one.
    write_file_atomic(file_, dumps_pretty(object), WriteOptions{.owner_only = true, .make_parents = false});
    return true;
  } catch (const FileError& e) {
    t_write_failure = e.disk_full()
                          ? "no space is left on the disk for " + file_.string() + "; free some space and try again"
                          : "the secrets file " + file_.string() + " could not be written";
    return false;
  } catch (const std::exception&) {
    t_write_failure = "the secrets file " + file_.string() + " could not be written";
    return false;
  }
}

// The caller must hold the file lock, since the shared state is changed here. The file is read
// again, so the answer describes it as it is now.
std::string TokenStore::keep_unreadable_locked() const {
  FileRead current = read_file_object();
  if (current.readable) return "";
  FileState& state = *file_state_;
  if (current.link != FileRead::Link::none) {
    // Not damaged: the link is left alone, and nothing is written through it or over it.
    const bool hard = current.link == FileRead::Link::hard;
    // `warn_` is tested first, so a store without a listener does not use up the single report.
    if (warn_ && !std::exchange(state.link_told, true))
      warn_("file_link_refused", json{{"path", file_.string()},
                                      {"link", hard ? "hard" : "symbolic"},
                                      {"during", "secrets"},
                                      {"detail", link_refused_advice(file_, hard)}});
    return "the secrets file " + link_refused_advice(file_, hard) + ", then try again";
  }
  // No longer a link: should it become one again, that is reported anew.
  state.link_told = false;
  // `kept_bytes` starts empty and so differs from any content. Damage A is copied once; if the
  // file later holds damage B, B gets its own copy, unless an earlier run already left one.
  if (current.bytes && state.kept_bytes != current.bytes) {
    fs::path copy;
    json fields{{"path", file_.string()}};
    if (auto earlier = earlier_copy(file_, *current.bytes)) {
      copy = *earlier;
    } else {
      try {
        copy = corrupt_copy_path(file_);
        write_file_atomic(copy, *current.bytes, WriteOptions{.owner_only = true, .make_parents = false});
      } catch (const std::exception& e) {
        // Without a path the state below stays unchanged, so the next call tries the copy again.
        copy.clear();
        fields["error"] = e.what();
      }
    }
    if (!copy.empty()) {
      state.kept_bytes = current.bytes;
      state.kept_copy = copy;
      fields["kept_as"] = copy.string();
    }
    if (warn_ && (!copy.empty() || fields.contains("error"))) warn_("secret_file_unreadable", fields);
  }
  // Never advise removing the file: it may hold the content key, and without it a new key would
  // be made and the stored mail lost.
  std::string reason = "the secrets file " + file_.string() + " cannot be read";
  // The copy is mentioned only when it holds exactly the bytes the file has now, not those of some
  // earlier damage.
  if (current.bytes && state.kept_bytes == current.bytes)
    return reason + "; what it held is kept as " + state.kept_copy.string() + ": repair that copy and put it back as " +
           file_.string() + " (or put back a good backup of it), then try again";
  return reason + "; repair it (or put back a good backup of it), then try again";
}

std::vector<fs::path> TokenStore::kept_copies() const {
  std::vector<fs::path> out;
  std::error_code ec;
  const std::string prefix = file_.filename().string() + ".corrupt-";
  for (fs::directory_iterator it(file_.parent_path().empty() ? fs::path(".") : file_.parent_path(), ec), end;
       !ec && it != end; it.increment(ec))
    if (it->path().filename().string().starts_with(prefix)) out.push_back(it->path());
  // The names carry their time: newest first.
  std::sort(out.begin(), out.end(), [](const fs::path& a, const fs::path& b) { return a > b; });
  return out;
}

std::string TokenStore::write_failure() const {
  return t_write_failure;
}

std::string TokenStore::file_refusal() const {
  std::lock_guard lock(file_state_->lock);
  return keep_unreadable_locked();
}

// `change` edits the object and returns whether it must be written; false counts as success and
// leaves the file untouched. It runs under a lock that is not recursive, so it must not call back
// into anything that takes the file lock.
bool TokenStore::file_change(const std::function<bool(json&)>& change) {
  std::lock_guard lock(file_state_->lock);
  FileRead current = read_file_object();
  // Replacing a damaged file would lose every entry it still holds (the content key among them).
  if (!current.readable) {
    // Called for the copy and the warning; the text it returns is available through
    // `file_refusal`.
    keep_unreadable_locked();
    return false;
  }
  json object = std::move(current.object);
  if (!change(object)) return true;  // nothing to write
  return write_file_object(object);
}

Lookup<json> TokenStore::get(const std::string& name) const {
  if (name.empty()) return Lookup<json>::none();
  // Becomes false when the credential store holds text that does not parse. The file may still
  // answer, but a miss there must then be unavailable, not absent. An empty stored text counts as
  // absent.
  bool keyring_absent = true;
  if (credentials_) {
    Lookup<std::string> stored = credentials_->read(name);
    if (stored.found() && !stored.value.empty()) {
      if (auto entry = parse_entry(stored.value)) {
        remember_secrets_in(*entry);
        return Lookup<json>::of(std::move(*entry));
      }
      keyring_absent = false;
    } else if (stored.unavailable()) {
      // A locked item would shadow any file entry once unlocked: report it unavailable.
      return Lookup<json>::failed();
    }
  }
  // No file lock is needed to read: writers rename a complete file into place, so this sees the
  // old content or the new.
  FileRead file = read_file_object();
  if (file.readable) {
    auto it = file.object.find(name);
    if (it != file.object.end()) {
      remember_secrets_in(*it);
      return Lookup<json>::of(*it);
    }
  }
  // Absent needs a clear answer from both places. An empty keyring beside a damaged file gives
  // unavailable, which keeps a caller from making a new secret over one that still exists.
  if (keyring_absent && file.readable) return Lookup<json>::none();
  return Lookup<json>::failed();
}

bool TokenStore::set(const std::string& name, const json& entry) {
  t_write_failure.clear();
  if (name.empty()) return false;
  remember_secrets_in(entry);
  std::string why = why_file_;
  if (credentials_) {
    switch (credentials_->write(name, dumps_compact(entry))) {
      case CredentialStore::Write::stored: {
        std::lock_guard lock(places_lock_);
        places_[name] = SecretPlace{"keyring", ""};
        return true;
      }
      // No fallback to the file here: the locked item would hide that entry, and `get` reports the
      // name unavailable meanwhile.
      case CredentialStore::Write::locked_item:
        return false;
      case CredentialStore::Write::failed:
        // Asked after the failure, so the obstacle may already be gone; the general text then
        // stands in for an empty reason.
        why = credentials_->write_refusal(name);
        if (why.empty()) why = "the keyring refused the write";
        break;  // the file takes it
    }
  }
  const bool stored = file_change([&](json& object) {
    object[name] = entry;
    return true;
  });
  if (!stored) return false;
  {
    // Taken only after `file_change` has released the file lock, so the two locks are not nested.
    std::lock_guard lock(places_lock_);
    places_[name] = SecretPlace{"file", why};
  }
  // The entry's name and the reason only: never its content.
  if (credentials_ && warn_)
    warn_("secret_store_fallback", json{{"name", name}, {"reason", why}, {"path", file_.string()}});
  return true;
}

// This store's own last write answers without asking the keyring. Otherwise the places are
// searched in the order `get` uses, and a name found in neither gets a forecast: with a locked
// default collection, for example, "file" and that reason.
SecretPlace TokenStore::place_of(const std::string& name) const {
  {
    std::lock_guard lock(places_lock_);
    if (auto it = places_.find(name); it != places_.end()) return it->second;
  }
  if (!credentials_) return SecretPlace{"file", why_file_};
  if (!name.empty()) {
    Lookup<std::string> stored = credentials_->read(name);
    // A locked item is in the keyring too, unreadable for now.
    if ((stored.found() && !stored.value.empty()) || stored.unavailable()) return SecretPlace{"keyring", ""};
    FileRead file = read_file_object();
    if (file.readable && file.object.contains(name))
      return SecretPlace{"file", "an earlier write went to the file when the keyring refused it"};
  }
  std::string refusal = credentials_->write_refusal(name);
  if (!refusal.empty()) return SecretPlace{"file", refusal};
  return SecretPlace{"keyring", ""};
}

bool TokenStore::remove(const std::string& name) {
  t_write_failure.clear();
  if (name.empty()) return true;
  bool ok = true;
  // Absent is as good as deleted. The file is cleaned even when this fails, and both are needed
  // because a file entry left behind would be found by `get` once the keyring has none.
  if (credentials_) ok = credentials_->remove(name) != CredentialStore::Delete::failed;
  // Erasing an unknown name removes 0 entries, so nothing is written and no file is created.
  bool file_ok = file_change([&](json& object) { return object.erase(name) > 0; });
  if (ok && file_ok) {
    std::lock_guard lock(places_lock_);
    places_.erase(name);
  }
  return ok && file_ok;
}

// False also covers an unavailable entry, so false does not prove that no tokens are stored.
bool TokenStore::has_tokens(const std::string& server_id) const {
  Lookup<json> entry = get(server_id);
  if (!entry.found() || !entry.value.is_object()) return false;
  auto tokens = entry.value.find("tokens");
  if (tokens == entry.value.end() || !tokens->is_object()) return false;
  auto access = tokens->find("access_token");
  // The type is checked before the text is taken, because `get<std::string>` throws on other JSON
  // types.
  return access != tokens->end() && access->is_string() && !access->get<std::string>().empty();
}

// The name "work" is looked up as "llm-key:work". Unavailable is passed on as such, while an entry
// of the wrong shape counts as absent.
Lookup<std::string> TokenStore::read_secret(const std::string& name) const {
  if (name.empty()) return Lookup<std::string>::none();
  Lookup<json> entry = get(std::string(SECRET_PREFIX) + name);
  if (entry.unavailable()) return Lookup<std::string>::failed();
  if (!entry.found() || !entry.value.is_object()) return Lookup<std::string>::none();
  auto secret = entry.value.find("secret");
  if (secret == entry.value.end() || !secret->is_string() || secret->get<std::string>().empty())
    return Lookup<std::string>::none();
  return Lookup<std::string>::of(secret->get<std::string>());
}

// An empty value is still written as an entry, though `read_secret` then answers absent.
bool TokenStore::set_secret(const std::string& name, const std::string& value) {
  if (name.empty()) return false;
  return set(std::string(SECRET_PREFIX) + name, json{{"secret", value}});
}

bool TokenStore::delete_secret(const std::string& name) {
  // Checked before the prefix is added, since the bare prefix would pass the empty-name check in
  // `remove`.
  if (name.empty()) return true;
  return remove(std::string(SECRET_PREFIX) + name);
}

// Merges absent and unavailable into nullopt; a caller that must tell them apart uses
// `read_secret`.
std::optional<std::string> TokenStore::get_secret(const std::string& key) {
  Lookup<std::string> secret = read_secret(key);
  if (!secret.found()) return std::nullopt;
  return secret.value;
}

bool TokenStore::is_reserved_name(std::string_view name) {
  // Only the start counts, and case matters: "llm-key:a" is reserved, "my-llm-key:a" and
  // "LLM-key:a" are not.
  return name.starts_with(SECRET_PREFIX) || name.starts_with(GRAPH_TOKEN_PREFIX);
}

}  // namespace brelvo
