/*
 * Keeps secrets as Secret Service items through libsecret, behind the `CredentialStore` interface.
 * The opener checks for a session bus, connects, and hands the connection to a store that owns it.
 * Reading, writing, the refusal check and removal each start from the same attribute search, then
 * use the first unlocked item, except that removal goes through the whole list. Small owning
 * wrappers release lists, errors and objects on early returns too. The store holds nothing but the
 * connection, so each call searches again.
 */
#include "secrets/credential_store.h"

#include <libsecret/secret.h>

#include <sys/stat.h>
#include <cstdlib>
#include <filesystem>

namespace brelvo {
namespace {

// GLib objects released at scope end.
struct ErrorBox {
  // Null means that no error was reported; `search` and `write_refusal` rely on that to tell a
  // failure from an empty answer.
  GError* error = nullptr;
  ~ErrorBox() {
    if (error) g_error_free(error);
  }
  std::string text() const { return error && error->message ? error->message : "unknown error"; }
};

struct ItemList {
  GList* items = nullptr;
  // GLib's empty list is a null pointer, so this also works after a search without matches. Items
  // taken from the list are borrowed and must not be used after it is gone.
  ~ItemList() { g_list_free_full(items, g_object_unref); }
};

template <class T>
struct Ref {
  T* p = nullptr;
  ~Ref() {
    if (p) g_object_unref(p);
  }
};

// Attributes that `secret-tool lookup service brelvo-mcp username <account>` finds.
GHashTable* attributes_for(const std::string& account) {
  // The table frees its keys and values with g_free, so even the literals must be inserted as
  // g_strdup copies. The caller drops the table with g_hash_table_unref.
  GHashTable* attrs = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free);
  g_hash_table_insert(attrs, g_strdup("service"), g_strdup(kSecretServiceName));
  g_hash_table_insert(attrs, g_strdup("username"), g_strdup(account.c_str()));
  return attrs;
}

const SecretSchema* generic_schema() {
  // Built once on first use and kept for the life of the process, so the returned pointer stays
  // valid. The zeroed start leaves the slot after "username" without a name, which ends the
  // attribute list.
  static const SecretSchema schema = [] {
    SecretSchema s{};
    s.name = "org.freedesktop.Secret.Generic";
    s.flags = SECRET_SCHEMA_DONT_MATCH_NAME;
    s.attributes[0].name = "service";
    s.attributes[0].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
    s.attributes[1].name = "username";
    s.attributes[1].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
    return s;
  }();
  return &schema;
}

// A session bus exists: its address is set, or the per-user socket is there. Checked first so that
// GLib never tries to launch a bus of its own.
bool session_bus_present() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  // An empty variable counts as unset, and the socket is tried next.
  if (address && *address) return true;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (!runtime || !*runtime) return false;
  struct stat st {};
  // With XDG_RUNTIME_DIR=/run/user/1000 this looks for /run/user/1000/bus; a plain file of that
  // name does not count.
  return ::stat((std::filesystem::path(runtime) / "bus").c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

class SecretServiceStore : public CredentialStore {
 public:
  // Takes over the caller's reference, which the destructor releases.
  explicit SecretServiceStore(SecretService* service) : service_(service) {}
  ~SecretServiceStore() override { g_object_unref(service_); }

  Lookup<std::string> read(const std::string& account) override {
    ItemList found;
    // The search result is tested before the list: a failed search also leaves the list empty and
    // would otherwise read as absent.
    if (!search(account, found)) return Lookup<std::string>::failed();
    if (!found.items) return Lookup<std::string>::none();
    SecretItem* item = first_unlocked(found.items);
    if (!item) return Lookup<std::string>::failed();  // locked: unavailable, never absent
    ErrorBox err;
    // The search does not ask for secrets to be loaded, so the item's secret is fetched here
    // before it can be taken from the item.
    if (!secret_item_load_secret_sync(item, nullptr, &err.error)) return Lookup<std::string>::failed();
    SecretValue* value = secret_item_get_secret(item);
    if (!value) return Lookup<std::string>::failed();
    gsize length = 0;
    const gchar* bytes = secret_value_get(value, &length);
    // The bytes belong to `value`, so they are copied before the unref. The explicit length keeps
    // zero bytes inside the secret.
    std::string text(bytes ? bytes : "", bytes ? length : 0);
    secret_value_unref(value);
    return Lookup<std::string>::of(std::move(text));
  }

  Write write(const std::string& account, const std::string& secret) override {
    ItemList found;
    if (!search(account, found)) return Write::failed;
    // Refused only when every match is locked: with one locked and one unlocked item, the unlocked
    // one is overwritten below.
    if (found.items && !first_unlocked(found.items)) return Write::locked_item;
    SecretValue* value = secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain");
    bool ok = false;
    // An existing item gets the new secret in place; with an empty list this yields null and a new
    // item is made.
    if (SecretItem* item = first_unlocked(found.items)) {
      ErrorBox err;
      ok = secret_item_set_secret_sync(item, value, nullptr, &err.error);
    } else {
      ok = create(account, value);
    }
    secret_value_unref(value);
    return ok ? Write::stored : Write::failed;
  }

  std::string write_refusal(const std::string& account) override {
    ItemList found;
    if (!search(account, found)) return "the Secret Service could not be searched";
    if (found.items) return first_unlocked(found.items) ? "" : "a locked keyring item holds this entry";
    ErrorBox err;
    Ref<SecretCollection> collection;
    collection.p = default_collection(err);
    // A null collection has two meanings, so the error is tested first: a set error is a failed
    // call, no error means that the alias names nothing.
    if (err.error) return "the Secret Service did not name its default collection: " + err.text();
    // Making one would need the keyring's own prompt, which the backend never shows.
    if (!collection.p) return "the keyring has no default collection";
    if (secret_collection_get_locked(collection.p)) return "the keyring's default collection is locked";
    return "";
  }

  Delete remove(const std::string& account) override {
    ItemList found;
    if (!search(account, found)) return Delete::failed;
    if (!found.items) return Delete::absent;
    for (GList* l = found.items; l; l = l->next) {
      auto* item = static_cast<SecretItem*>(l->data);
      // A single locked item makes the whole removal fail, because `deleted` promises that nothing
      // is left under the account.
      if (secret_item_get_locked(item)) return Delete::failed;
      ErrorBox err;
      if (!secret_item_delete_sync(item, nullptr, &err.error)) return Delete::failed;
    }
    return Delete::deleted;
  }

 private:
  // Every item of the account, locked ones included; never unlocks or prompts.
  bool search(const std::string& account, ItemList& out) {
    GHashTable* attrs = attributes_for(account);
    ErrorBox err;
    // SECRET_SEARCH_ALL asks for all matches instead of one, and leaving out the unlock flag keeps
    // locked items locked. Success is judged by the error, since null is also the answer for no
    // match.
    out.items = secret_service_search_sync(service_, nullptr, attrs, SECRET_SEARCH_ALL, nullptr, &err.error);
    g_hash_table_unref(attrs);
    return err.error == nullptr;
  }

  static SecretItem* first_unlocked(GList* items) {
    for (GList* l = items; l; l = l->next) {
      auto* item = static_cast<SecretItem*>(l->data);
      if (!secret_item_get_locked(item)) return item;
    }
    return nullptr;
  }

  // The collection under the "default" alias, or null (a fresh keyring has none); never prompts.
  SecretCollection* default_collection(ErrorBox& err) {
    return secret_collection_for_alias_sync(service_, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr,
                                            &err.error);
  }

  // A new item in the default collection, only when that collection is unlocked (no prompt).
  bool create(const std::string& account, SecretValue* value) {
    Ref<SecretCollection> collection;
    ErrorBox err;
    collection.p = default_collection(err);
    // A failed call, a missing collection and a locked one all end as false here; `write_refusal`
    // tells them apart for a caller that wants the reason.
    if (!collection.p || secret_collection_get_locked(collection.p)) return false;
    GHashTable* attrs = attributes_for(account);
    std::string label = "Password for '" + account + "' on '" + kSecretServiceName + "'";
    ErrorBox create_err;
    Ref<SecretItem> item;
    // With the replace flag, an item with the same attributes that appeared since the search is
    // overwritten, not duplicated.
    item.p = secret_item_create_sync(collection.p, generic_schema(), attrs, label.c_str(), value,
                                     SECRET_ITEM_CREATE_REPLACE, nullptr, &create_err.error);
    g_hash_table_unref(attrs);
    return item.p != nullptr;
  }

  SecretService* service_;
};

}  // namespace

std::unique_ptr<CredentialStore> open_secret_service(std::string& why_none) {
  if (!session_bus_present()) {
    why_none = "no D-Bus session bus";
    return nullptr;
  }
  ErrorBox err;
  // Opening the session now, which later secret transfers need, makes a service that cannot
  // provide one fail here, where the caller can still choose another place.
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &err.error);
  if (!service) {
    why_none = "no Secret Service on the session bus: " + err.text();
    return nullptr;
  }
  return std::make_unique<SecretServiceStore>(service);
}

}  // namespace brelvo
