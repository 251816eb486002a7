// The credential store on the Secret Service (libsecret's synchronous API).
// Nothing here may prompt: a prompt would wait for a user who may not be
// there while a caller holds the session mutex. Searches therefore never ask
// to unlock, and writes go only to a default collection that is unlocked.

#include <fmt/format.h>
#include <libsecret/secret.h>

#include <memory>
#include <vector>

#include "pemberdax/base/text.hpp"
#include "pemberdax/platform/credential_store.hpp"

namespace pemberdax::platform {
namespace {

// Searching and creating both use this one schema, so an item written here is found again by the
// same three attributes. The null name ends the attribute list, and the static object keeps the
// returned pointer good after the call.
const SecretSchema* device_secret_schema() {
  static const SecretSchema schema = {"org.pemberdax.DeviceSecret",
                                      SECRET_SCHEMA_NONE,
                                      {
                                          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                          {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                          {"target", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
                                      },
                                      0,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr};
  return &schema;
}

// unique_ptr calls its deleter only for a non-null pointer, so neither this deleter nor the ones
// below test for null.
struct GObjectUnref {
  void operator()(gpointer p) const noexcept { g_object_unref(p); }
};
template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

// Frees the list nodes and drops the reference held on each item. An item pointer taken from the
// list is therefore good only while the list lives.
struct ItemListFree {
  void operator()(GList* list) const noexcept { g_list_free_full(list, g_object_unref); }
};
using ItemList = std::unique_ptr<GList, ItemListFree>;

struct HashTableUnref {
  void operator()(GHashTable* t) const noexcept { g_hash_table_unref(t); }
};

struct SecretValueUnref {
  void operator()(SecretValue* v) const noexcept { secret_value_unref(v); }
};
using ValuePtr = std::unique_ptr<SecretValue, SecretValueUnref>;

// Owns a GError and turns it into our error with the given prefix.
class GErrorHolder {
 public:
  GErrorHolder() = default;
  // Two holders of one GError would free it twice.
  GErrorHolder(const GErrorHolder&) = delete;
  GErrorHolder& operator=(const GErrorHolder&) = delete;
  ~GErrorHolder() {
    if (error_ != nullptr) g_error_free(error_);
  }
  // For a GLib call to fill in. GLib expects the pointer to be null beforehand, so a holder may
  // serve a second call only after the first one left no error, as in write().
  GError** out() noexcept { return &error_; }
  bool failed() const noexcept { return error_ != nullptr; }
  Error as_error(std::string_view prefix) const {
    return credential_store_error(fmt::format("{}{}", prefix, error_ != nullptr ? error_->message : "unknown error"));
  }

 private:
  GError* error_ = nullptr;
};

Error store_failure(std::string_view what) {
  return credential_store_error(fmt::format("{}{}", kStoreFailurePrefix, what));
}

Result<GObjectPtr<SecretService>> connect() {
  GErrorHolder error;
  // OPEN_SESSION sets up the session for transferring secrets here, so trouble with it shows up as
  // a connection failure and not halfway through a read or write.
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, error.out());
  if (service == nullptr || error.failed()) {
    // No smart pointer owns the service yet, so this path releases it by hand.
    if (service != nullptr) g_object_unref(service);
    return std::unexpected(error.as_error(kNoAccessPrefix));
  }
  return GObjectPtr<SecretService>(service);
}

// The attribute table points into `entry`, which must outlive it.
std::unique_ptr<GHashTable, HashTableUnref> attributes_of(const CredentialEntry& entry) {
  // The table gets no free functions: its keys are literals and its values belong to the entry.
  // The casts below only satisfy the untyped pointer parameters of the insert call.
  GHashTable* t = g_hash_table_new(g_str_hash, g_str_equal);
  g_hash_table_insert(t, const_cast<char*>("service"), const_cast<char*>(entry.service.c_str()));
  g_hash_table_insert(t, const_cast<char*>("account"), const_cast<char*>(entry.account.c_str()));
  g_hash_table_insert(t, const_cast<char*>("target"), const_cast<char*>(entry.target.c_str()));
  return std::unique_ptr<GHashTable, HashTableUnref>(t);
}

constexpr std::string_view kLockedText = "the keyring holding this entry is locked";

// The entry's items that can be used without unlocking anything; an entry
// found only in locked collections is a failure of the store.
struct Found {
  ItemList items;
  // Borrowed from items without a reference of their own, so the two have to stay together.
  std::vector<SecretItem*> unlocked;
  bool any_locked = false;
};

// No match at all is a success with nothing in it, and the caller decides what absence means. With
// one unlocked and one locked match the search succeeds, lists the first and sets any_locked; with
// only locked matches it fails.
Result<Found> search(SecretService* service, const CredentialEntry& entry, bool load_secrets) {
  const auto attributes = attributes_of(entry);
  // Without SECRET_SEARCH_ALL libsecret stops at one match, which could hide a second copy from
  // remove(). Secrets are loaded only for reading, as deleting does not need them.
  const auto flags =
      static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | (load_secrets ? SECRET_SEARCH_LOAD_SECRETS : 0));
  GErrorHolder error;
  Found found{ItemList(secret_service_search_sync(service, device_secret_schema(), attributes.get(), flags, nullptr,
                                                  error.out())),
              {},
              false};
  // A null list also stands for no match, so only the error tells a failed search from an empty
  // one.
  if (error.failed()) return std::unexpected(error.as_error(kStoreFailurePrefix));
  for (GList* l = found.items.get(); l != nullptr; l = l->next) {
    auto* item = static_cast<SecretItem*>(l->data);
    if (secret_item_get_locked(item))
      found.any_locked = true;
    else
      found.unlocked.push_back(item);
  }
  if (found.items && found.unlocked.empty()) return std::unexpected(store_failure(kLockedText));
  return found;
}

}  // namespace

Result<SecretString> SecretServiceCredentialStore::read(const CredentialEntry& entry) {
  const GObjectPtr<SecretService> service = PDX_TRY(connect());
  const Found found = PDX_TRY(search(service.get(), entry, true));
  // The first item that yields a value decides the result, even if its bytes are then refused as
  // invalid UTF-8; later items are tried only when a secret is absent.
  for (SecretItem* item : found.unlocked) {
    const ValuePtr value(secret_item_get_secret(item));
    if (!value) continue;
    gsize length = 0;
    const gchar* bytes = secret_value_get(value.get(), &length);
    // The length comes from the value and not from a terminator, so a zero byte inside the secret
    // does not cut it short.
    const std::string_view text(bytes != nullptr ? bytes : "", bytes != nullptr ? length : 0);
    if (!is_valid_utf8(text)) return fail(std::string(kNotUtf8Text), ErrorKind::invalid_input);
    return SecretString(text);
  }
  return fail(std::string(kNoEntryText), ErrorKind::not_found);
}

Result<void> SecretServiceCredentialStore::write(const CredentialEntry& entry, std::string_view value) {
  // Comes before the connection, so a refused value causes no traffic with the service.
  PDX_TRY_VOID(check_value(value));
  const GObjectPtr<SecretService> service = PDX_TRY(connect());
  GErrorHolder error;
  const GObjectPtr<SecretCollection> collection(secret_collection_for_alias_sync(
      service.get(), SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, error.out()));
  if (error.failed()) return std::unexpected(error.as_error(kStoreFailurePrefix));
  // A missing default collection comes back as null without an error, which is why both results
  // are tested.
  if (!collection) return std::unexpected(store_failure("there is no default keyring"));
  if (secret_collection_get_locked(collection.get()))
    return std::unexpected(store_failure("the default keyring is locked"));

  const auto attributes = attributes_of(entry);
  // The size is passed because a string_view need not end in a zero byte.
  const ValuePtr secret(secret_value_new(value.data(), static_cast<gssize>(value.size()), "text/plain"));
  const std::string label = fmt::format("{} ({})", entry.target, kCredentialComment);
  // REPLACE overwrites an item with the same attributes, so writing an entry twice does not leave
  // two copies. The label is only for display and plays no part in the match.
  const GObjectPtr<SecretItem> item(secret_item_create_sync(collection.get(), device_secret_schema(), attributes.get(),
                                                            label.c_str(), secret.get(), SECRET_ITEM_CREATE_REPLACE,
                                                            nullptr, error.out()));
  if (error.failed()) return std::unexpected(error.as_error(kStoreFailurePrefix));
  if (!item) return std::unexpected(store_failure("the entry was not created"));
  return {};
}

Result<void> SecretServiceCredentialStore::remove(const CredentialEntry& entry) {
  const GObjectPtr<SecretService> service = PDX_TRY(connect());
  const Found found = PDX_TRY(search(service.get(), entry, false));
  // Locked matches on their own were already turned into an error by search(), so an empty list
  // here means there was no match.
  if (found.unlocked.empty()) return fail(std::string(kNoEntryText), ErrorKind::not_found);
  for (SecretItem* item : found.unlocked) {
    // A fresh holder for each deletion. The first failure ends the loop; items deleted before it
    // stay deleted, and a repeated call finds just the remaining ones.
    GErrorHolder error;
    if (!secret_item_delete_sync(item, nullptr, error.out()))
      return std::unexpected(error.as_error(kStoreFailurePrefix));
  }
  // A copy left in a locked keyring is not gone.
  if (found.any_locked) return std::unexpected(store_failure(kLockedText));
  return {};
}

}  // namespace pemberdax::platform
